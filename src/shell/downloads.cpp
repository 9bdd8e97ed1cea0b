/*
 * Saves the web view's downloads under free names in the user's download folder. When a download
 * starts, a record is attached to it and its signals are connected. Choosing the destination
 * cleans the suggested name and claims a file by creating it empty, so the name is taken before
 * any data arrives. The later signals read the record to report the outcome, and a failure gives
 * the claim back if the file is still empty.
 */
#include "shell/downloads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/diag.h"
#include "platform/text.h"
#include "shell/app_internal.h"
#include "shell/gobject_ptr.h"

namespace kel::shell {

namespace {

// Numbered names tried after the plain one before giving up.
constexpr unsigned max_number = 9999;

std::string shown(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

// What one download has come to, kept on the download object for its signals.
struct DownloadRecord {
  std::optional<ClaimedFile> file;
  std::string error;  // why no destination could be given; reported instead of the cancellation
  bool failed = false;
};

constexpr const char* record_key = "kel-download-record";

// Valid only after on_download_started has attached the record; the pointer is not checked.
DownloadRecord& record_of(WebKitDownload* download) {
  return *static_cast<DownloadRecord*>(g_object_get_data(G_OBJECT(download), record_key));
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  DownloadRecord& record = record_of(download);
  const auto folder =
      choose_download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
  auto claimed = claim_free_name(folder, plain_file_name(suggested != nullptr ? suggested : ""));
  if (!claimed) {
    record.error = std::move(claimed.error());
    webkit_download_cancel(download);
    // TRUE tells WebKit that the destination has been dealt with here, also when the download was
    // cancelled.
    return TRUE;
  }
  GError* raw_error = nullptr;
  const GCharPtr uri(g_filename_to_uri(claimed->path.c_str(), nullptr, &raw_error));
  const GErrorPtr error(raw_error);
  if (!uri) {
    record.error = fmt::format("{}: {}", shown(claimed->path), error ? error->message : "not a valid path");
    // record.file is not set yet, so on_failed will not release this claim; it has to be done
    // here.
    release_claim(*claimed);
    webkit_download_cancel(download);
    return TRUE;
  }
  record.file = std::move(*claimed);
  // The file is the empty one just created for this download; nothing else may be replaced.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadRecord& record = record_of(download);
  record.failed = true;
  const std::string reason =
      !record.error.empty() ? record.error : (error != nullptr ? error->message : "unknown error");
  if (record.file) {
    release_claim(*record.file);
    diag("[kelvorane-node-ui] download to {} failed: {}", shown(record.file->path), reason);
  } else {
    diag("[kelvorane-node-ui] download failed: {}", reason);
  }
}

void on_finished(WebKitDownload* download, gpointer) {
  const DownloadRecord& record = record_of(download);
  // WebKit emits "finished" after "failed" as well, so without this test a failed download would
  // also be reported as saved.
  if (record.failed) return;
  if (record.file) {
    diag("[kelvorane-node-ui] download saved to {}", shown(record.file->path));
  } else {
    const char* destination = webkit_download_get_destination(download);
    diag("[kelvorane-node-ui] download saved to {}", destination != nullptr ? destination : "(unknown)");
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The download object owns the record and deletes it when it is itself destroyed, so the
  // handlers need no clean-up.
  g_object_set_data_full(G_OBJECT(download), record_key, new DownloadRecord,
                         [](gpointer data) { delete static_cast<DownloadRecord*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

bool is_app_blob(const char* uri, std::string_view host) {
  constexpr std::string_view prefix = "blob:";
  // The comparison ignores case and stops at the end of a shorter string, so the offset below
  // stays within the text.
  if (uri == nullptr || g_ascii_strncasecmp(uri, prefix.data(), prefix.size()) != 0) return false;
  return is_app_origin(uri + prefix.size(), host);
}

std::string plain_file_name(std::string_view suggested) {
  // Makes the text valid UTF-8, which trim_unicode requires.
  const std::string text = utf8_lossy(suggested);
  std::string_view last = text;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  // Keeps only the last segment: "../a/b.txt" becomes "b.txt". A text of slashes alone is already
  // empty here and ends up as "download".
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);

  std::string name;
  name.reserve(last.size());
  // Bytes of multi-byte characters are 0x80 or above, so replacing control bytes one by one leaves
  // the UTF-8 intact.
  for (const char c : last) {
    const auto byte = static_cast<unsigned char>(c);
    name.push_back(byte < 0x20 || byte == 0x7f ? '_' : c);
  }
  // " . .profile" loses every leading blank and dot, however they alternate.
  std::string_view rest = name;
  for (;;) {
    // Each round strips blanks, then leading dots: ". .profile" becomes " .profile", then
    // "profile", whose first character is no dot, which ends the loop. A name of dots only, such
    // as "..", becomes empty.
    rest = trim_unicode(rest);
    const auto first = rest.find_first_not_of('.');
    if (first == 0) break;
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
    if (rest.empty()) break;
  }
  return rest.empty() ? std::string("download") : std::string(rest);
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  // A name whose only dot leads it has no extension to preserve, so the number goes at the end.
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  // The number goes before the last dot: "report.pdf" with 2 gives "report (2).pdf", and
  // "archive.tar.gz" with 1 gives "archive.tar (1).gz".
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

std::filesystem::path choose_download_folder(const char* special_dir, const char* home) {
  // GLib returns null when no such folder is configured. With no home either, the result is empty
  // and claim_free_name refuses it.
  if (special_dir != nullptr && *special_dir != '\0') return special_dir;
  return home != nullptr ? home : "";
}

std::expected<ClaimedFile, std::string> claim_free_name(const std::filesystem::path& folder,
                                                        std::string_view name) {
  // A name that cleaning would alter is refused, so no slash or leading dot can reach the path
  // built below.
  if (name.empty() || plain_file_name(name) != name)
    return std::unexpected(fmt::format("\"{}\" is not a plain file name", utf8_lossy(name)));
  if (folder.empty()) return std::unexpected(std::string("no download folder"));
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("could not create {}: {}", shown(folder), os_error_text(errno)));

  for (unsigned n = 0; n <= max_number;) {
    const auto path = folder / numbered_name(name, n);
    // O_EXCL makes the existence test and the creation one step, so two downloads cannot claim the
    // same name; an existing symbolic link also counts as taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // An interrupted call retries the same number; only a taken name moves on to the next.
      if (errno == EINTR) continue;
      if (errno == EEXIST) {
        ++n;
        continue;
      }
      return std::unexpected(fmt::format("could not create {}: {}", shown(path), os_error_text(errno)));
    }
    struct stat info {};
    const int stat_result = ::fstat(fd, &info);
    // Saved at once, because close and unlink may overwrite errno.
    const int stat_errno = errno;
    ::close(fd);
    if (stat_result != 0) {
      ::unlink(path.c_str());
      return std::unexpected(fmt::format("could not create {}: {}", shown(path), os_error_text(stat_errno)));
    }
    // The device and inode identify this very file, so that release_claim can recognise it later.
    return ClaimedFile{path, info.st_dev, info.st_ino};
  }
  return std::unexpected(fmt::format("no free file name for {} in {}", utf8_lossy(name), shown(folder)));
}

void release_claim(const ClaimedFile& file) {
  struct stat info {};
  if (::lstat(file.path.c_str(), &info) != 0) return;
  // Removes the file only if it is still the one created here and still empty. One that has
  // received data, or that has been replaced under the same name, stays.
  if (S_ISREG(info.st_mode) && info.st_dev == file.device && info.st_ino == file.inode && info.st_size == 0)
    ::unlink(file.path.c_str());
}

void save_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace kel::shell
