/*
 * Checks where the program looks for its data directory, Node.js, npm, the node package and the
 * coordinator address, and which candidate wins when several exist. The fixture points HOME and
 * PATH below a temporary root, and its where() supplies a search table below the same root, so
 * these searches do not depend on what the machine has installed. The table tests lay out the
 * files of a case, set its environment for one round of the loop, run the search and compare the
 * answer with a path below the root. The remaining tests pin the production table, the coordinator
 * address and the behaviour of a process that has no home directory.
 */
#include "commands/paths.h"

#include <gtest/gtest.h>
#include <kelvorane/build_settings.h>
#include <pwd.h>
#include <unistd.h>

#include "support/rerun.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_executable;
using test::write_file;

// The form with a blank after the colon and none before it. The spelling matters, because the
// package search compares the name as text; see the variants in PackageSearch.
constexpr std::string_view good_manifest = R"({
  "name": "@kelvorane-network/node",
  "version": "1.0.0"
})";

// Every search runs against a temporary root: its fixed folders, home and PATH lie below it.
class Paths : public ::testing::Test {
 protected:
  // Only the home folder is created. The PATH folders and the fixed folders appear when a case
  // puts something in them, so the searches also have to cope with missing folders.
  Paths()
      : env_{{"HOME", (root_ / "home").native()},
             {"KELVORANE_HOME", std::nullopt},
             {"KELVORANE_NODE_BIN", std::nullopt},
             {"COORDINATOR_URL", std::nullopt},
             {"PATH", (root_ / "path1").native() + ":" + (root_ / "path2").native()}} {
    fs::create_directories(root_ / "home");
  }

  fs::path at(const std::string& below) const { return root_ / below; }
  std::string text(const std::string& below) const { return at(below).native(); }
  fs::path home() const { return root_ / "home"; }

  // The two lists overlap only in part: fixed1/node lies in a search path folder, while snap/node
  // can be found only through the list of binaries. The dev folder is named here but exists only
  // in cases that create it.
  SearchLocations where() const {
    return SearchLocations{
        .path_folders = {text("fixed1"), text("fixed2")},
        .node_binaries = {at("fixed1/node"), at("snap/node")},
        .global_module_roots = {text("global1"), text("global2")},
        .dev_package_dir = at("dev"),
    };
  }

  // Creates entries below the root: a trailing "/" makes a folder, a trailing "~" a file
  // without execute permission, anything else an executable file.
  void create(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      if (entry.ends_with("/"))
        fs::create_directories(at(entry));
      else if (entry.ends_with("~"))
        write_file(at(entry.substr(0, entry.size() - 1)), "");
      else
        write_executable(at(entry));
    }
  }

  // Empties the root for the next case of a table.
  void fresh_root() {
    // Only the contents go, not the root itself, so paths already placed in the environment stay
    // valid. Home is made again because HOME still points to it.
    for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry.path());
    fs::create_directories(home());
  }

  // Declared before env_, whose initialiser reads it.
  TempDir root_;
  ScopedEnv env_;
};

TEST_F(Paths, DataDirectory) {
  const struct Case {
    std::optional<std::string> kelvorane_home;
    std::optional<std::string> home;  // "" makes the user database answer
    std::string expected;             // "@" stands for the root
  } cases[] = {
      {"/data/kel", "@/home", "/data/kel"},
      {"", "@/home", ""},                                        // empty: relative to the working directory
      {" relative/dir ", "@/home", " relative/dir "},            // unchanged, not trimmed
      {std::string("\xff\xfe"), "@/home", "@/home/.kelvorane"},  // not UTF-8: counts as unset
      {std::nullopt, "@/home", "@/home/.kelvorane"},
      {std::nullopt, "", "#/.kelvorane"},  // "#": the user database's home
  };
  const std::string db_home = ::getpwuid(::getuid())->pw_dir;
  // Expands only a leading marker: "@/home" becomes the root followed by "/home", "#/.kelvorane"
  // the user database's home followed by "/.kelvorane". Anything else, the empty string included,
  // passes unchanged.
  auto expand = [&](std::string s) {
    if (s.starts_with("@")) return root_.path().native() + s.substr(1);
    if (s.starts_with("#")) return db_home + s.substr(1);
    return s;
  };
  for (const auto& c : cases) {
    // Lies over the fixture's environment and ends with each round, so no case sees the values of
    // the one before.
    ScopedEnv env({{"KELVORANE_HOME", c.kelvorane_home},
                   {"HOME", c.home ? std::optional(expand(*c.home)) : std::nullopt}});
    // Compares the native strings, not paths, so that blanks and the empty value are checked
    // exactly as they were set.
    EXPECT_EQ(kelvorane_home().native(), expand(c.expected)) << c.kelvorane_home.value_or("(unset)");
  }
  ScopedEnv data({{"KELVORANE_HOME", "/k"}});
  EXPECT_EQ(bundled_node_bin_path(), "/k/node/bin/node");
  // An empty data directory leaves a relative path without a leading slash; "/node/bin/node" would
  // point to the root of the file system.
  data.set("KELVORANE_HOME", "");
  EXPECT_EQ(bundled_node_bin_path(), "node/bin/node");
}

