// The bridge and the events through the real window and web view, on a private X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "config/app_config.h"
#include "shell/app_internal.h"
#include "shell/asset_table.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

// POSIX leaves this declaration to the program. It is passed on so that Xvfb inherits the
// environment of the test.
extern char** environ;

// Process-lifetime caches of the font, JavaScript and D-Bus libraries that the window loads
// are not ours to free; the leak checker of the sanitizer build leaves them alone.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kel::shell {
namespace {

// One Xvfb for the suite (GTK opens its display once per process), and a private HOME.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves ready_ false, and SetUp then skips the tests.
    if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;  // never let GIO start a bus of its own
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb picks a free display itself and writes its number to descriptor 3, as -displayfd asks;
    // this makes the pipe's write end that descriptor in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp", nullptr};
    const int rc = posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading. Otherwise a server that died early
    // would never cause an end of file, and the read below would block for good.
    close(fds[1]);
    ASSERT_EQ(rc, 0);
    // Reads byte by byte up to the newline, so "99\n" becomes DISPLAY=:99. The read also makes the
    // test wait until the server has started.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb named no display";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    char home[] = "/tmp/kel-window-test-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    home_ = home;
    setenv("HOME", home, 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // Set last, because a failed ASSERT above only returns from this function and must leave the
    // suite marked as not ready.
    ready_ = true;
  }

  static void TearDownTestSuite() {
    // The pid is 0 when no server was started, and kill with pid 0 would signal the whole process
    // group of the test.
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      // Collects the exit status, so no zombie process remains.
      waitpid(xvfb_, nullptr, 0);
    }
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs a D-Bus session (run inside dbus-run-session)";
  }

  static inline pid_t xvfb_ = 0;
  static inline std::filesystem::path home_;
  static inline bool ready_ = false;
};

template <typename Done>
void iterate_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Builds the application with the given command handler and waits until its page has loaded.
AppHandle open_app(CommandHandler commands) {
  auto context = build_app_context(embedded_assets(), window_icon_rgba());
  EXPECT_TRUE(context.has_value()) << context.error();
  AppBuilder builder;
  builder.command_handler(std::move(commands));
  auto app = builder.build(std::move(*context), LaunchInfo{});
  EXPECT_TRUE(app.has_value()) << app.error();
  bool loaded = false;
  g_signal_connect(app->get()->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  iterate_until([&] { return loaded; });
  // The handler holds the address of a local variable. It must go before this function returns, or
  // a later page load would write to a dead stack frame.
  g_signal_handlers_disconnect_matched(app->get()->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &loaded);
  // The handle is an lvalue inside the expected, so it would not be moved out without std::move.
  return std::move(*app);
}

// Runs an async function body in the page and answers the text of what it returned.
std::string run_in_page(App& app, const std::string& body) {
  // Lives on this stack frame while the callback holds its address; the loop below keeps the frame
  // alive until the callback has set done.
  struct Result {
    bool done = false;
    std::string text;
  } result;
  // The length -1 means the text ends at its NUL. WebKit runs it as the body of an async function,
  // so it may use await, and the callback comes once the returned promise has settled.
  webkit_web_view_call_async_javascript_function(
      app.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* async, gpointer data) {
        auto& r = *static_cast<Result*>(data);
        GError* error = nullptr;
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error));
        // A script that throws becomes text as well, so a failing comparison or JSON parse in the
        // test shows the cause.
        if (error != nullptr) {
          r.text = std::string("script failed: ") + error->message;
          g_error_free(error);
        } else {
          const GCharPtr text(jsc_value_to_string(value.get()));
          r.text = text.get();
        }
        r.done = true;
      },
      &result);
  iterate_until([&] { return result.done; });
  return result.text;
}

// Test commands: "echo" answers its arguments from a worker; "burst" emits `count` "tick"
// events from a worker and then one "tock".
CommandHandler test_commands(std::shared_ptr<EventHub>* hub) {
  // Takes the address of the caller's pointer because the handler is needed before the
  // application, and so its hub, exists. It is read at each "burst", so the caller must fill it
  // before the page sends one.
  return [hub](Invocation& call) {
    if (call.name == "echo") {
      // The call moves into the thread, so its responder outlives this handler. Returning true
      // takes the command on, and the answer follows later.
      std::thread([call = std::move(call)]() mutable { call.responder.resolve(call.args); }).detach();
      return true;
    }
    if (call.name == "burst") {
      // The copied shared_ptr keeps the hub alive for as long as the detached worker emits.
      std::thread([call = std::move(call), events = *hub]() mutable {
        const int count = call.args.value("count", 0);
        for (int i = 0; i < count; ++i) events->emit("tick", {{"n", i}});
        events->emit("tock", {{"after", count}});
        call.responder.resolve(nullptr);
      }).detach();
      return true;
    }
    // Declines the command; the page then gets the "not found" refusal.
    return false;
  };
}

