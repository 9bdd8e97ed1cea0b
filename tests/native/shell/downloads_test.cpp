// Where a download lands: the plain name, the free name, the folder, and which addresses the
// window treats as the page's own files.
#include "shell/downloads.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace kel::shell {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, AppBlobAddresses) {
  // The address may be null or empty, and both count as foreign. The case of "blob:" does not
  // matter, but what follows must be the kelvorane scheme with exactly the window's label as host:
  // a port or a user part already makes the address foreign.
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"blob:kelvorane://main/3f2a7c1e-0b6d-4e8a-9c55-1d2e3f4a5b6c", true},
      {"BLOB:kelvorane://main/3f2a7c1e", true},
      {"blob:kelvorane://other/3f2a7c1e", false},
      {"blob:kelvorane://main:8080/3f2a7c1e", false},
      {"blob:kelvorane://user@main/3f2a7c1e", false},
      {"blob:https://main/3f2a7c1e", false},
      {"blob:https://example.com/3f2a7c1e", false},
      {"blob:null/3f2a7c1e", false},
      {"blob:", false},
      {"kelvorane://main/index.html", false},
      {"data:text/plain,hello", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_blob(c.uri, "main"), c.own) << (c.uri ? c.uri : "(null)");
}

TEST(Downloads, PlainFileName) {
  const struct {
    // A view with an explicit length can carry a zero byte: "nul\0byte" is 3 + 1 + 4 = 8
    // characters, where a C string would stop after "nul".
    std::string_view suggested;
    std::string_view plain;
  } cases[] = {
      {"kelvorane-logs-2026-12-21.txt", "kelvorane-logs-2026-12-21.txt"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"folder/inner/report.txt", "report.txt"},
      {"folder/", "folder"},
      {"..", "download"},
      {"...", "download"},
      {".", "download"},
      {"/", "download"},
      {"", "download"},
      {"   ", "download"},
      {".hidden", "hidden"},
      {" . .profile ", "profile"},
      {"a..b.txt", "a..b.txt"},
      {"line\nbreak\t.txt", "line_break_.txt"},
      {std::string_view("nul\0byte", 8), "nul_byte"},
      {"caf\xc3\xa9 \xe2\x80\x94 notes.txt", "caf\xc3\xa9 \xe2\x80\x94 notes.txt"},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"back\\slash.txt", "back\\slash.txt"},
  };
  // The last path component is taken first and then loses its leading dots and spaces:
  // "../../.bashrc" becomes ".bashrc", then "bashrc". If nothing remains, the name is "download".
  // Each control character turns into one "_", and each invalid byte into U+FFFD. Dots inside the
  // name stay, and so does a backslash, which is an ordinary character in a Linux file name.
  for (const auto& c : cases) {
    const auto plain = plain_file_name(c.suggested);
    EXPECT_EQ(plain, c.plain) << c.suggested;
    EXPECT_EQ(plain.find('/'), std::string::npos);
    // Calling front() on an empty string is undefined, so this line relies on the "download"
    // fallback for inputs that leave nothing over.
    EXPECT_NE(plain.front(), '.');
  }
}

TEST(Downloads, NumberedName) {
  // Number 0 leaves the name alone. Any other number goes before the last dot only, so
  // "archive.tar.gz" with 2 gives "archive.tar (2).gz"; a name without a dot gets it at the end.
  const struct {
    std::string_view name;
    unsigned n;
    std::string_view expected;
  } cases[] = {
      {"kelvorane-logs-2026-12-21.txt", 0, "kelvorane-logs-2026-12-21.txt"},
      {"kelvorane-logs-2026-12-21.txt", 1, "kelvorane-logs-2026-12-21 (1).txt"},
      {"kelvorane-logs-2026-12-21.txt", 12, "kelvorane-logs-2026-12-21 (12).txt"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 3, "README (3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST(Downloads, ChooseFolder) {
  // The first folder wins when it is set; null and the empty string both fall back to the second,
  // the home folder.
  EXPECT_EQ(choose_download_folder("/home/u/Downloads", "/home/u"), fs::path("/home/u/Downloads"));
  EXPECT_EQ(choose_download_folder(nullptr, "/home/u"), fs::path("/home/u"));
  EXPECT_EQ(choose_download_folder("", "/home/u"), fs::path("/home/u"));
}

// Gives each test a new temporary folder, because claims create real files and their result
// depends on the names already taken.
class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array: mkdtemp replaces the six X's in place, and the result is the
    // folder's path.
    char pattern[] = "/tmp/kel-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Access is restored before the removal, since entries cannot be deleted from a folder that
    // its owner may not write to. The error_code overloads keep a failed clean-up from throwing.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  static void write(const fs::path& path, std::string_view text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file when
    // this returns.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
};

TEST_F(ClaimTest, TakesTheFirstFreeNameAndNeverTouchesExistingFiles) {
  const std::string name = "kelvorane-logs-2026-12-21.txt";
  write(root_ / name, "first export");
  write(root_ / "kelvorane-logs-2026-12-21 (1).txt", "second export");
  // A symbolic link where a name would go is taken, not followed.
  fs::create_symlink(root_ / "elsewhere.txt", root_ / "kelvorane-logs-2026-12-21 (2).txt");

  const auto claimed = claim_free_name(root_, name);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  // The plain name, (1) and the link at (2) are all taken, which leaves 3 as the first free
  // number.
  EXPECT_EQ(claimed->path, root_ / "kelvorane-logs-2026-12-21 (3).txt");
  // Claiming creates the file, still empty, and its existence is what reserves the name against
  // later claims.
  EXPECT_EQ(fs::file_size(claimed->path), 0u);
  EXPECT_EQ(read(root_ / name), "first export");
  EXPECT_EQ(read(root_ / "kelvorane-logs-2026-12-21 (1).txt"), "second export");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.txt"));

  const auto next = claim_free_name(root_, name);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->path, root_ / "kelvorane-logs-2026-12-21 (4).txt");
}

