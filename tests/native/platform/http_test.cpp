// The HTTP client against real loopback servers.
#include "platform/http.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "support/loopback_server.h"

namespace kel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

using test::LoopbackServer;

// Sets allow_http because the loopback server speaks unencrypted http, which get refuses by
// default. Callers may still change headers, limits or the progress callback on the returned
// request.
Request plain(std::string url) {
  Request request;
  request.url = std::move(url);
  request.allow_http = true;
  return request;
}

TEST(HttpStatusText, NamesStandardCodesAndUnknownOnes) {
  // 299 and 599 sit in ordinary status ranges but have no name, so the lookup has to go by the
  // exact code and still keep the number in its text.
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

// An error status still counts as an answer. The 404 comes back as a value with its body, and the
// error side is left for transfers that did not complete.
TEST(HttpGet, ReturnsBodyAndStatusOfEveryAnswer) {
  LoopbackServer server;
  server.routes().Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nothing here", "text/plain");
  });
  // Routes are registered before start, here and in the tests below, so the handler table does not
  // change while requests are being served.
  server.start();

  auto ok = get(plain(server.url("/feed")));
  // ASSERT ends the test on failure, which matters because the next lines dereference the result.
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");

  auto missing = get(plain(server.url("/missing")));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nothing here");
}

TEST(HttpGet, SendsTheGivenHeaders) {
  LoopbackServer server;
  // The handler sends the received Accept header back as the body, so the test sees what actually
  // travelled over the connection.
  server.routes().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Accept"), "text/plain");
  });
  server.start();
  auto request = plain(server.url("/echo"));
  // Each entry is a complete header line, with name, colon and value in one string.
  request.headers = {"Accept: application/vnd.test+json"};
  auto response = get(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->body, "application/vnd.test+json");
}

// Two hops are needed, and they use different codes: set_redirect sends 302 unless told otherwise,
// and the second hop asks for 301.
TEST(HttpGet, FollowsRedirects) {
  LoopbackServer server;
  server.routes().Get("/old",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/mid"); });
  server.routes().Get("/mid",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 301); });
  server.routes().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  server.start();
  auto response = get(plain(server.url("/old")));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "arrived");
  // effective_url is the address that finally answered, not the requested one. Only its ending is
  // compared because the host and port depend on the server.
  EXPECT_THAT(response->effective_url, EndsWith("/new"));
}

TEST(HttpGet, RefusesPlainHttpUnlessAllowedWithoutSendingAnything) {
  LoopbackServer server;
  // Atomic because the handler runs on a server thread while the test thread reads the count.
  std::atomic<int> requests{0};
  server.routes().Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{}", "application/json");
  });
  server.start();
  // The first address would work if http were allowed, so only the missing flag can stop it. The
  // upper-case one shows that the scheme check ignores case, and file and ftp stand for schemes
  // other than http and https.
  for (const auto& url : {server.url("/feed"), std::string("HTTP://127.0.0.1:1/feed"),
                          std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x")}) {
    // Built by hand instead of with plain, so that allow_http keeps its default.
    Request request;
    request.url = url;
    auto response = get(request);
    ASSERT_FALSE(response) << url;
    // Checking the kind separates a refusal from a failed attempt: connecting to a port without a
    // listener would give ErrorKind::connect instead.
    EXPECT_EQ(response.error().kind, ErrorKind::refused_scheme) << url;
    EXPECT_THAT(response.error().text, HasSubstr("only https addresses are allowed")) << url;
  }
  // Zero requests shows that the refusal came before the transfer, not after an answer had been
  // received.
  EXPECT_EQ(requests, 0);
}

// The first address passes because plain allows http. The redirect target must then be checked on
// its own, since allow_http does not open the way to file addresses.
TEST(HttpGet, RefusesRedirectsToOtherSchemes) {
  LoopbackServer server;
  server.routes().Get("/escape", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  server.start();
  auto response = get(plain(server.url("/escape")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::refused_scheme) << response.error().text;
}

TEST(HttpGet, GivesUpAfterTheTotalTimeLimit) {
  LoopbackServer server;
  // The handler holds its answer back, so the client's own limit has to end the transfer.
  server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_for_release();
    res.set_content("late", "text/plain");
  });
  server.start();
  auto request = plain(server.url("/slow"));
  request.total_timeout = 300ms;
  auto response = get(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::timed_out) << response.error().text;
}

