// The end-to-end harness: runs the real application window under its own X server and its own
// D-Bus session, with a temporary home, and drives it through WebKitWebDriver.
//
//   await withApp({ env, binary, args, setup }, async (app) => {
//     await app.invoke('coordinator_url');            // the page's bridge
//     await app.exec('return document.title');        // any script in the page
//     app.session                                      // the WebDriver session
//     app.pid, await app.exitStatus()                 // the application process itself
//   });
//
// launchApp(options) answers the same App for tests that share one application (close it with
// app.close()). The pieces (makeSandbox, startXvfb, startDbus, startWebDriver, startInSandbox,
// installUrlRecorder, closeSandbox) can be used on their own, e.g. to add fakes to a sandbox
// in `setup` before the application starts; installFakeNode(sandbox, scenario) puts the fake
// node program where the application looks for the node.
//
// Every process started here gets a marker in its environment; when the run ends (normally or
// not) the harness stops what it started in order and then kills whatever still carries the
// marker, so nothing outlives a test. Set KEL_E2E_KEEP=1 to keep the temporary folders.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { WebDriver } from './webdriver.mjs';

export { Key, elementOrigin, WebDriver, WebDriverError } from './webdriver.mjs';

export const APP_BINARY = process.env.KEL_APP_BINARY;

const MARKER = 'KEL_E2E_RUN';

// ---------------------------------------------------------------------------------------------
// Waiting

// Polls `probe` until it answers something truthy; throws `what` when the deadline passes.
// A deadline here bounds a wait; it is never what a test asserts.
export async function waitFor(probe, { timeoutMs = 20_000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${lastError ? ` (last error: ${lastError.message})` : ''}`);
    }
    await sleep(intervalMs);
  }
}

// ---------------------------------------------------------------------------------------------
// Processes

function processGone(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    return e.code === 'ESRCH';
  }
  // A zombie still answers signal 0; its state letter tells.
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

// Spawns a helper as the leader of its own process group, its output appended to `logFile`.
function spawnHelper(command, args, { env, logFile, extraFds = 0 }) {
  const out = fs.openSync(logFile, 'a');
  const stdio = ['ignore', out, out];
  for (let i = 0; i < extraFds; ++i) stdio.push('pipe');
  const child = spawn(command, args, { env, stdio, detached: true });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.once('error', () => {});
  return child;
}

// Stops a helper's whole group: SIGTERM, then SIGKILL if it is still there after a while.
async function stopHelper(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  signalGroup(child, 'SIGTERM');
  const done = await Promise.race([child.exited.then(() => true), sleep(3_000).then(() => false)]);
  if (!done) {
    signalGroup(child, 'SIGKILL');
    await child.exited;
  }
}

function readLine(stream, what, timeoutMs = 20_000) {
  return new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => reject(new Error(`${what}: nothing read within ${timeoutMs} ms`)), timeoutMs);
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        stream.destroy();
        resolve(buffer.slice(0, end).trim());
      }
    });
    stream.on('end', () => {
      clearTimeout(timer);
      reject(new Error(`${what}: ended before a line was written`));
    });
  });
}

// Kills every process whose environment carries this run's marker (what the orderly stop
// missed: children that left their group, services started by the bus, a hung application).
function killMarked(runId) {
  const needle = Buffer.from(`\0${MARKER}=${runId}\0`);
  const first = Buffer.from(`${MARKER}=${runId}\0`);
  let found = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const pid = Number(entry);
    if (pid === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`);
    } catch {
      continue;
    }
    if (environ.indexOf(needle) >= 0 || environ.subarray(0, first.length).equals(first)) {
      try {
        process.kill(pid, 'SIGKILL');
        ++found;
      } catch {
        // gone meanwhile
      }
    }
  }
  return found;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// ---------------------------------------------------------------------------------------------
// The sandbox: temporary home and XDG folders, the environment, and what was started in it.

// Sandboxes not yet closed: if the test process is stopped early, their processes are killed
// on the way out.
const openSandboxes = new Set();

