/*
 * Tests the wallet commands from their text helpers up to full runs of a child process. A run
 * checks its input, starts the node program with the pass phrase on standard input, collects both
 * output streams and turns them into a record of four keys; finished runs also leave one
 * diagnostic line on standard error. OneShotMachine supplies the program, its scripted behaviour
 * and the record of each run, and StderrCapture collects the diagnostics. Records are compared as
 * dumped text, so key order counts too.
 */
#include "commands/wallet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "one_shot_machine.h"
#include "platform/base58.h"

namespace kel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::OneShotMachine;

// Valid addresses: Base58 for 32 bytes.
const std::string address_a = "4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";    // bytes 1..32
// Each leading "1" in Base58 stands for one zero byte, so the two at the start count towards the
// 32.
const std::string address_b = "11tJ93RwaVfE1PEMxd5rpZZuPtLCwbEaDCrNBhAy8Cv";    // two zero bytes first
// This word and the next use valid letters and miss the required size by one byte on either side,
// so only the length check can refuse them.
const std::string short_word = "7DUeBUtEcb7nujVZRJmeBju3X1mo6PpnWNtJ9EBhdY";    // 31 bytes
const std::string long_word = "365efUdXGhRExyDEUeKXWPg1zTZyfvuJQJDLsS7JZqzyt";  // 33 bytes
// A line the program may print that carries no information; the cleaning step drops any line that
// contains it.
const std::string noise = "bigint: Failed to load bindings, pure JS will be used";

// The expected record of a refusal. All four keys are present in each answer, with null for those
// that do not apply.
ordered_json failure(const std::string& code, const std::string& message) {
  return ordered_json{
      {"success", false}, {"wallet_address", nullptr}, {"error_code", code}, {"error_message", message}};
}

ordered_json success(const std::string& address) {
  return ordered_json{
      {"success", true}, {"wallet_address", address}, {"error_code", nullptr}, {"error_message", nullptr}};
}

// What the process writes to its standard error while this lives (the diagnostic lines).
class StderrCapture {
 public:
  // The original descriptor is duplicated before standard error is redirected; without the copy
  // there would be no way back.
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    char name[] = "/tmp/kel-stderr-XXXXXX";
    // The file loses its name at once and lives on through the descriptor alone, so nothing is
    // left in /tmp even if the test process dies.
    file_ = ::mkstemp(name);
    ::unlink(name);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    // Needed when a test never asked for the text, for example after a failed ASSERT; otherwise
    // the rest of the process would keep writing into the file.
    restore();
    ::close(file_);
  }
  // Asking for the text ends the capture: standard error is put back first, and later output is no
  // longer collected. The text can be read again.
  std::string text() {
    restore();
    std::string data;
    char buffer[4096];
    ssize_t n;
    // Reads at explicit offsets because the redirected standard error shared this file's position,
    // which now stands at the end of what was written. The loop ends at the end of the file or on
    // a read error.
    for (off_t at = 0; (n = ::pread(file_, buffer, sizeof buffer, at)) > 0; at += n) data.append(buffer, n);
    return data;
  }
  // The lines that begin with the wallet diagnostic's prefix.
  std::vector<std::string> diagnostics() {
    std::vector<std::string> lines;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      // Other output on standard error is passed over, so tests count only the program's own
      // diagnostic lines.
      if (line.starts_with("[kelvorane-node-ui] ")) lines.push_back(line);
    }
    return lines;
  }

 private:
  void restore() {
    // The saved descriptor becomes -1 once used, which makes repeated calls harmless: text() and
    // the destructor both come here.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int saved_;
  int file_;
};

