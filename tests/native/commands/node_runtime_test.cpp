/*
 * Exercises the installation of the pinned Node.js runtime end to end against a loopback HTTP
 * server, without touching the real home or network. Apart from the check of the pinned values,
 * each test builds a Machine, describes an archive by address and digest, and passes it to
 * install_node_runtime, or asks ensure_node_runtime for whatever runtime there is. It then
 * compares three things: the answer or exact error text, the progress events in order, and what is
 * left in the data and temporary folders. The failure tables follow the order of an install: first
 * the download and its digest, then unpacking, then the search for the binary.
 */
#include "commands/node_runtime.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "native/commands/test_archives.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A file that is absent reads as "<missing>", so a comparison fails with readable text instead of
// an access to an empty optional.
std::string read_file(const fs::path& p) {
  return test::read_file(p).value_or("<missing>");
}

// Gives two lower-case digits per byte, 64 characters in all. The width in the format keeps
// leading zeros: the byte 10 becomes "0a", not "a".
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the detour through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A machine of its own: data directory, home, search path and temporary folder all inside a
// private folder, and a loopback HTTP server whose answers the test sets.
struct Machine {
  // Must stay ahead of data and temp, whose initialisers read it.
  TempDir tmp;
  ScopedEnv env;
  // Deliberately not created by the constructor: tests take its absence as proof that an install
  // wrote nothing.
  fs::path data = tmp / "data";
  fs::path temp = tmp / "tmp";
  httplib::Server server;
  std::thread serving;
  int port = 0;

  Machine() {
    fs::create_directories(temp);
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "bin");
    env.set("KELVORANE_HOME", data.string());
    env.set("HOME", (tmp / "home").string());
    env.set("PATH", (tmp / "bin").string());
    env.set("TMPDIR", temp.string());
    // An override from the developer's own environment would be answered before any install, so it
    // is cleared.
    env.set("KELVORANE_NODE_BIN", std::nullopt);
    // Binding here and not in the thread means that port is set before any test can call url().
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  // A stop() that arrives before the thread has begun to listen may have no effect, and join()
  // would then wait forever, so the destructor first waits for the server to run. The join is
  // needed too: destroying a thread that is still joinable ends the process.
  ~Machine() {
    while (!server.is_running()) std::this_thread::yield();
    server.stop();
    serving.join();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }

  // Serves `bytes` under the pinned archive's file name; answers its description.
  NodeArchive serve_archive(const std::string& bytes, std::string digest = "") {
    const std::string path = "/dist/v22.20.0/node-v22.20.0-linux-x64.tar.xz";
    // The handler holds its own copy of the bytes because it runs on a server thread after this
    // function has returned.
    server.Get(path, [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/x-xz");
    });
    // Without a digest the true one is computed, so even bytes that are no archive pass the digest
    // check and fail only when they are unpacked.
    return NodeArchive{"22.20.0", url(path), "tar.xz", digest.empty() ? sha256_hex(bytes) : digest};
  }

  // Builds the archive beside the temporary folder, not in it, and removes it again, so that
  // temp_is_empty() judges only what the installer left behind.
  std::string archive_bytes(const std::vector<test::ArchiveEntry>& entries) {
    const fs::path where = tmp / "built.tar.xz";
    test::write_archive(where, "tar.xz", entries);
    std::string bytes = read_file(where);
    fs::remove(where);
    return bytes;
  }

  bool temp_is_empty() const { return fs::is_empty(temp); }
};

// The smallest tree that counts as a runtime: one top folder with the version in its name, which
// disappears on install, so its bin/node ends up as node/bin/node in the data directory. The lib
// folders have no entries of their own, and npm is a relative link.
std::vector<test::ArchiveEntry> runtime_entries() {
  return {test::dir("node-v22.20.0-linux-x64/"), test::dir("node-v22.20.0-linux-x64/bin/"),
          test::file("node-v22.20.0-linux-x64/bin/node", "#!/bin/sh\necho v22.20.0\n", 0755),
          test::file("node-v22.20.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js", "cli", 0644),
          test::symlink("node-v22.20.0-linux-x64/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")};
}

// A loopback port that nothing listens on (bound once, then released).
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below writes that choice
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Collects phase and message of each report, so a test can compare the whole sequence at once. The
// sink holds a pointer to this object, which must therefore outlive the call it is passed to.
struct Events {
  std::vector<std::pair<std::string, std::string>> seen;
  InstallProgressSink sink() {
    return [this](const InstallProgress& p) { seen.emplace_back(p.phase, p.message); };
  }
};

// The size is fixed text, not measured: the tiny test archives are announced with the same 30 MB.
const std::pair<std::string, std::string> downloading{"downloading-node",
                                                      "Downloading Node.js v22.20.0 (~30 MB)..."};
const std::pair<std::string, std::string> ready{"node-ready", "Node.js v22.20.0 installed"};