function killAllSync() {
  for (const sandbox of openSandboxes) {
    for (const child of sandbox.helpers) signalGroup(child, 'SIGKILL');
    killMarked(sandbox.runId);
  }
}
process.once('exit', killAllSync);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    killAllSync();
    process.exit(128 + os.constants.signals[signal]);
  });
}

export async function makeSandbox() {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kel-e2e-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'home/.config'),
    data: path.join(root, 'home/.local/share'),
    state: path.join(root, 'home/.local/state'),
    cache: path.join(root, 'home/.cache'),
    runtime: path.join(root, 'runtime'),
    kelvoraneHome: path.join(root, 'home/.kelvorane'),
    record: path.join(root, 'record'),
    bin: path.join(root, 'bin'),
    logs: path.join(root, 'logs'),
  };
  for (const dir of Object.values(dirs)) await fsp.mkdir(dir, { recursive: true, mode: 0o700 });
  await fsp.chmod(dirs.runtime, 0o700);

  const runId = randomBytes(8).toString('hex');
  // Nothing a test starts may reach past this machine: the package registry, the release feed
  // and the coordinator point at a closed loopback port unless the test serves them itself.
  const closed = `http://127.0.0.1:${await freePort()}`;
  const env = {
    [MARKER]: runId,
    PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin',
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_STATE_HOME: dirs.state,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    KELVORANE_HOME: dirs.kelvoraneHome,
    TMPDIR: root,
    LANG: 'C.UTF-8',
    GDK_BACKEND: 'x11',
    // Software rendering without DMA-BUF: the same picture, less memory, faster.
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    // No accessibility bus in the private session.
    NO_AT_BRIDGE: '1',
    npm_config_registry: `${closed}/`,
    KEL_TEST_UPDATER_FEED_URL: `${closed}/latest.json`,
    COORDINATOR_URL: closed,
  };
  const sandbox = { runId, dirs, env, helpers: [] };
  openSandboxes.add(sandbox);
  return sandbox;
}

// Applies {NAME: value} to an environment; a value of undefined or null removes the name.
export function applyEnv(env, changes = {}) {
  for (const [name, value] of Object.entries(changes)) {
    if (value === undefined || value === null) delete env[name];
    else env[name] = String(value);
  }
  return env;
}

// Starts any program in the sandbox's environment as the leader of its own process group; it is
// stopped with the sandbox. Its output goes to logs/NAME.log.
export function startInSandbox(sandbox, command, args = [], { name = path.basename(command), env } = {}) {
  const child = spawnHelper(command, args, {
    env: env ?? sandbox.env,
    logFile: path.join(sandbox.dirs.logs, `${name}.log`),
  });
  sandbox.helpers.push(child);
  return child;
}

export { stopHelper as stopProcess };

// Starts Xvfb on a display it picks itself; sets DISPLAY in the sandbox.
export async function startXvfb(sandbox, { screen = '1920x1080x24', fbdir } = {}) {
  const args = ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'];
  if (fbdir) args.push('-fbdir', fbdir);
  const child = spawnHelper('Xvfb', args, {
    env: sandbox.env,
    logFile: path.join(sandbox.dirs.logs, 'xvfb.log'),
    extraFds: 1,
  });
  sandbox.helpers.push(child);
  const display = await readLine(child.stdio[3], 'Xvfb -displayfd');
  sandbox.env.DISPLAY = `:${display}`;
  return child;
}

// Starts a private session bus; sets DBUS_SESSION_BUS_ADDRESS in the sandbox.
export async function startDbus(sandbox) {
  const child = spawnHelper('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--nosyslog', '--print-address=3'], {
    env: sandbox.env,
    logFile: path.join(sandbox.dirs.logs, 'dbus.log'),
    extraFds: 1,
  });
  sandbox.helpers.push(child);
  sandbox.env.DBUS_SESSION_BUS_ADDRESS = await readLine(child.stdio[3], 'dbus-daemon --print-address');
  return child;
}

