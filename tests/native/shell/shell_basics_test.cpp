/*
 * Tests the parts of the shell that need no window: version parsing, the data and log folders,
 * running work on a thread with a chosen stack, and passing work and events from other threads to
 * the main thread. The tests of posts and events follow one pattern. The test thread marks itself
 * as the main thread, workers queue their work and are joined, and nothing runs until the test
 * iterates the default GLib context. The folder tests change process-wide environment variables,
 * which their fixture puts back.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "lib/run.h"
#include "shell/data_dir.h"
#include "shell/events.h"
#include "shell/main_thread.h"
#include "shell/semver.h"

namespace kel::shell {
namespace {

TEST(SemVer, Parses) {
  // A row without an expected value must fail. The refusals cover a wrong number of parts, leading
  // zeros (01, and 01 as a pre-release), empty identifiers, a prefix or space, a letter for a
  // number, and twenty digits, which overflow 64 bits. In 10.0.0-rc-1 only the first hyphen
  // separates, so the pre-release is rc-1.
  const struct {
    std::string_view text;
    std::optional<SemVer> expected;
  } cases[] = {
      {"0.8.97", SemVer{0, 8, 97, "", ""}},
      {"1.2.3-beta.1+build.5", SemVer{1, 2, 3, "beta.1", "build.5"}},
      {"10.0.0-rc-1", SemVer{10, 0, 0, "rc-1", ""}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_semver(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), "invalid semantic version \"" + std::string(c.text) + "\"");
    }
  }
}

// Each test gets its own folder as HOME and puts the environment back afterwards.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/kel-shell-data-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Saved before the changes below; the optional keeps an unset variable apart from one set to
    // empty text.
    save("HOME");
    save("XDG_DATA_HOME");
    setenv("HOME", root_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    // Deleting entries needs write and search rights on their folder, so the root gets them back
    // first.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root_);
  }
  void save(const std::string& name) {
    const char* value = getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataDirTest, FollowsXdgDataHomeElseHome) {
  EXPECT_EQ(app_data_dir("org.example.app").value(), root_ / ".local/share/org.example.app");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / ".local/share/org.example.app"));
  // The same process now gets another folder, so the result must follow the environment at the
  // time of the call.
  setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(app_log_dir("org.example.app").value(), root_ / "xdg/org.example.app/logs");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "xdg/org.example.app/logs"));
  setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(app_data_dir("org.example.app").value(), root_ / ".local/share/org.example.app");
}

TEST_F(DataDirTest, ReportsWhyItCannotBeMade) {
  // A regular file stands where the base folder should be, so creating a folder below it fails
  // with ENOTDIR, which is 20 on Linux.
  std::ofstream(root_ / "file") << "x";
  setenv("XDG_DATA_HOME", (root_ / "file").c_str(), 1);
  EXPECT_EQ(app_data_dir("org.example.app").error(), "Not a directory (os error 20)");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(app_data_dir("org.example.app").error(), "the user's home directory is unknown");
}

TEST(ContextThread, RunsWithTheAskedStackAndPassesFailuresOn) {
  std::size_t stack = 0;
  const auto done = run_on_own_thread(context_thread_stack, [&] {
    pthread_attr_t attr;
    // A failed ASSERT leaves only the lambda; stack then stays 0 and the size check after the call
    // fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_GE(stack, std::size_t{8 * 1024 * 1024});
  // An exception that left the thread's start function would end the process, so it has to be
  // carried over and thrown again in the caller.
  EXPECT_THROW((void)run_on_own_thread(context_thread_stack, [] { throw std::runtime_error("broken"); }),
               std::runtime_error);
  // A stack size the system refuses is the creation failure, with the OS reason.
  EXPECT_EQ(run_on_own_thread(1, [] {}).error(), "Invalid argument (os error 22)");
}

// Runs the default main context until `done` holds.
template <typename Done>
void iterate_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainThread, PostsFromEveryThreadRunOnTheMainThreadInOrder) {
  mark_main_thread();
  EXPECT_TRUE(on_main_thread());
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::pair<int, int>> seen;  // touched on the main thread only
  std::atomic<bool> off_main{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      EXPECT_FALSE(on_main_thread());
      for (int i = 0; i < per_thread; ++i)
        post_to_main([&, t, i] {
          if (!on_main_thread()) off_main = true;
          seen.emplace_back(t, i);
        });
    });
  for (auto& worker : workers) worker.join();
  // 4 * 500 = 2000 posts, all queued by now because the workers are joined. The loop blocks while
  // it waits, so a lost post shows up as a hang.
  iterate_until([&] { return seen.size() == threads * per_thread; });
  EXPECT_FALSE(off_main);
  // Holds the next number due from each thread: the first entry of thread 2 must be 0, then 1. How
  // the threads interleave is left open.
  std::vector<int> next(threads, 0);
  for (const auto& [t, i] : seen) EXPECT_EQ(i, next[t]++) << "thread " << t;  // each thread's order kept
}

TEST(Events, DeliversInEmissionOrderOnlyToListenedEvents) {
  mark_main_thread();
  auto hub = std::make_shared<EventHub>();
  std::vector<std::pair<std::string, nlohmann::json>> delivered;
  int batches = 0;
  hub->set_sink([&](const std::string& batch) {
    ++batches;
    // A batch is a JSON array of [name, payload] pairs, such as [["node-log",{"n":0}]].
    for (const auto& pair : nlohmann::json::parse(batch)) delivered.emplace_back(pair[0], pair[1]);
  });
  hub->listen("node-log", 1);
  hub->listen("node-log", 2);  // a second listener: still one delivery to the page, which fans out
  std::thread emitter([&] {
    hub->emit("unheard", {{"n", -1}});
    for (int i = 0; i < 300; ++i) hub->emit("node-log", {{"n", i}});
    hub->emit("node-log", "\xff bad \xc3");  // invalid UTF-8 is replaced, not thrown
  });
  emitter.join();
  // 300 numbered events and the one with bad text make 301; "unheard" must not count.
  iterate_until([&] { return delivered.size() == 301; });
  for (int i = 0; i < 300; ++i) EXPECT_EQ(delivered[i].second["n"], i);
  // Emitted before the main loop ran, they reach the page as one batch, not 301 calls.
  EXPECT_EQ(batches, 1);
  // The byte FF and the cut-off C3 each become U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(delivered[300].second, "\xEF\xBF\xBD bad \xEF\xBF\xBD");

  // After the last listener leaves, and after a new document, nothing more is delivered.
  hub->unlisten("node-log", 1);
  hub->unlisten("node-log", 2);
  hub->emit("node-log", 1);
  hub->listen("other", 3);
  hub->reset();
  hub->emit("other", 2);
  // Nothing should arrive, so there is no count to wait for. This marker is posted after the
  // emits, and posts from one thread run in order, so work posted earlier has run when the loop
  // ends.
  bool flushed = false;
  post_to_main([&] { flushed = true; });
  iterate_until([&] { return flushed; });
  EXPECT_EQ(delivered.size(), 301u);
}

}  // namespace
}  // namespace kel::shell
