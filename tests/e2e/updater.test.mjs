// The application updater through the page's bridge, on a copy of the real executable: the
// check against a loopback release server, download-and-install with a key pair made for this
// run, and the relaunch into the new executable.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { APP_BINARY, InvokeRejected, launchApp, waitFor, withApp } from './harness.mjs';
import {
  ARTIFACT_NAME,
  FEED_PATH,
  artifactPath,
  feedFor,
  makeKeyPair,
  startReleaseServer,
  tempDir,
} from './release.mjs';

const NEW_VERSION = '0.9.0';
const FAKE_NODE_PACKAGE = fileURLToPath(new URL('../fake-node/package', import.meta.url));

// The "new release": a script that shows how it was started (its pid, path and arguments,
// whether the node that the old application ran was still there, and which files and sockets
// it inherited besides its standard streams), then waits to be ended.
const newRelease = `#!${process.execPath}
'use strict';
const fs = require('node:fs');
const record = process.env.KEL_E2E_RELAUNCHED;
const inherited = fs.readdirSync('/proc/self/fd').map(Number).filter((fd) => fd > 2).flatMap((fd) => {
  let target;
  try { target = fs.readlinkSync('/proc/self/fd/' + fd); } catch { return []; }
  return /^(\\/|socket:)/.test(target) && !target.startsWith('/proc/') ? [fd + ' ' + target] : [];
});
let nodeAlive = null;
try {
  const nodePid = Number(fs.readFileSync(process.env.KEL_E2E_NODE_PID, 'utf8'));
  try { process.kill(nodePid, 0); nodeAlive = true; } catch { nodeAlive = false; }
} catch {}
fs.writeFileSync(record + '.tmp', JSON.stringify({
  version: '${NEW_VERSION}', pid: process.pid, script: process.argv[1], args: process.argv.slice(2), nodeAlive, inherited,
}));
fs.renameSync(record + '.tmp', record);
setInterval(() => {}, 1 << 30);
`;

// The fake node program's record lines of one kind ("run", "signal", ...).
function fakeNodeRecords(file, kind) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((line) => line.kind === kind);
}

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function rejectedWith(text) {
  return (e) => {
    assert.ok(e instanceof InvokeRejected, `not a rejection of the page's promise: ${e}`);
    assert.equal(typeof e.reason, 'string', 'the rejection is not a text');
    if (text instanceof RegExp) assert.match(e.reason, text);
    else assert.equal(e.reason, text);
    return true;
  };
}

let keyDir;
let key;
let server;
let artifact; // the new release's bytes
let signature; // its minisign signature file, as served in the feed

before(async () => {
  keyDir = await tempDir('kel-e2e-key-');
  key = await makeKeyPair(keyDir.dir);
  const file = path.join(keyDir.dir, ARTIFACT_NAME);
  await fsp.writeFile(file, newRelease, { mode: 0o644 });
  artifact = await fsp.readFile(file);
  signature = await key.sign(file, `version:${NEW_VERSION} file:${ARTIFACT_NAME}`);
  server = await startReleaseServer();
});

after(async () => {
  await server?.close();
  await keyDir?.remove();
});

// A copy of the built executable in a folder of its own, which the test may replace.
async function installedCopy() {
  const folder = await tempDir('kel-e2e-installed-');
  const executable = path.join(folder.dir, 'kelvorane-node-ui');
  await fsp.copyFile(APP_BINARY, executable);
  await fsp.chmod(executable, 0o755);
  return { ...folder, executable };
}

function updaterEnv(extra = {}) {
  return { KEL_TEST_UPDATER_FEED_URL: server.url(FEED_PATH), KEL_TEST_UPDATER_PUBKEY: key.publicKey, ...extra };
}

function serveRelease(bytes = artifact) {
  server.feed = feedFor(server, { version: NEW_VERSION, notes: 'Faster start', signature });
  server.artifacts = { [artifactPath(NEW_VERSION)]: bytes };
  server.requests.length = 0;
}

// What was asked of the release server apart from the feed (the page checks on its own too).
const downloads = () => server.requests.filter((p) => p !== FEED_PATH);

const offered = { version: NEW_VERSION, notes: 'Faster start' };

