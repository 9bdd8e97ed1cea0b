#include "commands/node_process.h"

namespace kel {

void reap_on_exit(const SharedNodeProcess&) {}

}  // namespace kel
