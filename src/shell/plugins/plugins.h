// The shell's plug-ins, in the order the application registers them.
#pragma once

#include "shell/plugin.h"

namespace kel::shell {

Plugin opener_plugin();   // opener.open_url
Plugin os_info_plugin();  // os.*: nothing built
Plugin updater_plugin();  // updater.check, updater.download_and_install
Plugin shell_plugin();    // shell.open
Plugin process_plugin();  // process.relaunch
Plugin fs_plugin();       // fs.*: nothing built
Plugin logging_plugin();  // standard output and the log file; GLib's records routed in

// The shell's own events family (events.listen, events.unlisten), always present.
Plugin events_core();

}  // namespace kel::shell