TEST(Base58, DecodesTheBitcoinAlphabet) {
  const struct Case {
    std::string word;
    std::optional<std::size_t> size;  // none: refused
  } cases[] = {
      {address_a, 32},
      {address_b, 32},
      {std::string(32, '1'), 32},
      {short_word, 31},
      {long_word, 33},
      {"", std::nullopt},
      {"4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vig0", std::nullopt},  // 0 is not in the alphabet
      {"O", std::nullopt},
      {"I", std::nullopt},
      {"l", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = base58_decode(c.word);
    // Reduces the answer to its size, with none for a refused word, so one comparison covers both
    // kinds of row.
    EXPECT_EQ(bytes ? std::optional(bytes->size()) : std::nullopt, c.size) << c.word;
  }
  // A known text checks the decoded bytes themselves; the table above looks at sizes only.
  const auto hello = base58_decode("StV1DL6CwTryKyV");
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello world");
  const auto a = base58_decode(address_a);
  ASSERT_TRUE(a);
  // The bytes of address_a count up from 1, so index 0 holds 1 and index 31 holds 32. This would
  // catch a reversed result, which has the right size.
  for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i], i + 1);
  // A bound on the size ends a long word early.
  EXPECT_FALSE(base58_decode(long_word, 32));
  // Leading ones count against the bound as well: 33 of them mean 33 zero bytes, one more than
  // allowed.
  EXPECT_FALSE(base58_decode(std::string(33, '1'), 32));
  // Base58 decoding without a bound takes time that grows with the square of the length, so a very
  // long word should be given up early.
  EXPECT_FALSE(base58_decode(std::string(100000, 'z'), 32));
  // The bound is inclusive: exactly 32 bytes still pass.
  EXPECT_TRUE(base58_decode(address_b, 32));
}

