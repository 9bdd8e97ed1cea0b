#include "commands/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

#include "platform/fd.h"
#include "platform/text.h"

namespace kel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t xz_buffer_size = 8 * 1024;
constexpr std::size_t gzip_buffer_size = 32 * 1024;
constexpr std::size_t zip_buffer_size = 64 * 1024;

std::string text_of(const fs::path& path) {
  return utf8_lossy(path.native());
}

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

std::string archive_error(archive* a) {
  if (const char* text = archive_error_string(a)) return utf8_lossy(text);
  if (const int err = archive_errno(a)) return os_error_text(err);
  return "unknown archive error";
}

// The pieces of an entry path that name something: empty pieces and "." are dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The destination's parent as messages name it: the text up to its last component.
fs::path parent_of(const fs::path& dest) {
  std::string s = dest.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return fs::path();
  return fs::path(slash == 0 ? std::string("/") : s.substr(0, slash));
}

// The staging folder as opened folders. Every lookup goes one component at a time with
// O_NOFOLLOW from the staging folder's own descriptor, so no symbolic link is ever followed,
// whatever earlier entries created. The folder of the previous entry is kept open: folders
// created here are never removed or replaced during the extraction (an entry over a folder
// fails), so the descriptor keeps naming the same place.
class Tree {
 public:
  enum class Failure { symbolic_link, not_directory, missing, os };
  struct WalkError {
    Failure what;
    std::size_t depth;  // index of the component that failed
    int err;
  };

  Tree(fs::path staging, UniqueFd root) : staging_(std::move(staging)), root_(std::move(root)) {}

  const fs::path& staging() const { return staging_; }
  int root() const { return root_.get(); }

  // Opens the folder named by `comps` below the staging folder, creating missing ones when
  // asked (mode 0777 before the file-creation mask). The descriptor stays owned by the tree.
  std::expected<int, WalkError> open_folder(std::span<const std::string> comps, bool create) {
    if (comps.empty()) return root_.get();
    if (cached_fd_ && std::equal(comps.begin(), comps.end(), cached_.begin(), cached_.end()))
      return cached_fd_.get();
    UniqueFd current;
    for (std::size_t i = 0; i < comps.size(); ++i) {
      const int at = current ? current.get() : root_.get();
      auto next = open_step(at, comps[i], create);
      if (!next) return std::unexpected(WalkError{next.error().what, i, next.error().err});
      current = std::move(*next);
    }
    cached_.assign(comps.begin(), comps.end());
    cached_fd_ = std::move(current);
    return cached_fd_.get();
  }

  // The staging folder joined with the first `count` components.
  fs::path joined(std::span<const std::string> comps, std::size_t count) const {
    fs::path p = staging_;
    for (std::size_t i = 0; i < count && i < comps.size(); ++i) p /= comps[i];
    return p;
  }

 private:
  struct StepError {
    Failure what;
    int err;
  };

  static std::expected<UniqueFd, StepError> open_step(int at, const std::string& name, bool create) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return UniqueFd(fd);
      const int err = errno;
      if (err == ENOENT) {
        if (!create) return std::unexpected(StepError{Failure::missing, err});
        if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
          return std::unexpected(StepError{Failure::os, errno});
        continue;
      }
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return std::unexpected(StepError{Failure::symbolic_link, err});
        return std::unexpected(StepError{Failure::not_directory, err});
      }
      return std::unexpected(StepError{Failure::os, err});
    }
    return std::unexpected(StepError{Failure::os, ENOENT});
  }

  fs::path staging_;
  UniqueFd root_;
  std::vector<std::string> cached_;
  UniqueFd cached_fd_;
};

// The message for a folder that could not be opened or created on the way to `dest`;
// `folder` is the path that was being created, as the message names it.
std::string folder_error(const Tree& tree, const Tree::WalkError& e, std::span<const std::string> comps,
                         const fs::path& dest, const fs::path& folder) {
  switch (e.what) {
    case Tree::Failure::symbolic_link:
      return fmt::format("archive entry rejected: {} passes through the symbolic link {}", text_of(dest),
                         text_of(tree.joined(comps, e.depth + 1)));
    case Tree::Failure::not_directory:
      // What creating the folders one by one would report: the last one exists as a file,
      // or an earlier one is not a folder.
      return fmt::format("mkdir {}: {}", text_of(folder),
                         os_error_text(e.depth + 1 == comps.size() ? EEXIST : ENOTDIR));
    case Tree::Failure::missing:
    case Tree::Failure::os:
      break;
  }
  return fmt::format("mkdir {}: {}", text_of(folder), os_error_text(e.err));
}

