// Unpacking downloaded archives into a staging folder without letting any entry land outside
// it. Runs on a blocking thread.
//
// Beyond the path rules of validate_archive_entry_path, nothing is ever written through a
// symbolic link (an earlier entry that makes "a" a link to /etc cannot carry a later
// "a/passwd" out of the folder), a hard link may only name a regular file already inside the
// folder, and device, FIFO and socket entries are refused. Symbolic links themselves are
// created with their stored targets, unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kel {

// Unpacks `archive` of `kind` ("tar.xz", "tar.gz" or "zip", compared exactly) into `staging`,
// which must exist. Tar entries keep their permission bits (set-user-ID, set-group-ID and
// sticky included) and regular files their modification time; ownership and extended
// attributes are not applied. Existing files are replaced.
std::expected<void, std::string> extract_archive_safely(const std::filesystem::path& archive,
                                                        const std::filesystem::path& staging,
                                                        std::string_view kind);

// The destination of an entry: `canonical_staging` joined with `entry_path`, unless the path
// is absolute, has a ".." component, or the join leaves the folder.
std::expected<std::filesystem::path, std::string> validate_archive_entry_path(
    std::string_view entry_path, const std::filesystem::path& canonical_staging);

}  // namespace kel