// Starts WebKitWebDriver on a free loopback port; answers its client once it is ready.
export async function startWebDriver(sandbox) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const child = spawnHelper('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: sandbox.env,
      logFile: path.join(sandbox.dirs.logs, 'webdriver.log'),
    });
    sandbox.helpers.push(child);
    const driver = new WebDriver(`http://127.0.0.1:${port}`);
    try {
      await waitFor(async () => (child.exitCode === null ? (await driver.status())?.ready !== undefined : 'exited'), {
        timeoutMs: 20_000,
        what: 'WebKitWebDriver to listen',
      });
      if (child.exitCode === null) {
        driver.process = child;
        return driver;
      }
    } catch (e) {
      if (attempt >= 3) throw e;
    }
    await stopHelper(child);
    if (attempt >= 3) throw new Error('WebKitWebDriver did not start (see webdriver.log)');
  }
}

// The program WebKitWebDriver starts in place of the application: it runs the real binary as
// its child with the same arguments and environment, writes the child's pid and, when the
// child ends, its exit status into `recordDir`, and passes termination signals on.
export async function writeWrapper(sandbox, binary) {
  const file = path.join(sandbox.dirs.bin, 'app-wrapper');
  const source = `#!${process.execPath}
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const binary = ${JSON.stringify(binary)};
const record = ${JSON.stringify(sandbox.dirs.record)};
function put(name, text) {
  fs.writeFileSync(record + '/' + name + '.tmp', text);
  fs.renameSync(record + '/' + name + '.tmp', record + '/' + name);
}
const child = spawn(binary, process.argv.slice(2), { stdio: 'inherit' });
child.on('error', (e) => { put('status.json', JSON.stringify({ code: null, signal: null, error: e.message })); process.exit(127); });
if (child.pid !== undefined) put('pid', String(child.pid));
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => child.kill(signal));
child.on('exit', (code, signal) => {
  put('status.json', JSON.stringify({ code, signal }));
  process.exit(code ?? 1);
});
`;
  await fsp.writeFile(file, source, { mode: 0o755 });
  return file;
}