describe('the updater', () => {
  it('offers the release, installs it over the running executable and relaunches into it', async () => {
    const copy = await installedCopy();
    const record = path.join(copy.dir, 'relaunched.json');
    const nodePidFile = path.join(copy.dir, 'node.pid');
    serveRelease();
    try {
      await withApp(
        {
          binary: copy.executable,
          env: updaterEnv({
            KEL_E2E_RELAUNCHED: record,
            KEL_E2E_NODE_PID: nodePidFile,
            KELVORANE_NODE_BIN: process.execPath,
          }),
          setup: async (sandbox) => {
            const packages = path.join(sandbox.dirs.kelvoraneHome, 'npm-global/lib/node_modules/@kelvorane-network');
            await fsp.mkdir(packages, { recursive: true });
            await fsp.symlink(FAKE_NODE_PACKAGE, path.join(packages, 'node'));
            sandbox.env.FAKE_NODE_RECORD = path.join(sandbox.dirs.record, 'fake-node.jsonl');
          },
        },
        async (app) => {
          assert.deepEqual(await app.invoke('updater.check', {}), offered);
          assert.equal(await app.invoke('updater.download_and_install', { version: NEW_VERSION }), null);

          assert.deepEqual(await fsp.readFile(copy.executable), artifact, 'the executable is not the new release');
          assert.equal((await fsp.stat(copy.executable)).mode & 0o7777, 0o755, 'the old mode was not kept');
          assert.deepEqual(
            (await fsp.readdir(copy.dir)).filter((name) => name.startsWith('.')),
            [],
            'a staged file was left behind',
          );
          assert.deepEqual(downloads(), [artifactPath(NEW_VERSION)]);

          // A running node, which the exit path must stop before the new executable starts.
          const status = await app.invoke('start_node', { password: 'correct horse battery' });
          assert.equal(status.running, true, `the node did not start: ${JSON.stringify(status)}`);
          await fsp.writeFile(nodePidFile, String(status.pid));
          const nodeRecords = (kind) => fakeNodeRecords(app.env.FAKE_NODE_RECORD, kind);
          // Up and handling its signals (it records its run once it has read the pass phrase; the
          // page's own install check runs the node program too, for its version).
          await waitFor(() => nodeRecords('run').some((run) => run.subcommand === 'start' && run.pid === status.pid), {
            what: 'the node to run',
          });

          const pid = app.pid;
          // WebDriver loses the process at the relaunch: the call is not awaited, and the
          // script's own answer may be lost with the window.
          await app
            .exec(`window.__KELVORANE_IPC__.invoke('process.relaunch', {}); return true;`)
            .catch(() => {});
          const relaunched = await waitFor(() => fs.existsSync(record) && JSON.parse(fs.readFileSync(record, 'utf8')), {
            what: 'the new release to start',
          });
          assert.deepEqual(relaunched, {
            version: NEW_VERSION,
            pid, // in place of the old process
            script: copy.executable, // from the path recorded at start-up
            args: ['--automation'], // with the same arguments
            nodeAlive: false,
            inherited: [],
          });
          assert.deepEqual(
            nodeRecords('signal').map(({ pid: signalled, signal }) => ({ pid: signalled, signal })),
            [{ pid: status.pid, signal: 'SIGTERM' }],
          );

          process.kill(pid, 'SIGTERM');
          assert.deepEqual(await app.exitStatus(), { code: null, signal: 'SIGTERM' });
        },
      );
    } finally {
      await copy.remove();
    }
  });

  it('leaves the executable as it was when the download does not match its signature', async () => {
    const copy = await installedCopy();
    const before = sha256(copy.executable);
    const tampered = Buffer.from(artifact);
    tampered[tampered.length - 2] ^= 0x01;
    serveRelease(tampered);
    try {
      await withApp({ binary: copy.executable, env: updaterEnv() }, async (app) => {
        assert.deepEqual(await app.invoke('updater.check', {}), offered);
        await assert.rejects(
          app.invoke('updater.download_and_install', { version: NEW_VERSION }),
          rejectedWith('The update was refused: the downloaded file does not match its signature. Nothing was installed.'),
        );
        assert.deepEqual(downloads(), [artifactPath(NEW_VERSION)]);
        assert.equal(sha256(copy.executable), before, 'the executable was changed');
        assert.deepEqual(await fsp.readdir(copy.dir), ['kelvorane-node-ui'], 'a staged file was left behind');
        // The application goes on as before.
        assert.equal(typeof (await app.invoke('coordinator_url', {})), 'string');
      });
    } finally {
      await copy.remove();
    }
  });

  it(
    'never replaces a copy in a folder of another user',
    { skip: process.getuid() !== 0 && 'only root can give a test folder to another user' },
    async () => {
      const copy = await installedCopy();
      const before = sha256(copy.executable);
      serveRelease();
      try {
        await fsp.chmod(copy.dir, 0o755);
        await fsp.chown(copy.dir, 65534, 65534);
        await withApp({ binary: copy.executable, env: updaterEnv() }, async (app) => {
          assert.deepEqual(await app.invoke('updater.check', {}), offered);
          await assert.rejects(
            app.invoke('updater.download_and_install', {}),
            rejectedWith(
              `Kelvorane Node does not update itself here: the folder ${copy.dir} belongs to another user. ` +
                'Install the new version the way this copy was installed, or move Kelvorane Node to a folder of your own.',
            ),
          );
          assert.deepEqual(downloads(), [], 'the update was downloaded all the same');
          assert.equal(sha256(copy.executable), before, 'the executable was changed');
        });
      } finally {
        await copy.remove();
      }
    },
  );
});