TEST_F(ClaimTest, ConcurrentClaimsGetDistinctFiles) {
  constexpr int count = 16;
  std::vector<fs::path> paths(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      // The vector has its full size before the threads start and each thread writes only its own
      // element, so no lock is needed.
      if (auto claimed = claim_free_name(root_, "same.txt")) paths[i] = claimed->path;
    });
  for (auto& thread : threads) thread.join();
  const std::set<fs::path> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(count));
  // A failed claim leaves its path empty. One empty path among 15 real ones would still make 16
  // distinct values, so the size check alone would miss it.
  EXPECT_EQ(distinct.count(fs::path()), 0u);
}

TEST_F(ClaimTest, CreatesAMissingFolder) {
  const auto folder = root_ / "home/Downloads";
  const auto claimed = claim_free_name(folder, "report.txt");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(claimed->path, folder / "report.txt");
  EXPECT_TRUE(fs::is_regular_file(claimed->path));
}

TEST_F(ClaimTest, Refusals) {
  const struct {
    std::string_view name;
    std::string_view error;
  } cases[] = {
      {"../escape.txt", "\"../escape.txt\" is not a plain file name"},
      {".hidden", "\".hidden\" is not a plain file name"},
      {"", "\"\" is not a plain file name"},
  };
  // Claiming does not repair a name, it refuses it. These are all names that plain_file_name would
  // have changed, so a suggested name has to go through that function first.
  for (const auto& c : cases) {
    const auto claimed = claim_free_name(root_, c.name);
    ASSERT_FALSE(claimed.has_value()) << c.name;
    EXPECT_EQ(claimed.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape.txt"));
}

TEST_F(ClaimTest, ReportsAFolderThatCannotBeMade) {
  write(root_ / "plain-file", "not a folder");
  // The first path is itself a regular file and the second has one as its parent. Both end in
  // ENOTDIR, which is number 20 on Linux.
  for (const auto& folder : {root_ / "plain-file", root_ / "plain-file/Downloads"}) {
    const auto claimed = claim_free_name(folder, "report.txt");
    ASSERT_FALSE(claimed.has_value()) << folder;
    EXPECT_EQ(claimed.error(), "could not create " + folder.string() + ": Not a directory (os error 20)");
  }
  EXPECT_EQ(read(root_ / "plain-file"), "not a folder");
}

TEST_F(ClaimTest, ReleaseRemovesOnlyTheUntouchedClaim) {
  // Still the empty claimed file: removed.
  const auto untouched = claim_free_name(root_, "a.txt");
  ASSERT_TRUE(untouched.has_value());
  release_claim(*untouched);
  EXPECT_FALSE(fs::exists(untouched->path));

  // Written to, or replaced by another file under the same name: kept.
  const auto written = claim_free_name(root_, "b.txt");
  ASSERT_TRUE(written.has_value());
  // Writing keeps the same file under the name, so only its size shows that it is no longer the
  // untouched claim.
  write(written->path, "data");
  release_claim(*written);
  EXPECT_EQ(read(written->path), "data");

  const auto replaced = claim_free_name(root_, "c.txt");
  ASSERT_TRUE(replaced.has_value());
  write(root_ / "c.new", "");
  // The new file is empty too, so its size cannot tell it from the claim. The release has to
  // recognise the claimed file itself, not just its path.
  fs::rename(root_ / "c.new", replaced->path);
  release_claim(*replaced);
  EXPECT_TRUE(fs::exists(replaced->path));
}

}  // namespace
}  // namespace kel::shell
