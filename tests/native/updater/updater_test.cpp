// The updater's two entry points against a loopback release server, with keys and signatures
// made by the minisign tool for this run.
#include "shell/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/loopback_server.h"
#include "native/updater/signing.h"
#include "support/temp_dir.h"

namespace kel::shell::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The offered versions in the tests are chosen around this one: 0.9.0 is newer, while 0.8.96 and
// 0.8.1 are older.
constexpr const char* running_version = "0.8.97";
constexpr const char* feed_path = "/kelvorane-node-ui/releases/latest/download/latest.json";
// Ends in the same file name that the accepted signature names in its trusted comment, so a
// signature made for any other name must be refused.
constexpr const char* artifact_path = "/kelvorane-node-ui/releases/download/v0.9.0/kelvorane-node-ui";

// Both programs are runnable scripts of 19 bytes, so a size alone cannot tell them apart; the
// tests compare contents, and one runs the result.
const std::string old_program = "#!/bin/sh\necho old\n";
const std::string new_program = "#!/bin/sh\necho new\n";

// A release server whose answers each test sets before it asks.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.routes().Get(feed_path, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Counted before the answer is built and whatever the status, on both routes, so zero means
      // that neither the feed nor the artifact was asked for.
      ++requests;
      res.status = feed_status;
      res.set_content(feed_body, "application/json");
    });
    server_.routes().Get(artifact_path, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests;
      res.status = artifact_status;
      res.set_content(artifact, "application/octet-stream");
    });
    // Comes last because the loopback server wants its routes registered before its thread begins
    // to serve.
    server_.start();
  }

  std::string url(const std::string& path) const { return server_.url(path); }

  // Atomic because the handlers add to it on the server's side while a test reads it from its own
  // thread without the mutex.
  std::atomic<int> requests{0};
  int feed_status = 200;
  std::string feed_body;
  int artifact_status = 200;
  std::string artifact;

 private:
  std::mutex mutex_;
  // Declared last so that it is destroyed first: its destructor stops and joins the serving thread
  // while the mutex and the answer fields used by the handlers still exist.
  test::LoopbackServer server_;
};

// Each test gets its own folder and server, with the old program installed and the new one on
// offer. Only the two key pairs are shared, made once for the suite and deleted after its last
// test.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    release_key_ = new test::TestKey();
    other_key_ = new test::TestKey();
  }
  static void TearDownTestSuite() {
    delete release_key_;
    delete other_key_;
  }

  // The release exists twice: as a file, which is what gets signed, and as the string the server
  // sends. A test that wants a valid signature must keep the two equal. The mode 0750 is set
  // explicitly so that the tests can tell whether an install preserves it.
  void SetUp() override {
    test::write_file(executable(), old_program);
    ::chmod(executable().c_str(), 0750);
    test::write_file(artifact_file(), new_program);
    server_.artifact = new_program;
  }

  // The executable has a folder to itself, apart from the signed release file, so that
  // expect_unchanged can treat any second entry there as a leftover.
  fs::path executable() const { return dir_ / "app" / "kelvorane-node-ui"; }
  fs::path artifact_file() const { return dir_ / "release" / "kelvorane-node-ui"; }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.feed_url = server_.url(feed_path);
    s.public_key = release_key_->public_key_base64();
    s.current_version = running_version;
    // The loopback server speaks plain HTTP, so without this both entry points refuse its
    // addresses; two tests turn it off to see that refusal.
    s.allow_http = true;
    s.executable = executable();
    return s;
  }

  // The signature file's text, Base64, as the feed carries it.
  std::string signed_by(const test::TestKey& key, const std::string& comment, bool legacy = false) const {
    // Signs the file as it is on disk at the time of the call, so a test with a different release
    // must write it before asking for a signature.
    return test::base64_of(key.sign(artifact_file(), comment, legacy));
  }

  // Builds the offer directly instead of going through check(), which lets a test pair a version
  // with a signature that does not belong to it, or offer one that check() would never return.
  Update update(std::string version, std::string signature) const {
    return Update{std::move(version), "Release notes", std::nullopt, server_.url(artifact_path),
                  std::move(signature)};
  }

  // A refused or failed install must leave the old bytes, the old mode and no other file beside
  // the executable, such as a partly written download.
  void expect_unchanged() const {
    EXPECT_EQ(test::read_file(executable()), old_program);
    EXPECT_EQ(test::file_mode(executable()), 0750u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(executable().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"kelvorane-node-ui"});
  }

  static test::TestKey* release_key_;
  static test::TestKey* other_key_;
  test::TempDir dir_;
  ReleaseServer server_;
};

