/*
 * Performs one blocking GET per call on a fresh libcurl handle. get() and get_to_fd() differ only
 * in the Sink they give to perform(), which checks the scheme, sets the options and runs the
 * transfer. Meanwhile libcurl calls write_body() with data and on_progress() to watch the time.
 * These leave their findings in the Sink and the ProgressState, both local to perform(), which
 * reads them afterwards to turn a bare libcurl code into a more precise Error.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/text.h"

namespace kel::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Must come before the first easy handle is made. call_once makes concurrent first requests wait
// until the set-up has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

// Where the body goes, and what went wrong with it.
struct Sink {
  std::string* memory = nullptr;
  int fd = -1;
  int write_errno = 0;
};

// libcurl takes any return value other than the length it passed as a failed write. A set `memory`
// takes precedence over `fd`.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t length = size * count;
  if (sink->memory) {
    sink->memory->append(data, length);
    return length;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(sink->fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;  // libcurl then ends the transfer with CURLE_WRITE_ERROR
    }
    done += static_cast<size_t>(n);
  }
  return length;
}

// libcurl calls this about once a second even while nothing arrives, so it both reports
// progress and notices a stall. (The low-speed options average over several seconds, so they
// would let a stall run on for seconds past its limit.)
struct ProgressState {
  const Progress* callback = nullptr;
  std::chrono::steady_clock::duration stall_limit{};
  // Starts at -1 so that the first call, even with 0 bytes received, counts as a change and is
  // reported.
  curl_off_t last = -1;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool stalled = false;
};

// Restarts the stall clock whenever the byte count differs from the last one seen. With a limit of
// 5 s and the last change at second 10, the first call from second 15 on that still sees the same
// count aborts.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* state = static_cast<ProgressState*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != state->last) {
    state->last = dlnow;
    state->last_byte = now;
    if (*state->callback) {
      std::optional<std::uint64_t> total;
      // libcurl gives 0 when the length is unknown, which is passed on as no total.
      if (dltotal > 0) total = static_cast<std::uint64_t>(dltotal);
      (*state->callback)(static_cast<std::uint64_t>(dlnow), total);
    }
  } else if (state->stall_limit.count() > 0 && now - state->last_byte >= state->stall_limit) {
    state->stalled = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// An abort by on_progress() falls under `other` here; perform() changes it to timed_out after
// checking the stalled flag.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::refused_scheme;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connect;
    case CURLE_WRITE_ERROR:
      return ErrorKind::write_failed;
    default:
      return ErrorKind::other;
  }
}

std::expected<Response, Error> perform(const Request& request, Sink sink) {
  const bool https = has_scheme(request.url, "https");
  const bool http = has_scheme(request.url, "http");
  // Refusing here gives the caller a message naming the address, and no handle is created.
  // Redirect targets are not known yet; the protocol options below cover them.
  if (!https && !(http && request.allow_http)) {
    return std::unexpected(Error{ErrorKind::refused_scheme,
                                 fmt::format("refused to fetch {}: only {} addresses are allowed",
                                             request.url, request.allow_http ? "http and https" : "https")});
  }

  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{ErrorKind::other, "could not create an HTTP transfer"});
  CURL* h = easy.get();

  HeaderList headers;
  for (const auto& header : request.headers) {
    // Append returns the head of the list, which after the first header is the same pointer as
    // before. The old pointer is therefore released before reset(), which would otherwise free the
    // list just extended. On failure the old list is unchanged and still owned.
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (!appended) return std::unexpected(Error{ErrorKind::other, "out of memory for the request headers"});
    (void)headers.release();
    headers.reset(appended);
  }

  Response response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const char* protocols = request.allow_http ? "http,https" : "https";
  ProgressState progress;
  progress.callback = &request.progress;
  progress.stall_limit = request.stall_timeout;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Applies the same limit to redirects, so an https address cannot lead to plain http unless the
  // request allows it; such a redirect ends as refused_scheme.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name resolution: we run on worker threads
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  // Bounds the connection phase by the same limit; running over it gives CURLE_OPERATION_TIMEDOUT,
  // which also becomes timed_out.
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.stall_timeout.count()));
  }
  // libcurl leaves the progress callback off by default. A stall limit alone needs it too, which
  // is why on_progress() tests whether the caller's function is set.
  if (request.progress || request.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  }

  const CURLcode code = curl_easy_perform(h);
  // Only transfer failures end up here. No option makes libcurl fail on a status, so a 404
  // continues below as a normal response.
  if (code != CURLE_OK) {
    Error error{kind_of(code), {}, 0};
    if (code == CURLE_ABORTED_BY_CALLBACK && progress.stalled) {
      error.kind = ErrorKind::timed_out;
      error.text = fmt::format("no data arrived for {} s", request.stall_timeout.count());
    } else if (code == CURLE_WRITE_ERROR && sink.write_errno != 0) {
      // Uses the errno saved by write_body(), since the global one may have changed before the
      // transfer returned.
      error.os_error = sink.write_errno;
      error.text = os_error_text(sink.write_errno);
    } else if (error_buffer[0] != '\0') {
      error.text = error_buffer;
    } else {
      error.text = curl_easy_strerror(code);
    }
    return std::unexpected(std::move(error));
  }

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  // The string belongs to the handle, so it is copied before `easy` cleans that up.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effective_url = effective;
  }
  return response;
}

}  // namespace

std::expected<Response, Error> get(const Request& request) {
  std::string body;
  auto response = perform(request, Sink{&body, -1, 0});
  // The body is moved in only on success; what arrived before a failure is dropped.
  if (response) response->body = std::move(body);
  return response;
}

// The descriptor stays open and remains the caller's. After a failure, bytes already written stay
// in it.
std::expected<Response, Error> get_to_fd(const Request& request, int fd) {
  return perform(request, Sink{nullptr, fd, 0});
}

// The views refer to string literals, so they stay valid for the life of the process. Codes
// without a case, such as 306 or 599, take the default.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// Keeping the number in the text leaves unlisted codes distinguishable.
std::string status_text(long status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

}  // namespace kel::http
