// What the page learns about the machine and the network: the operating system, processor and
// memory; whether the coordinator accepts another node; whether the docking tools are there.
// Nothing here changes or keeps anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/host.h"
#include "commands/paths.h"

namespace kel {

struct SystemInfo {
  std::string os;
  std::string cpu_model;
  std::uint32_t cpu_cores = 0;
  double ram_gb = 0;
  bool has_ollama = false;
};

// {"os", "cpuModel", "cpuCores", "ramGb", "gpuType": null, "gpuVramGb": null, "recommendedTier": 0,
// "hasOllama"}
nlohmann::ordered_json to_json(const SystemInfo& info);

// Reads "proc/cpuinfo", "proc/meminfo", "etc/os-release" and "etc/lsb-release" below `root`
// ("/" on a real machine); what cannot be read becomes "Unknown", empty or 0.
SystemInfo read_system_info(const std::filesystem::path& root,
                            const SearchLocations& where = default_search_locations());

CommandAnswer system_info(const SearchLocations& where = default_search_locations());

struct CapacityResponse {
  std::uint64_t limit = 0;
  std::uint64_t current = 0;
  bool accepting = false;
};

// {"limit", "current", "accepting"}
nlohmann::ordered_json to_json(const CapacityResponse& capacity);

// The coordinator's record: the three keys, each once, with their exact types; others ignored.
std::expected<CapacityResponse, std::string> parse_capacity_response(std::string_view body);

// Asks "<coordinator>/peer/capacity", 5 s for the whole exchange.
CommandAnswer check_capacity();

struct DockingCapabilities {
  std::optional<std::string> vina_path, vina_version;
  std::optional<std::string> obabel_path, obabel_version;
};

// {"vina_available", "vina_path", "vina_version", "obabel_available", "obabel_path", "obabel_version"}
nlohmann::ordered_json to_json(const DockingCapabilities& docking);

// Looks for "vina" and "obabel" and asks each found one for its version, one after the other.
DockingCapabilities probe_docking_tools(const SearchLocations& where = default_search_locations());

CommandAnswer docking_capabilities(const SearchLocations& where = default_search_locations());

}  // namespace kel
