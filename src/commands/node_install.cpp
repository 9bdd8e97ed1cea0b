/*
 * Decides whether the node package needs installing and, if so, runs npm to do it. An installed
 * copy is asked for its version and compared with the registry's latest; a current copy, or one
 * whose state cannot be determined, is kept, while a missing or outdated one leads on to the
 * runtime step, the npm run and a second search for the package. Version probes and npm installs
 * run on the blocking pool while the caller waits, and one mutex keeps whole installs from
 * overlapping. Failures travel back as text rather than as exceptions from those jobs.
 */
#include "commands/node_install.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <type_traits>
#include <variant>

#include "commands/node_runtime.h"
#include "platform/diag.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/strict_json.h"
#include "platform/task_pool.h"
#include "platform/text.h"

// Read directly because npm_setting_from_environment depends on the order of the entries, and
// several spellings of one setting may be present at once.
extern char** environ;

namespace kel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Not recursive: the progress sink is called while this is held, so a sink must not start another
// install on the same thread.
std::mutex INSTALL_LOCK;

namespace {

constexpr std::string_view scope_registry_key = "@kelvorane-network:registry";
constexpr std::string_view registry_key = "registry";
// The "%2F" is the encoded slash of the package name, which keeps scope and name together in one
// path segment.
constexpr std::string_view dist_tags_path = "/-/package/@kelvorane-network%2Fnode/dist-tags";
// One allowance shared by the npm run that learns the registry and the request that follows it.
constexpr auto registry_budget = 5s;
constexpr std::size_t failure_tail_bytes = 1000;

constexpr std::string_view permission_message =
    "Permission denied installing global npm package. Try one of:\n"
    " 1. Use a Node version manager (nvm/volta/fnm) to avoid sudo.\n"
    " 2. Run 'sudo npm install -g @kelvorane-network/node' in a terminal.\n"
    "See: https://docs.npmjs.com/resolving-eacces-permissions-errors-when-installing-packages-globally";

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  return ascii_lower(url.substr(0, scheme.size())) == scheme;
}

// The error_code form does not throw for a path that cannot be examined; such a path counts as
// absent.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Runs `job` on the blocking pool and waits for it. A job that throws is a failed task: its
// text comes back as the error.
template <typename Job>
auto on_blocking_pool(Job job) -> std::expected<std::invoke_result_t<Job>, std::string> {
  using Result = std::invoke_result_t<Job>;
  // The job shares ownership of the promise, so the promise outlives set_value even if the waiting
  // side has already taken the result and returned. A job that itself returns an expected gives
  // callers two layers to check: the outer one for a job that threw, the inner one for the job's
  // own error.
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  try {
    spawn_blocking([done, job = std::move(job)]() mutable {
      try {
        done->set_value(job());
      } catch (...) {
        // The exception is carried to the waiting thread, where get() below rethrows it and turns
        // it into text. Left uncaught here, it would escape into the pool and the waiter would get
        // no answer.
        done->set_exception(std::current_exception());
      }
    });
    return result.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

// Our environment with `PATH` replaced.
process::Environment child_environment(const std::string& search_path) {
  // Works on a copy, so each caller may change its result further without affecting the
  // application or other children.
  process::Environment env = process::current_environment();
  env.insert_or_assign("PATH", search_path);
  return env;
}

// The npm setting `key` as npm reads it from the environment: a variable named "npm_config_"
// and the key in any letter case, with "_" standing for "-". The last one wins, as in npm.
std::optional<std::string> npm_setting_from_environment(std::string_view key) {
  static constexpr std::string_view prefix = "npm_config_";
  std::optional<std::string> found;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    // Splits at the first "=", so a value may contain more of them.
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, equals);
    // A variable named just "npm_config_" has no setting name and is passed over.
    if (name.size() <= prefix.size() || ascii_lower(name.substr(0, prefix.size())) != prefix) continue;
    std::string setting = ascii_lower(name.substr(prefix.size()));
    // Starts at 1 so that a leading underscore, which is part of some npm setting names, survives.
    // "NPM_CONFIG_@kelvorane_network:registry" becomes "@kelvorane-network:registry" and matches
    // the scope key.
    for (std::size_t i = 1; i < setting.size(); ++i)
      if (setting[i] == '_') setting[i] = '-';
    if (setting != key) continue;
    const std::string_view value = item.substr(equals + 1);
    // An empty or non-UTF-8 value is skipped without clearing a usable one found earlier.
    if (value.empty() || !is_valid_utf8(value)) continue;
    found = std::string(value);
  }
  return found;
}