test::TestKey* UpdaterTest::release_key_ = nullptr;
test::TestKey* UpdaterTest::other_key_ = nullptr;

std::string feed_json(const std::string& version, const std::string& platform, const std::string& url) {
  // The doubled braces matter: nlohmann::json reads a list of pairs that start with a string as an
  // object, so with one pair fewer around the platform entry it would become an array.
  return nlohmann::json{{"version", version},
                        {"notes", "Faster start"},
                        {"pub_date", "2025-01-31T12:00:00Z"},
                        {"platforms", {{platform, {{"url", url}, {"signature", "c2ln"}}}}}}
      .dump();
}

TEST_F(UpdaterTest, CheckOffersANewerReleaseForOurPlatform) {
  server_.feed_body = feed_json("0.9.0", "linux-x86_64", server_.url(artifact_path));
  auto offered = check(settings());
  ASSERT_TRUE(offered) << offered.error();
  // The result has two layers: the outer one tells success from an error, the inner one whether
  // there is an update. Hence the double dereference below.
  ASSERT_TRUE(*offered);
  const Update& update = **offered;
  EXPECT_EQ(update.version, "0.9.0");
  EXPECT_EQ(update.notes, "Faster start");
  EXPECT_EQ(update.pub_date, "2025-01-31T12:00:00Z");
  EXPECT_EQ(update.url, server_.url(artifact_path));
  // The placeholder comes back as it was in the feed: check() passes the signature on without
  // verifying it, which is left to download_and_install.
  EXPECT_EQ(update.signature, "c2ln");
  // The JSON form carries just the version and the notes; the date, address and signature are left
  // out.
  EXPECT_EQ(update_json(update).dump(), R"({"version":"0.9.0","notes":"Faster start"})");
}

TEST_F(UpdaterTest, CheckFindsNoUpdate) {
  // Having nothing to offer is a success with an empty value, not an error. In the third case
  // 0.8.97-rc.2 ranks below 0.8.97, so someone on the final release is not offered its candidate.
  const std::pair<const char*, const char*> cases[] = {
      {"0.8.96", "linux-x86_64"},       // older
      {"0.8.97", "linux-x86_64"},       // the running version
      {"0.8.97-rc.2", "linux-x86_64"},  // a pre-release of the running version
      {"0.9.0", "darwin-aarch64"},      // newer, but not for us
  };
  for (const auto& [version, platform] : cases) {
    server_.feed_body = feed_json(version, platform, server_.url(artifact_path));
    auto offered = check(settings());
    ASSERT_TRUE(offered) << version << " " << platform << ": " << offered.error();
    EXPECT_FALSE(*offered) << version << " " << platform;
  }
}

TEST_F(UpdaterTest, CheckFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The 503 case has a body that is valid JSON, yet the error reports the status, so a bad status
  // takes precedence over what the body holds.
  const Case cases[] = {
      {200, "<html>rate limited</html>", "The release feed is not valid: it is not JSON"},
      {404, "Not Found", "The release feed " + server_.url(feed_path) + " answered 404 Not Found"},
      {503, "{}", "answered 503 Service Unavailable"},
      {200, feed_json("latest", "linux-x86_64", "u"),
       "The release feed is not valid: invalid semantic version \"latest\""},
      {200, R"({"version": "0.9.0"})", "The release feed is not valid: `platforms` is missing"},
  };
  for (const auto& c : cases) {
    server_.feed_status = c.status;
    server_.feed_body = c.body;
    auto offered = check(settings());
    ASSERT_FALSE(offered) << c.body;
    EXPECT_THAT(offered.error(), HasSubstr(c.error));
  }
}

