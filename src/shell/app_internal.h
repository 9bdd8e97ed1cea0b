// The running application's parts, shared by the files that build and drive it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <any>
#include <map>
#include <memory>
#include <string>

#include "shell/app.h"

namespace kel::shell {

struct App {
  AppContext context;
  LaunchInfo launch;
  std::vector<Plugin> plugins;
  std::map<std::string, Operation, std::less<>> operations;
  std::any managed;
  CommandHandler commands;
  std::shared_ptr<EventHub> events;

  WebKitWebContext* web_context = nullptr;  // owned (one reference)
  GtkWidget* window = nullptr;              // owned by GTK while it lives; null once destroyed
  WebKitWebView* view = nullptr;            // inside the window; null once destroyed
  std::shared_ptr<int> page_token = std::make_shared<int>(0);  // answers go out only while it lives

  RunEventHandler on_event;
  bool exiting = false;
  bool relaunch = false;
};

// The application scheme and the host of the page's origin ("kelvorane://main").
inline constexpr const char* app_scheme = "kelvorane";

// True when `uri` is on the application's own origin.
bool is_app_origin(const char* uri, std::string_view host);

// Window and web view (webview.cpp): the scheme, the bridge, the scripts, navigation rules.
std::expected<void, std::string> create_web_context(App& app);
std::expected<void, std::string> create_window(App& app);

}  // namespace kel::shell
