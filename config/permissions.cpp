// The permission set: one grant list, for the window "main" showing the application's own
// pages. Nothing else is granted: no file-system, operating-system or logging operation, and
// of the shell, updater and process families only what the page uses.
#include "config/app_config.h"

namespace kel::config {

namespace {

using shell::Grant;

// The addresses that go with the opener.open_url grant below. They name the same four schemes as
// shell_open_pattern in the header, but that one is a regular expression and belongs to the
// shell's open operation. A scheme meant for both has to be added in both places.
constexpr std::string_view opener_urls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// One entry for each operation, written out as family.operation with no wildcards, so an operation
// the page starts to use needs a line of its own. Only opener.open_url carries a second value, the
// list of addresses it goes with. The compiler does not check the spelling of the names;
// build_app_context passes them to resolve_permissions and gives up if that reports an error.
constexpr Grant main_grants[] = {
    // application
    {"app.name"},
    {"app.version"},
    {"app.identifier"},
    {"app.bundle_type"},
    {"app.shell_version"},
    {"app.supports_multiple_windows"},
    {"app.register_listener"},
    {"app.remove_listener"},
    // events
    {"events.emit"},
    {"events.emit_to"},
    {"events.listen"},
    {"events.unlisten"},
    // images
    {"image.from_bytes"},
    {"image.from_path"},
    {"image.from_rgba"},
    {"image.rgba"},
    {"image.size"},
    // menus
    {"menu.new"},
    {"menu.new_default"},
    {"menu.get"},
    {"menu.items"},
    {"menu.append"},
    {"menu.prepend"},
    {"menu.insert"},
    {"menu.remove"},
    {"menu.remove_at"},
    {"menu.popup"},
    {"menu.text"},
    {"menu.is_checked"},
    {"menu.is_enabled"},
    {"menu.set_text"},
    {"menu.set_accelerator"},
    {"menu.set_icon"},
    {"menu.set_checked"},
    {"menu.set_enabled"},
    {"menu.set_as_app_menu"},
    {"menu.set_as_window_menu"},
    {"menu.set_as_windows_menu"},
    {"menu.set_as_help_menu"},
    // opener
    {"opener.open_url", opener_urls},
    {"opener.reveal_in_folder"},
    // paths
    {"path.basename"},
    {"path.dirname"},
    {"path.extname"},
    {"path.is_absolute"},
    {"path.join"},
    {"path.normalize"},
    {"path.resolve"},
    {"path.resolve_directory"},
    // resources
    {"resources.close"},
    // tray
    {"tray.new"},
    {"tray.get"},
    {"tray.remove"},
    {"tray.set_icon"},
    {"tray.set_icon_as_template"},
    {"tray.set_icon_with_template"},
    {"tray.set_menu"},
    {"tray.set_show_menu_on_left_click"},
    {"tray.set_temp_dir"},
    {"tray.set_title"},
    {"tray.set_tooltip"},
    {"tray.set_visible"},
    // web view
    {"webview.list"},
    {"webview.position"},
    {"webview.size"},
    {"webview.toggle_devtools"},
    // window: read-only queries and the maximise toggle
    {"window.list"},
    {"window.title"},
    {"window.theme"},
    {"window.inner_position"},
    {"window.outer_position"},
    {"window.inner_size"},
    {"window.outer_size"},
    {"window.scale_factor"},
    {"window.current_monitor"},
    {"window.primary_monitor"},
    {"window.available_monitors"},
    {"window.monitor_from_point"},
    {"window.cursor_position"},
    {"window.is_visible"},
    {"window.is_focused"},
    {"window.is_enabled"},
    {"window.is_decorated"},
    {"window.is_resizable"},
    {"window.is_closable"},
    {"window.is_maximizable"},
    {"window.is_minimizable"},
    {"window.is_maximized"},
    {"window.is_minimized"},
    {"window.is_fullscreen"},
    {"window.is_always_on_top"},
    {"window.activity_name"},
    {"window.scene_identifier"},
    {"window.toggle_maximize"},
    // updater, process, shell
    {"updater.check"},
    {"updater.download_and_install"},
    {"process.relaunch"},
    {"shell.open"},
};

// Ties the grants to the label "main", the one main_window() gives the window; renaming it there
// means renaming it here. A second window would need its own entry.
constexpr shell::GrantList grant_lists[] = {{"main", main_grants}};

}  // namespace

// Returns a view of the constant table, not a copy. The table lives as long as the program, so the
// span may be kept, and its length follows the array when a list is added.
std::span<const shell::GrantList> permission_grants() {
  return grant_lists;
}

}  // namespace kel::config
