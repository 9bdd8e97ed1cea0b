/*
 * Tests how an update replaces the program's file on disk. The steps have a fixed order:
 * install_target resolves the path and refuses places that must not be changed, stage_beside
 * creates a new file in the same folder, the caller writes the bytes through its descriptor, and
 * commit puts it in place of the old one. A staged file that is not committed goes away with its
 * object. The tests therefore check the folder's contents as well as the error texts.
 */
#include "shell/updater/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kel::shell::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sorted because a directory iterator promises no order. Names with a leading dot are listed too,
// so a staged file left behind would show.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InstallRules, SystemLocationsAreBelowUsrOrOpt) {
  // The whole first folder name has to match: /usrlocal and /optional only begin alike, and in
  // /home/u/opt and /tmp/usr the name comes later in the path.
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/kelvorane-node-ui", true},       {"/usr/local/bin/kelvorane-node-ui", true},
      {"/opt/Kelvorane/kelvorane-node-ui", true}, {"/home/u/.local/bin/kelvorane-node-ui", false},
      {"/usrlocal/kelvorane-node-ui", false},     {"/optional/kelvorane-node-ui", false},
      {"/home/u/opt/kelvorane-node-ui", false},   {"/tmp/usr/kelvorane-node-ui", false},
  };
  for (const auto& [path, system] : cases) EXPECT_EQ(is_system_location(path), system) << path;
}

TEST(InstallRules, RefusesAnExecutableThatAPackageManagerInstalled) {
  // A real system executable: the rule refuses it whoever runs the test, root included.
  auto target = install_target("/usr/bin/env");
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error(),
              HasSubstr("does not update itself here: /usr/bin/env was installed by a package manager"));
  EXPECT_THAT(target.error(), HasSubstr("Install the new version with the package manager"));
}

TEST(InstallRules, RefusesASymbolicLinkToASystemExecutable) {
  test::TempDir dir;
  test::make_symlink("/usr/bin/env", dir / "kelvorane-node-ui");
  // The link itself lies in a folder of the test's user, so judging its own path would let it
  // through. The error names /usr/bin/env, which shows that the link was followed first.
  auto target = install_target(dir / "kelvorane-node-ui");
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error(), HasSubstr("/usr/bin/env was installed by a package manager"));
}

TEST(InstallRules, RefusesAFolderOfAnotherUser) {
  test::TempDir dir;
  fs::path executable;
  if (::geteuid() == 0) {
    // Root can give the folder away; the rule must still refuse it.
    test::write_executable(dir / "app" / "kelvorane-node-ui");
    // Only the folder changes hands; the file in it keeps its owner, so the refusal must come from
    // the owner of the folder.
    ASSERT_EQ(::chown((dir / "app").c_str(), 65534, 65534), 0);
    executable = dir / "app" / "kelvorane-node-ui";
  } else {
    // The temporary folder itself belongs to root.
    executable = dir.path().parent_path() / ("kel-install-test-" + std::to_string(::getpid()));
    test::write_executable(executable);
  }
  auto target = install_target(executable);
  // Removed before the checks, because a failed ASSERT would return and leave the file behind.
  if (::geteuid() != 0) fs::remove(executable);
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error(), HasSubstr("belongs to another user"));
  EXPECT_THAT(target.error(), HasSubstr("move Kelvorane Node to a folder of your own"));
}

TEST(InstallRules, RefusesAMissingExecutable) {
  test::TempDir dir;
  auto target = install_target(dir / "gone");
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error(), HasSubstr("No such file or directory (os error 2)"));
}

TEST(Install, ReplacesTheRealFileWithTheOldModeAndLeavesNothingBehind) {
  test::TempDir dir;
  const auto real = dir / "app" / "kelvorane-node-ui";
  test::write_file(real, "#!/bin/sh\necho old\n");
  ::chmod(real.c_str(), 0751);
  // The link and the file are in different folders, so the checks below can tell which of the two
  // was staged beside and replaced.
  const auto link = dir / "bin" / "kelvorane-node-ui";
  test::make_symlink(real, link);

  auto target = install_target(link);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->executable, real);
  // 0751 is an unusual mode, so a default such as 0755 could not pass by chance.
  EXPECT_EQ(target->mode, 0751u);

  auto staged = stage_beside(*target);
  ASSERT_TRUE(staged) << staged.error();
  // The same folder means the same file system, which rename(2) needs to swap the file in one
  // step.
  EXPECT_EQ(staged->path().parent_path(), real.parent_path());
  const std::string fresh = "#!/bin/sh\necho new\n";
  ASSERT_EQ(::write(staged->fd(), fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
  ASSERT_TRUE(commit(*staged, *target));

  EXPECT_EQ(test::read_file(real), fresh);
  EXPECT_EQ(test::file_mode(real), 0751u);
  // A rename onto the link's own path would have turned it into a regular file.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(entries_of(real.parent_path()), std::vector<std::string>{"kelvorane-node-ui"});
}

TEST(Install, AStagedFileDroppedBeforeCommitIsRemoved) {
  test::TempDir dir;
  const auto real = dir / "kelvorane-node-ui";
  test::write_executable(real, "old");
  auto target = install_target(real);
  ASSERT_TRUE(target) << target.error();
  {
    // The block ends the life of the staged file without a commit, so its destructor has to delete
    // the partial data.
    auto staged = stage_beside(*target);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_EQ(::write(staged->fd(), "partial", 7), 7);
    EXPECT_THAT(staged->path().filename().string(), StartsWith(".kelvorane-node-ui.update-"));
  }
  EXPECT_EQ(test::read_file(real), "old");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"kelvorane-node-ui"});
}

TEST(Install, AFailedRenameIsReportedAndLeavesNoStagedFile) {
  test::TempDir dir;
  const auto real = dir / "kelvorane-node-ui";
  test::write_executable(real, "old");
  auto target = install_target(real);
  ASSERT_TRUE(target) << target.error();
  // Declared outside the block to outlive the staged file, so the checks below see the folder
  // after its cleanup.
  std::expected<void, std::string> committed;
  {
    auto staged = stage_beside(*target);
    ASSERT_TRUE(staged) << staged.error();
    // The executable turned into a non-empty folder meanwhile: rename(2) cannot replace it.
    fs::remove(real);
    test::write_file(real / "inside", "x");
    committed = commit(*staged, *target);
  }
  ASSERT_FALSE(committed);
  EXPECT_THAT(committed.error(),
              StartsWith("The update could not be written to " + dir.path().string() + ": "));
  EXPECT_THAT(committed.error(), HasSubstr("Kelvorane Node was left unchanged"));
  EXPECT_EQ(test::read_file(real / "inside"), "x");
  // The one entry left is the folder that took the executable's name.
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"kelvorane-node-ui"});
}

}  // namespace
}  // namespace kel::shell::updater