describe('the updater and process operations, in one window', () => {
  let app;
  let copy;
  before(async () => {
    copy = await installedCopy();
    // The page checks once at start: let that check find no feed, so that nothing is on offer.
    server.feed = null;
    server.requests.length = 0;
    app = await launchApp({ binary: copy.executable, env: updaterEnv() });
    await waitFor(() => server.requests.includes(FEED_PATH), { what: "the page's own check" });
  });
  after(async () => {
    await app?.close();
    await copy?.remove();
  });

  it('refuses to install before a check has offered an update', async () => {
    serveRelease();
    await assert.rejects(
      app.invoke('updater.download_and_install', {}),
      rejectedWith('No update is on offer: check for updates first, then install the update it offers.'),
    );
    assert.deepEqual(downloads(), []);
  });

  const checks = [
    { why: 'a release that is not newer', feed: () => feedFor(server, { version: '0.8.97', signature }), answer: null },
    {
      why: 'a newer release without our platform',
      feed: () => ({ ...feedFor(server, { version: NEW_VERSION, signature }), platforms: { 'linux-aarch64': {} } }),
      answer: null,
    },
    {
      why: 'a feed that is not there',
      feed: () => null,
      error: () => `The release feed ${server.url(FEED_PATH)} answered 404 Not Found`,
    },
  ];
  for (const { why, feed, answer, error } of checks) {
    it(`checks: ${why}`, async () => {
      server.feed = feed();
      if (error) {
        await assert.rejects(app.invoke('updater.check', {}), rejectedWith(error()));
      } else {
        assert.deepEqual(await app.invoke('updater.check', {}), answer);
      }
    });
  }

  it('installs only the update that the last check offered', async () => {
    serveRelease();
    assert.deepEqual(await app.invoke('updater.check', {}), offered);
    await assert.rejects(
      app.invoke('updater.download_and_install', { version: '9.9.9' }),
      rejectedWith(`Version 9.9.9 is not the update on offer (version ${NEW_VERSION}): check for updates again.`),
    );
    // A later check that finds nothing withdraws the offer.
    server.feed = feedFor(server, { version: '0.8.97', signature });
    assert.equal(await app.invoke('updater.check', {}), null);
    await assert.rejects(app.invoke('updater.download_and_install', {}), rejectedWith(/^No update is on offer/));
    assert.deepEqual(downloads(), [], 'an update was downloaded');
  });

  for (const name of ['updater.download', 'updater.install', 'process.exit', 'process.restart']) {
    it(`refuses the operation ${name}`, () =>
      assert.rejects(app.invoke(name, {}), rejectedWith(`Command ${name} not allowed by ACL`)));
  }
});
