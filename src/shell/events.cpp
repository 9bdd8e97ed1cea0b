/*
 * Gathers events emitted on different threads into one pending list and hands them to the sink as
 * a single JSON batch on the main thread. The mutex covers just that list and its flag. Sink and
 * listeners belong to the main thread and take no lock.
 */
#include "shell/events.h"

#include "shell/main_thread.h"

namespace kel::shell {

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Invalid UTF-8 in a payload text becomes U+FFFD rather than an exception in the emitter.
  std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lock(pending_mutex_);
  pending_.emplace_back(std::string(event), std::move(text));
  // The flush already posted takes this entry too: it clears the flag under the same lock as its
  // swap, so no event is left waiting without a flush.
  if (flush_posted_) return;
  flush_posted_ = true;
  post_to_main([hub = shared_from_this()] { hub->flush(); });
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
  // has_listeners tests only for the key, so an empty set must not stay behind.
  if (it->second.empty()) listeners_.erase(it);
}

void EventHub::reset() {
  listeners_.clear();
}

bool EventHub::has_listeners(std::string_view event) const {
  return listeners_.contains(event);
}

void EventHub::flush() {
  std::vector<std::pair<std::string, std::string>> events;
  {
    std::lock_guard lock(pending_mutex_);
    events.swap(pending_);
    flush_posted_ = false;
  }
  if (!sink_) return;
  std::string batch = "[";
  for (const auto& [event, payload] : events) {
    // Checked at delivery, so a listener registered after emit but before this flush still gets
    // the event.
    if (!has_listeners(event)) continue;
    if (batch.size() > 1) batch += ',';
    batch += '[';
    batch += nlohmann::ordered_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    batch += ',';
    batch += payload;
    batch += ']';
  }
  if (batch.size() == 1) return;
  batch += ']';
  sink_(batch);
}

}  // namespace kel::shell
