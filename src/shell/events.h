// Events from native code to the page: the listener registry of the current document and the
// ordered, non-blocking delivery to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace kel::shell {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // Receives, on the main thread, an event that has listeners: its name and its payload as JSON text.
  using Sink = std::function<void(const std::string& event, const std::string& payload_json)>;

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
  void deliver(const std::string& event, const std::string& payload_json);

  Sink sink_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace kel::shell
