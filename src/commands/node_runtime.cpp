/*
 * Gets hold of a Node.js executable, downloading a pinned release when neither the machine nor the
 * data directory has one. ensure_node_runtime takes the lock, tries the two lookups from paths.cpp
 * and otherwise hands the pinned archive description to install_node_runtime. There the archive
 * stays in memory until its digest matches, then goes through a private temporary folder into a
 * staging folder, and the extracted top folder is renamed to its final place. An earlier runtime
 * stays untouched until the new one is fully unpacked. Failures come back as error texts, and the
 * temporary archive goes away on both success and failure.
 */
#include "commands/node_runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "commands/archive_extract.h"
#include "platform/fd.h"
#include "platform/http.h"
#include "platform/task_pool.h"
#include "platform/text.h"

namespace kel {

namespace fs = std::filesystem;

// Not recursive: ensure_node_runtime holds it while it calls install_node_runtime, so the latter
// must not lock it itself.
std::mutex NODE_RUNTIME_LOCK;

namespace {

// The version goes into the download address and must change together with pinned_sha256; with one
// changed alone, the digest check refuses the archive.
constexpr std::string_view pinned_version = "22.20.0";
constexpr std::string_view download_site = "https://nodejs.org";
// The published SHA-256 of node-v22.20.0-linux-x64.tar.xz.
constexpr std::string_view pinned_sha256 = "00bbd05e306ea68b6e13e17360d0e2f680b493ef95f2fea1c4296ff7437530bc";
// The machine type in our own file names; the archive's name says linux-x64 for the same.
constexpr std::string_view arch_label = "x86_64";

// For messages only: the conversion may replace bytes that are not UTF-8, so the result must not
// be used to open a file.
std::string text_of(const fs::path& p) {
  return utf8_lossy(p.native());
}

std::string sha256_hex(std::string_view bytes) {
  // A function-local static runs the library's initialisation once, even when several threads
  // arrive together.
  static const int ready = sodium_init();
  (void)ready;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex(2 * sizeof digest, '0');
  static constexpr char digits[] = "0123456789abcdef";
  // The high half of a byte comes first: 0xA7 becomes "a7". The 32 digest bytes give 64 digits.
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return hex;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z by hand, so the result does not depend on the locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The operating system's temporary folder.
fs::path temp_dir() {
  // An empty TMPDIR counts as unset; otherwise the folder pattern would become relative to the
  // working directory.
  const char* tmp = ::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp");
}

// Owns the temporary archive and the private folder made for it, and removes both when the
// operation ends, whatever the outcome; errors are ignored.
class ArchiveCleanup {
 public:
  explicit ArchiveCleanup(fs::path folder) : folder_(std::move(folder)) {}
  // Copying is forbidden because two owners would both delete the folder, the first while the
  // other still needs it.
  ArchiveCleanup(const ArchiveCleanup&) = delete;
  ArchiveCleanup& operator=(const ArchiveCleanup&) = delete;
  ~ArchiveCleanup() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
};

// Writes the archive into a folder of our own made with mkdtemp (mode 0700), creating the file
// exclusively and without following links: no other local user can plant a link under the
// name or swap the file between the digest check and the extraction.
std::expected<fs::path, std::string> write_temp_archive(const ArchiveCleanup& place, const std::string& name,
                                                        std::string_view body) {
  const auto failure = [](int err) {
    return std::unexpected(fmt::format("Failed to write Node archive to temp dir: {}", os_error_text(err)));
  };
  const fs::path path = place.folder() / name;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failure(errno);
  if (auto written = write_all(fd.get(), body); !written) return failure(written.error());
  // Closes by hand because a write error can surface as late as close. release() gives the
  // descriptor up first, so UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) return failure(errno);
  return path;
}

std::expected<std::unique_ptr<ArchiveCleanup>, std::string> make_private_temp_folder() {
  // mkdtemp replaces the six X characters in place, so after the call the string holds the real
  // folder name.
  std::string pattern = (temp_dir() / "kelvorane-node-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(fmt::format("Failed to write Node archive to temp dir: {}", os_error_text(errno)));
  // ArchiveCleanup can be neither copied nor moved, so ownership passes to the caller through a
  // pointer.
  return std::make_unique<ArchiveCleanup>(fs::path(pattern));
}

// Runs the extraction on the blocking pool and waits for it.
std::expected<void, std::string> extract_on_blocking_pool(const fs::path& archive, const fs::path& staging,
                                                          const std::string& kind) {
  // A promise cannot be copied; sharing it lets the task be copied and keeps the promise alive
  // until the task has finished with it.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  try {
    spawn_blocking([done, archive, staging, kind] {
      try {
        done->set_value(extract_archive_safely(archive, staging, kind));
      } catch (...) {
        // Carries an exception across threads: result.get() throws it again in the waiting caller,
        // where the handler below turns it into an error text.
        done->set_exception(std::current_exception());
      }
    });
    return result.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Extraction task panicked: {}", e.what()));
  }
}

// A lookup that fails with an error counts as "does not exist".
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

NodeArchive bundled_node_archive_url() {
  const std::string base = fmt::format("{}/dist/v{}", download_site, pinned_version);
  return NodeArchive{std::string(pinned_version),
                     fmt::format("{}/node-v{}-linux-x64.tar.xz", base, pinned_version), "tar.xz",
                     std::string(pinned_sha256)};
}

std::expected<fs::path, std::string> ensure_node_runtime(const InstallProgressSink& progress,
                                                         const SearchLocations& where) {
  // Held through the download as well, so a second caller waits and then finds the runtime that
  // the first one installed instead of fetching it again.
  std::lock_guard lock(NODE_RUNTIME_LOCK);
  if (auto found = locate_node_binary(where)) return *found;
  if (const fs::path bundled = bundled_node_bin_path(); exists_following_links(bundled)) return bundled;
  return install_node_runtime(bundled_node_archive_url(), progress, false);
}

std::expected<fs::path, std::string> install_node_runtime(const NodeArchive& archive,
                                                          const InstallProgressSink& progress,
                                                          bool allow_http) {
  const auto report = [&](const char* phase, std::string message) {
    // An empty sink is allowed and means that nothing is reported.
    if (progress) progress(InstallProgress{phase, std::move(message)});
  };
  report("downloading-node", fmt::format("Downloading Node.js v{} (~30 MB)...", archive.version));

  // No time limit: the archive is about 30 MB and connections may be slow.
  bool body_started = false;
  http::Request request;
  request.url = archive.url;
  request.allow_http = allow_http;
  request.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    // A known total counts too: a transfer that breaks at 0 bytes received, but with its length
    // announced, is reported as a body failure.
    if (received > 0 || total) body_started = true;
  };
  auto response = http::get(request);
  if (!response) {
    // The transfer reports one error; it belongs to the body once any of it had arrived.
    if (body_started)
      return std::unexpected(fmt::format("Node download body read failed: {}", response.error().text));
    return std::unexpected(fmt::format("Node download failed: {}", response.error().text));
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("Node download HTTP {}", http::status_text(response->status)));
  const std::string& body = response->body;

  // The part after the last slash, used in the mismatch message; an address without a slash is
  // taken whole.
  const std::size_t slash = archive.url.rfind('/');
  const std::string file_name = slash == std::string::npos ? archive.url : archive.url.substr(slash + 1);
  const std::string digest = sha256_hex(body);
  // Must come before anything is written or unpacked: bytes with the wrong digest do not reach the
  // disk.
  if (!equal_ignoring_ascii_case(digest, archive.sha256))
    return std::unexpected(
        fmt::format("SHA256 mismatch for {}: expected {}, got {}", file_name, archive.sha256, digest));

  // Lives until this function returns, so each return below also removes the archive.
  auto place = make_private_temp_folder();
  if (!place) return std::unexpected(place.error());
  const auto archive_path = write_temp_archive(
      **place, fmt::format("kelvorane-node-v{}-{}.{}", archive.version, arch_label, archive.kind), body);
  if (!archive_path) return std::unexpected(archive_path.error());

  const fs::path home = kelvorane_home();
  std::error_code ec;
  // The data directory can be an empty path when KELVORANE_HOME is set but empty; there is then
  // nothing to create, and the paths below are relative to the working directory.
  if (!home.empty()) {
    fs::create_directories(home, ec);
    if (ec)
      return std::unexpected(fmt::format("Failed to create kelvorane home: {}", os_error_text(ec.value())));
  }

  // Placed beside the final folder so that the rename below normally stays within one file system,
  // which rename requires.
  const fs::path staging = home / fmt::format("node-staging-v{}-{}", archive.version, arch_label);
  // Clears what an interrupted install may have left, since an old folder there could be picked as
  // the runtime root.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create staging dir: {}", os_error_text(ec.value())));

  if (auto extracted = extract_on_blocking_pool(*archive_path, staging, archive.kind); !extracted)
    return std::unexpected(extracted.error());

  // The runtime root: the first entry, in listing order, that is a folder (links followed).
  std::optional<fs::path> root;
  {
    fs::directory_iterator it(staging, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read staging dir: {}", os_error_text(ec.value())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A listing error ends the search; without a folder found by then, the "no top-level
      // directory" error follows.
      if (ec) break;
      std::error_code kind_ec;
      if (fs::is_directory(it->path(), kind_ec)) {
        root = it->path();
        break;
      }
    }
  }
  if (!root) return std::unexpected(std::string("Extracted archive contained no top-level directory"));

  const fs::path runtime = home / "node";
  if (const fs::path parent = runtime.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected(
          fmt::format("Failed to create install parent dir: {}", os_error_text(ec.value())));
  }
  if (exists_following_links(runtime)) {
    // rename cannot replace a folder that has contents, so the old runtime goes first. From here
    // until the rename succeeds there is no installed runtime.
    fs::remove_all(runtime, ec);
    if (ec)
      return std::unexpected(fmt::format("Failed to clear stale runtime dir: {}", os_error_text(ec.value())));
  }
  if (::rename(root->c_str(), runtime.c_str()) != 0)
    return std::unexpected(fmt::format("Failed to move extracted runtime into place: {} (from {} to {})",
                                       os_error_text(errno), text_of(*root), text_of(runtime)));
  // Removes the staging folder with anything that lay beside the chosen root. The result is not
  // checked, as the runtime is already in place.
  fs::remove_all(staging, ec);

  // Works out the path afresh from the data directory; it matches `runtime` above with "bin/node"
  // added, so the archive's top folder must hold bin/node directly.
  const fs::path executable = bundled_node_bin_path();
  if (!exists_following_links(executable))
    return std::unexpected(
        fmt::format("Node runtime install completed but binary not found at {}", text_of(executable)));
  report("node-ready", fmt::format("Node.js v{} installed", archive.version));
  return executable;
}

}  // namespace kel
