/*
 * Gathers what the page shows about the machine and its surroundings from three independent
 * sources. System facts come from text files below a given root, capacity from one HTTP request to
 * the coordinator, and docking tools from a path search followed by a short run of each tool
 * found. Each source fills a plain record that a to_json overload turns into the answer. A missing
 * file or tool becomes a default or null, while a failed capacity request rejects the call with a
 * text that names the stage.
 */
#include "commands/machine_checks.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"
#include "platform/strict_json.h"
#include "platform/text.h"

namespace kel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads to the end of the stream without asking for the size, because files under /proc commonly
// report a size of 0. Bytes that are not UTF-8 are replaced, not refused, so one odd byte does not
// lose the whole file.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return utf8_lossy(bytes);
}

// Calls `handle(line)` for every line of `text` (line feed separated, a carriage return before
// it dropped).
template <typename Handle>
void for_each_line(std::string_view text, Handle handle) {
  // Text that ends in a line feed yields no extra empty line: "a\nb\n" gives "a" and "b". Blank
  // lines in between are passed on as empty views. The views point into `text`, so a handler must
  // copy what it keeps.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    handle(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The value of `KEY=value` in a release file, without its surrounding quotes.
std::optional<std::string> release_value(const fs::path& file, std::string_view key) {
  const auto text = read_text_file(file);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  for_each_line(*text, [&](std::string_view line) {
    // The first match wins. The test for "=" directly after the key keeps a longer name out: with
    // key NAME, a line NAMES=x is skipped. starts_with has already shown that the line is long
    // enough for the substr.
    if (found || !line.starts_with(key) || line.substr(key.size(), 1) != "=") return;
    std::string_view value = trim_unicode(line.substr(key.size() + 1));
    // Both ends must carry the same quote, and the size test keeps a lone quote character from
    // being taken as a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    found = std::string(value);
  });
  return found;
}

struct Processors {
  // A processor without a "model name" line keeps an empty text here, so the size is still the
  // processor count.
  std::vector<std::string> brands;  // one per logical processor
};

Processors read_processors(const fs::path& cpuinfo) {
  Processors cpus;
  const auto text = read_text_file(cpuinfo);
  if (!text) return cpus;
  for_each_line(*text, [&](std::string_view line) {
    // Splits at the first colon, so a value may itself contain colons.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim_unicode(line.substr(0, colon));
    const std::string_view value = trim_unicode(line.substr(colon + 1));
    // A "processor" line opens a new entry and a later "model name" fills the newest one. The
    // order of lines therefore matters, and a model name before the first entry is ignored. A file
    // without "processor" lines gives a count of 0.
    if (key == "processor")
      cpus.brands.emplace_back();
    else if (key == "model name" && !cpus.brands.empty())
      cpus.brands.back() = std::string(value);
  });
  return cpus;
}

// Returns 0 when the file, the line or its number cannot be read.
std::uint64_t read_total_memory_bytes(const fs::path& meminfo) {
  const auto text = read_text_file(meminfo);
  if (!text) return 0;
  std::uint64_t bytes = 0;
  for_each_line(*text, [&](std::string_view line) {
    static constexpr std::string_view key = "MemTotal:";
    if (!line.starts_with(key)) return;
    std::string_view rest = trim_unicode(line.substr(key.size()));
    std::uint64_t kib = 0;
    // Stops at the first character that is not a digit, so the unit after the number is left over.
    // "16384000 kB" gives 16384000, and times 1024 that is 16,777,216,000 bytes.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec == std::errc()) bytes = kib * 1024;
  });
  return bytes;
}

bool is_plain_http(std::string_view url) {
  static constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

std::expected<std::uint64_t, std::string> as_u64(const nlohmann::json& value) {
  // The unsigned test must come first, since is_number_integer is true for unsigned values as
  // well. What reaches the second test is a signed integer such as -1, reported as a bad value;
  // 1.5 or "5" is reported as a bad type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer())
    return std::unexpected(fmt::format("invalid value: {}, expected u64", strict_json::describe(value)));
  return std::unexpected(strict_json::invalid_type(value, "u64"));
}

// Runs the tool with one argument, no input, both streams captured, until it ends.
std::optional<process::Output> run_probe(const fs::path& tool, std::string argument) {
  process::SpawnOptions options;
  options.program = tool;
  options.args = {std::move(argument)};
  options.env = process::current_environment();
  // A tool that cannot be started gives no output record, which the callers treat like a tool
  // without a version.
  auto child = process::spawn(options);
  if (!child) return std::nullopt;
  return process::collect(*child, std::nullopt, process::KillScope::child);
}

// Turns an empty text into an absent one, so that the page receives null and not "".
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const SystemInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["os"] = info.os;
  out["cpuModel"] = info.cpu_model;
  out["cpuCores"] = info.cpu_cores;
  out["ramGb"] = info.ram_gb;
  // The two GPU keys and recommendedTier are constants that take nothing from `info`; they are
  // written so that the record keeps its full set of keys.
  out["gpuType"] = nullptr;
  out["gpuVramGb"] = nullptr;
  out["recommendedTier"] = 0;
  out["hasOllama"] = info.has_ollama;
  return out;
}

// The file paths are joined to `root`, so another directory tree can stand in for the real one.
// The search for ollama follows `where` instead and is not affected by `root`.
SystemInfo read_system_info(const fs::path& root, const SearchLocations& where) {
  SystemInfo info;
  const Processors cpus = read_processors(root / "proc/cpuinfo");
  // The first processor speaks for all of them; "Unknown" is used when none is listed.
  info.cpu_model = cpus.brands.empty() ? std::string("Unknown") : cpus.brands.front();
  info.cpu_cores = static_cast<std::uint32_t>(cpus.brands.size());

  // Name and version fall back separately, so one may come from os-release and the other from
  // lsb-release.
  auto name = release_value(root / "etc/os-release", "NAME");
  if (!name) name = release_value(root / "etc/lsb-release", "DISTRIB_ID");
  auto version = release_value(root / "etc/os-release", "VERSION_ID");
  if (!version) version = release_value(root / "etc/lsb-release", "DISTRIB_RELEASE");
  info.os = fmt::format("{} {}", name.value_or("Unknown"), version.value_or(""));

  // Scaling by 2^-30 turns bytes into binary gigabytes: 16,777,216,000 gives 15.625. An unreadable
  // memory file shows as 0.
  info.ram_gb = std::ldexp(static_cast<double>(read_total_memory_bytes(root / "proc/meminfo")), -30);
  // Tells that the program was found, not that it runs or answers.
  info.has_ollama = which_in_path("ollama", where).has_value();
  return info;
}

CommandAnswer system_info(const SearchLocations& where) {
  return to_json(read_system_info("/", where));
}

nlohmann::ordered_json to_json(const CapacityResponse& capacity) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["limit"] = capacity.limit;
  out["current"] = capacity.current;
  out["accepting"] = capacity.accepting;
  return out;
}

