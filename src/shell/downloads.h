// Files the page hands to the web view as downloads (the logs export): saved without asking
// into the user's download folder under a plain, free file name; never over an existing file.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kel::shell {

// True for a "blob:" address whose origin is the application's own ("blob:kelvorane://main/…"):
// data the page itself made, which the window saves as a download.
bool is_app_blob(const char* uri, std::string_view host);

// The name a suggested file name is saved under: its last path component, with control
// characters replaced by "_", surrounding white space and leading dots removed, invalid UTF-8
// replaced. Never contains "/", never starts with ".", and is never empty ("download").
std::string plain_file_name(std::string_view suggested);

// "name (n).ext" for n > 0 ("kelvorane-logs-2026-12-21 (1).txt"); `name` itself for n == 0.
// The extension is what follows the last dot that does not start the name.
std::string numbered_name(std::string_view name, unsigned n);

// The user's download folder when the desktop names one, else the home folder.
std::filesystem::path choose_download_folder(const char* special_dir, const char* home);

// A file this process has just created, empty, so that no one else takes its name.
struct ClaimedFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Creates `folder` when missing, then the first free name of `name`, `name (1)`, `name (2)`, …
// inside it with O_CREAT | O_EXCL, so two downloads never get the same file and an existing
// file (or a symbolic link) is never written through. The error reads like
// "Permission denied (os error 13)" with the path.
std::expected<ClaimedFile, std::string> claim_free_name(const std::filesystem::path& folder,
                                                        std::string_view name);

// Removes `file` when it is still the empty file that was claimed (a download that failed
// before writing anything over it).
void release_claim(const ClaimedFile& file);

// Saves every download of `context`: into the download folder (created when missing) under a
// free plain name, one diagnostic line when it has finished or failed.
void save_downloads(WebKitWebContext* context);

}  // namespace kel::shell