// A line feed ends a line instead of separating two, so "a\n" is one line and "a\n\n" is "a" plus
// an empty one. The results are views into the input, which has to outlive them.
TEST(WalletText, Lines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(output_lines(""), Lines{});
  EXPECT_EQ(output_lines("a"), Lines{"a"});
  EXPECT_EQ(output_lines("a\n"), Lines{"a"});
  EXPECT_EQ(output_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(output_lines("a\n\n"), (Lines{"a", ""}));
  EXPECT_EQ(output_lines("\n"), Lines{""});
  EXPECT_EQ(output_lines("a\rb\r"), Lines{"a\rb\r"});  // a carriage return counts only before a line feed
}

// A line is dropped as a whole if the noise occurs anywhere in it, even beside other words. The
// remaining lines are joined by plain line feeds without a final one, and empty lines between them
// stay.
TEST(WalletText, StripKnownNoise) {
  const struct Case {
    std::string text, expected;
  } cases[] = {
      {"a\r\n" + noise + "\r\nb\r\n", "a\nb"}, {noise, ""}, {"x " + noise + " y\nkept\n", "kept"},
      {"one\n\ntwo\n", "one\n\ntwo"},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_known_noise(c.text), c.expected) << c.text;
}

// A pass phrase of one character is left alone, since replacing each "p" would ruin the text and
// reveal the letter anyway. From two characters on, each occurrence becomes three stars, whatever
// its length.
TEST(WalletText, RedactPassword) {
  const struct Case {
    std::string text, password, expected;
  } cases[] = {
      {"pw and pw", "pw", "*** and ***"},
      {"p and p", "p", "p and p"},
      {"text", "", "text"},
      {"aaaaa", "aa", "******a"},  // left to right, without overlap
      {"secret!", "secret!", "***"},
      {"nothing here", "hunter22", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_password(c.text, c.password), c.expected) << c.text;
}

// In each line only the first marker and the first word after it count, and that word must decode
// to 32 bytes. If it does not, the search goes on with the next line, so a bad line followed by a
// good one still gives an address. White space after the marker is optional.
TEST(WalletText, ExtractPubkey) {
  const struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"__WALLET_OK__ " + address_a, address_a},
      {"log\nprefix __WALLET_OK__\t " + address_a + "  trailing words\n", address_a},
      {"__WALLET_OK__ " + address_a + "\r\n", address_a},
      {"__WALLET_OK__" + address_a, address_a},
      {"__WALLET_OK__ " + short_word + "\n__WALLET_OK__ " + address_b, address_b},
      {"__WALLET_OK__ " + long_word + " " + address_a, std::nullopt},  // later words of a line are not tried
      {"__WALLET_OK__ bad __WALLET_OK__ " + address_a, std::nullopt},  // nor later markers
      {"__WALLET_OK__ \u3000" + address_a + "\u3000x", address_a},     // Unicode white space
      {"__WALLET_OK__", std::nullopt},
      {"__WALLET_OK__   \n", std::nullopt},
      {address_a, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_pubkey(c.text), c.expected) << c.text;
}

// The checks that answer before anything is started.
TEST(WalletCommands, InputChecks) {
  // The machine is shared by the whole table, as each of these answers must come without starting
  // a child.
  OneShotMachine machine;
  const struct Case {
    const char* name;
    bool create;
    std::string password, node_name;
    ordered_json expected;
  } cases[] = {
      {"short pass phrase beats empty name", true, "1234567", "",
       failure("PASSWORD_TOO_SHORT", "Password must be at least 8 characters.")},
      {"length in code points", true, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "n",
       failure("PASSWORD_TOO_SHORT", "Password must be at least 8 characters.")},
      {"name of blanks", true, "12345678", "   ", failure("INVALID_NAME", "Node name is required.")},
      {"name of Unicode white space", true, "12345678", "\u3000\t\u00a0",
       failure("INVALID_NAME", "Node name is required.")},
      {"empty pass phrase", false, "", "", failure("EMPTY_PASSWORD", "Password is required.")},
  };
  // The pass phrase is checked before the name, so the row with both wrong reports the pass
  // phrase.
  for (const auto& c : cases) {
    StderrCapture capture;
    const auto answer =
        c.create ? run_create_wallet({c.password, c.node_name, {}, {}, {}}, wallet_limit, machine.where())
                 : run_unlock_wallet(c.password, wallet_limit, machine.where());
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // Comparing the dumped text also checks the order of the keys, which the page sees.
    EXPECT_EQ(answer->dump(), c.expected.dump()) << c.name;
    EXPECT_TRUE(machine.records().empty()) << c.name << ": a child was started";
    EXPECT_TRUE(capture.diagnostics().empty()) << c.name;
  }
  // Eight code points of several bytes each pass; a pass phrase of one blank is not empty.
  EXPECT_EQ((*run_create_wallet({"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "n", {}, {}, {}},
                                wallet_limit, machine.where()))["success"],
            true);
  // The create just above left a wallet on this machine, so the blank gets past the input check,
  // reaches the program and is refused there as a wrong pass phrase.
  EXPECT_EQ((*run_unlock_wallet(" ", wallet_limit, machine.where()))["error_code"], "INVALID_PASSWORD");
}

// Create, check, unlock and create again against the fake's own wallet files.
TEST(WalletCommands, LifecycleWithTheNodeProgram) {
  // One machine serves the whole test: each step relies on the wallet files left by the steps
  // before it.
  OneShotMachine machine;
  // The path is reported before the wallet exists, so the page can show where it will be.
  EXPECT_EQ(wallet_exists().dump(), (ordered_json{{"exists", false},
                                                  {"wallet_path", (machine / "kel/wallet.json").native()},
                                                  {"config_exists", false}})
                                        .dump());
  // The name keeps its blanks although it is tested for being blank. The empty model and the
  // absent URL both mean that no option is passed.
  const auto created =
      run_create_wallet({"correct horse", " My Node ", std::string(""), std::nullopt, std::string("sk-test")},
                        wallet_limit, machine.where());
  ASSERT_TRUE(created) << created.error();
  // Checked before the address is read, because the conversion to a string below throws when the
  // address is null.
  ASSERT_EQ((*created)["success"], true) << created->dump();
  const std::string address = (*created)["wallet_address"];
  // An address that cannot be decoded turns into an empty vector here and fails as size 0.
  EXPECT_EQ(base58_decode(address).value_or(std::vector<std::uint8_t>{}).size(), 32u);
  EXPECT_EQ(created->dump(), success(address).dump());

  const json run = machine.only_run();
  const std::vector<std::string> argv = run["argv"];
  // The first two words are the program and its script, whose paths differ per machine; the
  // comparison starts at the subcommand.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"wallet-create", "--name", " My Node ", "--llm-key", "sk-test"}));
  // The pass phrase travels as one line on standard input followed by the end of input. It must
  // not appear among the arguments, where other processes could read it.
  EXPECT_EQ(run["stdinText"], "correct horse\n");
  EXPECT_EQ(run["stdinEof"], true);
  EXPECT_EQ(run["env"]["KELVORANE_PASSPHRASE_FROM_STDIN"], "true");
  EXPECT_FALSE(run["env"].contains("NODE_ENV"));
  EXPECT_EQ(run["pgid"], ::getpgrp());  // stays in our process group
  // The child has been waited for by the time the command returns, so no zombie remains.
  EXPECT_TRUE(test::reaped(run["pid"].get<pid_t>()));

  EXPECT_EQ(wallet_exists()["exists"], true);
  EXPECT_EQ(wallet_exists()["config_exists"], true);

  EXPECT_EQ(run_unlock_wallet("correct horse", wallet_limit, machine.where())->dump(),
            success(address).dump());
  EXPECT_EQ(run_unlock_wallet("wrong horse", wallet_limit, machine.where())->dump(),
            failure("INVALID_PASSWORD", "Incorrect password.").dump());
  EXPECT_EQ(
      run_create_wallet({"another one", "n", {}, {}, {}}, wallet_limit, machine.where())->dump(),
      failure("WALLET_ALREADY_EXISTS", "A wallet already exists. Unlock with your existing password instead.")
          .dump());
  // Four children: create, two unlocks and the refused second create. The last shows that an
  // existing wallet is found by the program, not by a check before the start.
  const auto runs = machine.records();
  ASSERT_EQ(runs.size(), 4u);
  const std::vector<std::string> verify_argv = runs[1]["argv"];
  EXPECT_EQ(std::vector<std::string>(verify_argv.begin() + 2, verify_argv.end()),
            std::vector<std::string>{"wallet-verify"});
  EXPECT_EQ(runs[1]["stdinText"], "correct horse\n");
  EXPECT_FALSE(runs[1]["env"].contains("NODE_ENV"));
}

// An option is passed only for a value that is present and not empty. Values go through unchanged,
// blanks included, each as an argument of its own.
TEST(WalletCommands, CreateOptions) {
  const struct Case {
    std::optional<std::string> model, llm_url, llm_key;
    std::vector<std::string> options;
  } cases[] = {
      {std::string(""), std::nullopt, std::nullopt, {}},
      {std::string("m 1 "),
       std::string("http://h:1"),
       std::string(" k "),
       {"--model", "m 1 ", "--llm-url", "http://h:1", "--llm-key", " k "}},
      {std::nullopt, std::string(""), std::string("k"), {"--llm-key", "k"}},
  };
  for (const auto& c : cases) {
    // A new machine per case, because a second create on the same one would be refused with
    // WALLET_ALREADY_EXISTS.
    OneShotMachine machine;
    const auto answer =
        run_create_wallet({"12345678", "name", c.model, c.llm_url, c.llm_key}, wallet_limit, machine.where());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["success"], true);
    // The call to only_run relies on the single create of this case.
    const std::vector<std::string> argv = machine.only_run()["argv"];
    std::vector<std::string> expected{"wallet-create", "--name", "name"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()), expected);
  }
}