// Makes a recording script the desktop's default handler for web, mail and telephone links
// and for plain files and folders: every address the application opens is appended, one per
// line, to `file`.
export async function installUrlRecorder(sandbox) {
  const file = path.join(sandbox.dirs.record, 'opened-urls.txt');
  const script = path.join(sandbox.dirs.bin, 'record-url');
  await fsp.writeFile(
    script,
    `#!/bin/sh\n[ $# -eq 0 ] && echo '(no argument)' >> '${file}'\nfor a in "$@"; do printf '%s\\n' "$a" >> '${file}'; done\n`,
    { mode: 0o755 },
  );
  const types = [
    'x-scheme-handler/http',
    'x-scheme-handler/https',
    'x-scheme-handler/mailto',
    'x-scheme-handler/tel',
    'x-scheme-handler/javascript',
    'text/plain',
    'text/html',
    'inode/directory',
    'application/octet-stream',
  ];
  const apps = path.join(sandbox.dirs.data, 'applications');
  await fsp.mkdir(apps, { recursive: true });
  await fsp.writeFile(
    path.join(apps, 'kel-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Address recorder\nExec=${script} %u\nMimeType=${types.join(';')};\nNoDisplay=true\n`,
  );
  const defaults = types.map((t) => `${t}=kel-recorder.desktop`).join('\n');
  await fsp.writeFile(
    path.join(sandbox.dirs.config, 'mimeapps.list'),
    `[Default Applications]\n${defaults}\n\n[Added Associations]\n${types.map((t) => `${t}=kel-recorder.desktop;`).join('\n')}\n`,
  );
  const lines = () => {
    try {
      return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  return {
    file,
    lines,
    // Waits until `url` has been opened at least once; answers every line recorded.
    waitFor: (url, options) =>
      waitFor(() => lines().includes(url) && lines(), { what: `the default browser to receive ${url}`, ...options }),
  };
}

// Stops everything the sandbox started, newest first, then removes its folders.
export async function closeSandbox(sandbox) {
  for (const child of [...sandbox.helpers].reverse()) await stopHelper(child);
  // Whatever still carries the marker; a second pass for processes forked during the first.
  for (let pass = 0; pass < 5 && killMarked(sandbox.runId) > 0; ++pass) await sleep(100);
  openSandboxes.delete(sandbox);
  if (process.env.KEL_E2E_KEEP) {
    process.stderr.write(`e2e: kept ${sandbox.dirs.root}\n`);
  } else {
    await fsp.rm(sandbox.dirs.root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// The application under test

export class InvokeRejected extends Error {
  constructor(name, reason) {
    super(typeof reason === 'string' ? reason : JSON.stringify(reason));
    this.name = 'InvokeRejected';
    this.command = name;
    this.reason = reason;
  }
}

const INVOKE_SCRIPT = `
const [name, args, done] = arguments;
const ipc = window.__KELVORANE_IPC__;
if (!ipc) { done({ status: 'missing' }); return; }
let promise;
try { promise = ipc.invoke(name, args); } catch (e) { done({ status: 'threw', reason: String(e) }); return; }
Promise.resolve(promise).then(
  (value) => done({ status: 'fulfilled', value: value === undefined ? null : value }),
  (reason) => done({ status: 'rejected', reason: typeof reason === 'string' ? reason : { type: typeof reason, text: String(reason) } }));
`;

export class App {
  constructor({ sandbox, driver, session, options }) {
    this.sandbox = sandbox;
    this.driver = driver;
    this.session = session;
    this.options = options;
    this.dirs = sandbox.dirs;
    this.env = sandbox.env;
  }

  // The application's own process id (not the wrapper's).
  get pid() {
    return Number(fs.readFileSync(path.join(this.dirs.record, 'pid'), 'utf8'));
  }

  exec(script, ...args) {
    return this.session.execute(script, args);
  }

  execAsync(script, ...args) {
    return this.session.executeAsync(script, args);
  }

  // Calls a command through the page's bridge: the answer, or an InvokeRejected whose
  // message is the rejection text.
  async invoke(name, args = {}) {
    const settled = await this.session.executeAsync(INVOKE_SCRIPT, [name, args]);
    if (settled.status === 'fulfilled') return settled.value;
    if (settled.status === 'rejected') throw new InvokeRejected(name, settled.reason);
    throw new Error(`invoke ${name}: the page's bridge ${settled.status === 'missing' ? 'is missing' : `threw ${settled.reason}`}`);
  }

  // The application's exit, once it has ended: {code, signal}.
  async exitStatus({ timeoutMs = 20_000 } = {}) {
    const file = path.join(this.dirs.record, 'status.json');
    return waitFor(() => fs.existsSync(file) && JSON.parse(fs.readFileSync(file, 'utf8')), {
      timeoutMs,
      what: 'the application to exit',
    });
  }

  exited() {
    return fs.existsSync(path.join(this.dirs.record, 'status.json'));
  }

  signal(name) {
    process.kill(this.pid, name);
  }

  // Everything the application and WebKitWebDriver wrote to their standard streams.
  output() {
    return outputOf(this.sandbox);
  }

  // Ends the session (when the application still runs) and stops everything started for it.
  async close() {
    if (this.closed) return;
    this.closed = true;
    if (!this.session.deleted && !this.exited()) await this.session.delete({ timeoutMs: 10_000 }).catch(() => {});
    await closeSandbox(this.sandbox);
  }
}

function outputOf(sandbox) {
  try {
    return fs.readFileSync(path.join(sandbox.dirs.logs, 'webdriver.log'), 'utf8');
  } catch {
    return '';
  }
}

const APP_READY = `return document.readyState === 'complete' && typeof window.__KELVORANE_IPC__ === 'object'`;

// Starts a fresh application: its own X server, D-Bus session, temporary home and WebDriver.
// Answers the App once its page is ready; `await app.close()` stops everything. Options:
//   binary   the program to start (default: KEL_APP_BINARY from the build)
//   args     extra arguments after --automation
//   env      {NAME: value} for the application; undefined removes a name
//   screen   Xvfb screen, default 1920x1080x24
//   setup    async (sandbox) => {} run before the application starts (files, fakes, servers)
//   ready    a script that answers true once the page is usable (default: the bridge is there)
export async function launchApp(options = {}) {
  const binary = options.binary ?? APP_BINARY;
  if (!binary) throw new Error('no application binary: set KEL_APP_BINARY or pass {binary}');
  const sandbox = await makeSandbox();
  let app;
  try {
    await startXvfb(sandbox, { screen: options.screen });
    await startDbus(sandbox);
    applyEnv(sandbox.env, options.env);
    if (options.setup) await options.setup(sandbox);
    const wrapper = await writeWrapper(sandbox, binary);
    const driver = await startWebDriver(sandbox);
    const session = await driver.newSession({
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation', ...(options.args ?? [])] },
      },
    });
    app = new App({ sandbox, driver, session, options });
    await session.setTimeouts({ script: 30_000 });
    await waitFor(() => fs.existsSync(path.join(sandbox.dirs.record, 'pid')), { what: 'the application to start' });
    await waitFor(() => session.execute(options.ready ?? APP_READY), { what: 'the page to be ready' });
    return app;
  } catch (e) {
    e.message += `\n--- application output (tail) ---\n${outputOf(sandbox).slice(-4000)}`;
    if (app) await app.close();
    else await closeSandbox(sandbox);
    throw e;
  }
}

// Runs `body(app)` against a fresh application (see launchApp) and stops everything after,
// also when the body fails.
export async function withApp(options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  const app = await launchApp(options);
  try {
    return await body(app);
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- application output (tail) ---\n${app.output().slice(-4000)}`;
    throw e;
  } finally {
    await app.close();
  }
}

// ---------------------------------------------------------------------------------------------
// The fake node program

export const FAKE_NODE_PACKAGE = fileURLToPath(new URL('../fake-node/package', import.meta.url));

// Puts the fake node program where the package search finds it (the npm prefix in the data
// directory), runs it with this Node.js, and points npm's registry at a closed loopback port so
// that the page's own install check never leaves the machine. `scenario` (optional) becomes the
// program's scenario file. Call it in `setup`. Answers {record, records(kind)}: the record file
// and its lines of one kind ("run", "signal", "grandchild").
export async function installFakeNode(sandbox, scenario) {
  const packages = path.join(sandbox.dirs.kelvoraneHome, 'npm-global/lib/node_modules/@kelvorane-network');
  await fsp.mkdir(packages, { recursive: true });
  await fsp.symlink(FAKE_NODE_PACKAGE, path.join(packages, 'node'));
  const record = path.join(sandbox.dirs.record, 'fake-node.jsonl');
  const closed = `http://127.0.0.1:${await freePort()}/`;
  applyEnv(sandbox.env, {
    KELVORANE_NODE_BIN: process.execPath,
    FAKE_NODE_RECORD: record,
    npm_config_registry: closed,
    'npm_config_@kelvorane-network:registry': closed,
  });
  if (scenario !== undefined) {
    const file = path.join(sandbox.dirs.record, 'fake-node-scenario.json');
    await fsp.writeFile(file, JSON.stringify(scenario));
    sandbox.env.FAKE_NODE_SCENARIO = file;
  }
  return { record, records: (kind) => fakeNodeRecords(record, kind) };
}

// The fake node program's record lines of one kind.
export function fakeNodeRecords(file, kind) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((line) => line.kind === kind);
}

// Whether a process has ended (a zombie counts as ended).
export { processGone };

// A value of the build's generated settings header (the constants compiled into the binary),
// e.g. buildSetting('default_coordinator_url').
export function buildSetting(name) {
  const header =
    process.env.KEL_BUILD_SETTINGS_HEADER ??
    path.join(path.dirname(APP_BINARY ?? '.'), 'generated/kelvorane/build_settings.h');
  const text = fs.readFileSync(header, 'utf8');
  const match = text.match(new RegExp(`\\b${name}\\s*=\\s*"((?:[^"\\\\]|\\\\.)*)"`));
  if (!match) throw new Error(`${name} not found in ${header}`);
  return match[1].replace(/\\(.)/g, '$1');
}
