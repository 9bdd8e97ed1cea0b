#include "shell/plugins/plugins.h"

namespace kel::shell {

// The permission set grants none of these families' operations; they exist so that the
// plug-in order stays whole and a later operation has its home.
Plugin os_info_plugin() {
  return Plugin{"os", {}, nullptr};
}
Plugin fs_plugin() {
  return Plugin{"fs", {}, nullptr};
}

}  // namespace kel::shell