// Both registry settings as `npm config get` prints them ("key=value" lines; "undefined" when
// unset). The error says why npm could not tell.
struct NpmRegistrySettings {
  // Empty when npm printed no usable value for the key, which lets npm_registry go on to its next
  // source.
  std::optional<std::string> scope;
  std::optional<std::string> registry;
};

std::expected<NpmRegistrySettings, std::string> npm_config_registry_settings(
    const fs::path& npm, const std::string& search_path, std::chrono::steady_clock::time_point deadline) {
  // Both keys are asked for in a single run, so the shared deadline pays for only one npm start.
  process::SpawnOptions options;
  options.program = npm;
  options.args = {"config", "get", std::string(scope_registry_key), std::string(registry_key)};
  options.env = child_environment(search_path);
  // Goes with KillScope::group below: at the deadline, processes that npm started are ended along
  // with it.
  options.new_process_group = true;
  auto child = process::spawn(options);
  if (!child)
    return std::unexpected(fmt::format("failed to run npm config get: {}", os_error_text(child.error())));
  const process::Output output = process::collect(*child, deadline, process::KillScope::group);
  // Tested before the exit status, since a child killed at the deadline would otherwise be
  // reported as merely ended by a signal.
  if (output.timed_out) return std::unexpected(std::string("npm config get did not answer in time"));
  if (!output.status.success()) {
    if (output.status.code)
      return std::unexpected(fmt::format("npm config get exited with code {}", *output.status.code));
    return std::unexpected(
        fmt::format("npm config get ended by signal {}", output.status.signal.value_or(0)));
  }
  NpmRegistrySettings settings;
  const std::string text = utf8_lossy(output.out);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // The last line may lack a newline; it then runs to the end of the text, and `at` moves past
    // the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim_unicode(std::string_view(text).substr(at, end - at));
    at = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = trim_unicode(line.substr(equals + 1));
    // These are npm's ways of printing an unset value; taken literally, "undefined" would become
    // the base of the request url.
    if (value.empty() || value == "undefined" || value == "null") continue;
    if (key == scope_registry_key) settings.scope = std::string(value);
    if (key == registry_key) settings.registry = std::string(value);
  }
  return settings;
}

// The text of the version probe's failed exit: "Some(3)", or "None" after a signal.
std::string exit_code_text(const process::ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

// The first `count` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  // Counts code points, not bytes: each round takes one leading byte and then its continuation
  // bytes (10xxxxxx). For "é!" and a count of 1 the result is the two bytes of "é". Text shorter
  // than the count comes back whole.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Reads the registry's dist-tags answer: only `latest` (text or null) matters, once.
std::expected<std::optional<std::string>, std::string> parse_dist_tags(std::string_view body) {
  using strict_json::Problem;
  // A missing or null `latest` is a success holding an empty optional; an error means that the
  // body could not be read as the expected record. fetch_npm_latest words the two cases
  // differently.
  auto doc = strict_json::parse(body);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object)
    return std::unexpected(Problem{strict_json::invalid_type(doc->value, "struct DistTags"),
                                   strict_json::position_at(body, doc->end)}
                               .text());
  std::optional<std::string> latest;
  bool seen = false;
  for (const auto& member : doc->members) {
    // Other tags are passed over whatever their type, so an unusual value there does not spoil the
    // answer.
    if (member.key != "latest") continue;
    const auto at = strict_json::position_at(body, member.end);
    // Comes before the null test, so a null followed by a text is still refused as a duplicate.
    if (seen) return std::unexpected(Problem{strict_json::duplicate_field("latest"), at}.text());
    seen = true;
    if (member.value.is_null()) continue;
    if (!member.value.is_string())
      return std::unexpected(Problem{strict_json::invalid_type(member.value, "a string"), at}.text());
    latest = member.value.get<std::string>();
  }
  return latest;
}

// The node and npm that the registry question uses.
struct NpmTool {
  // Empty when no npm was found; then only environment variables can name the registry.
  std::optional<fs::path> npm;
  std::string search_path;
};

NpmTool npm_tool(const SearchLocations& where) {
  // Same choice as check_cli_freshness makes: a located Node.js first, the bundled one only if its
  // file exists.
  std::optional<fs::path> node = locate_node_binary(where);
  if (!node) {
    if (fs::path bundled = bundled_node_bin_path(); exists_following_links(bundled)) node = bundled;
  }
  NpmTool tool;
  // The npm belonging to the chosen node is preferred, so that both come from one installation; a
  // general search is the fallback.
  if (node) tool.npm = npm_for(*node);
  if (!tool.npm) tool.npm = locate_npm_binary(where);
  tool.search_path = node ? child_search_path(*node, where) : augmented_path(where);
  return tool;
}