TEST_F(Paths, SearchPath) {
  const std::string fixed = text("fixed1") + ":" + text("fixed2");
  // These two are expected in every case although neither folder is created: the search path lists
  // them without checking that they exist.
  const std::string home_folders =
      (home() / ".volta/bin").native() + ":" + (home() / ".nvm/current/bin").native();
  const std::string nvm = (home() / ".nvm/versions/node").native();
  // An unset, empty or non-UTF-8 PATH adds nothing, not even a trailing colon, which a shell would
  // read as the working directory. At most one nvm version is added, the byte-wise greatest and
  // not the newest: "v9.0.0" beats "v22.9.0" because '9' is greater than '2'. Its bin folder need
  // not exist. The name "vz" sorts above every "v" followed by a digit, so it would be chosen if a
  // plain file or a dangling link counted.
  const struct Case {
    const char* name;
    std::optional<std::string> path;
    std::vector<std::string> nvm_entries;  // below the nvm version folder; "name->target" is a symbolic link
    std::string expected_tail;             // after the fixed and the two home folders
  } cases[] = {
      {"PATH appended", "/p1:/p2", {}, ":/p1:/p2"},
      {"PATH unset", std::nullopt, {}, ""},
      {"PATH empty", "", {}, ""},
      {"PATH not UTF-8", std::string("/p\xff"), {}, ""},
      {"first version folder byte-wise",
       "/p",
       {"v22.20.0/", "v9.0.0/", "v22.9.0/"},
       ":" + nvm + "/v9.0.0/bin:/p"},
      {"regular file skipped", std::nullopt, {"v22.20.0/", "vz"}, ":" + nvm + "/v22.20.0/bin"},
      {"link to a folder counts", std::nullopt, {"v22.20.0/", "vz->v22.20.0"}, ":" + nvm + "/vz/bin"},
      {"dangling link skipped", std::nullopt, {"v1/", "vz->missing"}, ":" + nvm + "/v1/bin"},
  };
  for (const auto& c : cases) {
    // The version folders are all that this test creates, so clearing .nvm is enough to separate
    // the cases.
    fs::remove_all(home() / ".nvm");
    for (const auto& entry : c.nvm_entries) {
      const fs::path base = home() / ".nvm/versions/node";
      if (const auto arrow = entry.find("->"); arrow != std::string::npos) {
        // For "vz->v22.20.0" the arrow is at 2: the link is named "vz" and its target is the text
        // from 4 on. The target is relative and so resolves beside the link, in the version
        // folder.
        test::make_symlink(entry.substr(arrow + 2), base / entry.substr(0, arrow));
      } else if (entry.ends_with("/")) {
        fs::create_directories(base / entry);
      } else {
        write_file(base / entry, "");
      }
    }
    ScopedEnv env({{"PATH", c.path}});
    EXPECT_EQ(augmented_path(where()), fixed + ":" + home_folders + c.expected_tail) << c.name;
  }
}