TEST(HttpGet, AbortsWhenNoByteArrivesWithinTheStallLimit) {
  LoopbackServer server;
  // Some of the body, then nothing.
  server.routes().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again with the number of bytes sent so far. At offset 0 it writes
    // 11 bytes, and at offset 11 it blocks, so the client has headers and some body before the
    // silence begins. Returning false ends the response.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first bytes", 11);
      server.wait_for_release();
      return false;
    });
  });
  // No answer at all.
  server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_for_release();
    res.set_content("late", "text/plain");
  });
  server.start();
  for (const char* path : {"/stalls", "/silent"}) {
    auto request = plain(server.url(path));
    // A stall limit measures the gap between arriving data, unlike total_timeout, which bounds the
    // whole transfer.
    request.stall_timeout = 1s;
    auto response = get(request);
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().kind, ErrorKind::timed_out) << path << ": " << response.error().text;
    // Both limits report timed_out, so only the text shows that the stall limit was the one that
    // fired. It is the same whether or not some bytes came first.
    EXPECT_EQ(response.error().text, "no data arrived for 1 s") << path;
  }
}

TEST(HttpGet, ReportsAConnectionFailure) {
  // A port that was free a moment ago, with nothing listening on it.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind pick a free one. getsockname then writes the chosen port
  // back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  // sin_port is in network byte order, so it has to be converted before it is printed into the
  // address.
  auto response = get(plain("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::connect) << response.error().text;
}

// Owns an open temporary file for the length of a test. get_to_fd writes through the descriptor,
// contents reads the result back through the same one, and the destructor closes and removes the
// file.
class TempFile {
 public:
  TempFile() {
    // A writable array, because mkstemp replaces the X characters in place. path_ is copied
    // afterwards so that it holds the real name.
    char name[] = "/tmp/kel-http-test-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string data;
    char buffer[4096];
    ssize_t n;
    // pread takes its own offset, so the file position left at the end by the download does not
    // matter. The loop stops at 0 for end of file, and also at a negative result, so a read error
    // yields shortened contents.
    for (off_t offset = 0; (n = ::pread(fd_, buffer, sizeof buffer, offset)) > 0; offset += n)
      data.append(buffer, n);
    return data;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(HttpGetToFd, WritesTheWholeBodyAndReportsProgress) {
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), out of step with power-of-two buffers,
  // so a lost, repeated or swapped block would show up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) % 251);
  LoopbackServer server;
  server.routes().Get("/artifact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.start();

  TempFile file;
  auto request = plain(server.url("/artifact"));
  std::uint64_t last_received = 0;
  std::optional<std::uint64_t> last_total;
  bool went_backwards = false;
  request.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    // The flag stays set once any report is lower than the one before. Equal counts are accepted.
    went_backwards |= received < last_received;
    last_received = received;
    last_total = total;
  };
  auto response = get_to_fd(request, file.fd());
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  // The body goes to the descriptor alone and is not also kept in memory.
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(file.contents(), payload);
  EXPECT_FALSE(went_backwards);
  EXPECT_EQ(last_received, payload.size());
  // The total is known here because the server sends a Content-Length for set_content. An empty
  // optional would fail this comparison.
  EXPECT_EQ(last_total, payload.size());
}

TEST(HttpGetToFd, ReportsAFailedWriteWithItsOsError) {
  LoopbackServer server;
  server.routes().Get("/artifact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "application/octet-stream");
  });
  server.start();
  // The descriptor is valid but opened for reading only, so the first write to it fails with
  // EBADF.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto response = get_to_fd(plain(server.url("/artifact")), read_only);
  ::close(read_only);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::write_failed);
  EXPECT_EQ(response.error().os_error, EBADF);
  // EBADF is 9 on Linux, so the text must carry the same number as os_error.
  EXPECT_THAT(response.error().text, HasSubstr("(os error 9)"));
}

}  // namespace
}  // namespace kel::http