TEST(NodeRuntime, PinnedArchive) {
  // Version, address and digest belong together: the address contains the version and the digest
  // fits one archive only, so a new version means changing all of them here as well.
  const NodeArchive pinned = bundled_node_archive_url();
  EXPECT_EQ(pinned.version, "22.20.0");
  EXPECT_EQ(pinned.kind, "tar.xz");
  EXPECT_TRUE(pinned.url.starts_with("https://"));
  EXPECT_TRUE(pinned.url.ends_with("/dist/v22.20.0/node-v22.20.0-linux-x64.tar.xz")) << pinned.url;
  EXPECT_EQ(pinned.sha256, "00bbd05e306ea68b6e13e17360d0e2f680b493ef95f2fea1c4296ff7437530bc");
}

TEST(NodeRuntime, InstallsADownloadedRuntimeAndThenUsesIt) {
  Machine m;
  // A stale runtime folder and a staging folder from an earlier failure are both replaced.
  fs::create_directories(m.data / "node/old");
  fs::create_directories(m.data / "node-staging-v22.20.0-x86_64/leftover");
  const NodeArchive archive = m.serve_archive(m.archive_bytes(runtime_entries()));
  Events events;
  // The expected digest in upper case still matches.
  const auto installed = install_node_runtime(
      {archive.version, archive.url, archive.kind, upper(archive.sha256)}, events.sink(), true);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, m.data / "node/bin/node");
  EXPECT_EQ(*installed, bundled_node_bin_path());
  // Equality of the vectors checks the order and that no further event was sent.
  EXPECT_EQ(events.seen, (std::vector{downloading, ready}));
  EXPECT_EQ(read_file(m.data / "node/bin/node"), "#!/bin/sh\necho v22.20.0\n");
  // read_symlink answers the stored target, which shows that the link was unpacked as a link and
  // its relative target left unchanged.
  EXPECT_EQ(fs::read_symlink(m.data / "node/bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_FALSE(fs::exists(m.data / "node/old"));
  EXPECT_FALSE(fs::exists(m.data / "node-staging-v22.20.0-x86_64"));
  EXPECT_TRUE(m.temp_is_empty());

  // With no Node.js on the machine, the installed runtime is answered without a download.
  Events again;
  // The empty SearchLocations keeps a Node.js in the real system folders from being found; home
  // and PATH are empty folders as well, so only the installed runtime remains.
  const auto found = ensure_node_runtime(again.sink(), SearchLocations{});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, m.data / "node/bin/node");
  EXPECT_TRUE(again.seen.empty());
}

TEST(NodeRuntime, AMachineWithNodeNeverDownloads) {
  Machine m;
  // Uses the default locations, so this test needs a real Node.js on the machine that runs it.
  const auto expected = locate_node_binary();
  ASSERT_TRUE(expected.has_value()) << "this machine has /usr/bin/node";
  Events events;
  const auto found = ensure_node_runtime(events.sink());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, *expected);
  EXPECT_TRUE(events.seen.empty());
  // Finding an existing Node.js does not even create the data directory.
  EXPECT_FALSE(fs::exists(m.data));

  // KELVORANE_NODE_BIN names any existing path, whatever its version.
  m.env.set("KELVORANE_NODE_BIN", (m.tmp / "bin").string());
  EXPECT_EQ(ensure_node_runtime(events.sink(), SearchLocations{}).value(), m.tmp / "bin");
  EXPECT_TRUE(events.seen.empty());
}