TEST_F(Paths, WhichInPath) {
  // Existence alone decides: a folder or a file without execute permission is an answer too. The
  // case with an empty PATH shows that the home folders of the augmented search path are searched
  // as well.
  const struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string path;  // PATH, "@" for the root
    std::string program;
    std::optional<std::string> expected;
  } cases[] = {
      {"fixed folders first", {"fixed2/tool", "path1/tool"}, "@/path1", "tool", "fixed2/tool"},
      {"then PATH in order", {"path2/tool", "path3/tool"}, "@/path3::@/path2", "tool", "path3/tool"},
      {"a directory counts", {"path1/ollama/"}, "@/path1", "ollama", "path1/ollama"},
      {"a file without execute bit counts", {"path1/vina~"}, "@/path1", "vina", "path1/vina"},
      {"home folder", {"home/.volta/bin/tool"}, "", "tool", "home/.volta/bin/tool"},
      {"nowhere", {"path1/other"}, "@/path1", "tool", std::nullopt},
  };
  for (const auto& c : cases) {
    fresh_root();
    create(c.entries);
    std::string path = c.path;
    // Replaces one "@" per round until none is left. This ends only because the root's own path
    // contains no "@".
    for (std::size_t i; (i = path.find('@')) != std::string::npos;) path.replace(i, 1, root_.path().native());
    ScopedEnv env({{"HOME", home().native()}, {"PATH", path}});
    const auto found = which_in_path(c.program, where());
    EXPECT_EQ(found, c.expected ? std::optional(at(*c.expected)) : std::nullopt) << c.name;
  }
}

