#include "shell/events.h"

#include "shell/main_thread.h"

namespace kel::shell {

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Invalid UTF-8 in a payload text becomes U+FFFD rather than an exception in the emitter.
  std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  post_to_main([hub = shared_from_this(), event = std::string(event), text = std::move(text)] {
    hub->deliver(event, text);
  });
}

void EventHub::set_sink(Sink sink) {
  sink_ = std::move(sink);
}

void EventHub::listen(const std::string& event, std::uint64_t handler) {
  listeners_[event].insert(handler);
}

void EventHub::unlisten(const std::string& event, std::uint64_t handler) {
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) listeners_.erase(it);
}

void EventHub::reset() {
  listeners_.clear();
}

bool EventHub::has_listeners(std::string_view event) const {
  return listeners_.contains(event);
}

void EventHub::deliver(const std::string& event, const std::string& payload_json) {
  if (sink_ && has_listeners(event)) sink_(event, payload_json);
}

}  // namespace kel::shell
