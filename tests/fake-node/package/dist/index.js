"use strict";
// A stand-in for the node program, for tests only. It answers every run the desktop application
// makes ("start", "wallet-create", "wallet-verify", the pass-through sub-commands, "chain-info",
// "install-deps", "--version"), does what a scenario file tells it, and records what it received.
//
// Steering (environment variables):
//   FAKE_NODE_SCENARIO  path of a JSON scenario file (optional; without it every run does its built-in thing)
//   FAKE_NODE_RECORD    path of a record file; one JSON object per line is appended (optional)
//
// Scenario file: an object whose keys are sub-command names ("start", "stake", "--version", ...);
// "*" applies to any sub-command without its own key. An entry replaces the built-in behaviour:
//   {
//     "stdin": "all" | "line" | "none",  // default "all" when KELVORANE_PASSPHRASE_FROM_STDIN is "true", else "none"
//     "actions": [ ... ],                // done in order, see below
//     "exit": 0,                         // exit code after the actions (default 0)
//     "stay": false,                     // keep running after the actions until a signal (default: true for "start")
//     "ignoreSigterm": false,            // SIGTERM is recorded and otherwise ignored
//     "lock": true                       // "start" only: write node.lock while running (default true)
//   }
// Actions (one key each, plus options):
//   {"out": "text"} / {"err": "text"}      the text and a line feed on standard output / error;
//                                          with "repeat": N it is written N times, "{i}" replaced by 0..N-1
//   {"outRaw": "base64"} / {"errRaw": ...} exactly these bytes (e.g. not UTF-8), no line feed added
//   {"sleep": ms}                          pause (signals are still handled)
//   {"waitFile": "/path"}                  pause until that path exists
//   {"selfUpdate": {"version": "v1.2.3", "nonce": "...", "prefix": "", "suffix": ""}}
//                                          prints "<prefix>[SELF_UPDATE_RESTART] nonce=<nonce> <version> pid=<pid><suffix>";
//                                          nonce defaults to KELVORANE_SELF_UPDATE_NONCE, version to "v1.2.3"
//   {"grandchild": {"inheritStdout": false, "ignoreSigterm": false}}
//                                          starts a process in our process group that runs until killed;
//                                          with inheritStdout it holds our standard output open
//   {"closeStdout": true}                  closes standard output (the reader sees its end) and keeps running
//   {"exit": code}                         exit now
//
// Record lines ("kind" tells them apart):
//   {"kind":"run", "pid", "ppid", "pgid", "sid", "argv", "entry", "subcommand", "cwd", "env" (the whole
//    environment), "stdinMode", "stdin" (base64 of the bytes read), "stdinText", "stdinEof", "fds" (what
//    descriptors 0-2 point at), "home" (the data directory used)}   written after standard input was read
//   {"kind":"grandchild", "parent", "pid", "pgid"}
//   {"kind":"signal", "pid", "signal", "ignored"}
//
// Built-in behaviour without a scenario entry:
//   start          reads the pass phrase, writes node.lock in the data directory (KELVORANE_HOME when set,
//                  else $HOME/.kelvorane) with pid, startedAt and source (KELVORANE_LAUNCH_SOURCE, else "cli"),
//                  prints log lines with and without the time-and-level prefix and with colour codes, and
//                  runs until SIGTERM (then removes the lock and dies of the signal)
//   wallet-create  "PASSWORD_TOO_SHORT" (under 8 characters) or "WALLET_ALREADY_EXISTS" on standard error and
//                  exit 1; otherwise writes wallet.json (with a new private key) and config.json and prints
//                  "__WALLET_OK__ <address>"
//   wallet-verify  "WALLET_NOT_FOUND" or "INVALID_PASSWORD" on standard error and exit 1, else "__WALLET_OK__ <address>"
//   chain-info     one "__CHAIN_INFO__ {...}" line with every field of the chain record; the balances and the
//                  stake come from chain.json in the data directory (SOL 1.5, KLV 1200, staked 500 without it)
//   install-deps   "[INSTALL_PROGRESS] {...}" lines and one plain line
//   --version      the package's version
//   config         "--show" prints config.json (indented JSON); "--set-<flag> <value>" stores the value under
//                  its configuration key (name, defaultModel, llmKey, llmUrl, rpcUrl; any other flag as named)
//   export-key     "WALLET_NOT_FOUND" or "INVALID_PASSWORD" on standard error and exit 1, else
//                  "__PRIVATE_KEY__ <Base58 key>" with the wallet's private key
//   stake, unstake, deposit-sol, deposit-klv, withdraw-sol, withdraw-klv, claim-rewards, claim-wo-rewards
//                  one line "ok <sub-command> <arguments>"; stake, unstake and the withdrawals with a positive
//                  amount also move it in chain.json (stake: KLV to staked; unstake: back; withdraw-sol and
//                  withdraw-klv: out of the balance), so that later chain-info runs report the change
//   anything else  "unknown command" on standard error, exit 2

