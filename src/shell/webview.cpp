// The window "main", its web view and the bridge between the page and native code.
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/text.h"
#include "shell/app_internal.h"
#include "shell/downloads.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/page_scripts.h"
#include "shell/scheme.h"

namespace kel::shell {

namespace {

// One call's way back to the page. The reply and the message (whose JSC context makes the
// answer value) are GObjects of the main thread: they are answered and released there only.
class ReplyHandle {
 public:
  // Takes its own references because the answer may come long after the signal handler has
  // returned. The page is held weakly, so a pending call does not keep its token alive.
  ReplyHandle(WebKitScriptMessageReply* reply, JSCValue* message, std::weak_ptr<void> page)
      : reply_(webkit_script_message_reply_ref(reply)),
        message_(JSC_VALUE(g_object_ref(message))),
        page_(std::move(page)) {}
  // A copy would release the same two references a second time.
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // The last owner may be dropped on a worker thread. The lambda captures the raw pointers and not
  // `this`, since the handle no longer exists when a posted release runs.
  ~ReplyHandle() {
    auto release = [reply = reply_, message = message_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(message);
    };
    if (on_main_thread())
      release();
    else
      post_to_main(release);
  }

  // Main thread. A page that has gone gets nothing.
  void send(const std::string& text) {
    // The token expires when on_window_destroy resets it, so an answer that arrives later is
    // dropped here.
    if (page_.expired()) return;
    // c_str() loses nothing: the text is JSON, in which a NUL character is written as an escape.
    GObjectPtr<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message_), text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCValue* message_;
  std::weak_ptr<void> page_;
};

// The page's script turns {"ok": value} into a resolved promise and {"error": text} into a
// rejection with that text.
std::string envelope(const Answer& answer) {
  // ordered_json: the answer's keys must reach the page in the order they were written.
  const nlohmann::ordered_json body =
      answer ? nlohmann::ordered_json{{"ok", *answer}} : nlohmann::ordered_json{{"error", answer.error()}};
  // With `replace`, invalid UTF-8 in an answer becomes U+FFFD; the default handler would throw,
  // and the page's promise would stay unsettled.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// May be answered from any thread. The JSON is built on the answering thread and only the sending
// moves to the main thread; the posted task shares the handle, which keeps the reply alive until
// then.
Responder responder_for(std::shared_ptr<ReplyHandle> handle) {
  return Responder([handle = std::move(handle)](Answer answer) {
    auto send = [handle, text = envelope(answer)] { handle->send(text); };
    if (on_main_thread())
      send();
    else
      post_to_main(std::move(send));
  });
}

std::string page_url(const App& app) {
  return fmt::format("{}://{}/", app_scheme, app.context.window.label);
}

// Each path either answers or passes the responder on. TRUE tells WebKit that the message is
// handled, even when the answer comes later through the reference held by ReplyHandle.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  App& app = *static_cast<App*>(data);
  Responder responder = responder_for(std::make_shared<ReplyHandle>(reply, message, app.page_token));

  nlohmann::json parsed;
  // A message that is not a string leaves `parsed` null, and the parser, called without
  // exceptions, returns a discarded value for broken JSON. Neither is an object, so both end in
  // the rejection below, and no exception passes through GLib's C code.
  if (jsc_value_is_string(message)) {
    const GCharPtr text(jsc_value_to_string(message));
    parsed = nlohmann::json::parse(text.get(), nullptr, false);
  }
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
    responder.reject("invalid call: the message names no command");
    return TRUE;
  }
  std::string name = parsed["name"].get<std::string>();
  // Missing and null arguments both become an empty object, so handlers can look up keys without
  // testing the type first. An array or a number is rejected.
  nlohmann::json args = parsed.contains("args") ? std::move(parsed["args"]) : nlohmann::json::object();
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    responder.reject(fmt::format("invalid arguments of command {}: expected an object", name));
    return TRUE;
  }

  const auto& window = app.context.window.label;
  // The origin is read from the view at each call, not from the message, whose content the page
  // chooses. Without a view the call counts as foreign.
  const bool from_app_page = app.view != nullptr && is_app_origin(webkit_web_view_get_uri(app.view), window);
  const auto operation = app.operations.find(name);
  const Route route =
      route_call(app.context.permissions, window, from_app_page, name, operation != app.operations.end());

  // The responder moves into the call, so from here on answers go through call.responder. The name
  // is copied because the branches below still use it.
  Invocation call{name, std::move(args), std::move(responder)};
  switch (route) {
    // A handler that returns false must leave call.responder unused, because the rejection is then
    // sent through it.
    case Route::command:
      // A handler that does not know the name leaves the call to us.
      if (!app.commands || !app.commands(call)) call.responder.reject(not_found_text(name));
      break;
    case Route::operation: {
      // `api` is a local of this case: an operation that answers later must keep the call's
      // responder, not a reference to `api`.
      ShellApi api{app, app.context, app.launch, *app.events, window};
      operation->second(api, call);
      break;
    }
    case Route::not_allowed:
      call.responder.reject(not_allowed_text(name));
      break;
    case Route::not_found:
      call.responder.reject(not_found_text(name));
      break;
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const App& app = *static_cast<const App*>(data);
  // FALSE leaves responses to WebKit's default handling. They must leave here, since the cast
  // below is valid only for navigation decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window stays on the application's own pages; links leave through the opener. A file
  // the page made itself (a blob of its own origin) is saved as a download.
  const auto& host = app.context.window.label;
  // Requests for a new window have a different type and match neither of the first two branches,
  // so they are ignored even for the application's own addresses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri, host))
    webkit_policy_decision_use(decision);
  else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_blob(uri, host))
    webkit_policy_decision_download(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Waits for the commit and not the start of a load: a load that fails before it leaves the old
// page in place, with its listeners still needed.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<App*>(data)->events->reset();
}

// Runs when the page closes itself. Destroying the window leads on to on_window_destroy, which
// does the clean-up for every way of closing.
void on_view_close(WebKitWebView*, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.window != nullptr) gtk_widget_destroy(app.window);
}