// Runs npm and collects what it printed; no time limit.
std::expected<process::Output, int> run_npm(const fs::path& npm, std::vector<std::string> args,
                                            process::Environment env) {
  // The error is the system's number for a failed start. An npm that started and then failed is a
  // value here, so callers must still check its exit status.
  process::SpawnOptions options;
  options.program = npm;
  options.args = std::move(args);
  options.env = std::move(env);
  auto child = process::spawn(options);
  if (!child) return std::unexpected(child.error());
  // An install may download for as long as it needs, so the calling pool thread is held until npm
  // ends.
  return process::collect(*child, std::nullopt, process::KillScope::child);
}

}  // namespace

std::optional<fs::path> npm_prefix() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".kelvorane" / "npm-global";
}

std::string child_search_path(const fs::path& node, const SearchLocations& where) {
  // A path without a parent folder adds nothing in front. For /opt/n/bin/node the result is
  // "/opt/n/bin:" followed by the augmented path.
  if (const auto folder = parent_folder(node))
    return utf8_lossy(folder->native()) + ":" + augmented_path(where);
  return augmented_path(where);
}

std::expected<std::string, std::string> npm_registry(const std::optional<fs::path>& npm,
                                                     const std::string& search_path,
                                                     std::chrono::steady_clock::time_point deadline) {
  // A scope variable settles the question without starting npm at all.
  if (auto scope = npm_setting_from_environment(scope_registry_key)) return *scope;
  std::string why = "npm not found";
  if (npm) {
    auto settings = npm_config_registry_settings(*npm, search_path, deadline);
    if (settings) {
      // The scope's setting goes first because npm uses it for packages of that scope even when a
      // general registry is also set.
      if (settings->scope) return *settings->scope;
      if (settings->registry) return *settings->registry;
      why = "npm config get named no registry";
    } else {
      why = std::move(settings.error());
    }
  }
  // Looked at last: npm takes this variable into account itself, so it matters only when npm was
  // absent, failed or named nothing. `why` keeps which of these it was for the error below.
  if (auto registry = npm_setting_from_environment(registry_key)) return *registry;
  return std::unexpected(fmt::format("could not learn npm's registry: {}", why));
}

std::expected<std::string, std::string> fetch_npm_latest(const SearchLocations& where) {
  // Fixed before the search for npm, so that finding it and running it both count against the
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + registry_budget;
  const NpmTool tool = npm_tool(where);
  auto registry = npm_registry(tool.npm, tool.search_path, deadline);
  if (!registry) return std::unexpected(fmt::format("npm registry request failed: {}", registry.error()));

  // Trailing slashes go because dist_tags_path begins with one: a registry ending in "/npm/" gives
  // "/npm/-/package/..." and not "/npm//-/package/...".
  std::string_view base = *registry;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request request;
  request.url = fmt::format("{}{}", base, dist_tags_path);
  request.headers = {"Accept: application/json"};
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // If learning the registry took 4.2 s, about 800 ms remain here. When nothing remains the
  // difference is zero or negative, and the floor of 1 ms still gives the request a valid, very
  // short limit.
  request.total_timeout = std::max(left, std::chrono::milliseconds(1));
  // npm itself talks to a registry configured as plain http; we follow its choice, and never
  // fall from https to http through a redirect.
  request.allow_http = starts_with_scheme(base, "http://");
  // Set by the progress callback once bytes arrive or a length is known. It chooses only the
  // wording of a failure: no answer at all, or an answer that broke off.
  bool answered = false;
  request.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (received > 0 || total) answered = true;
  };
  auto response = http::get(request);
  if (!response) {
    // Once the answer had begun, a limit reached during the body is a body that cannot be read.
    if (answered)
      return std::unexpected(fmt::format("npm registry response was not JSON: {}", response.error().text));
    return std::unexpected(fmt::format("npm registry request failed: {}", response.error().text));
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(
        fmt::format("npm registry returned status {}", http::status_text(response->status)));
  auto latest = parse_dist_tags(response->body);
  if (!latest) return std::unexpected(fmt::format("npm registry response was not JSON: {}", latest.error()));
  // Covers both an absent tag and one that holds nothing but white space, before it can reach the
  // version comparison.
  if (!*latest || trim_unicode(**latest).empty())
    return std::unexpected(std::string("npm registry response had no `latest` dist-tag"));
  return std::move(**latest);
}