const fs = require("fs");
const os = require("os");
const path = require("path");
const crypto = require("crypto");
const childProcess = require("child_process");

const argv = process.argv.slice(2);
const subcommand = argv.length > 0 ? argv[0] : "";
const args = argv.slice(1);
const env = process.env;

function dataDir() {
  return env.KELVORANE_HOME !== undefined ? env.KELVORANE_HOME : path.join(os.homedir(), ".kelvorane");
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Writes every byte to a descriptor. A reader that has gone ends the program (exit 1).
function writeAll(fd, data) {
  let buffer = Buffer.isBuffer(data) ? data : Buffer.from(data, "utf8");
  while (buffer.length > 0) {
    let n;
    try {
      n = fs.writeSync(fd, buffer, 0, buffer.length);
    } catch (error) {
      if (error.code === "EAGAIN") {
        sleepSync(1);
        continue;
      }
      if (error.code === "EPIPE" && fd !== 2) {
        try {
          writeAll(2, `fake-node: write to fd ${fd} failed: EPIPE\n`);
        } catch (_) {}
      }
      process.exit(1);
    }
    buffer = buffer.subarray(n);
  }
}

const out = (text) => writeAll(1, text + "\n");
const err = (text) => writeAll(2, text + "\n");

function readStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(fields[1]), pgid: Number(fields[2]), sid: Number(fields[3]) };
  } catch (_) {
    return { ppid: null, pgid: null, sid: null };
  }
}

function record(entry) {
  if (!env.FAKE_NODE_RECORD) return;
  fs.appendFileSync(env.FAKE_NODE_RECORD, JSON.stringify(entry) + "\n");
}

function loadScenario() {
  if (!env.FAKE_NODE_SCENARIO) return null;
  try {
    const scenario = JSON.parse(fs.readFileSync(env.FAKE_NODE_SCENARIO, "utf8"));
    if (Object.prototype.hasOwnProperty.call(scenario, subcommand)) return scenario[subcommand];
    if (Object.prototype.hasOwnProperty.call(scenario, "*")) return scenario["*"];
    return null;
  } catch (error) {
    err(`fake-node: cannot read scenario ${env.FAKE_NODE_SCENARIO}: ${error.message}`);
    process.exit(99);
  }
}

// Reads standard input: "all" up to its end, "line" up to and including the first line feed.
function readStdin(mode) {
  const chunks = [];
  let eof = false;
  if (mode === "none") return { bytes: Buffer.alloc(0), eof };
  const one = Buffer.alloc(mode === "line" ? 1 : 65536);
  for (;;) {
    let n;
    try {
      n = fs.readSync(0, one, 0, one.length, null);
    } catch (error) {
      if (error.code === "EAGAIN") {
        sleepSync(1);
        continue;
      }
      if (error.code === "EOF") n = 0;
      else break;
    }
    if (n === 0) {
      eof = true;
      break;
    }
    chunks.push(Buffer.from(one.subarray(0, n)));
    if (mode === "line" && one[0] === 0x0a) break;
  }
  return { bytes: Buffer.concat(chunks), eof };
}

function passphraseFrom(bytes) {
  return bytes.toString("utf8").replace(/\r?\n[\s\S]*$/, "");
}

// ---- wallet and config files (the fake's own formats) ----

const BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

function base58(bytes) {
  let digits = [0];
  for (const byte of bytes) {
    let carry = byte;
    for (let i = 0; i < digits.length; ++i) {
      carry += digits[i] << 8;
      digits[i] = carry % 58;
      carry = Math.floor(carry / 58);
    }
    while (carry > 0) {
      digits.push(carry % 58);
      carry = Math.floor(carry / 58);
    }
  }
  let text = "";
  for (const byte of bytes) {
    if (byte !== 0) break;
    text += "1";
  }
  for (let i = digits.length - 1; i >= 0; --i) text += BASE58[digits[i]];
  return text;
}