// What the node program prints, and the answer it gives, by the run's table.
TEST(WalletCommands, Classification) {
  // The standard success output, reused in rows where something else has to win over it or where
  // the exit code varies.
  const json valid_out = {{"out", "__WALLET_OK__ " + address_a}};
  // For create, WALLET_ALREADY_EXISTS in either stream wins, then PASSWORD_TOO_SHORT, then a valid
  // marker in either stream, then the last standard error line with "Error" or "ERROR", and at the
  // end the trimmed standard error. For unlock the order is INVALID_PASSWORD, WALLET_NOT_FOUND,
  // marker, then the last line of standard error. A marker succeeds with exit code 1, and a code
  // word fails with 0. With no standard error, create shows nothing after "stderr: " while unlock
  // shows "<empty>".
  const struct Case {
    const char* name;
    bool create;
    json actions;
    int exit;
    ordered_json expected;
  } cases[] = {
      {"code word beats marker", true, json::array({valid_out, {{"err", "WALLET_ALREADY_EXISTS"}}}), 1,
       failure("WALLET_ALREADY_EXISTS",
               "A wallet already exists. Unlock with your existing password instead.")},
      {"code word on standard output", true, json::array({{{"out", "x PASSWORD_TOO_SHORT"}}, valid_out}), 0,
       failure("PASSWORD_TOO_SHORT", "Password must be at least 8 characters.")},
      {"existing wallet beats short pass phrase", true,
       json::array({{{"err", "PASSWORD_TOO_SHORT"}}, {{"err", "WALLET_ALREADY_EXISTS"}}}), 1,
       failure("WALLET_ALREADY_EXISTS",
               "A wallet already exists. Unlock with your existing password instead.")},
      {"marker on standard error only", true, json::array({{{"err", "__WALLET_OK__ " + address_a}}}), 0,
       success(address_a)},
      {"marker and exit code 1", false, json::array({valid_out}), 1, success(address_a)},
      {"invalid then valid marker lines", true,
       json::array({{{"out", "__WALLET_OK__ " + short_word}}, {{"out", "__WALLET_OK__ " + address_b}}}), 0,
       success(address_b)},
      {"invalid then valid word on one line", true,
       json::array({{{"out", "__WALLET_OK__ " + long_word + " " + address_a}}}), 0,
       failure("CREATE_FAILED", "Wallet creation failed. stderr: ")},
      {"marker line ended by carriage return and line feed", false,
       json::array({{{"outRaw",
                      "X19XQUxMRVRfT0tfXyA0d0JxcFpNOXhhU2hlWnpKU01hd1VLS3doZHBDaEtiWjVldTVreTRWaWd3DQo="}}}),
       0, success(address_a)},
      {"a word that is not Base58 for 32 bytes", false, json::array({{{"out", "__WALLET_OK__ ABC"}}}), 0,
       failure("UNKNOWN", "Failed to verify wallet. stderr: <empty>")},
      {"last error line of standard error", true,
       json::array({{{"err", "Error: one"}}, {{"err", "ERROR two"}}, {{"err", "last words"}}}), 1,
       failure("CREATE_FAILED", "ERROR two")},
      {"error words are case-sensitive", true, json::array({{{"err", "error: lower"}}, {{"err", "ERRor"}}}),
       1, failure("CREATE_FAILED", "Wallet creation failed. stderr: error: lower\nERRor")},
      {"no error line: the trimmed standard error", true,
       json::array({{{"errRaw", "ICBub3RoaW5nIHVzZWZ1bCAK"}}}), 1,
       failure("CREATE_FAILED", "Wallet creation failed. stderr: nothing useful")},  // "  nothing useful \n"
      {"noise is not an error line", true, json::array({{{"err", noise + " Error"}}, {{"err", "plain"}}}), 1,
       failure("CREATE_FAILED", "Wallet creation failed. stderr: plain")},
      {"invalid UTF-8 is still classified", true, json::array({{{"errRaw", "RXJyb3Ig/w=="}}}), 1,
       failure("CREATE_FAILED", "Error \xEF\xBF\xBD")},  // "Error \xff"
      {"invalid password beats missing wallet", false,
       json::array({{{"err", "WALLET_NOT_FOUND"}}, {{"out", "INVALID_PASSWORD"}}}), 1,
       failure("INVALID_PASSWORD", "Incorrect password.")},
      {"missing wallet beats marker", false, json::array({valid_out, {{"out", "WALLET_NOT_FOUND"}}}), 0,
       failure("WALLET_NOT_FOUND", "No wallet found. Create one first.")},
      {"unlock: the last line of standard error", false,
       json::array({{{"out", "nothing"}}, {{"err", "first"}}, {{"err", "last one"}}}), 2,
       failure("UNKNOWN", "Failed to verify wallet. stderr: last one")},
      {"unlock: empty standard error", false, json::array({{{"out", "nothing"}}}), 1,
       failure("UNKNOWN", "Failed to verify wallet. stderr: <empty>")},
      {"unlock: only the noise line", false, json::array({{{"err", noise}}}), 1,
       failure("UNKNOWN", "Failed to verify wallet. stderr: <empty>")},
      {"create code words do not count for unlock", false, json::array({{{"err", "WALLET_ALREADY_EXISTS"}}}),
       1, failure("UNKNOWN", "Failed to verify wallet. stderr: WALLET_ALREADY_EXISTS")},
  };
  for (const auto& c : cases) {
    // Each row gets its own machine, so no script or wallet carries over from the row before.
    OneShotMachine machine;
    // The script is filed under the subcommand, so it takes effect only if the command under test
    // starts the expected one.
    machine.scenario(
        {{c.create ? "wallet-create" : "wallet-verify", {{"actions", c.actions}, {"exit", c.exit}}}});
    const auto answer = c.create
                            ? run_create_wallet({"12345678", "n", {}, {}, {}}, wallet_limit, machine.where())
                            : run_unlock_wallet("12345678", wallet_limit, machine.where());
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->dump(), c.expected.dump()) << c.name;
  }
}

