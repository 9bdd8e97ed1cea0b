/*
 * Finds the programs and folders the application depends on by trying candidate places in a fixed
 * order and taking the first that passes. Environment overrides and the SearchLocations table come
 * before guesses below the home directory, and the assembled search path is the last resort for
 * executables. The searches build on each other: the package search may need npm, npm is looked
 * for beside the Node.js executable, and both fall back to which_in_path. Executables are tested
 * for existence alone, while package folders outside the development checkout must also name the
 * package in package.json.
 */
#include "commands/paths.h"

#include <fcntl.h>
#include <kelvorane/build_settings.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kel {

namespace fs = std::filesystem;

namespace {

// Begins with a slash because it is appended to module roots as plain text.
constexpr std::string_view package_suffix = "/@kelvorane-network/node";
// package.json is searched as text, not parsed, so these two spellings, with and without a blank
// after the colon, are the ones recognised.
constexpr std::string_view name_with_blank = R"("name": "@kelvorane-network/node")";
constexpr std::string_view name_without_blank = R"("name":"@kelvorane-network/node")";

bool path_exists(const fs::path& path) {
  struct stat st;
  // Any failure of stat counts as missing, including a parent folder that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

std::optional<fs::path> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit; 16384 bytes is then the starting size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 16384 up to at most 1048576
    // bytes when it starts at the default; a further ERANGE falls through to the failure below.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the text must be copied into the path before the buffer goes
    // away.
    return fs::path(entry.pw_dir);
  }
}

// Whole file as bytes, or none when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto bytes = read_all(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool names_the_package(const fs::path& package_json) {
  const auto text = read_file(package_json);
  // An unreadable file and one that is not valid UTF-8 both count as not naming the package.
  if (!text || !is_valid_utf8(*text)) return false;
  return text->find(name_with_blank) != std::string::npos ||
         text->find(name_without_blank) != std::string::npos;
}

bool has_package_files(const fs::path& folder) {
  return path_exists(folder / "dist/index.js") && path_exists(folder / "package.json");
}

bool passes(const fs::path& folder) {
  // The existence tests run first, so package.json is read only for folders that also hold
  // dist/index.js.
  return has_package_files(folder) && names_the_package(folder / "package.json");
}

// "npm root -g": npm's global package folder, or none when npm fails or prints nothing.
std::optional<std::string> npm_global_root(const fs::path& npm, const SearchLocations& where) {
  process::SpawnOptions options;
  options.program = npm;
  options.args = {"root", "-g"};
  options.env = process::current_environment();
  // npm is itself a Node.js script, so the child needs a search path on which node can be found;
  // the inherited PATH of a desktop application may lack it.
  options.env.insert_or_assign("PATH", augmented_path(where));
  // With no input to read from, npm cannot stop and wait for an answer.
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;
  auto child = process::spawn(options);
  if (!child) return std::nullopt;
  const auto output = process::collect(*child, std::nullopt, process::KillScope::child);
  if (!output.status.success()) return std::nullopt;
  const std::string decoded = utf8_lossy(output.out);
  // npm ends its answer with a line feed, which would otherwise become part of the folder name.
  const auto trimmed = trim_unicode(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

const SearchLocations& default_search_locations() {
  // Built once, on first use, and kept until the program ends, so the returned reference stays
  // valid.
  static const SearchLocations locations{
      .path_folders = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"},
      .node_binaries = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node", "/snap/bin/node"},
      .global_module_roots = {"/opt/homebrew/lib/node_modules", "/usr/local/lib/node_modules"},
      .dev_package_dir = settings::test_features
                             ? std::optional<fs::path>(fs::path(settings::dev_node_package_dir))
                             : std::nullopt,
  };
  return locations;
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  return user_database_home();
}

fs::path kelvorane_home() {
  if (auto value = env_utf8("KELVORANE_HOME")) return fs::path(*value);
  if (auto home = home_dir()) return *home / ".kelvorane";
  return fs::path(".") / ".kelvorane";
}

std::vector<fs::path> nvm_version_folders(const fs::path& home) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(home / ".nvm/versions/node", ec);
  // A missing nvm folder sets `ec` and gives an empty list; an error during the listing keeps the
  // folders found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    // Compares characters, not version numbers: "v22.20.0" comes before "v22.2.0" because '0' is
    // greater than '.'.
    return a.filename().native() > b.filename().native();  // byte-wise, greatest first
  });
  return folders;
}