const hash = (salt, passphrase) => crypto.createHash("sha256").update(salt + passphrase).digest("hex");

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (_) {
    return null;
  }
}

// The chain figures that the sub-commands change and chain-info reports, kept in the data directory.
const CHAIN_DEFAULTS = { sol: 1.5, klv: 1200, staked: 500 };

function readChain(home) {
  const stored = readJson(path.join(home, "chain.json")) || {};
  const chain = { ...CHAIN_DEFAULTS };
  for (const key of Object.keys(chain)) {
    if (typeof stored[key] === "number" && Number.isFinite(stored[key])) chain[key] = stored[key];
  }
  return chain;
}

// Adds each change to its figure (rounded to nine decimals, as lamport-sized amounts are) and
// writes the file whole through a rename, so that a concurrent chain-info never reads half of it.
function moveChain(home, changes) {
  const chain = readChain(home);
  for (const [key, delta] of Object.entries(changes)) chain[key] = Math.round((chain[key] + delta) * 1e9) / 1e9;
  fs.mkdirSync(home, { recursive: true });
  const file = path.join(home, "chain.json");
  const staged = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(staged, JSON.stringify(chain) + "\n");
  fs.renameSync(staged, file);
}

// A positional amount as a positive finite number, or null.
function amountArg(index) {
  const value = args.length > index ? Number(args[index]) : NaN;
  return Number.isFinite(value) && value > 0 ? value : null;
}

// The configuration key that each "config --set-<flag>" stores.
const CONFIG_KEYS = { name: "name", model: "defaultModel", "llm-key": "llmKey", "llm-url": "llmUrl", "rpc-url": "rpcUrl" };

function optionValue(name) {
  const index = args.indexOf(name);
  return index >= 0 && index + 1 < args.length ? args[index + 1] : null;
}

// ---- built-in behaviour: a list of actions and how the run ends ----

