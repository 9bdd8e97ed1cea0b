// Extraction benchmark: extract_archive_safely against `tar -xJf` on the same tar.xz of about
// 30 MB, built at the start from this machine's own Node.js installation (the executable and
// the npm beside it, laid out like a runtime release). Prints both times and their ratio.
//
//   extract_bench [--node=PATH] [--rounds=N]
//
// Each round extracts once with each, into fresh folders; the best round of each counts.
#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/archive_extract.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// libarchive's codes fall as they get worse: ARCHIVE_OK is 0, ARCHIVE_WARN -20, ARCHIVE_FAILED -25
// and ARCHIVE_FATAL -30. A warning therefore passes, and anything below it throws with the
// archive's own message.
void check(int r, archive* a, const char* what) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(std::string(what) + ": " + archive_error_string(a));
}

// Adds one file, folder or symbolic link under the given name, without descending into folders.
// lstat looks at a link itself, so links are stored as links. Other kinds, such as sockets, are
// left out silently.
void add_entry(archive* a, const fs::path& source, const std::string& name) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + source.string());
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_perm(entry, st.st_mode & 07777);
  archive_entry_set_mtime(entry, st.st_mtime, 0);
  std::string data;
  if (S_ISDIR(st.st_mode)) {
    archive_entry_set_filetype(entry, AE_IFDIR);
  } else if (S_ISLNK(st.st_mode)) {
    archive_entry_set_filetype(entry, AE_IFLNK);
    archive_entry_set_symlink(entry, fs::read_symlink(source).c_str());
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(source, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    archive_entry_set_filetype(entry, AE_IFREG);
    // The header goes out before the data and carries the size. Taking it from the bytes already
    // read, not from st_size, keeps the two in agreement.
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  } else {
    archive_entry_free(entry);
    return;
  }
  check(archive_write_header(a, entry), a, "header");
  // archive_write_data returns a byte count or a negative code, so check cannot judge its result
  // directly; passing ARCHIVE_FATAL makes it throw.
  if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) check(ARCHIVE_FATAL, a, "data");
  archive_entry_free(entry);
}

// node-bench/bin/node, node-bench/bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js and the
// npm package folder, compressed like a release (xz preset 6).
void build_archive(const fs::path& node, const fs::path& out) {
  // Two levels up from the executable: /usr/bin/node gives /usr/lib/node_modules/npm.
  const fs::path npm = node.parent_path().parent_path() / "lib/node_modules/npm";
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_xz(a);
  // hardware_concurrency may return 0 when the number is unknown; max turns that into one thread.
  // The options have to be set before the archive is opened.
  const std::string threads = "xz:compression-level=6,xz:threads=" +
                              std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  check(archive_write_set_options(a, threads.c_str()), a, "options");
  check(archive_write_open_filename(a, out.c_str()), a, "open");
  const std::string root = "node-bench";
  // The folder holding the executable lends its mode and time to both the root and bin entries.
  // Its other contents are not added.
  add_entry(a, node.parent_path(), root + "/");
  add_entry(a, node.parent_path(), root + "/bin/");
  add_entry(a, node, root + "/bin/node");
  if (fs::is_directory(npm)) {
    add_entry(a, npm.parent_path(), root + "/lib/");
    add_entry(a, npm.parent_path(), root + "/lib/node_modules/");
    add_entry(a, npm, root + "/lib/node_modules/npm/");
    // Directory iteration has no defined order. Sorting makes the layout repeatable and puts each
    // folder ahead of what it contains.
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(npm)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths)
      add_entry(a, p, root + "/lib/node_modules/npm/" + fs::relative(p, npm).string());
    // Written by hand, since this link is made up for the archive and has no source to lstat. The
    // target is relative to bin.
    archive_entry* link = archive_entry_new();
    archive_entry_set_pathname(link, (root + "/bin/npm").c_str());
    archive_entry_set_filetype(link, AE_IFLNK);
    archive_entry_set_perm(link, 0777);
    archive_entry_set_symlink(link, "../lib/node_modules/npm/bin/npm-cli.js");
    check(archive_write_header(a, link), a, "header");
    archive_entry_free(link);
  }
  // Closing flushes the compressor and writes the end of the archive, so an error can still
  // surface here and is checked before the handle is freed.
  check(archive_write_close(a), a, "close");
  archive_write_free(a);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The clock covers starting the process as well as the extraction, and stops once tar has been
// waited for. argv points into the strings of args, so args must not change after it is filled.
double run_tar(const fs::path& archive, const fs::path& into) {
  std::vector<std::string> args = {"tar", "-xJf", archive.string(), "-C", into.string()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start tar");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("tar failed");
  return t;
}

// Calls the extractor directly, so unlike run_tar the time includes no launch of tar. The clock
// stops before the result is examined; a failure throws and its time is not counted.
double run_ours(const fs::path& archive, const fs::path& into) {
  const auto start = Clock::now();
  auto result = kel::extract_archive_safely(archive, into, "tar.xz");
  const double t = seconds_since(start);
  if (!result) throw std::runtime_error("extract_archive_safely: " + result.error());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path node = "/usr/bin/node";
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--node="))
      node = arg.substr(7);
    else if (arg.starts_with("--rounds="))
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    else {
      std::fprintf(stderr, "usage: extract_bench [--node=PATH] [--rounds=N]\n");
      return 2;
    }
  }
  // Resolves symbolic links first, because build_archive finds npm relative to the real
  // executable: if /usr/bin/node links to /opt/node/bin/node, npm is looked for under
  // /opt/node/lib.
  node = fs::canonical(node);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so the pattern
  // must be writable, and afterwards it holds the real folder name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-extract-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  int code = 0;
  try {
    const fs::path archive = work / "runtime.tar.xz";
    build_archive(node, archive);
    std::printf("archive: %.1f MB (from %s)\n", static_cast<double>(fs::file_size(archive)) / 1e6,
                node.c_str());
    // Larger than any plausible time, so the first round replaces both; rounds is at least 1.
    double best_ours = 1e9, best_tar = 1e9;
    for (int round = 0; round < rounds; ++round) {
      const fs::path a = work / "ours", b = work / "tar";
      fs::create_directory(a);
      fs::create_directory(b);
      // Alternate the order so that neither always runs with a warmer cache.
      if (round % 2 == 0) {
        best_ours = std::min(best_ours, run_ours(archive, a));
        best_tar = std::min(best_tar, run_tar(archive, b));
      } else {
        best_tar = std::min(best_tar, run_tar(archive, b));
        best_ours = std::min(best_ours, run_ours(archive, a));
      }
      // Removal lies outside both timed sections, and it lets create_directory start the next
      // round with empty folders.
      fs::remove_all(a);
      fs::remove_all(b);
    }
    std::printf("extract_archive_safely: %.3f s\n", best_ours);
    std::printf("tar -xJf:               %.3f s\n", best_tar);
    // With 1.10 s against 1.00 s this prints 1.10, just on the goal. The goal is only printed;
    // missing it leaves the exit code at 0.
    std::printf("ratio: %.2f x (goal <= 1.10 x)\n", best_ours / best_tar);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "extract_bench: %s\n", e.what());
    code = 1;
  }
  // Reached after success and failure alike. With an error code passed in, a failed removal is not
  // reported as an exception and does not change the exit code.
  std::error_code ec;
  fs::remove_all(work, ec);
  return code;
}