CliFreshness check_cli_freshness(const std::string& package_dir, const SearchLocations& where,
                                 std::chrono::milliseconds probe_limit) {
  // Every local obstacle ends as Unknown with its reason, never as UpdateNeeded, so a failed probe
  // alone does not set off a reinstall.
  const auto unknown = [](std::string detail) {
    return CliFreshness{CliFreshness::Unknown{std::move(detail)}};
  };

  std::optional<fs::path> node = locate_node_binary(where);
  if (!node) {
    if (fs::path bundled = bundled_node_bin_path(); exists_following_links(bundled)) node = bundled;
  }
  if (!node) return unknown("node binary not found");

  // The same order of entry scripts as build_node_command, so the version asked for is that of the
  // script which would be run.
  std::string entry = package_dir + "/dist/bootstrap.js";
  if (!exists_following_links(entry)) entry = package_dir + "/dist/index.js";

  process::SpawnOptions options;
  options.program = *node;
  options.args = {entry, "--version"};
  options.env = child_environment(child_search_path(*node, where));
  // Its own group, so that a probe past its limit goes with everything it started.
  options.new_process_group = true;
  using Probe = std::expected<process::Output, int>;
  // The deadline is computed inside the job, so time spent waiting for a pool thread does not
  // shorten the probe.
  auto probe = on_blocking_pool([options = std::move(options), probe_limit]() -> Probe {
    auto child = process::spawn(options);
    if (!child) return std::unexpected(child.error());
    return process::collect(*child, std::chrono::steady_clock::now() + probe_limit,
                            process::KillScope::group);
  });
  if (!probe) return unknown(fmt::format("failed to join --version task: {}", probe.error()));
  if (!*probe)
    return unknown(fmt::format("failed to spawn --version probe: {}", os_error_text(probe->error())));
  const process::Output& output = **probe;
  // Checked before the exit status, which for a killed probe would hide the real cause. The limit
  // is printed in whole seconds, rounded down: 1500 ms reads as "1s".
  if (output.timed_out)
    return unknown(fmt::format("--version probe timed out after {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(probe_limit).count()));
  if (!output.status.success())
    return unknown(fmt::format("--version exit {}", exit_code_text(output.status)));

  const std::string text = utf8_lossy(output.out);
  // Without a readable installed version there is nothing to compare, so the registry is not
  // asked. The message quotes at most 200 characters of what was printed.
  const auto installed = extract_semver_line(text);
  if (!installed)
    return unknown(fmt::format("could not parse --version stdout: {}", first_characters(text, 200)));

  const auto latest = fetch_npm_latest(where);
  if (latest) return decide_cli_freshness(*installed, *latest, std::nullopt, MIN_NODE_CLI_VERSION);
  // A registry failure is handed on as a reason, not returned at once, because the decision also
  // takes the minimum version into account.
  return decide_cli_freshness(*installed, std::nullopt, latest.error(), MIN_NODE_CLI_VERSION);
}

std::string npm_install_failure_text(std::string_view stderr_bytes) {
  const std::string text = utf8_lossy(stderr_bytes);
  // The lowered copy serves only the search; the answer quotes the original text. All of the
  // output is searched, so a permission error is noticed even when it lies before the tail.
  const std::string lower = ascii_lower(text);
  if (lower.find("eacces") != std::string::npos || lower.find("permission denied") != std::string::npos)
    return std::string(permission_message);
  // With 1300 bytes of text the cut starts at 300 and then moves forward over continuation bytes,
  // so the tail may be a few bytes short of 1000 but does not begin inside a character.
  std::size_t cut = text.size() > failure_tail_bytes ? text.size() - failure_tail_bytes : 0;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return fmt::format("npm install failed: {}", trim_unicode(std::string_view(text).substr(cut)));
}

std::expected<void, std::string> npm_install_package(const fs::path& npm, const std::string& search_path) {
  // Whatever becomes of the old name's removal, the install goes ahead.
  (void)on_blocking_pool([npm, env = child_environment(search_path)]() mutable {
    return run_npm(npm, {"uninstall", "-g", std::string(former_node_package_name)}, std::move(env))
        .has_value();
  });

  const auto prefix = npm_prefix();
  if (!prefix) return std::unexpected(std::string("Could not resolve home dir"));
  std::error_code ec;
  // The outcome is not examined here; what decides is whether the npm run below succeeds.
  fs::create_directories(*prefix, ec);

  // Built anew, because the first copy was moved into the removal job.
  process::Environment env = child_environment(search_path);
  // The prefix must be the one npm uses: another spelling of the same setting in our own
  // environment would otherwise win and put the package where the search never looks.
  std::erase_if(env, [](const auto& entry) { return ascii_lower(entry.first) == "npm_config_prefix"; });
  // Must follow the erase above, which would remove this spelling as well.
  env.insert_or_assign("NPM_CONFIG_PREFIX", prefix->native());
  auto install = on_blocking_pool([npm, env = std::move(env)]() mutable {
    // With --force npm may overwrite files already in the global folder, such as a command link
    // left by an earlier install.
    return run_npm(npm, {"install", "-g", "--force", std::string(node_package_name)}, std::move(env));
  });
  // Three layers of failure in turn: the job threw, npm could not be started, npm ran and reported
  // failure. Only the last has error output worth reading.
  if (!install) return std::unexpected(fmt::format("Failed to spawn npm install task: {}", install.error()));
  if (!*install)
    return std::unexpected(fmt::format("Failed to launch npm: {}", os_error_text(install->error())));
  if (!(*install)->status.success()) return std::unexpected(npm_install_failure_text((*install)->err));
  return {};
}

std::expected<std::string, std::string> install_kelvorane_node(const InstallProgressSink& progress,
                                                               const InstallSteps& steps) {
  // Held for the whole body, so a second caller waits and then starts its own search with the
  // first install already finished.
  std::lock_guard lock(INSTALL_LOCK);
  const auto report = [&](std::string_view phase, std::string message) {
    // An empty sink is allowed; the install then runs without reports.
    if (progress) progress(InstallProgress{std::string(phase), std::move(message)});
  };

  // No package found means no freshness check: control goes straight to the runtime step.
  if (auto found = find_kelvorane_node(steps.where)) {
    const CliFreshness freshness = check_cli_freshness(*found, steps.where);
    if (const auto* fresh = std::get_if<CliFreshness::UpToDate>(&freshness.value)) {
      report("already-installed", fmt::format("CLI already up-to-date (v{})", fresh->installed));
      return *found;
    }
    // An existing copy is kept when its state is unknown, so being offline or having a slow probe
    // does not block the user. The page gets a short notice, the log the detail.
    if (const auto* unknown = std::get_if<CliFreshness::Unknown>(&freshness.value)) {
      diag("[install] freshness check failed: {}; keeping existing CLI", unknown->detail);
      report("already-installed", "CLI present, freshness check skipped");
      return *found;
    }
    // Relies on UpdateNeeded being the one alternative left; std::get throws if the variant holds
    // anything else, so a new alternative needs its own branch above.
    const auto& update = std::get<CliFreshness::UpdateNeeded>(freshness.value);
    report("upgrading", fmt::format("CLI v{} -> v{}, upgrading...", update.installed, update.target));
  }

  auto runtime =
      steps.ensure_runtime ? steps.ensure_runtime(progress) : ensure_node_runtime(progress, steps.where);
  if (!runtime) return std::unexpected(fmt::format("Node runtime setup failed: {}", runtime.error()));

  // Looks beside the runtime just ensured before searching elsewhere, which matters when that
  // runtime is newly set up.
  std::optional<fs::path> npm = npm_for(*runtime);
  if (!npm) npm = locate_npm_binary(steps.where);
  if (!npm)
    return std::unexpected(
        std::string("npm not found alongside node binary. Reinstall Node.js to ensure npm is included."));
  const std::string search_path = child_search_path(*runtime, steps.where);

  report("starting", "Installing @kelvorane-network/node from npm registry...");
  if (auto installed = npm_install_package(*npm, search_path); !installed)
    return std::unexpected(installed.error());

  // npm's success is not taken as proof: the package must also be where the application looks for
  // it. Searching again yields the folder to return, which after an upgrade need not be the one
  // found at the start.
  auto found = find_kelvorane_node(steps.where);
  if (!found)
    return std::unexpected(std::string(
        "Install reported success but @kelvorane-network/node not found. Try restarting the app."));
  // Reported only after that second search. Failures in this function come back as the returned
  // error, with no closing phase of their own.
  report("complete", "Installation complete");
  return *found;
}

CommandAnswer install_kelvorane_node_command(const Host& host) {
  // Capturing `host` by reference suffices because the sink is used during this call, which
  // returns only when the install has ended.
  auto folder = install_kelvorane_node([&host](const InstallProgress& p) { emit_install_progress(host, p); });
  if (!folder) return std::unexpected(std::move(folder.error()));
  return nlohmann::ordered_json(std::move(*folder));
}

}  // namespace kel