function builtin(passphrase) {
  const home = dataDir();
  const walletFile = path.join(home, "wallet.json");
  const configFile = path.join(home, "config.json");
  const fail = (text) => ({ actions: [{ err: text }], exit: 1 });
  switch (subcommand) {
    case "start":
      return {
        stay: true,
        actions: [
          { out: "12:00:00.123 INFO Kelvorane node starting" },
          { out: "12:00:01 \u001b[32mINFO\u001b[0m connected to coordinator" },
          { out: "plain line without a prefix" },
          { err: "12:00:02 WARN peer table is empty" },
        ],
      };
    case "wallet-create": {
      if ([...passphrase].length < 8) return fail("ERROR PASSWORD_TOO_SHORT: use at least 8 characters");
      if (fs.existsSync(walletFile)) return fail("ERROR WALLET_ALREADY_EXISTS: a wallet is already there");
      const address = base58(crypto.randomBytes(32));
      const salt = crypto.randomBytes(8).toString("hex");
      const privateKey = base58(crypto.randomBytes(64));
      fs.mkdirSync(home, { recursive: true });
      fs.writeFileSync(walletFile, JSON.stringify({ address, salt, check: hash(salt, passphrase), privateKey }) + "\n");
      const config = { name: optionValue("--name") };
      for (const [flag, key] of [["--model", "defaultModel"], ["--llm-url", "llmUrl"], ["--llm-key", "llmKey"]]) {
        if (optionValue(flag) !== null) config[key] = optionValue(flag);
      }
      fs.writeFileSync(configFile, JSON.stringify(config) + "\n");
      return { actions: [{ out: `__WALLET_OK__ ${address}` }] };
    }
    case "wallet-verify": {
      const wallet = readJson(walletFile);
      if (wallet === null) return fail("ERROR WALLET_NOT_FOUND: no wallet in " + home);
      if (hash(wallet.salt, passphrase) !== wallet.check) return fail("ERROR INVALID_PASSWORD: wrong password");
      return { actions: [{ out: `__WALLET_OK__ ${wallet.address}` }] };
    }
    case "chain-info": {
      const wallet = readJson(walletFile);
      const figures = readChain(home);
      const chain = {
        wallet: wallet ? wallet.address : null,
        sol: figures.sol,
        klv: figures.klv,
        staked: figures.staked,
        rewardsPending: 12.25,
        stakeAccountExists: true,
        stakeLockedUntil: 1767225600,
        tokenAccountExists: true,
        coordinatorReachable: true,
        vaultClaimableKlv: 3,
        rewardsByType: { presence: 2, wins: 1 },
        presencePoints: 40,
        totalWins: 2,
        totalSubmissions: 9,
        unclaimedKlv: 3,
        totalClaimedKlv: 10,
        canaryStrikes: 0,
        anomalyWarnings: 0,
        attestationFailures: 0,
        tier: 1,
        nodeName: (readJson(configFile) || {}).name || null,
      };
      return { actions: [{ out: "__CHAIN_INFO__ " + JSON.stringify(chain) }] };
    }
    case "install-deps": {
      const progress = (phase, status, message) =>
        ({ out: "[INSTALL_PROGRESS] " + JSON.stringify({ phase, status, message }) });
      return {
        actions: [
          progress("venv", "running", "Creating the Python environment"),
          { out: "collecting 3 packages" },
          progress("packages", "running", "Installing packages"),
          progress("packages", "done", "Packages installed"),
        ],
      };
    }
    case "--version":
      return { actions: [{ out: readJson(path.join(__dirname, "..", "package.json")).version }] };
    case "config": {
      if (args.length === 1 && args[0] === "--show") {
        return { actions: [{ out: JSON.stringify(readJson(configFile) || {}, null, 2) }] };
      }
      if (args.length === 2 && args[0].startsWith("--set-")) {
        const config = readJson(configFile) || {};
        const flag = args[0].slice("--set-".length);
        config[Object.prototype.hasOwnProperty.call(CONFIG_KEYS, flag) ? CONFIG_KEYS[flag] : flag] = args[1];
        fs.mkdirSync(home, { recursive: true });
        fs.writeFileSync(configFile, JSON.stringify(config) + "\n");
        return { actions: [{ out: `ok config ${args[0]}` }] };
      }
      return fail("ERROR config: bad arguments");
    }
    case "export-key": {
      const wallet = readJson(walletFile);
      if (wallet === null) return fail("ERROR WALLET_NOT_FOUND: no wallet in " + home);
      if (hash(wallet.salt, passphrase) !== wallet.check) return fail("ERROR INVALID_PASSWORD: wrong password");
      if (typeof wallet.privateKey !== "string") return fail("ERROR KEY_UNAVAILABLE: the wallet holds no key");
      return { actions: [{ out: "Exporting the wallet key" }, { out: `__PRIVATE_KEY__ ${wallet.privateKey}` }] };
    }
    case "stake":
    case "unstake":
    case "withdraw-sol":
    case "withdraw-klv": {
      const amount = amountArg(0);
      if (amount !== null) {
        const changes = {
          stake: { klv: -amount, staked: amount },
          unstake: { klv: amount, staked: -amount },
          "withdraw-sol": { sol: -amount },
          "withdraw-klv": { klv: -amount },
        };
        moveChain(home, changes[subcommand]);
      }
      return { actions: [{ out: ["ok", subcommand, ...args].join(" ") }] };
    }
    case "deposit-sol":
    case "deposit-klv":
    case "claim-rewards":
    case "claim-wo-rewards":
      return { actions: [{ out: ["ok", subcommand, ...args].join(" ") }] };
    default:
      return { actions: [{ err: `unknown command: ${subcommand}` }], exit: 2 };
  }
}

// ---- the lock file of a running "start" ----

let lockPath = null;

function writeLock() {
  const home = dataDir();
  if (home !== "") fs.mkdirSync(home, { recursive: true });
  lockPath = path.join(home, "node.lock");
  const lock = {
    pid: process.pid,
    startedAt: new Date().toISOString(),
    source: env.KELVORANE_LAUNCH_SOURCE !== undefined ? env.KELVORANE_LAUNCH_SOURCE : "cli",
  };
  fs.writeFileSync(lockPath, JSON.stringify(lock, null, 2) + "\n");
}

// Removes the lock only while it still names this process.
function removeLock() {
  if (lockPath === null) return;
  const lock = readJson(lockPath);
  if (lock !== null && lock.pid === process.pid) {
    try {
      fs.unlinkSync(lockPath);
    } catch (_) {}
  }
  lockPath = null;
}