// Creates `name` in `dir` as a new file, removing whatever non-folder had that name, and
// never opening through a symbolic link.
std::expected<UniqueFd, int> create_replacing(int dir, const std::string& name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST || attempt == 2) return std::unexpected(errno);
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  }
}

// Runs `make` (a *at call answering 0 or -1), removing an existing non-folder of that name once.
template <typename Make>
std::expected<void, int> make_replacing(int dir, const std::string& name, Make make) {
  for (int attempt = 0;; ++attempt) {
    if (make() == 0) return {};
    if (errno != EEXIST || attempt == 2) return std::unexpected(errno);
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  }
}

// Copies the current entry's data into fd, holes included. The error is libarchive's text or
// the system's.
std::expected<void, std::string> copy_entry_data(archive* a, archive_entry* entry, int fd) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  off_t end = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(archive_error(a));
    if (offset != end && ::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
    if (auto w = write_all(fd, std::string_view(static_cast<const char*>(block), size)); !w)
      return std::unexpected(os_error_text(w.error()));
    end = offset + static_cast<off_t>(size);
  }
  // A sparse file may end in a hole.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
    if (::ftruncate(fd, archive_entry_size(entry)) != 0) return std::unexpected(os_error_text(errno));
  }
  return {};
}

const char* pathname_of(archive_entry* entry) {
  if (const char* p = archive_entry_pathname(entry)) return p;
  return archive_entry_pathname_utf8(entry);
}

const char* refused_kind(mode_t type) {
  switch (type) {
    case AE_IFIFO:
      return "FIFO";
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFSOCK:
      return "socket";
    default:
      return nullptr;
  }
}

// A hard link may only name a regular file that is already inside the staging folder,
// reached without following any symbolic link.
std::expected<void, std::string> make_hard_link(Tree& tree, const char* target, int parent,
                                                const std::string& name, const fs::path& dest) {
  const auto refuse = [&] {
    return std::unexpected(fmt::format(
        "archive entry rejected: hard link {} names {}, which is not a file inside staging dir {}",
        text_of(dest), utf8_lossy(target), text_of(tree.staging())));
  };
  if (!validate_archive_entry_path(target, tree.staging())) return refuse();
  const auto comps = components(target);
  if (comps.empty()) return refuse();
  // The target's folder may be the entry's own, which the tree keeps open: hold our own
  // descriptor for the entry's folder before the lookup replaces the kept one.
  UniqueFd entry_folder(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!entry_folder)
    return std::unexpected(fmt::format("unpack {}: {}", text_of(dest), os_error_text(errno)));
  auto folder = tree.open_folder(std::span(comps).first(comps.size() - 1), false);
  if (!folder) return refuse();
  struct stat st {};
  if (::fstatat(*folder, comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return refuse();
  const int from = *folder;
  auto made = make_replacing(entry_folder.get(), name, [&] {
    return ::linkat(from, comps.back().c_str(), entry_folder.get(), name.c_str(), 0);
  });
  if (!made) return std::unexpected(fmt::format("unpack {}: {}", text_of(dest), os_error_text(made.error())));
  return {};
}

// A directory entry: the folder is created (an existing folder is kept, a symbolic link or
// file of that name is replaced by it) and given the entry's permission bits.
std::expected<void, int> make_directory(int parent, const std::string& name, mode_t perm, bool is_root) {
  UniqueFd dir;
  if (is_root) {
    dir.reset(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  } else {
    if (::mkdirat(parent, name.c_str(), 0777) != 0) {
      if (errno != EEXIST) return std::unexpected(errno);
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
      if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 || ::mkdirat(parent, name.c_str(), 0777) != 0)
          return std::unexpected(errno);
      } else if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(EEXIST);
      }
    }
    dir.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) return std::unexpected(errno);
  if (::fchmod(dir.get(), perm) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, std::string> unpack_tar_safely(archive* a, Tree& tree) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format("tar entry read failed: {}", archive_error(a)));
    const char* raw = pathname_of(entry);
    if (!raw) return std::unexpected(fmt::format("tar entry path: {}", "the entry's path cannot be decoded"));
    auto dest = validate_archive_entry_path(raw, tree.staging());
    if (!dest) return std::unexpected(dest.error());

    const char* hardlink = archive_entry_hardlink(entry);
    if (!hardlink) hardlink = archive_entry_hardlink_utf8(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (!hardlink) {
      if (const char* kind = refused_kind(type))
        return std::unexpected(fmt::format("archive entry rejected: {} is a {}", text_of(*dest), kind));
    }

    const auto comps = components(raw);
    const auto parent_comps = std::span(comps).first(comps.empty() ? 0 : comps.size() - 1);
    auto parent = tree.open_folder(parent_comps, true);
    if (!parent)
      return std::unexpected(folder_error(tree, parent.error(), parent_comps, *dest, parent_of(*dest)));
    const std::string name = comps.empty() ? std::string() : comps.back();
    const auto unpack_error = [&](const std::string& why) {
      return std::unexpected(fmt::format("unpack {}: {}", text_of(*dest), why));
    };
    const mode_t perm = archive_entry_perm(entry) & 07777;

    if (hardlink) {
      if (comps.empty()) return unpack_error(os_error_text(EISDIR));
      if (auto made = make_hard_link(tree, hardlink, *parent, name, *dest); !made)
        return std::unexpected(made.error());
    } else if (type == AE_IFDIR) {
      if (auto made = make_directory(*parent, name, perm, comps.empty()); !made)
        return unpack_error(os_error_text(made.error()));
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target) target = archive_entry_symlink_utf8(entry);
      if (!target) return unpack_error("the link's target cannot be decoded");
      if (comps.empty()) return unpack_error(os_error_text(EEXIST));
      const int at = *parent;
      auto made = make_replacing(at, name, [&] { return ::symlinkat(target, at, name.c_str()); });
      if (!made) return unpack_error(os_error_text(made.error()));
    } else {
      // Regular files, and entry kinds the reader does not know, which it presents as files.
      if (comps.empty()) return unpack_error(os_error_text(EISDIR));
      auto file = create_replacing(*parent, name, 0666);
      if (!file) return unpack_error(os_error_text(file.error()));
      if (auto copied = copy_entry_data(a, entry, file->get()); !copied) return unpack_error(copied.error());
      if (::fchmod(file->get(), perm) != 0) return unpack_error(os_error_text(errno));
      const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
      const timespec times[2] = {mtime, mtime};
      if (::futimens(file->get(), times) != 0) return unpack_error(os_error_text(errno));
    }
  }
}

