// install_kelvorane_node through the real bridge, against a local npm registry on loopback
// (verdaccio with no uplinks, holding the fake node program at a version above the floor): its
// "install-progress" events reach the page in the order the install goes through its phases,
// the answer is the package folder under the test's own home, and a second call leaves the
// installed package alone.
//
// The page's boot runs install_kelvorane_node once by itself and install_python_deps after it
// has answered. The tests wait for that "install-deps" run of the fake node program before
// they listen, so every event they collect comes from their own calls (the calls are
// serialised, and each ends with its last event).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchApp, waitFor } from './harness.mjs';

const LATEST = '0.9.5';
const FAKE_NODE_PACKAGE = fileURLToPath(new URL('../fake-node/package', import.meta.url));
const SERVE = fileURLToPath(new URL('../registry/serve.mjs', import.meta.url));
const PACKAGE_BELOW_HOME = '.kelvorane/npm-global/lib/node_modules/@kelvorane-network/node';

// ---------------------------------------------------------------------------------------------
// The local registry, one for the whole file. It leaves when its standard input closes; its
// group is killed as well, whatever way this process ends.

async function startRegistry(versions) {
  const work = await fsp.mkdtemp(path.join(os.tmpdir(), 'kel-e2e-registry-'));
  const child = spawn(process.execPath, [SERVE, work, ...versions], {
    env: { PATH: `${path.dirname(process.execPath)}:/usr/bin:/bin`, HOME: work, TMPDIR: work },
    stdio: ['pipe', 'pipe', fs.openSync(path.join(work, 'serve.log'), 'a')],
    detached: true,
  });
  const killGroup = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  process.once('exit', killGroup);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    child.stdin.end();
    const ended = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(r, 10_000, false))]);
    if (!ended) killGroup();
    await fsp.rm(work, { recursive: true, force: true });
  };
  try {
    const url = await new Promise((resolve, reject) => {
      // A hang guard, not a speed expectation: publishing runs npm once per version.
      const timer = setTimeout(() => reject(new Error('the local registry did not come up within 120 s')), 120_000);
      let text = '';
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        text += chunk;
        const line = text.match(/^READY (\S+)\n/);
        if (line) {
          clearTimeout(timer);
          resolve(line[1]);
        }
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        const log = fs.readFileSync(path.join(work, 'serve.log'), 'utf8');
        reject(new Error(`the local registry ended (${code ?? signal}) before it was ready:\n${log}`));
      });
    });
    return { url, stop };
  } catch (e) {
    killGroup();
    await stop();
    throw e;
  }
}

// ---------------------------------------------------------------------------------------------
// What the tests read

function fakeNodeRuns(file, subcommand) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((line) => line.kind === 'run' && line.subcommand === subcommand);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z'); // a zombie has ended
  } catch {
    return false;
  }
}

const readManifest = (folder) => JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));

// One event as the page received it: its payload as JSON text, so that the key order counts.
const event = (phase, message) => JSON.stringify({ phase, message });
const STARTING = event('starting', 'Installing @kelvorane-network/node from npm registry...');
const COMPLETE = event('complete', 'Installation complete');
const UP_TO_DATE = event('already-installed', `CLI already up-to-date (v${LATEST})`);

// Starts a listener for "install-progress" inside the page, then (once the listener is
// registered) one call of the command; both its answer and every payload received are kept in
// a page global.
const START_CALL = `
const done = arguments[arguments.length - 1];
const ipc = window.__KELVORANE_IPC__;
const call = { events: [], settled: null };
window.__kelInstallCall = call;
ipc.listen('install-progress', (e) => call.events.push(JSON.stringify(e.payload))).then(
  (unlisten) => {
    call.unlisten = unlisten;
    done(true);
    ipc.invoke('install_kelvorane_node', {}).then(
      (value) => { call.settled = { status: 'fulfilled', value }; },
      (reason) => { call.settled = { status: 'rejected', reason: String(reason) }; });
  },
  (error) => done('listen failed: ' + String(error)));
`;

const READ_CALL = `
const call = window.__kelInstallCall;
return { events: call.events.slice(), settled: call.settled };
`;

const STOP_LISTENING = `
const done = arguments[arguments.length - 1];
window.__kelInstallCall.unlisten().then(() => done(true), () => done(true));
`;

// One call through the bridge: its answer and the events the page received, read once the
// answer and the event that ends the run (`last`) are both there. npm runs have no time limit
// of their own; this wait only bounds a hang.
async function installThroughPage(app, last) {
  assert.equal(await app.execAsync(START_CALL), true);
  const call = await waitFor(
    async () => {
      const seen = await app.exec(READ_CALL);
      return seen.settled && (seen.settled.status === 'rejected' || seen.events.includes(last)) && seen;
    },
    { timeoutMs: 180_000, what: `install_kelvorane_node to answer and send ${last}` },
  );
  await app.execAsync(STOP_LISTENING);
  return call;
}