TEST_F(WindowTest, BridgeAnswersRefusesAndDeliversEventsInOrder) {
  std::shared_ptr<EventHub> hub;
  auto app = open_app(test_commands(&hub));
  hub = app->events;
  EXPECT_STREQ(webkit_web_view_get_uri(app->view), "kelvorane://main/");
  // The script gathers its findings in one object and returns it as JSON, since run_in_page passes
  // on text only. Its helper turns a rejected promise into the error value, so refusals can be
  // compared like answers. Ticks are compared with their own index: 500 of them must carry 0 to
  // 499.
  const auto answer = nlohmann::json::parse(run_in_page(*app, R"js(
    const ipc = window.__KELVORANE_IPC__;
    const out = { keys: Object.keys(ipc).join(','), protocol: location.protocol };
    const refused = async (name, args) => { try { await ipc.invoke(name, args); return 'resolved'; } catch (e) { return e; } };
    out.echo = await ipc.invoke('echo', { a: [1, 'x', null], b: { c: true }, s: 'pass phrase' });
    out.unknown = await refused('no_such_command', {});
    out.fs = await refused('fs.read_text_file', { path: '/etc/passwd' });
    out.granted = await refused('app.version');
    out.notObject = await refused('echo', [1]);
    out.badListen = await refused('events.listen', { event: 'tick' });

    const ticks = [];
    let tocks = 0;
    const stopTicks = await ipc.listen('tick', (e) => ticks.push(e.payload.n));
    const stopTocks = await ipc.listen('tock', () => { tocks += 1; });
    await ipc.invoke('burst', { count: 500 });
    while (tocks < 1) await new Promise((r) => setTimeout(r, 1));
    out.ticks = ticks.length;
    out.ordered = ticks.every((n, i) => n === i);
    // After stopping, no tick arrives before the next tock (events keep their order).
    await stopTicks();
    await ipc.invoke('burst', { count: 3 });
    while (tocks < 2) await new Promise((r) => setTimeout(r, 1));
    out.ticksAfterStop = ticks.length;
    await stopTocks();
    return JSON.stringify(out);
  )js"));
  EXPECT_EQ(answer["keys"], "invoke,listen");
  EXPECT_EQ(answer["protocol"], "kelvorane:");
  EXPECT_EQ(answer["echo"],
            (nlohmann::json{{"a", {1, "x", nullptr}}, {"b", {{"c", true}}}, {"s", "pass phrase"}}));
  EXPECT_EQ(answer["unknown"], "Command no_such_command not found");
  // The two refusals come from different stages: fs.read_text_file is stopped by the access list,
  // while app.version passes it and then finds no test command of that name.
  EXPECT_EQ(answer["fs"], "Command fs.read_text_file not allowed by ACL");
  EXPECT_EQ(answer["granted"], "Command app.version not found");
  EXPECT_EQ(answer["notObject"], "invalid arguments of command echo: expected an object");
  EXPECT_EQ(answer["badListen"], "invalid argument `handler` of command events.listen: missing required key");
  EXPECT_EQ(answer["ticks"], 500);
  EXPECT_EQ(answer["ordered"], true);
  // Still 500 and not 503: the second burst sent three more ticks, and the second tock shows that
  // they would have arrived by then.
  EXPECT_EQ(answer["ticksAfterStop"], 500);
  gtk_widget_destroy(app->window);
}

TEST_F(WindowTest, LateAnswerToAGonePageIsDropped) {
  std::optional<Responder> held;
  auto app = open_app([&](Invocation& call) {
    if (call.name != "hold") return false;
    // Taking the command without answering leaves the promise in the page pending.
    held = std::move(call.responder);
    return true;
  });
  // Two calls wait; the window goes; one is answered from a worker, the other dropped there.
  run_in_page(*app, "window.__KELVORANE_IPC__.invoke('hold'); return 1;");
  // The script returns without awaiting its invoke, so the command may reach the handler after
  // run_in_page has finished.
  iterate_until([&] { return held.has_value(); });
  Responder first = std::move(*held);
  // Emptied so that the same wait can notice the second call.
  held.reset();
  run_in_page(*app, "window.__KELVORANE_IPC__.invoke('hold'); return 1;");
  iterate_until([&] { return held.has_value(); });
  gtk_widget_destroy(app->window);
  EXPECT_EQ(app->view, nullptr);
  // One responder answers and the other is destroyed unanswered when the lambda ends, both off the
  // main thread. The join puts both before the marker posted below.
  std::thread([&] {
    first.resolve("late");
    Responder dropped = std::move(*held);
  }).join();
  // A moved-from optional still holds an object, so this destroys the emptied responder, which
  // must have no effect.
  held.reset();
  bool flushed = false;
  post_to_main([&] { flushed = true; });
  iterate_until([&] { return flushed; });
  EXPECT_TRUE(app->exiting);  // the closed window asked for the exit
}

}  // namespace
}  // namespace kel::shell