TEST_F(Paths, NodeSearch) {
  // Cases that hold a winner next to a lower candidate check the order, not just that something is
  // found. The variable comes first, then the fixed binaries, then nvm's current link ahead of its
  // versions; volta comes before fnm, and the search path is last. Unlike the search path, which
  // takes a single nvm version, this search goes on to the next one when the greatest has no
  // bin/node: an empty v9.0.0 gives way to v22.20.0.
  const struct Case {
    const char* name;
    std::vector<std::string> entries;
    // Only has to exist: a folder is accepted, while a path that names nothing falls through to
    // the normal search instead of failing.
    std::optional<std::string> node_bin;  // KELVORANE_NODE_BIN below the root
    std::optional<std::string> expected;
  } cases[] = {
      {"fixed before everything",
       {"fixed1/node", "snap/node", "home/.nvm/current/bin/node"},
       std::nullopt,
       "fixed1/node"},
      {"last fixed candidate", {"snap/node", "home/.nvm/current/bin/node"}, std::nullopt, "snap/node"},
      {"variable wins", {"fixed1/node", "custom/node"}, "custom/node", "custom/node"},
      {"variable naming a directory", {"fixed1/node", "custom/"}, "custom", "custom"},
      {"variable naming nothing is ignored", {"fixed1/node"}, "custom/missing", "fixed1/node"},
      {"nvm current before versions",
       {"home/.nvm/current/bin/node", "home/.nvm/versions/node/v9.0.0/bin/node"},
       std::nullopt,
       "home/.nvm/current/bin/node"},
      {"versions byte-wise greatest first",
       {"home/.nvm/versions/node/v22.20.0/bin/node", "home/.nvm/versions/node/v9.0.0/bin/node"},
       std::nullopt,
       "home/.nvm/versions/node/v9.0.0/bin/node"},
      {"every version folder is tried",
       {"home/.nvm/versions/node/v22.20.0/bin/node", "home/.nvm/versions/node/v9.0.0/"},
       std::nullopt,
       "home/.nvm/versions/node/v22.20.0/bin/node"},
      {"volta before fnm",
       {"home/.volta/bin/node", "home/.local/share/fnm/aliases/default/bin/node"},
       std::nullopt,
       "home/.volta/bin/node"},
      {"fnm",
       {"home/.local/share/fnm/aliases/default/bin/node", "path1/node"},
       std::nullopt,
       "home/.local/share/fnm/aliases/default/bin/node"},
      {"search path last", {"path2/node"}, std::nullopt, "path2/node"},
      {"nowhere", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fresh_root();
    create(c.entries);
    ScopedEnv env({{"HOME", home().native()},
                   {"PATH", text("path1") + ":" + text("path2")},
                   {"KELVORANE_NODE_BIN", c.node_bin ? std::optional(text(*c.node_bin)) : std::nullopt}});
    EXPECT_EQ(locate_node_binary(where()), c.expected ? std::optional(at(*c.expected)) : std::nullopt)
        << c.name;
  }
}

TEST_F(Paths, NpmSearch) {
  // The two functions differ in the second case: locate_npm_binary goes on to the search path when
  // there is no npm beside Node.js, while npm_for looks only in the folder of the given node and
  // answers none.
  const struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::optional<std::string> npm;      // locate_npm_binary
    std::optional<std::string> npm_for;  // npm_for the located node
  } cases[] = {
      {"beside node", {"fixed1/node", "fixed1/npm", "path1/npm"}, "fixed1/npm", "fixed1/npm"},
      {"search path when not beside node", {"fixed1/node", "path1/npm"}, "path1/npm", std::nullopt},
      {"no node", {"fixed2/npm"}, "fixed2/npm", std::nullopt},
      {"nowhere", {"fixed1/node"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fresh_root();
    create(c.entries);
    ScopedEnv env({{"HOME", home().native()}, {"PATH", text("path1")}});
    EXPECT_EQ(locate_npm_binary(where()), c.npm ? std::optional(at(*c.npm)) : std::nullopt) << c.name;
    // npm_for needs a node to start from, so the case without one checks locate_npm_binary alone.
    if (const auto node = locate_node_binary(where())) {
      EXPECT_EQ(npm_for(*node), c.npm_for ? std::optional(at(*c.npm_for)) : std::nullopt) << c.name;
    }
  }
  EXPECT_EQ(npm_for("node"), std::nullopt);  // no folder: never the working directory's npm
  // For std::filesystem the parent of "/" is "/" itself, so this path does have a folder; the
  // answer is none all the same.
  EXPECT_EQ(npm_for("/"), std::nullopt);
}

// The package search. Package folders are written from a short form: "P" below a location
// means dist/index.js and a package.json with the given manifest text.
struct PackageCase {
  // One row of the table: what lies on disk, what npm would answer, and which folder must win.
  const char* name;
  std::vector<std::pair<std::string, std::string>> packages;  // folder below the root, manifest ("" none)
  std::vector<std::string> extra;                             // more files below the root
  std::string npm_output;  // what the fake npm prints, as a printf format ("" no npm); "@" is the root
  // A status other than 0 makes the search ignore what npm printed, even when that names a folder
  // with a good package.
  int npm_status = 0;
  std::optional<std::string> expected;  // folder below the root, or none
};

// Both folders are spelled out below home/.kelvorane and not below the data directory, because the
// package search does not follow KELVORANE_HOME.
constexpr const char* npm_global = "home/.kelvorane/npm-global/lib/node_modules/@kelvorane-network/node";
constexpr const char* runtime_global = "home/.kelvorane/node/lib/node_modules/@kelvorane-network/node";

TEST_F(Paths, PackageSearch) {
  // Valid JSON with the same meaning as the good manifest, yet it is not accepted: the name is
  // compared as text, with one blank or none after the colon and none before it.
  const std::string blank_before_colon = R"({"name" : "@kelvorane-network/node"})";
  const std::string no_blank = R"({"name":"@kelvorane-network/node"})";
  // The wanted name is a prefix of this one, so the comparison has to include the closing quote.
  const std::string other_name = R"({"name": "@kelvorane-network/node-x"})";
  // One bad byte after an otherwise good manifest: the whole file must be UTF-8, not only the part
  // that holds the name.
  const std::string not_utf8 = std::string(good_manifest) + "\xff";
  // The order of the candidates is the development folder, the application's npm folder, the
  // runtime folder, the global roots in turn and finally the answer of "npm root -g". A candidate
  // that fails its check does not end the search: in "runtime folder" the npm folder has a
  // manifest in the wrong form and the next one is taken. The npm outputs are raw strings, so \t
  // and \n reach the script as escapes and printf turns them into real blanks, which the search
  // has to trim.
  const PackageCase cases[] = {
      {"development location needs no name",
       {{"dev", "{}"}, {npm_global, std::string(good_manifest)}},
       {},
       "",
       0,
       "dev"},
      {"development location needs index.js",
       {{npm_global, std::string(good_manifest)}},
       {"dev/package.json", "dev/dist/bootstrap.js"},
       "",
       0,
       npm_global},
      {"application install",
       {{npm_global, std::string(good_manifest)}, {runtime_global, std::string(good_manifest)}},
       {},
       "",
       0,
       npm_global},
      {"runtime folder",
       {{npm_global, blank_before_colon}, {runtime_global, no_blank}},
       {},
       "",
       0,
       runtime_global},
      {"name with a blank before the colon fails",
       {{npm_global, blank_before_colon}},
       {},
       "",
       0,
       std::nullopt},
      {"another package fails",
       {{npm_global, other_name}, {"global2/@kelvorane-network/node", no_blank}},
       {},
       "",
       0,
       "global2/@kelvorane-network/node"},
      {"manifest not UTF-8 fails", {{npm_global, not_utf8}}, {}, "", 0, std::nullopt},
      {"bootstrap.js alone is not found",
       {},
       {std::string(npm_global) + "/package.json", std::string(npm_global) + "/dist/bootstrap.js"},
       "",
       0,
       std::nullopt},
      {"first global root",
       {{"global1/@kelvorane-network/node", no_blank}, {"global2/@kelvorane-network/node", no_blank}},
       {},
       "",
       0,
       "global1/@kelvorane-network/node"},
      {"npm root -g",
       {{"npmroot/@kelvorane-network/node", std::string(good_manifest)}},
       {},
       R"( \t@/npmroot \n)",
       0,
       "npmroot/@kelvorane-network/node"},
      {"npm failing",
       {{"npmroot/@kelvorane-network/node", std::string(good_manifest)}},
       {},
       "@/npmroot",
       1,
       std::nullopt},
      {"npm printing only blanks", {}, {}, R"(  \n)", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    fresh_root();
    for (const auto& [folder, manifest] : c.packages) {
      write_file(at(folder) / "dist/index.js", "");
      write_file(at(folder) / "package.json", manifest);
    }
    for (const auto& file : c.extra) write_file(at(file), "{}");
    // Without an output no npm is created. None can be found elsewhere either, since every folder
    // searched lies below the root, so the search then ends with the error.
    if (!c.npm_output.empty()) {
      std::string output = c.npm_output;
      if (const auto i = output.find('@'); i != std::string::npos)
        output.replace(i, 1, root_.path().native());
      // The fake npm records its arguments and PATH, then prints its answer (a printf format;
      // only shell built-ins, since its PATH holds nothing but the temporary folders).
      write_executable(at("fixed1/npm"), "#!/bin/sh\nprintf '%s\\n' \"$*\" \"$PATH\" > '" + text("npm-seen") +
                                             "'\nprintf '" + output + "'\nexit " +
                                             std::to_string(c.npm_status) + "\n");
    }
    // PATH names only path1, which holds no npm; the fake one is found in fixed1, through the
    // fixed folders.
    ScopedEnv env({{"HOME", home().native()}, {"PATH", text("path1")}});
    SearchLocations search = where();
    const auto found = find_kelvorane_node(search);
    if (c.expected) {
      // When the search fails, its error text takes the place of the path, so the failed
      // comparison shows the reason.
      EXPECT_EQ(found.has_value() ? *found : found.error(), text(*c.expected)) << c.name;
    } else {
      // The "found " prefix keeps an unexpected hit from ever equalling the message and shows
      // which folder was taken.
      EXPECT_EQ(found.has_value() ? "found " + *found : found.error(),
                "ERR_CLI_MISSING: Could not locate @kelvorane-network/node. Expected it at ../node relative "
                "to this "
                "binary, globally installed via npm, or installed under ~/.kelvorane. Run "
                "install_kelvorane_node to "
                "fetch it.")
          << c.name;
    }
    if (!c.npm_output.empty()) {  // npm ran with the search path, in place of PATH
      // The script wrote two lines: its arguments, then the PATH it was given. The expected value
      // is computed while the case's environment still applies, because augmented_path reads HOME
      // and PATH on each call.
      EXPECT_EQ(test::read_file(at("npm-seen")), "root -g\n" + augmented_path(search) + "\n") << c.name;
    }
  }
}

TEST_F(Paths, PackageSearchIgnoresDataDirectory) {
  write_file(at(npm_global) / "dist/index.js", "");
  write_file(at(npm_global) / "package.json", good_manifest);
  // The data directory is moved away, but the package stays below the home directory and must
  // still be found there.
  ScopedEnv env({{"KELVORANE_HOME", text("elsewhere")}});
  EXPECT_EQ(find_kelvorane_node(where()), text(npm_global));
}

TEST(PathsDefaults, ProductionTable) {
  const auto& table = default_search_locations();
  // Comparing whole vectors pins the order as well, and the order decides which installation wins
  // when a machine has several.
  EXPECT_EQ(table.path_folders,
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}));
  // Not simply the folders above with "/node" added: /snap/bin appears only here, and /bin only
  // there.
  EXPECT_EQ(table.node_binaries, (std::vector<fs::path>{"/opt/homebrew/bin/node", "/usr/local/bin/node",
                                                        "/usr/bin/node", "/snap/bin/node"}));
  EXPECT_EQ(table.global_module_roots,
            (std::vector<std::string>{"/opt/homebrew/lib/node_modules", "/usr/local/lib/node_modules"}));
  // The development checkout is searched only by development builds.
  EXPECT_EQ(table.dev_package_dir.has_value(), settings::test_features);
  if (table.dev_package_dir) {
    EXPECT_EQ(*table.dev_package_dir, fs::path(settings::dev_node_package_dir));
  }
}

TEST(PathsCoordinator, Endpoint) {
  // Unlike the data directory, this value is trimmed, and the no-break space U+00A0 counts as a
  // blank. If nothing is left, or the value is not UTF-8, the built-in address is used. A trailing
  // slash is kept, so callers that append a path must expect one.
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::string(settings::default_coordinator_url)},
      {" \t\u00a0 ", std::string(settings::default_coordinator_url)},
      {std::string("https://x\xff"), std::string(settings::default_coordinator_url)},
      {"  https://coord.example/  ", "https://coord.example/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"COORDINATOR_URL", c.value}});
    EXPECT_EQ(read_coordinator_url(), c.expected);
  }
  // Pins the built-in address by its length and scheme without repeating it here.
  EXPECT_EQ(settings::default_coordinator_url.size(), 29u);
  EXPECT_TRUE(settings::default_coordinator_url.starts_with("https://"));
}

