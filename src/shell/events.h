// Events from native code to the page: the listener registry of the current document and the
// ordered, non-blocking delivery to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::shell {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // Receives, on the main thread, the events that have listeners, in emission order, as the JSON
  // text of a list of [name, payload] pairs: a flood of events reaches the page as a few calls,
  // not one script call per event.
  using Sink = std::function<void(const std::string& batch_json)>;

  // Any thread. Serialises the payload here and queues the delivery to the main thread, so
  // events arrive in the order they were emitted; never blocks on the page.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Main thread only.
  void set_sink(Sink sink);
  void listen(const std::string& event, std::uint64_t handler);
  void unlisten(const std::string& event, std::uint64_t handler);
  void reset();  // a new document: its predecessor's listeners are gone
  bool has_listeners(std::string_view event) const;

 private:
  void flush();

  std::mutex pending_mutex_;
  std::vector<std::pair<std::string, std::string>> pending_;  // name, payload JSON
  bool flush_posted_ = false;

  Sink sink_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace kel::shell
