// The baseline of the benchmarks: the least a GTK 3 + WebKitGTK program needs to show the same
// page. One window of the application's size, the page's files served from folders through a
// scheme of its own, and one script-message handler that answers every message with its own
// value (the bare page->native->page round trip).
//
//   bare_window --page-dir=DIR [--page-dir=DIR ...] [--automation]
//
// A path is looked up in each folder in turn.
//
// With --automation it can be driven by WebKitWebDriver like the application. SIGTERM and
// SIGINT end it normally.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kScheme = "bare";
constexpr const char* kAppName = "bare-window";

struct Options {
  std::vector<std::string> page_dirs;
  bool automation = false;
};

// For memory that GLib allocated, which has to go back through g_free and not delete.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Gives up one reference and does not destroy the object outright, so whoever else holds a
// reference keeps it alive. Taking void* lets one deleter serve every GObject type.
struct GObjectDeleter {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectDeleter>;

// Goes by the end of the path alone, and case counts: "app.JS" is served as
// application/octet-stream. "data.json" does not end in ".js", so the order of these two tests
// does not matter. The views returned point at string literals and stay valid after the path is
// gone.
std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// The first folder holding a regular file of that name wins, so an earlier --page-dir shadows a
// later one. A file that exists but cannot be read does not end the search; the next folder is
// tried. On true the caller owns *contents and must release it with g_free.
bool read_page_file(const Options& options, const std::string& path, gchar** contents, gsize* length) {
  for (const auto& dir : options.page_dirs) {
    GCharPtr full(g_build_filename(dir.c_str(), path.c_str(), nullptr));
    if (g_file_test(full.get(), G_FILE_TEST_IS_REGULAR) &&
        g_file_get_contents(full.get(), contents, length, nullptr))
      return true;
  }
  return false;
}

// bare://main/PATH -> DIR/PATH; anything that is not a file (or tries to leave the folders)
// gets index.html, as a single-page application expects.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* options = static_cast<const Options*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // The test is for two dots anywhere, not only for a whole ".." segment, so "a..b.js" gets
  // index.html as well.
  if (path.empty() || path.find("..") != std::string::npos) path = "index.html";

  gchar* contents = nullptr;
  gsize length = 0;
  if (!read_page_file(*options, path, &contents, &length)) {
    // The path is replaced, not just the contents, because the content type is worked out from it
    // below: "settings/peers" must go out as text/html and not as application/octet-stream.
    path = "index.html";
    if (!read_page_file(*options, path, &contents, &length)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
  }

  // The stream takes over contents and calls g_free on it when it is destroyed, so nothing here
  // frees the buffer. WebKit may read the stream after this function has returned.
  GRef<GInputStream> stream(
      g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free));
  std::string type(content_type_for(path));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The request holds references of its own from here on; the two GRefs drop only the ones taken
  // in this function.
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Hands the value back untouched, so the time measured is that of the crossing itself. TRUE tells
// WebKit that the message was dealt with and that no other handler needs to answer it.
gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// Set once in main, before the main loop runs, and read by create_web_view, whose signal is
// connected without user data.
WebKitWebView* the_view = nullptr;

// The driver asks for a view to control and gets the existing one, not a new one. WebKit accepts
// it only if it was built with is-controlled-by-automation, which main sets from the same option.
WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer) {
  return the_view;
}

// Names the program and its version to the driver, then connects the signal through which the
// session obtains its view. The session keeps its own reference to the info, hence the unref.
void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAppName);
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), nullptr);
}

// GLib runs this from the main loop and not inside the signal handler, so calling GTK here is
// allowed. G_SOURCE_REMOVE drops the source after its first use.
gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Runs when the page closes itself, as with window.close(). Destroying the window emits "destroy",
// which main has connected to gtk_main_quit.
void on_view_close(WebKitWebView*, gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the loop below: it takes GTK's own options out of argv, which would
  // otherwise be refused as unknown arguments.
  gtk_init(&argc, &argv);

  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg.starts_with("--page-dir=")) {
      options.page_dirs.emplace_back(arg.substr(std::string_view("--page-dir=").size()));
    } else {
      std::fprintf(stderr, "bare_window: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (options.page_dirs.empty()) {
    std::fprintf(stderr, "usage: bare_window --page-dir=DIR [--page-dir=DIR ...] [--automation]\n");
    return 2;
  }

  WebKitWebContext* context = webkit_web_context_new();
  // serve gets the address of options, a local of main, so options has to outlive the main loop.
  // Nothing was allocated for it, hence no destroy function.
  webkit_web_context_register_uri_scheme(context, kScheme, serve, &options, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name here and the detail after "::" in the signal below must be equal, or echo is not
  // called. The page sees it as window.webkit.messageHandlers.echo.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);

  // The context and the content manager can be given only at construction, which is why the view
  // is built with g_object_new and a property list.
  the_view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content, "is-controlled-by-automation", options.automation, nullptr));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 750);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Only the two minimum fields count, because GDK_HINT_MIN_SIZE is the only flag passed.
  GdkGeometry geometry{};
  geometry.min_width = 800;
  geometry.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(the_view, "close", G_CALLBACK(on_view_close), window);

  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);

  // The path of this address is "/", which serve strips to an empty string and answers with
  // index.html.
  webkit_web_view_load_uri(the_view, "bare://main/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