TEST(WalletCommands, DiagnosticLine) {
  // The quotes make the order of steps visible: redaction has to come before escaping, because the
  // escaped text has backslashes before the quotes and would no longer match the pass phrase.
  const std::string password = "pass \"phrase\"";
  // Both the pass phrase and the LLM key are hidden, and lines with the known noise are gone from
  // the standard error part. The cut is made in code points: 150 + 1 + 249 = 400, so the last 51
  // of the 300 letters b are dropped.
  const struct Case {
    const char* name;
    bool create;
    json actions;
    int exit;
    std::string expected;
  } cases[] = {
      {"redacted and escaped", true,
       json::array({{{"out", "got " + password + " and " + password}},
                    {{"out", "tab\there \\ \x1b[0m \xc2\x85"}},
                    {{"err", "key sk-secret-1 " + noise}},
                    {{"err", "Error: key sk-secret-1"}}}),
       3,
       "[kelvorane-node-ui] create_wallet exit=Some(3) stdout=\"got *** and ***\\ntab\\there \\\\ \\u001b[0m "
       "\\u0085\\n\" stderr=\"Error: key ***\""},
      {"cut to 400 code points", false,
       json::array(
           {{{"out", std::string(150, 'a') + "\u00e9" + std::string(300, 'b')}}, {{"err", "\u00e9\u00e9"}}}),
       0,
       "[kelvorane-node-ui] unlock_wallet exit=Some(0) stdout=\"" + std::string(150, 'a') + "\u00e9" +
           std::string(249, 'b') + "\" stderr=\"\u00e9\u00e9\""},
      {"empty streams", false, json::array(), 0,
       "[kelvorane-node-ui] unlock_wallet exit=Some(0) stdout=\"\" stderr=\"\""},
  };
  for (const auto& c : cases) {
    OneShotMachine machine;
    machine.scenario(
        {{c.create ? "wallet-create" : "wallet-verify", {{"actions", c.actions}, {"exit", c.exit}}}});
    // Set up before the run, as the line is written while the command works.
    StderrCapture capture;
    const auto answer = c.create ? run_create_wallet({password, "n", {}, {}, std::string("sk-secret-1")},
                                                     wallet_limit, machine.where())
                                 : run_unlock_wallet(password, wallet_limit, machine.where());
    ASSERT_TRUE(answer) << answer.error();
    const auto lines = capture.diagnostics();
    // One line per run, even when both streams are empty.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.expected) << c.name;
  }
}

