// Test support: archives written with libarchive's writer, so
// that tests can build hostile and edge archives that no well-behaved tool would produce.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace kel::test {

namespace fs = std::filesystem;

// One entry to be written by write_archive. Which fields matter depends on the type: link counts
// only for the two link types, and data belongs to regular files. The fixed default mtime keeps
// the stored times independent of the clock.
struct ArchiveEntry {
  enum class Type { file, dir, symlink, hardlink, fifo, char_device };
  std::string path;
  Type type = Type::file;
  std::string data;  // file contents
  mode_t perm = 0644;
  std::string link;  // symbolic link target, or hard link target (an entry path)
  time_t mtime = 1'600'000'000;
};

// The helpers list their values in field order and stop before mtime, which keeps its default. A
// new field placed before mtime would have to be added to each of them.
inline ArchiveEntry file(std::string path, std::string data, mode_t perm = 0644) {
  return {std::move(path), ArchiveEntry::Type::file, std::move(data), perm, {}};
}
inline ArchiveEntry dir(std::string path, mode_t perm = 0755) {
  return {std::move(path), ArchiveEntry::Type::dir, {}, perm, {}};
}
inline ArchiveEntry symlink(std::string path, std::string target) {
  return {std::move(path), ArchiveEntry::Type::symlink, {}, 0777, std::move(target)};
}
// The target is the path of another entry in the archive, not a path on disk, and is written as
// given.
inline ArchiveEntry hardlink(std::string path, std::string target) {
  return {std::move(path), ArchiveEntry::Type::hardlink, {}, 0644, std::move(target)};
}
inline ArchiveEntry fifo(std::string path) {
  return {std::move(path), ArchiveEntry::Type::fifo, {}, 0644, {}};
}
inline ArchiveEntry char_device(std::string path) {
  return {std::move(path), ArchiveEntry::Type::char_device, {}, 0644, {}};
}

// Writes `entries` as a "tar.xz", "tar.gz" (pax) or "zip" archive, names unchecked.
inline void write_archive(const fs::path& where, std::string_view kind,
                          const std::vector<ArchiveEntry>& entries) {
  // Anything but "zip" becomes a pax tar, and the name then picks the compression filter. A kind
  // that matches none of the three gives a plain tar.
  archive* a = archive_write_new();
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == "tar.xz") archive_write_add_filter_xz(a);
    if (kind == "tar.gz") archive_write_add_filter_gzip(a);
  }
  // Format and filter have to be set before the open, since libarchive starts the output stream
  // here.
  if (archive_write_open_filename(a, where.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive open: ") + archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // Sets the permission bits only; the file type is set separately in the switch.
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, e.mtime, 0);
    switch (e.type) {
      using T = ArchiveEntry::Type;
      case T::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header before the data, so it must equal the number of bytes
        // written below.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case T::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case T::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case T::hardlink:
        // libarchive marks a hard link by its link target rather than by a file type, so the entry
        // is a regular file of size 0 with no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case T::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case T::char_device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    // ARCHIVE_WARN is negative and worse results lie below it, so a mere warning about an odd
    // entry does not stop the archive.
    if (archive_write_header(a, entry) < ARCHIVE_WARN)
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
    if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0)
      throw std::runtime_error(std::string("archive data: ") + archive_error_string(a));
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so errors can still surface
  // here and are checked before the handle is freed.
  if (archive_write_close(a) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive close: ") + archive_error_string(a));
  archive_write_free(a);
}

}  // namespace kel::test
