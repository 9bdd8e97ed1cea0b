// Helpers for tests that walk through the page the way a person does: the fake node package
// where the package search finds it, the local npm registry and a loopback coordinator for the
// page's boot and start, scenario and record files of the fake node, an unlocked Secret Service,
// and the page itself (texts, buttons, typing, screenshots, the X clipboard).
//
//   const registry = await startRegistry(['0.8.97']);
//   const coordinator = await startCoordinator();
//   await withApp({ env: flowEnv({ registry, coordinator }), setup: prepareSandbox }, async (app) => {
//     await waitForText(app, 'Create Your Node');
//     await typeInto(app, 'input[name="nodeName"]', 'My node');
//     await clickButton(app, 'Create Node');
//     await saveScreenshot(app, folder, 'create');
//   });
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { APP_BINARY, applyEnv, waitFor } from './harness.mjs';

export const FAKE_NODE_PACKAGE = fileURLToPath(new URL('../fake-node/package', import.meta.url));
export const FAKE_NODE_ENTRY = path.join(FAKE_NODE_PACKAGE, 'dist/index.js');
const REGISTRY_SERVER = fileURLToPath(new URL('../registry/serve.mjs', import.meta.url));
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// ---------------------------------------------------------------------------------------------
// The machine around the application

// Links the fake node package into the npm prefix below the sandbox's home, where the package
// search looks first.
export async function installFakeNode(sandbox) {
  const packages = path.join(sandbox.dirs.home, '.kelvorane/npm-global/lib/node_modules/@kelvorane-network');
  await fsp.mkdir(packages, { recursive: true });
  await fsp.symlink(FAKE_NODE_PACKAGE, path.join(packages, 'node'));
}

// Starts gnome-keyring's Secret Service, unlocked, on the sandbox's session bus (with no display,
// so that it never opens a prompt). It carries the sandbox's marker and goes with the sandbox.
export async function startKeyring(sandbox) {
  const env = applyEnv({ ...sandbox.env }, { DISPLAY: null, WAYLAND_DISPLAY: null, GNOME_KEYRING_CONTROL: null });
  const script =
    'printf %s "$1" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && ' +
    'gdbus wait --session --timeout 10 org.freedesktop.secrets';
  await new Promise((resolve, reject) =>
    execFile('/bin/sh', ['-c', script, 'sh', 'kel-e2e-keyring'], { env, timeout: 20_000 }, (error, _out, err) =>
      error ? reject(new Error(`the Secret Service did not start: ${err || error.message}`)) : resolve(),
    ),
  );
}

// The local npm registry (tests/registry/serve.mjs) holding the fake node package at `versions`.
// Answers {url, close()}.
export async function startRegistry(versions) {
  const work = await fsp.mkdtemp(path.join(os.tmpdir(), 'kel-e2e-registry-'));
  const child = spawn(process.execPath, [REGISTRY_SERVER, work, ...versions], {
    stdio: ['pipe', 'pipe', 'pipe'],
    detached: true,
    env: { ...process.env, HOME: work, npm_config_update_notifier: 'false' },
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let errors = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (errors += chunk));
  const close = async () => {
    child.stdin.end();
    const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(r, 5_000, false))]);
    if (!gone) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
      await exited;
    }
    await fsp.rm(work, { recursive: true, force: true });
  };
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('the local registry did not get ready')), 120_000);
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const match = out.match(/^READY (\S+)$/m);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]);
        }
      });
      child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the local registry ended (code ${code}): ${errors}`));
      });
    });
    return { url, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// A loopback coordinator: /peer/capacity answers `capacity` (changeable); anything else is 404
// (the updater's feed included). `requests` lists the paths asked for.
export async function startCoordinator({ capacity = { limit: 100, current: 3, accepting: true } } = {}) {
  const coordinator = { capacity, requests: [] };
  const server = http.createServer((request, response) => {
    coordinator.requests.push(request.url);
    if (request.method === 'GET' && request.url === '/peer/capacity') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify(coordinator.capacity));
    } else {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  coordinator.url = `http://127.0.0.1:${server.address().port}`;
  coordinator.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return coordinator;
}

// The application's environment for a walk through the page: the coordinator and the registry
// on loopback, the updater's feed on the coordinator (where it is not found), and the machine's
// Node.js for the node program. WebKit's DMA-BUF renderer stays on: without it, a WebDriver
// screenshot of a page with composited layers (the onboarding screens, the dashboard) under
// Xvfb is never answered.
export function flowEnv({ registry, coordinator, ...more }) {
  return {
    WEBKIT_DISABLE_DMABUF_RENDERER: undefined,
    COORDINATOR_URL: coordinator.url,
    KEL_TEST_UPDATER_FEED_URL: `${coordinator.url}/release-feed.json`,
    npm_config_registry: registry.url,
    npm_config_update_notifier: 'false',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
    KELVORANE_NODE_BIN: process.execPath,
    ...more,
  };
}

// ---------------------------------------------------------------------------------------------
// The fake node's scenario and record files

// Replaces the scenario file in one step, so that a run never reads half of it.
export async function writeScenario(file, scenario) {
  const staged = `${file}.${process.pid}.tmp`;
  await fsp.writeFile(staged, JSON.stringify(scenario));
  await fsp.rename(staged, file);
}