// A child ended by a signal shows its exit as None.
TEST(WalletCommands, DiagnosticOfASignalledChild) {
  OneShotMachine machine;
  // The child prints a valid marker and then waits for a file that nobody creates, so it can end
  // only through the signal or the time limit.
  machine.scenario({{"wallet-verify",
                     {{"actions", json::array({{{"out", "__WALLET_OK__ " + address_a}},
                                               {{"waitFile", (machine / "never").native()}}})}}}});
  // The command blocks until its child ends, so the signal has to come from a second thread.
  std::thread terminator([&] {
    // The record is written before the actions: the child is there and will wait for us.
    while (machine.records().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(machine.records().front()["pid"].get<pid_t>(), SIGTERM);
  });
  StderrCapture capture;
  const auto answer = run_unlock_wallet("12345678", wallet_limit, machine.where());
  // Joined before the first ASSERT: a failing one leaves the test, and destroying a thread that is
  // still joinable ends the whole process.
  terminator.join();
  ASSERT_TRUE(answer) << answer.error();
  // The marker printed before the signal still decides the answer, although there is no exit code.
  EXPECT_EQ(answer->dump(), success(address_a).dump());
  const auto lines = capture.diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[kelvorane-node-ui] unlock_wallet exit=None stdout=\"__WALLET_OK__ "))
      << lines[0];
}

