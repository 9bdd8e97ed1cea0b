// HTTP GET over libcurl: time limits, redirects, https-only unless allowed, the body to memory
// or to a file descriptor. A status code is an answer, not an error: callers decide what a
// non-2xx answer means, and status_text() names it ("404 Not Found").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::http {

// Bytes received so far, and the announced length when the server sent one.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The whole exchange, connection included, must end within this time (zero: no limit).
  std::chrono::milliseconds total_timeout{0};
  // Abort when no byte of the body arrives for this long, counted from the start of the
  // request (zero: no limit); it also bounds connecting and waiting for the answer.
  std::chrono::seconds stall_timeout{0};
  // Plain http, for the first address and every redirect; https is always allowed.
  bool allow_http = false;
  int max_redirects = 10;
  Progress progress;  // optional
};

struct Response {
  long status = 0;
  std::string body;           // empty when the body went to a file descriptor
  std::string effective_url;  // the address that answered, after redirects
};

enum class ErrorKind {
  refused_scheme,  // the address (or a redirect) is not https, or not http(s) at all
  timed_out,       // the total limit passed, or no byte arrived within the stall limit
  connect,         // name resolution or connection failed
  write_failed,    // the body could not be written to the file descriptor (see os_error)
  other,           // TLS, protocol and every other transfer failure
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;  // a readable description, including the OS error when there is one
  int os_error = 0;  // errno of a failed write, else 0
};

// GET with the body collected in memory.
std::expected<Response, Error> get(const Request& request);

// GET with the body written to `fd` (all of it, at the descriptor's current offset).
std::expected<Response, Error> get_to_fd(const Request& request, int fd);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// "404 Not Found", "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(long status);

}  // namespace kel::http