TEST_F(UpdaterTest, CheckFetchesOverHttpsOnlyUnlessAllowed) {
  // The feed offers a valid newer release, so the address scheme is the only thing left to object
  // to.
  server_.feed_body = feed_json("0.9.0", "linux-x86_64", server_.url(artifact_path));
  auto s = settings();
  s.allow_http = false;
  auto offered = check(s);
  ASSERT_FALSE(offered);
  EXPECT_THAT(offered.error(), HasSubstr("only https addresses are allowed"));
  // The refusal comes before any request is sent, not after an answer arrives.
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(UpdaterTest, InstallsAVerifiedUpdateInPlace) {
  std::uint64_t received = 0;
  // The callback keeps the last value it was given, which must end at the full size of 19 bytes.
  auto installed = download_and_install(
      settings(), update("0.9.0", signed_by(*release_key_, "version:0.9.0 file:kelvorane-node-ui")),
      [&](std::uint64_t now, std::optional<std::uint64_t>) { received = now; });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(executable()), new_program);
  EXPECT_EQ(test::file_mode(executable()), 0750u);
  EXPECT_EQ(received, new_program.size());

  // The new program runs.
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(executable().c_str(), "r"), ::pclose);
  // popen gives the path to a shell, so this also needs the installed file to be executable.
  // pclose runs as the pointer's deleter, even when a later assertion returns early.
  ASSERT_TRUE(out);
  char line[32] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, out.get()));
  EXPECT_STREQ(line, "new\n");
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerifyAndInstallsNothing) {
  struct Case {
    const char* name;
    // What the feed claims, kept apart from the version inside the signature's trusted comment so
    // that the two can disagree.
    std::string offered_version;
    std::string signature;
    std::string served;  // the artifact's bytes as the server sends them
    std::string error;
  };
  const std::string good_comment = "version:0.9.0 file:kelvorane-node-ui";
  const std::string good = signed_by(*release_key_, good_comment);
  std::string tampered = new_program;
  // Flips the lowest bit of the "h" in "echo", giving "ecio": the length stays 19, so only the
  // content can give the change away.
  tampered[12] ^= 1;
  std::string changed_comment = release_key_->sign(artifact_file(), good_comment);
  // "version:0.9.0" is 13 characters long. The case below also offers 9.9.9, so the edited comment
  // agrees with the feed and only the signature over the comment can expose it.
  changed_comment.replace(changed_comment.find("version:0.9.0"), 13, "version:9.9.9");

  // Each case spoils one thing and leaves the rest valid, so the expected text shows which check
  // refused it. The equal and older versions, for instance, are properly signed and still refused
  // as downgrades or repeats.
  const Case cases[] = {
      {"one byte changed", "0.9.0", good, tampered, "the downloaded file does not match its signature"},
      {"another key", "0.9.0", signed_by(*other_key_, good_comment), new_program, "not with the release key"},
      {"changed trusted comment", "9.9.9", test::base64_of(changed_comment), new_program,
       "its trusted comment does not match its signature"},
      {"another version", "0.9.0", signed_by(*release_key_, "version:0.9.1 file:kelvorane-node-ui"),
       new_program, "its signature is for version 0.9.1, but the feed offers version 0.9.0"},
      {"equal version", "0.8.97", signed_by(*release_key_, "version:0.8.97 file:kelvorane-node-ui"),
       new_program, "version 0.8.97 is not newer than the running version 0.8.97"},
      {"older version", "0.8.1", signed_by(*release_key_, "version:0.8.1 file:kelvorane-node-ui"),
       new_program, "version 0.8.1 is not newer than the running version 0.8.97"},
      {"another file", "0.9.0", signed_by(*release_key_, "version:0.9.0 file:kelvorane-node-ui.AppImage"),
       new_program,
       "its signature is for the file \"kelvorane-node-ui.AppImage\", but the download is "
       "\"kelvorane-node-ui\""},
      {"no version named", "0.9.0", signed_by(*release_key_, "file:kelvorane-node-ui"), new_program,
       "does not name a version and a file"},
      {"legacy signature", "0.9.0", signed_by(*release_key_, good_comment, true), new_program,
       "legacy signature of the whole file; only prehashed signatures are accepted"},
      {"unreadable signature", "0.9.0", "c2ln", new_program, "its signature is unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.artifact = c.served;
    auto installed = download_and_install(settings(), update(c.offered_version, c.signature), nullptr);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), StartsWith("The update was refused: "));
    EXPECT_THAT(installed.error(), HasSubstr(c.error));
    EXPECT_THAT(installed.error(), HasSubstr("Nothing was installed."));
    // Checked after every case, since they share one installed executable and a change made by one
    // would mislead the next.
    expect_unchanged();
  }
}