// Accepts one object with limit, current and accepting, each exactly once and in whatever order.
// As the members are walked in text order, the first faulty one decides the error; absent keys are
// looked for only after that.
std::expected<CapacityResponse, std::string> parse_capacity_response(std::string_view body) {
  using strict_json::Problem;
  auto doc = strict_json::parse(body);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object)
    return std::unexpected(Problem{strict_json::invalid_type(doc->value, "struct CapacityResponse"),
                                   strict_json::position_at(body, doc->end)}
                               .text());
  CapacityResponse capacity;
  bool seen_limit = false, seen_current = false, seen_accepting = false;
  for (const auto& member : doc->members) {
    bool* seen = nullptr;
    std::expected<void, std::string> stored;
    if (member.key == "limit" || member.key == "current") {
      const bool limit = member.key == "limit";
      seen = limit ? &seen_limit : &seen_current;
      // A repeated key skips the conversion and goes to the duplicate error below, so the first
      // value is never overwritten.
      if (!*seen) {
        auto number = as_u64(member.value);
        if (number)
          (limit ? capacity.limit : capacity.current) = *number;
        else
          stored = std::unexpected(std::move(number.error()));
      }
    } else if (member.key == "accepting") {
      seen = &seen_accepting;
      if (!*seen) {
        // Takes the JSON literals true and false; 1 or "true" is a type error.
        if (member.value.is_boolean())
          capacity.accepting = member.value.get<bool>();
        else
          stored = std::unexpected(strict_json::invalid_type(member.value, "a boolean"));
      }
    } else {
      // Unknown keys are passed over, so the coordinator can add fields without breaking this
      // reader.
      continue;
    }
    const auto at = strict_json::position_at(body, member.end);
    if (*seen) return std::unexpected(Problem{strict_json::duplicate_field(member.key), at}.text());
    if (!stored) return std::unexpected(Problem{std::move(stored.error()), at}.text());
    *seen = true;
  }
  const auto end = strict_json::position_at(body, doc->end);
  if (!seen_limit) return std::unexpected(Problem{strict_json::missing_field("limit"), end}.text());
  if (!seen_current) return std::unexpected(Problem{strict_json::missing_field("current"), end}.text());
  if (!seen_accepting) return std::unexpected(Problem{strict_json::missing_field("accepting"), end}.text());
  return capacity;
}