// Runs that end before their output is classified: no diagnostic line, and no child left.
TEST(WalletCommands, RunsThatDoNotFinish) {
  // The size is 2 << 20 = 2,097,152 bytes. A child that does not read leaves the writer blocked,
  // so the time limit has to cover the writing of the pass phrase as well.
  const std::string big(2 << 20, 'p');  // more than any pipe holds
  // Each row must end by the route it names. The three rows that hang use a limit of 3 seconds,
  // which also appears in their message, while the broken pipe row allows 60, so its answer cannot
  // come from the timer. A marker printed before a timeout does not count.
  const struct Case {
    const char* name;
    bool create;
    json entry;
    std::string password;
    std::chrono::milliseconds limit;
    ordered_json expected;
  } cases[] = {
      {"create never exits",
       true,
       {{"stay", true}},
       "12345678",
       std::chrono::seconds(3),
       failure("TIMEOUT", "wallet-create timed out after 3s.")},
      {"unlock never exits",
       false,
       {{"stay", true}, {"actions", json::array({{{"out", "__WALLET_OK__ " + address_a}}})}},
       "12345678",
       std::chrono::seconds(3),
       failure("TIMEOUT", "wallet-verify timed out after 3s. Check Console.app for the node CLI log.")},
      {"pass phrase never read",
       false,
       {{"stdin", "none"}, {"stay", true}},
       big,
       std::chrono::seconds(3),
       failure("TIMEOUT", "wallet-verify timed out after 3s. Check Console.app for the node CLI log.")},
      {"input closed before the pass phrase was read",
       false,
       {{"stdin", "line"}},
       "x\n" + big,
       std::chrono::seconds(60),
       failure("STDIN_WRITE_FAILED", "failed to write passphrase to child stdin: Broken pipe (os error 32)")},
  };
  for (const auto& c : cases) {
    OneShotMachine machine;
    machine.scenario({{c.create ? "wallet-create" : "wallet-verify", c.entry}});
    StderrCapture capture;
    const auto answer = c.create ? run_create_wallet({c.password, "n", {}, {}, {}}, c.limit, machine.where())
                                 : run_unlock_wallet(c.password, c.limit, machine.where());
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->dump(), c.expected.dump()) << c.name;
    // The diagnostic line belongs to classified output, and these runs never get that far.
    EXPECT_TRUE(capture.diagnostics().empty()) << c.name;
    // The child was started in each row, so there is exactly one record, and its process id is
    // used to see that it is gone.
    const json run = machine.only_run();
    const pid_t pid = run["pid"].get<pid_t>();
    // Killed and reaped (the failed write's child by the background reaper, so wait for it).
    while (!test::reaped(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(WalletCommands, NodeProgramMissingOrNotStartable) {
  OneShotMachine machine;
  // A missing program is the one failure here that comes back as the error side of the answer; the
  // others are records with success false.
  const auto missing = run_unlock_wallet("12345678", wallet_limit, machine.nowhere());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ERR_CLI_MISSING")) << missing.error();
  const auto missing_create =
      run_create_wallet({"12345678", "n", {}, {}, {}}, wallet_limit, machine.nowhere());
  ASSERT_FALSE(missing_create);
  // Both commands report a missing program with the same text.
  EXPECT_EQ(missing_create.error(), missing.error());

  // A Node.js that cannot be run: the start fails with the system's text.
  auto where = machine.where();
  // The file exists but has mode 0644. The search therefore finds a Node.js, and the failure comes
  // only when it is started.
  test::write_file(machine / "other/node", "not a program");
  ::chmod((machine / "other/node").c_str(), 0644);
  where.node_binaries = {machine / "other/node"};
  StderrCapture capture;
  const auto answer = run_unlock_wallet("12345678", wallet_limit, where);
  // In contrast to the missing program above, a failed start is an ordinary answer with a code of
  // its own.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      answer->dump(),
      failure("SPAWN_FAILED", "Failed to run node CLI. Is Node.js installed? Permission denied (os error 13)")
          .dump());
  EXPECT_TRUE(capture.diagnostics().empty());
}

// Only the existence of a path counts, not its content or kind: an empty file and a directory are
// both enough. Links are followed, so one that leads nowhere counts as absent.
TEST(WalletCommands, WalletExists) {
  const struct Case {
    const char* name;
    // Puts the files of the case in place on a fresh machine before the question is asked.
    std::function<void(const OneShotMachine&)> prepare;
    bool exists, config_exists;
  } cases[] = {
      {"nothing", [](const OneShotMachine&) {}, false, false},
      {"only config.json", [](const OneShotMachine& m) { test::write_file(m / "kel/config.json", "{}"); },
       false, true},
      {"both",
       [](const OneShotMachine& m) {
         test::write_file(m / "kel/config.json", "");
         test::write_file(m / "kel/wallet.json", "");
       },
       true, true},
      {"a directory counts",
       [](const OneShotMachine& m) { std::filesystem::create_directories(m / "kel/wallet.json"); }, true,
       false},
      {"a link is followed",
       [](const OneShotMachine& m) {
         test::write_file(m / "elsewhere", "");
         test::make_symlink(m / "elsewhere", m / "kel/wallet.json");
         // Nothing creates "gone", so this link dangles and config_exists stays false, while the
         // link above it has a real target.
         test::make_symlink(m / "gone", m / "kel/config.json");
       },
       true, false},
  };
  for (const auto& c : cases) {
    // wallet_exists takes no arguments and finds its folder through the surroundings that the
    // machine sets up, so the machine must exist before the call.
    OneShotMachine machine;
    c.prepare(machine);
    // The wallet path is the same in each case and does not depend on whether the file is there.
    EXPECT_EQ(wallet_exists().dump(), (ordered_json{{"exists", c.exists},
                                                    {"wallet_path", (machine / "kel/wallet.json").native()},
                                                    {"config_exists", c.config_exists}})
                                          .dump())
        << c.name;
  }
}

TEST(WalletCommands, TakePasswordWipesTheSource) {
  std::string text = "secret words";
  // The string is passed by reference and is empty afterwards, so the caller no longer holds the
  // pass phrase and the returned object is the one to use.
  const SecretText secret = take_password(text);
  EXPECT_EQ(secret.view(), "secret words");
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace kel