// The pointers and the token are cleared before the exit is requested, so that late events and
// answers find no view and no page instead of destroyed widgets.
void on_window_destroy(GtkWidget*, gpointer data) {
  App& app = *static_cast<App*>(data);
  app.window = nullptr;
  app.view = nullptr;
  app.page_token.reset();
  request_exit(app, false);
}

// Hands automation the existing view rather than a new one, so a driver works on the real
// application window.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const App& app = *static_cast<const App*>(data);
  const auto& version = app.context.package.version;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app.context.package.project_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                      static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// GVariant strings must be valid UTF-8. Valid text passes unchanged; anything else is converted
// lossily.
std::string valid_text(const std::string& text) {
  return is_valid_utf8(text) ? text : utf8_lossy(text);
}

void deliver_events(App& app, const std::string& batch_json) {
  // Events can still arrive after the window was destroyed; they are dropped.
  if (app.view == nullptr) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // The batch travels as a named argument of the script and is not pasted into its source, so its
  // content needs no escaping and cannot change the code.
  g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(valid_text(batch_json).c_str()));
  const auto body = deliver_event_body();
  webkit_web_view_call_async_javascript_function(app.view, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

// The source is copied into a std::string because a string_view need not end in a NUL. Scripts run
// at document start, before the page's own, and in the top frame only. The manager keeps its own
// reference, hence the unref.
void add_script(WebKitUserContentManager* manager, std::string_view source, const char* const* allow) {
  WebKitUserScript* script =
      webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

// Tells whether an address is one of the application's own pages, whatever its path. Null and
// unparsable addresses are not. For the host "main", "main:8080" and "user@main" are refused too:
// the port must be absent (-1) and there must be no user part.
bool is_app_origin(const char* uri, std::string_view host) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return false;
  // Frees the parsed address on return; `scheme` and `uri_host` point into it.
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(parsed, g_uri_unref);
  const char* scheme = g_uri_get_scheme(parsed);
  const char* uri_host = g_uri_get_host(parsed);
  return scheme != nullptr && uri_host != nullptr && std::string_view(scheme) == app_scheme &&
         host == uri_host && g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
}

// Must run before create_window, which builds its view on this context. The scheme is registered
// here so that it is known by the time the first page loads.
std::expected<void, std::string> create_web_context(App& app) {
  app.web_context = webkit_web_context_new();
  if (app.web_context == nullptr) return std::unexpected(std::string("the web context could not be created"));
  register_app_scheme(app.web_context, app_scheme, app.context.window.label, app.context);
  save_downloads(app.web_context);
  if (app.launch.automation) {
    webkit_web_context_set_automation_allowed(app.web_context, TRUE);
    g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  return {};
}

std::expected<void, std::string> create_window(App& app) {
  const auto& config = app.context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  // One positive side is enough to set the hint; the other side is then passed as configured.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  const auto icon_bytes = app.context.window_icon;
  // The pixbuf is given no length and would read past a shorter buffer, so the 4096 bytes are
  // checked first.
  if (icon_bytes.size() != 32 * 32 * 4)
    return std::unexpected(std::string("the window icon is not 32 x 32 RGBA"));
  // The pixbuf borrows the pixels, in rows of 128 bytes, and has no callback to free them: the
  // storage behind `icon_bytes` must outlive the icon.
  GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(icon_bytes.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                      32 * 4, nullptr, nullptr));
  gtk_window_set_icon(GTK_WINDOW(window), icon.get());

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The signal's detail is the handler's name, so on_script_message sees only messages for that
  // handler. Connecting before registering leaves no moment in which a message could arrive
  // unheard.
  const std::string handler_signal = fmt::format("script-message-with-reply-received::{}", ipc_handler_name);
  g_signal_connect(content.get(), handler_signal.c_str(), G_CALLBACK(on_script_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), std::string(ipc_handler_name).c_str(), nullptr);
  // Limits the injected scripts to the application's own pages. The array that holds the pattern
  // must end with a null pointer.
  const std::string pattern = fmt::format("{}://{}/*", app_scheme, config.label);
  const char* const allow[] = {pattern.c_str(), nullptr};
  add_script(content.get(), bridge_script(app_scheme, config.label), allow);
  if (app.context.shell_open.enabled) add_script(content.get(), shell_link_script(), allow);
  add_script(content.get(), opener_link_script(), allow);

  // These properties can be set only during construction, hence g_object_new with all three.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "user-content-manager", content.get(),
      "is-controlled-by-automation", app.launch.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &app);
  // The container takes over the view's floating reference, so the view lives as long as the
  // window and app.view owns nothing.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &app);

  app.window = window;
  app.view = view;
  // Captures `app` by reference, so `app` must outlive its events. A sink called after the window
  // is gone is harmless, since deliver_events tests the view.
  app.events->set_sink(
      [&app](const std::string& batch) { deliver_events(app, batch); });
  // Loads only now that the handlers are connected and app.view is set: the first navigation
  // already goes through on_decide_policy, and on_script_message needs the view to recognise the
  // page's origin.
  webkit_web_view_load_uri(view, page_url(app).c_str());
  gtk_widget_show_all(window);
  return {};
}

}  // namespace kel::shell