CommandAnswer check_capacity() {
  const std::string endpoint = read_coordinator_url();
  http::Request request;
  // Plain concatenation: an endpoint that ended in a slash would give a path with two.
  request.url = endpoint + "/peer/capacity";
  request.total_timeout = 5s;
  // A coordinator configured as plain http is the user's choice; an https one never falls
  // back to http through a redirect.
  request.allow_http = is_plain_http(endpoint);
  // Separates the two error texts below: a failure before any sign of an answer is a network
  // error, a later one an invalid response. The callback holds a reference to this variable, which
  // therefore has to live through http::get.
  bool answered = false;
  request.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (received > 0 || total) answered = true;
  };
  auto response = http::get(request);
  if (!response) {
    // Once the answer had begun, a limit reached during the body is a body that cannot be read.
    if (answered) return std::unexpected(fmt::format("invalid capacity response: {}", response.error().text));
    return std::unexpected(fmt::format("network error: {}", response.error().text));
  }
  // Any 2xx status passes. A 204 with an empty body is then refused by the parse, not here.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("coord returned status {}", http::status_text(response->status)));
  auto capacity = parse_capacity_response(response->body);
  if (!capacity) return std::unexpected(fmt::format("invalid capacity response: {}", capacity.error()));
  return to_json(*capacity);
}

nlohmann::ordered_json to_json(const DockingCapabilities& docking) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Availability follows from the path alone, so a tool can be available while its version is
  // null.
  out["vina_available"] = docking.vina_path.has_value();
  out["vina_path"] = text_or_null(docking.vina_path);
  out["vina_version"] = text_or_null(docking.vina_version);
  out["obabel_available"] = docking.obabel_path.has_value();
  out["obabel_path"] = text_or_null(docking.obabel_path);
  out["obabel_version"] = text_or_null(docking.obabel_version);
  return out;
}

DockingCapabilities probe_docking_tools(const SearchLocations& where) {
  DockingCapabilities docking;
  if (const auto vina = which_in_path("vina", where)) {
    docking.vina_path = utf8_lossy(vina->native());
    // The version counts only after a successful exit and is taken from the whole of standard
    // output, trimmed. A failed run leaves the path in place.
    if (const auto run = run_probe(*vina, "--version"); run && run->status.success())
      docking.vina_version = non_empty(trim_unicode(utf8_lossy(run->out)));
  }
  if (const auto obabel = which_in_path("obabel", where)) {
    docking.obabel_path = utf8_lossy(obabel->native());
    // Unlike for vina, the exit status is not consulted; whatever text the run printed is used.
    if (const auto run = run_probe(*obabel, "-V")) {
      // Standard error is preferred and standard output is used when that is empty. The text needs
      // a named variable because `first` is a view into it.
      const std::string text = utf8_lossy(run->err.empty() ? run->out : run->err);
      // Keeps the first line: "Tool 1.2\r\nmore" becomes "Tool 1.2". Without a line feed, find
      // returns npos and substr takes everything.
      std::string_view first = std::string_view(text).substr(0, text.find('\n'));
      if (first.ends_with('\r')) first.remove_suffix(1);
      docking.obabel_version = non_empty(trim_unicode(first));
    }
  }
  return docking;
}

CommandAnswer docking_capabilities(const SearchLocations& where) {
  return to_json(probe_docking_tools(where));
}

}  // namespace kel
