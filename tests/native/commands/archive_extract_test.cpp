/*
 * Builds small tar and zip archives, extracts them into a staging folder and compares the error
 * text, contents, modes and links with what is expected. A Scene gives most tests their staging
 * folder plus a neighbour holding a secret file; the hostile and good tar tests list that
 * neighbour before and after extraction to show that nothing leaked into it. The name rules are
 * also checked on their own, without an archive. The sparse file test stands apart: it runs the
 * system's tar program instead of the archive helpers.
 */
#include "commands/archive_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "native/commands/test_archives.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::TempDir;

// A file that cannot be read gives "<missing>", which differs from every content expected here, so
// the comparison fails with a readable message.
std::string read_file(const fs::path& p) {
  return test::read_file(p).value_or("<missing>");
}
using test::write_file;

// "ok", or the error text, so that a failure shows its message.
std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}

// The result includes the set-user-ID and sticky bits, since callers compare it with values such
// as 04755 and 01777.
unsigned perm_of(const fs::path& p) {
  return test::file_mode(p);
}

// A staging folder, a folder beside it that no entry may reach, and a file inside that one.
struct Scene {
  TempDir tmp;
  // The members below build on `tmp` and on each other, so their order matters. The folder does
  // not exist yet at this point, hence the weak form. The real path is needed because the
  // extractor puts it in its messages; a temporary folder reached through a link would otherwise
  // break the expected texts.
  fs::path staging = fs::weakly_canonical(tmp / "staging");
  fs::path outside = tmp / "outside";
  fs::path secret = outside / "secret";
  Scene() {
    fs::create_directory(staging);
    fs::create_directory(outside);
    write_file(secret, "keep me");
  }
  // Every path below `outside`, to show that nothing was added or changed there.
  std::vector<std::string> outside_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().string());
    // Directory order is unspecified, so without sorting two listings of an unchanged folder could
    // differ. Only paths are compared; a changed content shows up in the callers' separate read of
    // `secret`.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ValidateArchiveEntryPath, Rules) {
  const fs::path staging = "/srv/stage";
  struct Case {
    const char* entry;
    std::expected<fs::path, std::string> answer;
  };
  // Any ".." component is refused, even in "a/b/..", which would stay inside; "..b" and "..." are
  // ordinary names. Path equality works component by component, so the "a//b/" row would also
  // match "a/b/", while the "." of "./bin/node" has to be kept.
  const Case cases[] = {
      {"/etc/x", std::unexpected("archive entry rejected: absolute path /etc/x")},
      {"//x", std::unexpected("archive entry rejected: absolute path //x")},
      {"a/../../x", std::unexpected("archive entry rejected: '..' component in a/../../x")},
      {"..", std::unexpected("archive entry rejected: '..' component in ..")},
      {"a/b/..", std::unexpected("archive entry rejected: '..' component in a/b/..")},
      {"./bin/node", fs::path("/srv/stage/./bin/node")},
      {"a//b/", fs::path("/srv/stage/a//b/")},
      {"a/..b/...", fs::path("/srv/stage/a/..b/...")},
      {"bin/node", fs::path("/srv/stage/bin/node")},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_archive_entry_path(c.entry, staging), c.answer) << c.entry;
  // The byte 0xff is not valid UTF-8. An accepted path keeps it unchanged so that the file gets
  // its exact name, while an error text shows U+FFFD in its place.
  EXPECT_EQ(validate_archive_entry_path("x\xff", staging).value(), fs::path("/srv/stage/x\xff"));
  EXPECT_EQ(validate_archive_entry_path("/x\xff", staging).error(),
            "archive entry rejected: absolute path /x\uFFFD");
}