// ---- actions ----

function startGrandchild(options) {
  const code = (options.ignoreSigterm ? "process.on('SIGTERM', () => {});" : "") + "setInterval(() => {}, 1 << 30);";
  const child = childProcess.spawn(process.execPath, ["-e", code], {
    stdio: ["ignore", options.inheritStdout ? "inherit" : "ignore", "ignore"],
    detached: false,
  });
  child.unref();
  record({ kind: "grandchild", parent: process.pid, pid: child.pid, pgid: readStat(child.pid).pgid });
}

function closeStdout() {
  fs.closeSync(1);
  const fd = fs.openSync("/dev/null", "w"); // takes descriptor 1, so nothing else lands there
  if (fd !== 1) fs.closeSync(fd);
}

async function waitFile(file) {
  while (!fs.existsSync(file)) await new Promise((resolve) => setTimeout(resolve, 10));
}

async function runAction(action) {
  for (const stream of ["out", "err"]) {
    if (action[stream] !== undefined) {
      const fd = stream === "out" ? 1 : 2;
      if (action.repeat === undefined) {
        writeAll(fd, action[stream] + "\n");
      } else {
        for (let i = 0; i < action.repeat; ++i) writeAll(fd, action[stream].replaceAll("{i}", String(i)) + "\n");
      }
    }
    if (action[stream + "Raw"] !== undefined) writeAll(stream === "out" ? 1 : 2, Buffer.from(action[stream + "Raw"], "base64"));
  }
  if (action.sleep !== undefined) await new Promise((resolve) => setTimeout(resolve, action.sleep));
  if (action.waitFile !== undefined) await waitFile(action.waitFile);
  if (action.selfUpdate !== undefined) {
    const cue = action.selfUpdate;
    const nonce = cue.nonce !== undefined ? cue.nonce : env.KELVORANE_SELF_UPDATE_NONCE || "";
    out(`${cue.prefix || ""}[SELF_UPDATE_RESTART] nonce=${nonce} ${cue.version || "v1.2.3"} pid=${process.pid}${cue.suffix || ""}`);
  }
  if (action.grandchild !== undefined) startGrandchild(action.grandchild);
  if (action.closeStdout) closeStdout();
  if (action.exit !== undefined) process.exit(action.exit);
}

function onSignal(signal, ignored) {
  record({ kind: "signal", pid: process.pid, signal, ignored });
  if (ignored) return;
  removeLock();
  process.removeAllListeners(signal);
  process.kill(process.pid, signal); // die of the signal itself
}

async function main() {
  const entry = loadScenario();
  const plan = entry || {};
  const fromStdin = env.KELVORANE_PASSPHRASE_FROM_STDIN === "true";
  const stdinMode = plan.stdin || (fromStdin ? "all" : "none");
  const input = readStdin(stdinMode);
  const stat = readStat("self");
  const fds = {};
  for (const fd of [0, 1, 2]) {
    try {
      fds[fd] = fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch (_) {
      fds[fd] = null;
    }
  }
  record({
    kind: "run",
    pid: process.pid,
    ppid: stat.ppid,
    pgid: stat.pgid,
    sid: stat.sid,
    argv: process.argv,
    entry: require.main ? require.main.filename : null,
    subcommand,
    cwd: process.cwd(),
    env: { ...env },
    stdinMode,
    stdin: input.bytes.toString("base64"),
    stdinText: input.bytes.toString("utf8"),
    stdinEof: input.eof,
    fds,
    home: dataDir(),
  });

  const passphrase = fromStdin ? passphraseFrom(input.bytes) : "";
  const run = entry || builtin(passphrase);
  const isStart = subcommand === "start";
  const stay = run.stay !== undefined ? run.stay : isStart;

  process.on("SIGTERM", () => onSignal("SIGTERM", Boolean(run.ignoreSigterm)));
  process.on("SIGINT", () => onSignal("SIGINT", false));
  process.on("SIGHUP", () => onSignal("SIGHUP", false));
  process.on("exit", removeLock);
  if (isStart && run.lock !== false) writeLock();

  for (const action of run.actions || []) await runAction(action);
  if (stay) {
    setInterval(() => {}, 1 << 30);
  } else {
    process.exit(run.exit !== undefined ? run.exit : 0);
  }
}

main();