// The reader's safe relative form of a zip entry's stored name: none when the name is
// absolute or climbs above the archive root.
bool zip_name_is_enclosed(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return false;
  std::size_t depth = 0;
  for (const std::string_view piece : std::views::split(name, '/') | std::views::transform([](auto r) {
                                        return std::string_view(r.begin(), r.end());
                                      })) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

std::expected<void, std::string> unpack_zip_safely(archive* a, Tree& tree) {
  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) {
      // The central directory is read with the first header: a file that is no ZIP archive
      // fails there, before any format is known.
      if (index == 0 && archive_format(a) == 0)
        return std::unexpected(fmt::format("zip open: {}", archive_error(a)));
      return std::unexpected(fmt::format("zip entry {}: {}", index, archive_error(a)));
    }
    const char* raw = pathname_of(entry);
    const std::string_view stored = raw ? raw : "";
    if (!raw || !zip_name_is_enclosed(stored))
      return std::unexpected(
          fmt::format("zip entry {} has a path that escapes the archive root", utf8_lossy(stored)));
    auto dest = validate_archive_entry_path(stored, tree.staging());
    if (!dest) return std::unexpected(dest.error());
    const auto comps = components(stored);
    const mode_t type = archive_entry_filetype(entry);

    if (type == AE_IFDIR || stored.ends_with('/')) {
      auto dir = tree.open_folder(comps, true);
      if (!dir) return std::unexpected(folder_error(tree, dir.error(), comps, *dest, *dest));
      continue;
    }
    const auto parent_comps = std::span(comps).first(comps.empty() ? 0 : comps.size() - 1);
    const fs::path parent_path = parent_of(*dest);
    auto parent = tree.open_folder(parent_comps, true);
    if (!parent) return std::unexpected(folder_error(tree, parent.error(), parent_comps, *dest, parent_path));
    if (comps.empty())
      return std::unexpected(fmt::format("create {}: {}", text_of(*dest), os_error_text(EISDIR)));
    auto file = create_replacing(*parent, comps.back(), 0666);
    if (!file)
      return std::unexpected(fmt::format("create {}: {}", text_of(*dest), os_error_text(file.error())));
    if (type == AE_IFLNK) {
      // A stored symbolic link becomes a regular file holding the link's target text.
      const char* target = archive_entry_symlink(entry);
      if (!target) target = archive_entry_symlink_utf8(entry);
      if (auto w = write_all(file->get(), target ? target : ""); !w)
        return std::unexpected(fmt::format("write {}: {}", text_of(*dest), os_error_text(w.error())));
    } else if (auto copied = copy_entry_data(a, entry, file->get()); !copied) {
      return std::unexpected(fmt::format("write {}: {}", text_of(*dest), copied.error()));
    }
    (void)::fchmod(file->get(), archive_entry_perm(entry) & 07777);
  }
}

}  // namespace