TEST_F(UpdaterTest, AFailedDownloadInstallsNothing) {
  const auto signature = signed_by(*release_key_, "version:0.9.0 file:kelvorane-node-ui");
  server_.artifact_status = 404;
  auto installed = download_and_install(settings(), update("0.9.0", signature), nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The update download from " + server_.url(artifact_path) +
                                   " answered 404 Not Found. Nothing was installed.");
  expect_unchanged();

  // The server still answers 404 here, so getting the https message shows that the scheme is
  // judged before the download's status.
  auto s = settings();
  s.allow_http = false;
  installed = download_and_install(s, update("0.9.0", signature), nullptr);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("only https addresses are allowed"));
  expect_unchanged();
}

TEST_F(UpdaterTest, AFailedWriteLeavesTheOldExecutable) {
  // A release larger than the file size this process may write: the write fails with EFBIG.
  std::string big(8 << 20, 'x');
  big.insert(0, new_program);
  // Written before the limit is lowered, because the test's own write would hit it too, and before
  // signing, so that the signature matches the large release and the write is what fails.
  test::write_file(artifact_file(), big);
  server_.artifact = big;
  const auto signature = signed_by(*release_key_, "version:0.9.0 file:kelvorane-node-ui");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Lowers just the soft limit, to 1 MiB against a release of over 8 MiB; a process may raise that
  // back up to its hard limit without privileges.
  limited.rlim_cur = 1 << 20;
  // By default SIGXFSZ ends the process; when it is ignored, the write returns EFBIG and the
  // updater can report it.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto installed = download_and_install(settings(), update("0.9.0", signature), nullptr);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  // The limit and the signal handler are restored before the outcome is asserted, because a
  // failing ASSERT returns at once and would leave both in force for later tests.
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "The update could not be written to " + executable().parent_path().string() +
                ": File too large (os error 27). Kelvorane Node was left unchanged; free some "
                "disk space or check the folder's permissions, then try again.");
  expect_unchanged();
}

TEST_F(UpdaterTest, NeverReplacesASystemInstallAndDoesNotDownload) {
  auto s = settings();
  // A program in a system folder stands for a packaged install; the offer itself is newer and
  // properly signed, so the location alone causes the refusal.
  s.executable = "/usr/bin/env";
  auto installed = download_and_install(
      s, update("0.9.0", signed_by(*release_key_, "version:0.9.0 file:kelvorane-node-ui")), nullptr);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("was installed by a package manager"));
  EXPECT_EQ(server_.requests, 0);
}

}  // namespace
}  // namespace kel::shell::updater