// ---------------------------------------------------------------------------------------------

let registry;

before(async () => {
  registry = await startRegistry([LATEST]);
});

after(async () => {
  await registry?.stop();
});

describe('install_kelvorane_node through the bridge', () => {
  let app;
  let folder; // where the package is installed, under the test's home
  let record; // the fake node program's record lines

  before(async () => {
    app = await launchApp({
      env: {
        // npm and the freshness check both ask this registry; npm's other settings stay in the
        // sandbox and quiet.
        npm_config_registry: registry.url,
        npm_config_update_notifier: 'false',
        npm_config_audit: 'false',
        npm_config_fund: 'false',
      },
      setup: async (sandbox) => {
        sandbox.env.npm_config_globalconfig = path.join(sandbox.dirs.root, 'no-global-npmrc');
        sandbox.env.FAKE_NODE_RECORD = path.join(sandbox.dirs.record, 'fake-node.jsonl');
        // An up-to-date copy for the page's own boot call to find, so that it ends quickly.
        const planted = path.join(sandbox.dirs.home, PACKAGE_BELOW_HOME);
        await fsp.cp(FAKE_NODE_PACKAGE, planted, { recursive: true, dereference: true });
        const manifest = readManifest(planted);
        await fsp.writeFile(path.join(planted, 'package.json'), JSON.stringify({ ...manifest, version: LATEST }));
      },
    });
    folder = path.join(app.dirs.home, PACKAGE_BELOW_HOME);
    record = app.env.FAKE_NODE_RECORD;
    // The boot's install call has answered once the page has started the Python install, which
    // runs the node program's "install-deps"; that run is waited out too.
    const [deps] = await waitFor(() => fakeNodeRuns(record, 'install-deps').length > 0 && fakeNodeRuns(record, 'install-deps'), {
      timeoutMs: 60_000,
      what: "the page's boot to finish its install call and start install_python_deps",
    });
    await waitFor(() => !alive(deps.pid), { what: 'the boot\'s "install-deps" run to end' });
  });

  after(async () => {
    await app?.close();
  });

  it('installs a missing package from the registry, reporting "starting" then "complete"', async () => {
    await fsp.rm(folder, { recursive: true, force: true });

    const { events, settled } = await installThroughPage(app, COMPLETE);

    assert.deepEqual(settled, { status: 'fulfilled', value: folder });
    assert.deepEqual(events, [STARTING, COMPLETE]);
    // What npm put there came from the local registry: the fake program at its latest version.
    const manifest = readManifest(folder);
    assert.equal(manifest.name, '@kelvorane-network/node');
    assert.equal(manifest.version, LATEST);
    assert.equal(manifest.description, readManifest(FAKE_NODE_PACKAGE).description);
    assert.ok(fs.existsSync(path.join(folder, 'dist/index.js')));
  });

  it('leaves an up-to-date package alone on a second call', async () => {
    // npm reinstalling (it runs with --force) would replace the folder and lose this file.
    const marker = path.join(folder, 'kept-by-the-second-call');
    await fsp.writeFile(marker, 'still here\n');
    const probesBefore = fakeNodeRuns(record, '--version').length;

    const { events, settled } = await installThroughPage(app, UP_TO_DATE);

    assert.deepEqual(settled, { status: 'fulfilled', value: folder });
    assert.deepEqual(events, [UP_TO_DATE]);
    assert.equal(fs.readFileSync(marker, 'utf8'), 'still here\n');
    assert.equal(readManifest(folder).version, LATEST);
    // The installed copy was asked for its version.
    const probes = fakeNodeRuns(record, '--version').slice(probesBefore);
    assert.equal(probes.length, 1);
    assert.equal(probes[0].entry, path.join(folder, 'dist/index.js'));
  });

  it('upgrades a package below the registry\'s latest, reporting "upgrading" first', async () => {
    const manifest = readManifest(folder);
    await fsp.writeFile(path.join(folder, 'package.json'), JSON.stringify({ ...manifest, version: '0.8.97' }));
    const marker = path.join(folder, 'replaced-by-the-upgrade');
    await fsp.writeFile(marker, 'old copy\n');

    const { events, settled } = await installThroughPage(app, COMPLETE);

    assert.deepEqual(settled, { status: 'fulfilled', value: folder });
    assert.deepEqual(events, [event('upgrading', `CLI v0.8.97 -> v${LATEST}, upgrading...`), STARTING, COMPLETE]);
    assert.equal(readManifest(folder).version, LATEST);
    assert.equal(fs.existsSync(marker), false, 'npm did not reinstall the package');
  });
});