std::expected<fs::path, std::string> validate_archive_entry_path(std::string_view entry_path,
                                                                 const fs::path& canonical_staging) {
  if (entry_path.starts_with('/'))
    return std::unexpected(fmt::format("archive entry rejected: absolute path {}", utf8_lossy(entry_path)));
  for (const std::string_view piece : std::views::split(entry_path, '/') | std::views::transform([](auto r) {
                                        return std::string_view(r.begin(), r.end());
                                      })) {
    if (piece == "..")
      return std::unexpected(
          fmt::format("archive entry rejected: '..' component in {}", utf8_lossy(entry_path)));
  }
  fs::path dest = canonical_staging / fs::path(std::string(entry_path));
  // Component-wise prefix, with "." and repeated or trailing separators ignored.
  const auto base = components(canonical_staging.native());
  const auto full = components(dest.native());
  const bool inside = full.size() >= base.size() && std::equal(base.begin(), base.end(), full.begin()) &&
                      canonical_staging.is_absolute() == dest.is_absolute();
  if (!inside)
    return std::unexpected(fmt::format("archive entry rejected: {} escapes staging dir {}", text_of(dest),
                                       text_of(canonical_staging)));
  return dest;
}

std::expected<void, std::string> extract_archive_safely(const fs::path& archive_path, const fs::path& staging,
                                                        std::string_view kind) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(staging.c_str(), nullptr), &::free);
  if (!resolved)
    return std::unexpected(
        fmt::format("Cannot canonicalize staging dir {}: {}", text_of(staging), os_error_text(errno)));
  const fs::path canonical(resolved.get());

  UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return std::unexpected(fmt::format("Open archive {}: {}", text_of(archive_path), os_error_text(errno)));

  const bool zip = kind == "zip";
  const bool xz = kind == "tar.xz";
  const bool gz = kind == "tar.gz";
  if (!zip && !xz && !gz) return std::unexpected(fmt::format("Unsupported archive kind: {}", kind));

  UniqueFd root(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    return std::unexpected(
        fmt::format("Cannot canonicalize staging dir {}: {}", text_of(staging), os_error_text(errno)));
  Tree tree(canonical, std::move(root));

  Reader reader(archive_read_new());
  if (!reader)
    return std::unexpected(zip ? "zip open: out of memory" : "tar entries() failed: out of memory");
  archive* a = reader.get();
  if (zip) {
    // Both readers: the central-directory one wins on a seekable file; the streaming one
    // also knows an archive without entries.
    archive_read_support_format_zip(a);
    if (archive_read_open_fd(a, file.get(), zip_buffer_size) != ARCHIVE_OK)
      return std::unexpected(fmt::format("zip open: {}", archive_error(a)));
    return unpack_zip_safely(a, tree);
  }

  if (xz)
    archive_read_support_filter_xz(a);
  else
    archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  // Opening decodes the start of the stream and reads the first header: what fails there is
  // a failure to read the first entry.
  if (archive_read_open_fd(a, file.get(), xz ? xz_buffer_size : gzip_buffer_size) < ARCHIVE_WARN)
    return std::unexpected(fmt::format("tar entry read failed: {}", archive_error(a)));
  // The kind is exact: a file that is not compressed the way its kind says is not read.
  const int expected_filter = xz ? ARCHIVE_FILTER_XZ : ARCHIVE_FILTER_GZIP;
  if (archive_filter_count(a) != 2 || archive_filter_code(a, 0) != expected_filter)
    return std::unexpected(
        fmt::format("tar entry read failed: the file is not {} compressed", xz ? "xz" : "gzip"));
  return unpack_tar_safely(a, tree);
}

}  // namespace kel