// Hostile archives: each is refused with its text and leaves everything outside untouched.
TEST(ExtractArchiveSafely, RefusesHostileEntries) {
  using E = std::vector<ArchiveEntry>;
  // The entries and the expected text are functions because each row gets its own Scene, and the
  // absolute paths they hold are known only once it is built.
  struct Case {
    const char* name;
    const char* kind;
    std::function<E(const Scene&)> entries;
    std::function<std::string(const Scene&)> error;
  };
  const Case cases[] = {
      {"absolute path", "tar.xz",
       [](const Scene& s) { return E{test::file((s.outside / "planted").string(), "x")}; },
       [](const Scene& s) {
         return "archive entry rejected: absolute path " + (s.outside / "planted").string();
       }},
      {"dot-dot", "tar.gz", [](const Scene&) { return E{test::file("a/../../outside/planted", "x")}; },
       [](const Scene&) {
         return std::string("archive entry rejected: '..' component in a/../../outside/planted");
       }},
      {"file through an earlier symbolic link", "tar.xz",
       [](const Scene& s) {
         // The link alone is accepted; the entry that passes through it is refused. If the link
         // were followed, the write would land in `outside` and the secret would read
         // "overwritten".
         return E{test::symlink("a", s.outside.string()), test::file("a/secret", "overwritten")};
       },
       [](const Scene& s) {
         return "archive entry rejected: " + (s.staging / "a/secret").string() +
                " passes through the symbolic link " + (s.staging / "a").string();
       }},
      {"folder through an earlier symbolic link", "tar.gz",
       [](const Scene& s) {
         return E{test::symlink("a", s.outside.string()), test::dir("a/sub/")};
       },
       [](const Scene& s) {
         // The entry's trailing slash stays in the message, while the link is named without one.
         return "archive entry rejected: " + (s.staging / "a/sub/").string() +
                " passes through the symbolic link " + (s.staging / "a").string();
       }},
      {"deep file through a relative link", "tar.xz",
       [](const Scene&) {
         // The target counts from the folder holding the link, so staging/d/../../outside is the
         // real neighbour folder. "new" does not exist there, so the check has to work on a path
         // whose lower part is still absent.
         return E{test::dir("d"), test::symlink("d/up", "../../outside"), test::file("d/up/new/x", "x")};
       },
       [](const Scene& s) {
         return "archive entry rejected: " + (s.staging / "d/up/new/x").string() +
                " passes through the symbolic link " + (s.staging / "d/up").string();
       }},
      {"hard link to an absolute path", "tar.xz",
       [](const Scene& s) { return E{test::hardlink("h", s.secret.string())}; },
       [](const Scene& s) {
         // The link's own name appears as a full path, but its target appears just as the archive
         // spells it.
         return "archive entry rejected: hard link " + (s.staging / "h").string() + " names " +
                s.secret.string() + ", which is not a file inside staging dir " + s.staging.string();
       }},
      {"hard link climbing out", "tar.gz",
       [](const Scene&) { return E{test::hardlink("h", "../outside/secret")}; },
       [](const Scene& s) {
         return "archive entry rejected: hard link " + (s.staging / "h").string() +
                " names ../outside/secret, which is not a file inside staging dir " + s.staging.string();
       }},
      {"hard link through a symbolic link", "tar.xz",
       [](const Scene& s) {
         // The target "l/secret" is relative and has no "..", so its spelling looks harmless; only
         // the link already on disk shows that it leads outside.
         return E{test::symlink("l", s.outside.string()), test::hardlink("h", "l/secret")};
       },
       [](const Scene& s) {
         return "archive entry rejected: hard link " + (s.staging / "h").string() +
                " names l/secret, which is not a file inside staging dir " + s.staging.string();
       }},
      {"hard link to a symbolic link", "tar.xz",
       [](const Scene& s) {
         // Here the last component is itself the link. It is refused as well, because a hard link
         // may name only a regular file inside staging.
         return E{test::symlink("l", s.secret.string()), test::hardlink("h", "l")};
       },
       [](const Scene& s) {
         return "archive entry rejected: hard link " + (s.staging / "h").string() +
                " names l, which is not a file inside staging dir " + s.staging.string();
       }},
      {"hard link to a file not yet there", "tar.xz",
       [](const Scene&) {
         // Entries are handled in archive order, so a file that comes later in the same archive
         // does not count as a target yet.
         return E{test::hardlink("h", "later"), test::file("later", "x")};
       },
       [](const Scene& s) {
         return "archive entry rejected: hard link " + (s.staging / "h").string() +
                " names later, which is not a file inside staging dir " + s.staging.string();
       }},
      {"FIFO", "tar.xz",
       [](const Scene&) {
         return E{test::dir("bin"), test::fifo("bin/pipe")};
       },
       [](const Scene& s) {
         return "archive entry rejected: " + (s.staging / "bin/pipe").string() + " is a FIFO";
       }},
      {"device", "tar.gz", [](const Scene&) { return E{test::char_device("null")}; },
       [](const Scene& s) {
         return "archive entry rejected: " + (s.staging / "null").string() + " is a character device";
       }},
      {"zip entry climbing above the root", "zip",
       [](const Scene&) { return E{test::file("../outside/planted", "x")}; },
       [](const Scene&) {
         // Zip names meet a check of their own first: this one drops below the root at its first
         // component. "a/../b" in the last row goes one level down, back to the root and down
         // again, never above it, so it passes that check and is refused by the general ".." rule.
         return std::string("zip entry ../outside/planted has a path that escapes the archive root");
       }},
      {"absolute zip entry", "zip",
       [](const Scene& s) { return E{test::file((s.outside / "planted").string(), "x")}; },
       [](const Scene& s) {
         // An absolute name in a zip gets the zip text, not the "absolute path" text that a tar
         // entry gets.
         return "zip entry " + (s.outside / "planted").string() + " has a path that escapes the archive root";
       }},
      {"zip entry with an inner dot-dot", "zip", [](const Scene&) { return E{test::file("a/../b", "x")}; },
       [](const Scene&) { return std::string("archive entry rejected: '..' component in a/../b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Scene for each row keeps links or files left by one refused archive from affecting
    // the next.
    Scene scene;
    const fs::path archive = scene.tmp / (std::string("a.") + c.kind);
    test::write_archive(archive, c.kind, c.entries(scene));
    const auto before = scene.outside_listing();
    const auto result = extract_archive_safely(archive, scene.staging, c.kind);
    // This has to stop the test, because reading error() from a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error(scene));
    EXPECT_EQ(scene.outside_listing(), before);
    EXPECT_EQ(read_file(scene.secret), "keep me");
  }
}

// A runtime-like tree: folders, modes (set-user-ID and sticky kept), links, a hard link,
// "./" prefixes, modification times, and later entries replacing earlier ones.
TEST(ExtractArchiveSafely, UnpacksGoodTarTrees) {
  for (const char* kind : {"tar.xz", "tar.gz"}) {
    SCOPED_TRACE(kind);
    Scene scene;
    const fs::path archive = scene.tmp / "good";
    auto suid = test::file("./node-v1/bin/helper", "#!/bin/sh\n", 04755);
    // A fixed time far in the past cannot be mistaken for the moment of extraction.
    suid.mtime = 1'234'567'890;
    test::write_archive(
        archive, kind,
        {test::dir("./node-v1/"), test::dir("./node-v1/bin/", 0750),
         test::file("./node-v1/bin/node", "ELF", 0755), suid,
         test::dir("node-v1/lib/node_modules/npm/bin", 01777),
         test::file("node-v1/lib/node_modules/npm/bin/npm-cli.js", "cli", 0644),
         test::symlink("node-v1/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
         test::symlink("node-v1/bin/dangling", "/nowhere/at/all"),
         test::hardlink("node-v1/bin/node-copy", "./node-v1/bin/node"),
         // A later entry replaces an earlier file, and a file replaces an earlier link,
         // whose target (outside) stays untouched.
         test::file("node-v1/README", "old"), test::file("node-v1/README", "new"),
         test::symlink("node-v1/escape", scene.secret.string()), test::file("node-v1/escape", "plain"),
         // A folder entry over an earlier link makes a real folder; the link's target is
         // never entered.
         test::symlink("node-v1/share", scene.outside.string()), test::dir("node-v1/share/", 0700),
         test::file("node-v1/share/doc", "doc"), test::file("top-level-file", "f", 0600)});
    const auto before = scene.outside_listing();
    ASSERT_EQ(outcome(extract_archive_safely(archive, scene.staging, kind)), "ok");
    const fs::path root = scene.staging / "node-v1";
    EXPECT_EQ(read_file(root / "bin/node"), "ELF");
    EXPECT_EQ(perm_of(root / "bin/node"), 0755);
    EXPECT_EQ(perm_of(root / "bin"), 0750);
    EXPECT_EQ(perm_of(root / "bin/helper"), 04755);
    // A usual umask of 022 would turn 01777 into 01755 on creation, so the mode has to be set
    // explicitly afterwards. The folders above this one have no entries of their own and must be
    // made on the way.
    EXPECT_EQ(perm_of(root / "lib/node_modules/npm/bin"), 01777);
    EXPECT_EQ(perm_of(scene.staging / "top-level-file"), 0600);
    // The file clock may count from a different epoch than the system clock, so the expected time
    // is converted before the two are compared.
    EXPECT_EQ(fs::last_write_time(root / "bin/helper").time_since_epoch(),
              (fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1'234'567'890)))
                  .time_since_epoch());
    EXPECT_EQ(fs::read_symlink(root / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(read_file(root / "bin/npm"), "cli");
    // Link targets are kept as written, even absolute or missing ones. What holds later entries
    // inside staging is the refusal to pass through a link, not a check of the target.
    EXPECT_EQ(fs::read_symlink(root / "bin/dangling"), "/nowhere/at/all");
    // The archive names the target from its root, not from the folder of the link. Equivalence
    // shows one shared file rather than a copy with the same content.
    EXPECT_TRUE(fs::equivalent(root / "bin/node-copy", root / "bin/node"));
    EXPECT_EQ(read_file(root / "README"), "new");
    EXPECT_FALSE(fs::is_symlink(root / "escape"));
    EXPECT_EQ(read_file(root / "escape"), "plain");
    EXPECT_FALSE(fs::is_symlink(root / "share"));
    // Had the folder entry followed the earlier link, this mode and the file "doc" would have gone
    // to `outside` instead.
    EXPECT_EQ(perm_of(root / "share"), 0700);
    EXPECT_EQ(read_file(root / "share/doc"), "doc");
    EXPECT_EQ(read_file(scene.secret), "keep me");
    EXPECT_EQ(scene.outside_listing(), before);
  }
}

TEST(ExtractArchiveSafely, UnpacksZipWithLinksAsFilesAndModes) {
  Scene scene;
  const fs::path archive = scene.tmp / "good.zip";
  test::write_archive(archive, "zip",
                      {test::dir("pkg/"), test::file("pkg/run.sh", "#!/bin/sh\n", 0750),
                       test::file("pkg/deep/er/data.txt", "data", 0640), test::symlink("pkg/link", "run.sh"),
                       test::dir("pkg/empty/")});
  ASSERT_EQ(outcome(extract_archive_safely(archive, scene.staging, "zip")), "ok");
  EXPECT_EQ(read_file(scene.staging / "pkg/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(perm_of(scene.staging / "pkg/run.sh"), 0750);
  // Neither "pkg/deep" nor "pkg/deep/er" has an entry, so the extractor has to create both for
  // this file.
  EXPECT_EQ(read_file(scene.staging / "pkg/deep/er/data.txt"), "data");
  EXPECT_EQ(perm_of(scene.staging / "pkg/deep/er/data.txt"), 0640);
  // Unlike in a tar, a link in a zip becomes a regular file whose content is the target's text.
  EXPECT_FALSE(fs::is_symlink(scene.staging / "pkg/link"));
  EXPECT_EQ(read_file(scene.staging / "pkg/link"), "run.sh");
  EXPECT_TRUE(fs::is_directory(scene.staging / "pkg/empty"));
}

TEST(ExtractArchiveSafely, EmptyArchivesLeaveTheFolderEmpty) {
  for (const char* kind : {"tar.xz", "tar.gz", "zip"}) {
    SCOPED_TRACE(kind);
    Scene scene;
    const fs::path archive = scene.tmp / "empty";
    // A well-formed archive without entries is a success for each kind, and must not be taken for
    // a damaged one.
    test::write_archive(archive, kind, {});
    EXPECT_EQ(outcome(extract_archive_safely(archive, scene.staging, kind)), "ok");
    EXPECT_TRUE(fs::is_empty(scene.staging));
  }
}

TEST(ExtractArchiveSafely, ReportsOpenKindAndFormatFailures) {
  Scene scene;
  const fs::path xz = scene.tmp / "a.tar.xz";
  test::write_archive(xz, "tar.xz", {test::file("x", "x")});
  const fs::path gz = scene.tmp / "a.tar.gz";
  test::write_archive(gz, "tar.gz", {test::file("x", "x")});
  const fs::path garbage = scene.tmp / "garbage";
  write_file(garbage, std::string(4096, 'g'));
  const fs::path missing = scene.tmp / "missing";
  // The staging folder named through a link: messages and joins use its real path.
  fs::create_directory_symlink(scene.staging, scene.tmp / "via-link");

  struct Case {
    fs::path archive;
    fs::path staging;
    std::string kind;
    // Only the start is compared, so the wording that follows a prefix such as "zip open: " is
    // left free.
    std::string error_prefix;  // empty: success
  };
  // The kind must match exactly, including case. A wrong or damaged compression shows up when the
  // first tar entry is read, while a zip already fails on opening.
  const Case cases[] = {
      {xz, scene.tmp / "no-staging", "tar.xz",
       "Cannot canonicalize staging dir " + (scene.tmp / "no-staging").string() +
           ": No such file or directory (os error 2)"},
      {missing, scene.staging, "tar.xz",
       "Open archive " + missing.string() + ": No such file or directory (os error 2)"},
      {missing, scene.staging, "rar", "Open archive "},  // the file is opened before the kind is looked at
      {xz, scene.staging, "tar.bz2", "Unsupported archive kind: tar.bz2"},
      {xz, scene.staging, "TAR.XZ", "Unsupported archive kind: TAR.XZ"},
      {xz, scene.staging, "tar.gz", "tar entry read failed: "},
      {gz, scene.staging, "tar.xz", "tar entry read failed: "},
      {garbage, scene.staging, "tar.xz", "tar entry read failed: "},
      {garbage, scene.staging, "zip", "zip open: "},
      {xz, scene.staging, "zip", "zip open: "},
      {xz, scene.tmp / "via-link", "tar.xz", ""},
  };
  // All rows share one staging folder, and only the last is expected to succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.string() + " as " + c.kind);
    const auto result = extract_archive_safely(c.archive, c.staging, c.kind);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    }
  }
  // The last row named the folder through the link, so its file has to turn up under the real
  // path.
  EXPECT_EQ(read_file(scene.staging / "x"), "x");

  // A damaged stream is a read or unpack failure, never a success.
  const std::string bytes = read_file(xz);
  const fs::path truncated = scene.tmp / "truncated.tar.xz";
  // Half a compressed stream may break while a header or a file's content is being read, so either
  // error text is accepted below.
  write_file(truncated, bytes.substr(0, bytes.size() / 2));
  const auto result = extract_archive_safely(truncated, scene.staging, "tar.xz");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("tar entry read failed: ") || result.error().starts_with("unpack "))
      << result.error();
}

TEST(ExtractArchiveSafely, AnEntryInTheWayOfAFolderFails) {
  Scene scene;
  const fs::path archive = scene.tmp / "a.tar.xz";
  // "a" is already a file when "a/b" needs it as a folder. The extractor reports the failed mkdir
  // instead of replacing the file.
  test::write_archive(archive, "tar.xz", {test::file("a", "file"), test::file("a/b", "x")});
  const auto result = extract_archive_safely(archive, scene.staging, "tar.xz");
  EXPECT_EQ(result.error(), "mkdir " + (scene.staging / "a").string() + ": File exists (os error 17)");

  // The same archive path is written again, and staging still holds "a" from the first part; "d"
  // does not collide with it. A later entry may replace a file or a link, but a link does not
  // replace an existing folder.
  test::write_archive(archive, "tar.xz", {test::dir("d"), test::symlink("d", "elsewhere")});
  EXPECT_EQ(extract_archive_safely(archive, scene.staging, "tar.xz").error(),
            "unpack " + (scene.staging / "d").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace kel

namespace kel {
namespace {

// A sparse file written by GNU tar (holes in the middle and at the end) keeps its length and
// its data at their offsets.
TEST(ExtractArchiveSafely, UnpacksSparseFiles) {
  test::TempDir tmp;
  const fs::path source = tmp / "src";
  fs::create_directories(source / "pkg");
  {
    // The inner block closes the stream, so that its data is on disk before the file is resized.
    std::ofstream out(source / "pkg/sparse", std::ios::binary);
    out << "head";
    // Seeking past the end leaves a hole from byte 4 up to 1048576, where "middle" begins.
    out.seekp(1 << 20);
    out << "middle";
  }
  // Growing the file to 3145728 bytes adds a second hole, which has no data after it to mark the
  // end. An extractor that wrote only the data pieces would leave the file too short.
  fs::resize_file(source / "pkg/sparse", 3 << 20);
  const fs::path archive = tmp / "sparse.tar.xz";
  // With these options tar stores the data pieces and a map of their offsets, which the extractor
  // must use to put them back in place. The test needs a tar that knows --sparse, and xz support
  // for -J.
  const std::string command =
      "tar --sparse --format=pax -cJf '" + archive.string() + "' -C '" + source.string() + "' pkg";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path staging = tmp / "staging";
  fs::create_directory(staging);
  ASSERT_EQ(outcome(extract_archive_safely(archive, staging, "tar.xz")), "ok");
  const std::string bytes = read_file(staging / "pkg/sparse");
  ASSERT_EQ(bytes.size(), std::size_t{3} << 20);
  EXPECT_EQ(bytes.substr(0, 4), "head");
  EXPECT_EQ(bytes.substr(1 << 20, 6), "middle");
  // "head" fills bytes 0 to 3, so the first non-zero byte from 4 on must be the start of "middle".
  EXPECT_EQ(bytes.find_first_not_of('\0', 4), std::size_t{1} << 20);
  // "middle" is 6 bytes long and ends at 1048581; everything from 1048582 on must be zero.
  EXPECT_EQ(bytes.find_first_not_of('\0', (1 << 20) + 6), std::string::npos);
}

}  // namespace
}  // namespace kel