std::string augmented_path(const SearchLocations& where) {
  std::vector<std::string> folders(where.path_folders.begin(), where.path_folders.end());
  if (const auto home = home_dir()) {
    folders.push_back(path_text(*home / ".volta/bin"));
    folders.push_back(path_text(*home / ".nvm/current/bin"));
    const auto versions = nvm_version_folders(*home);
    // Just the first folder in the sorted order is added, so the children see one nvm version
    // here, not all of them.
    if (!versions.empty()) folders.push_back(path_text(versions.front() / "bin"));
  }
  std::string result;
  for (const auto& folder : folders) {
    if (!result.empty()) result += ':';
    result += folder;
  }
  // An empty PATH is left out, since a trailing colon would make the working directory part of the
  // search.
  if (const auto path = env_utf8("PATH"); path && !path->empty()) {
    result += ':';
    result += *path;
  }
  return result;
}

std::optional<fs::path> which_in_path(const std::string& name, const SearchLocations& where) {
  const std::string search = augmented_path(where);
  std::size_t start = 0;
  while (start <= search.size()) {
    // Without a further colon the entry runs to the end. For "/a::/b" the rounds cover 0 to 2, 3
    // to 3 and 4 to 6; the empty middle entry is skipped, and start 7 then exceeds the size 6 and
    // ends the loop.
    const std::size_t end = std::min(search.find(':', start), search.size());
    if (end > start) {
      fs::path candidate = fs::path(search.substr(start, end - start)) / name;
      if (path_exists(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_node_binary(const SearchLocations& where) {
  // An override that names a missing file is ignored without an error, and the search goes on.
  if (auto value = env_utf8("KELVORANE_NODE_BIN"); value && path_exists(*value)) return fs::path(*value);
  for (const auto& candidate : where.node_binaries) {
    if (path_exists(candidate)) return candidate;
  }
  if (const auto home = home_dir()) {
    // nvm's current version is preferred to its other installed ones, and those to Volta and fnm.
    std::vector<fs::path> candidates{*home / ".nvm/current/bin/node"};
    for (const auto& version : nvm_version_folders(*home)) candidates.push_back(version / "bin/node");
    candidates.push_back(*home / ".volta/bin/node");
    candidates.push_back(*home / ".local/share/fnm/aliases/default/bin/node");
    for (const auto& candidate : candidates) {
      if (path_exists(candidate)) return candidate;
    }
  }
  return which_in_path("node", where);
}

std::optional<fs::path> parent_folder(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;  // empty, or only a root
  fs::path parent = path.parent_path();
  // A bare name such as "node" has a relative part but no parent, so it ends here; "/" was already
  // turned away above.
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<fs::path> locate_npm_binary(const SearchLocations& where) {
  // Prefers the npm next to the chosen node so that both come from one installation; the search
  // path may yield an npm from another.
  if (const auto node = locate_node_binary(where)) {
    if (const auto folder = parent_folder(*node)) {
      fs::path npm = *folder / "npm";
      if (path_exists(npm)) return npm;
    }
  }
  return which_in_path("npm", where);
}

std::optional<fs::path> npm_for(const fs::path& node) {
  const auto folder = parent_folder(node);
  if (!folder) return std::nullopt;
  fs::path npm = *folder / "npm";
  if (!path_exists(npm)) return std::nullopt;
  return npm;
}

fs::path bundled_node_bin_path() {
  // Must name the same folder that install_node_runtime renames the unpacked runtime to.
  return kelvorane_home() / "node" / "bin/node";
}

std::expected<std::string, std::string> find_kelvorane_node(const SearchLocations& where) {
  if (where.dev_package_dir && has_package_files(*where.dev_package_dir)) {
    return path_text(*where.dev_package_dir);
  }
  // These look below ~/.kelvorane itself and do not follow KELVORANE_HOME.
  for (const char* below_home : {".kelvorane/npm-global/lib/node_modules/@kelvorane-network/node",
                                 ".kelvorane/node/lib/node_modules/@kelvorane-network/node"}) {
    if (const auto home = home_dir()) {
      const fs::path folder = *home / below_home;
      if (passes(folder)) return path_text(folder);
    }
  }
  for (const auto& root : where.global_module_roots) {
    std::string folder = root + std::string(package_suffix);
    if (passes(folder)) return folder;
  }
  // Tried last because it starts a child process and waits for it, while the places above need
  // file lookups alone.
  if (const auto npm = locate_npm_binary(where)) {
    if (const auto root = npm_global_root(*npm, where)) {
      std::string folder = *root + std::string(package_suffix);
      if (passes(folder)) return folder;
    }
  }
  return std::unexpected(std::string(
      "ERR_CLI_MISSING: Could not locate @kelvorane-network/node. Expected it at ../node relative to "
      "this binary, globally installed via npm, or installed under ~/.kelvorane. Run "
      "install_kelvorane_node to fetch it."));
}

std::string read_coordinator_url() {
  if (const auto value = env_utf8("COORDINATOR_URL")) {
    const auto trimmed = trim_unicode(*value);
    // A value of nothing but white space counts as unset and gives the default.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(settings::default_coordinator_url);
}

}  // namespace kel