// Without any home directory: the data directory is relative, the search path has only its
// fixed folders and PATH, the Node.js search skips the home candidates and the package search
// skips the two candidates below the home directory.
TEST(PathsNoHome, SearchesWithoutHome) {
  // The test runs its own binary again as a user without a home directory. Only the starting
  // process checks the conditions for that: changing the user id needs root, and the child would
  // fail the same check once it has given root up.
  if (!test::in_rerun_child()) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the user id needs root";
    if (!test::others_can_run_this_binary()) GTEST_SKIP() << "another user cannot run this test binary";
  }
  // A process that gets true here is done; the one that goes on must really be without a home,
  // which the next line asserts before anything relies on it.
  if (test::rerun_without_home()) return;
  ASSERT_EQ(home_dir(), std::nullopt);
  TempDir root;
  ScopedEnv env({{"KELVORANE_HOME", std::nullopt},
                 {"KELVORANE_NODE_BIN", std::nullopt},
                 {"PATH", (root / "p").native()}});
  const SearchLocations where{.path_folders = {(root / "f").native()},
                              .node_binaries = {root / "f/node"},
                              .global_module_roots = {(root / "g").native()},
                              .dev_package_dir = std::nullopt};
  // The leading "./" is part of the expected value: paths are compared element by element, so
  // ".kelvorane" alone would not be equal.
  EXPECT_EQ(kelvorane_home(), fs::path("./.kelvorane"));
  EXPECT_EQ(augmented_path(where), (root / "f").native() + ":" + (root / "p").native());
  // Nothing has been created yet, so this first shows that the search ends without an answer and
  // without an error; the file made next is then found through PATH, the last place searched.
  EXPECT_EQ(locate_node_binary(where), std::nullopt);
  write_executable(root / "p/node");
  EXPECT_EQ(locate_node_binary(where), root / "p/node");
  EXPECT_FALSE(find_kelvorane_node(where).has_value());
  // The global roots do not depend on a home directory, so a package placed there turns the
  // failure just seen into a hit.
  write_file(root / "g/@kelvorane-network/node/dist/index.js", "");
  write_file(root / "g/@kelvorane-network/node/package.json", good_manifest);
  EXPECT_EQ(find_kelvorane_node(where), (root / "g/@kelvorane-network/node").native());
}

}  // namespace
}  // namespace kel