// Failures before the download lands on disk: nothing is written anywhere.
TEST(NodeRuntime, DownloadFailuresWriteNothing) {
  Machine m;
  const std::string good = m.archive_bytes(runtime_entries());
  const NodeArchive served = m.serve_archive(good);
  m.server.Get("/missing.tar.xz", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  m.server.Get("/busy.tar.xz", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  m.server.Get("/odd.tar.xz", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
  m.server.Get("/moved.tar.xz",
               [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(served.url); });
  // Announces more than it sends, then drops the connection.
  m.server.Get("/cut.tar.xz", [](const httplib::Request&, httplib::Response& res) {
    // Promises 1 << 20 = 1048576 bytes. The first call, at offset 0, writes 10 bytes; the next
    // comes with offset 10 and answers false, which breaks off the response.
    res.set_content_provider(1 << 20, "application/x-xz", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("0123456789", 10);
      return true;
    });
  });
  const int closed_port = unused_port();

  const std::string wrong = std::string(64, '0');
  const std::string actual = sha256_hex(good);
  struct Case {
    std::string url;
    std::string digest;
    bool allow_http;
    std::string error;  // a prefix when it ends with "*"
  };
  // 599 has no standard reason phrase, so the message carries a fixed substitute. The digest cut
  // by one character (63 of 64) must count as an ordinary mismatch, not match as a part of the
  // real one.
  const Case cases[] = {
      {m.url("/missing.tar.xz"), actual, true, "Node download HTTP 404 Not Found"},
      {m.url("/busy.tar.xz"), actual, true, "Node download HTTP 503 Service Unavailable"},
      {m.url("/odd.tar.xz"), actual, true, "Node download HTTP 599 <unknown status code>"},
      {served.url, wrong, true,
       "SHA256 mismatch for node-v22.20.0-linux-x64.tar.xz: expected " + wrong + ", got " + actual},
      {served.url, actual.substr(1), true,
       "SHA256 mismatch for node-v22.20.0-linux-x64.tar.xz: expected " + actual.substr(1) + ", got " +
           actual},
      // The file name comes from the address asked for, also after a redirect.
      {m.url("/moved.tar.xz"), wrong, true,
       "SHA256 mismatch for moved.tar.xz: expected " + wrong + ", got " + actual},
      {m.url("/cut.tar.xz"), actual, true, "Node download body read failed: *"},
      {fmt::format("http://127.0.0.1:{}/x.tar.xz", closed_port), actual, true, "Node download failed: *"},
      {served.url, actual, false, "Node download failed: *"},  // plain http is refused outside tests
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Events events;
    const auto result =
        install_node_runtime({"22.20.0", c.url, "tar.xz", c.digest}, events.sink(), c.allow_http);
    ASSERT_FALSE(result.has_value());
    // Text after the prefix comes from the HTTP library or the system, so for "Node download
    // failed: *" only the first 22 characters are compared.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1))) << result.error();
    else
      EXPECT_EQ(result.error(), c.error);
    // The download is announced before the address is judged: even the refused plain http address
    // yields this one event.
    EXPECT_EQ(events.seen, (std::vector{downloading}));
    // All cases share one Machine, so the data directory must still be absent after every one of
    // them.
    EXPECT_FALSE(fs::exists(m.data));
    EXPECT_TRUE(m.temp_is_empty());
  }
}

// Failures after the archive was written: the temporary archive is gone, the staging folder
// stays for the next attempt to remove, and no runtime is put in place.
TEST(NodeRuntime, FailuresAfterTheDownload) {
  struct Case {
    const char* name;
    std::vector<test::ArchiveEntry> entries;
    std::string raw;  // served instead of an archive when set
    // A function, because each case gets a new Machine and its data path is unknown while the
    // table is built.
    std::function<std::string(const fs::path& data)> error;
    // The binary is looked for only after the folder is in place, so the case without an
    // executable leaves a node folder and no staging folder; the others stop earlier and leave the
    // reverse.
    bool runtime_left;
  };
  const Case cases[] = {
      {"hostile entry",
       {test::dir("node/"), test::file("node/../../escape", "x")},
       "",
       [](const fs::path&) {
         return std::string("archive entry rejected: '..' component in node/../../escape");
       },
       false},
      {"not an archive",
       {},
       std::string(1000, 'z'),
       [](const fs::path&) { return std::string("tar entry read failed: *"); },
       false},
      {"files only",
       {test::file("README", "r"), test::file("node", "not a folder")},
       "",
       [](const fs::path&) { return std::string("Extracted archive contained no top-level directory"); },
       false},
      {"empty",
       {},
       "",
       [](const fs::path&) { return std::string("Extracted archive contained no top-level directory"); },
       false},
      {"no executable",
       {test::dir("node-v22.20.0-linux-x64/lib/")},
       "",
       [](const fs::path& data) {
         return "Node runtime install completed but binary not found at " + (data / "node/bin/node").string();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // Raw bytes win over entries. With both empty, as in the case "empty", a valid archive without
    // entries is served.
    const std::string bytes = c.raw.empty() ? m.archive_bytes(c.entries) : c.raw;
    Events events;
    const auto result = install_node_runtime(m.serve_archive(bytes), events.sink(), true);
    ASSERT_FALSE(result.has_value());
    const std::string expected = c.error(m.data);
    if (expected.ends_with('*'))
      EXPECT_TRUE(result.error().starts_with(expected.substr(0, expected.size() - 1))) << result.error();
    else
      EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(events.seen, (std::vector{downloading}));
    EXPECT_TRUE(m.temp_is_empty());
    EXPECT_FALSE(fs::exists(m.tmp / "escape"));
    EXPECT_EQ(fs::exists(m.data / "node-staging-v22.20.0-x86_64"), !c.runtime_left);
    EXPECT_EQ(fs::exists(m.data / "node"), c.runtime_left);
  }
}

TEST(NodeRuntime, ReportsADataDirectoryThatCannotBeCreated) {
  Machine m;
  std::ofstream(m.tmp / "file") << "in the way";
  // A regular file stands where a parent folder is needed, so creating the directory fails with
  // ENOTDIR, which is 20 on Linux. This also holds for root, unlike a test based on permissions.
  m.env.set("KELVORANE_HOME", (m.tmp / "file/data").string());
  Events events;
  const auto result =
      install_node_runtime(m.serve_archive(m.archive_bytes(runtime_entries())), events.sink(), true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to create kelvorane home: Not a directory (os error 20)");
  EXPECT_TRUE(m.temp_is_empty());
}

}  // namespace
}  // namespace kel
