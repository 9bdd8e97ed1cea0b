// The extractor on any bytes: the bytes are written to a file and extracted as each kind
// ("tar.xz", "tar.gz", "zip") into a fresh staging folder. Whatever the outcome, it never
// crashes, a failure always says why, and nothing appears, changes or gains a hard link
// outside the staging folder.
//
// Layout of one run, below a private folder made once per process in TMPDIR:
//   BASE/run/archive              the input bytes
//   BASE/run/outer/staging/       where the entries go
// An entry climbing out with ".." would reach outer/ or run/ first, and the listing of every
// folder on the way up is checked after each extraction.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "commands/archive_extract.h"
#include "platform/fd.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "archive_extract_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Removes `path` and everything below it without following symbolic links; folders are made
// searchable and writable first, since an entry may have set any permission bits on them.
void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        remove_tree(path + "/" + std::string(name));
      }
      ::closedir(dir);
    }
    if (::rmdir(path.c_str()) != 0) fail("cannot remove folder", path);
  } else if (::unlink(path.c_str()) != 0) {
    fail("cannot remove", path);
  }
}

std::set<std::string> listing(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) fail("cannot list", path);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  ::closedir(dir);
  return names;
}

struct Base {
  std::string path;
  Base() {
    std::string templ = (fs::temp_directory_path() / "archive-extract-fuzz.XXXXXX").string();
    if (!::mkdtemp(templ.data())) fail("mkdtemp failed");
    path = templ;
  }
  // libFuzzer leaves through exit(), which runs this.
  ~Base() { remove_tree(path); }
};

Base& base() {
  static Base b;
  return b;
}

void expect_only(const std::string& folder, const std::set<std::string>& names) {
  if (listing(folder) != names) fail("something was created outside the staging folder in", folder);
}

// One input: the archive is written once and extracted with each kind into its own fresh
// staging folder, which is removed before the next kind.
void run_input(std::string_view bytes) {
  const std::string root = base().path + "/run";
  const std::string archive = root + "/archive";
  const std::string outer = root + "/outer";
  const std::string staging = outer + "/staging";
  if (::mkdir(root.c_str(), 0700) != 0 || ::mkdir(outer.c_str(), 0700) != 0) fail("mkdir failed", root);
  {
    kel::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || !kel::write_all(fd.get(), bytes)) fail("cannot write", archive);
  }
  for (const char* kind : {"tar.xz", "tar.gz", "zip"}) {
    if (::mkdir(staging.c_str(), 0700) != 0) fail("mkdir failed", staging);
    struct stat before {};
    if (::lstat(staging.c_str(), &before) != 0) fail("lstat failed", staging);

    const auto result = kel::extract_archive_safely(archive, staging, kind);
    if (!result && result.error().empty()) fail("a failure without a text for kind", kind);

    expect_only(base().path, {"run"});
    expect_only(root, {"archive", "outer"});
    expect_only(outer, {"staging"});
    // The staging folder itself is still the same folder, not replaced by a link or a file.
    struct stat after {};
    if (::lstat(staging.c_str(), &after) != 0 || !S_ISDIR(after.st_mode) || after.st_ino != before.st_ino ||
        after.st_dev != before.st_dev)
      fail("the staging folder was replaced, kind", kind);
    // The archive is untouched and nothing inside the folder became a hard link to it.
    struct stat input {};
    if (::lstat(archive.c_str(), &input) != 0 || !S_ISREG(input.st_mode) || input.st_nlink != 1 ||
        input.st_size != static_cast<off_t>(bytes.size()))
      fail("the archive file was changed, kind", kind);
    {
      kel::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      const auto back = fd ? kel::read_all(fd.get()) : std::expected<std::string, int>(std::unexpected(errno));
      if (!back || *back != bytes) fail("the archive file was changed, kind", kind);
    }
    remove_tree(staging);
  }
  remove_tree(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  run_input(bytes);
  return 0;
}