// A chain record with every field, as the node program prints it; `fields` replace defaults.
export function chainRecord(fields = {}) {
  return {
    wallet: null,
    sol: 1.5,
    klv: 1200,
    staked: 500,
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
    nodeName: null,
    ...fields,
  };
}

// A scenario entry for "chain-info" that prints `record`.
export function chainInfoEntry(record) {
  return { actions: [{ out: `__CHAIN_INFO__ ${JSON.stringify(record)}` }] };
}

// The record lines of one kind ("run", "signal", "grandchild"), oldest first.
export function fakeNodeRecords(file, kind) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((line) => line.kind === kind);
}

// Watches `file` for reads (opened and closed without writing), counting them from now on.
// Answers {count(), waitForReads(n), stop()}; the watcher carries the sandbox's marker.
export async function watchReads(file, env) {
  const child = spawn('inotifywait', ['-m', '-e', 'close_nowrite', '--format', '%e', file], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let reads = 0;
  let errors = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => (reads += chunk.split('\n').filter(Boolean).length));
  child.stderr.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      errors += chunk;
      if (errors.includes('Watches established')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`inotifywait ended (code ${code}): ${errors}`)));
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    count: () => reads,
    waitForReads: (n, what) => waitFor(() => reads >= n, { timeoutMs: 30_000, what: what ?? `${n} reads of ${file}` }),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// ---------------------------------------------------------------------------------------------
// The page

// The text the page renders (what a person sees), as one string.
export function pageText(app) {
  return app.exec('return document.body ? document.body.innerText : ""');
}

function matches(text, expected) {
  return expected instanceof RegExp ? expected.test(text) : text.includes(expected);
}

// Waits until the page shows `expected` (a text or a pattern); answers the whole page text.
export function waitForText(app, expected, { timeoutMs = 30_000 } = {}) {
  return waitFor(
    async () => {
      const text = await pageText(app);
      return matches(text, expected) && text;
    },
    { timeoutMs, what: `the page to show ${expected}` },
  );
}

// Waits until the page no longer shows `expected`.
export function waitForNoText(app, expected, { timeoutMs = 30_000 } = {}) {
  return waitFor(async () => !matches(await pageText(app), expected), {
    timeoutMs,
    what: `the page to stop showing ${expected}`,
  });
}

function xpathLiteral(text) {
  if (!text.includes("'")) return `'${text}'`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

async function findXPath(app, xpath) {
  const value = await app.session.command('POST', '/element', { using: 'xpath', value: xpath });
  return { [ELEMENT_KEY]: value[ELEMENT_KEY] };
}

// The button whose visible text is `label` (white space collapsed), once it is there.
export function findButton(app, label, { enabled = false, timeoutMs = 30_000 } = {}) {
  const condition = enabled ? ' and not(@disabled)' : '';
  const xpath = `//button[normalize-space(.)=${xpathLiteral(label)}${condition}]`;
  return waitFor(() => findXPath(app, xpath), {
    timeoutMs,
    what: `a${enabled ? 'n enabled' : ''} button "${label}"`,
  });
}

// Clicks the enabled button `label` as a person would (pointer events through the window).
export async function clickButton(app, label, options) {
  const button = await findButton(app, label, { ...options, enabled: true });
  await app.session.click(button);
}

// Types `text` into the element `css` (keyboard events through the window).
export async function typeInto(app, css, text) {
  const element = await waitFor(() => app.session.find(css), { what: `the field ${css}` });
  await app.session.command('POST', `/element/${element[ELEMENT_KEY]}/value`, { text });
}

// The value of the form field `css`.
export function fieldValue(app, css) {
  return app.exec('const e = document.querySelector(arguments[0]); return e ? e.value : null', css);
}

// The folder for screenshots of `run`: KEL_E2E_SCREENSHOTS, else e2e-screenshots in the build
// tree of the application under test.
export function screenshotFolder(run) {
  let base = process.env.KEL_E2E_SCREENSHOTS;
  if (!base) {
    const header = process.env.KEL_BUILD_SETTINGS_HEADER;
    const buildDir = header ? path.resolve(path.dirname(header), '../..') : path.dirname(APP_BINARY ?? '.');
    base = path.join(buildDir, 'e2e-screenshots');
  }
  const folder = path.join(base, run);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// Writes the window's picture (WebDriver's screenshot, PNG) to folder/NAME.png; answers the path.
// The page is let through two animation frames first, so that the picture shows what the
// document holds now rather than an earlier frame.
export async function saveScreenshot(app, folder, name) {
  await app.execAsync(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
  );
  const data = await app.session.command('GET', '/screenshot');
  const bytes = Buffer.from(data, 'base64');
  if (bytes.subarray(1, 4).toString('latin1') !== 'PNG') throw new Error(`screenshot ${name} is not a PNG`);
  const file = path.join(folder, `${name}.png`);
  await fsp.writeFile(file, bytes);
  return file;
}

// What the X clipboard of the sandbox's display holds (read by xclip, as another program would).
export function readClipboard(env) {
  return new Promise((resolve, reject) =>
    execFile('xclip', ['-o', '-selection', 'clipboard'], { env, timeout: 5_000 }, (error, out, err) =>
      error ? reject(new Error(`xclip: ${err || error.message}`)) : resolve(out),
    ),
  );
}
