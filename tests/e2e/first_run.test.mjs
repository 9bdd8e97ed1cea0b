// A person's first run and the runs after it, on the real window with the fake node program, the
// local npm registry and a loopback coordinator: from an empty data directory to the create
// screen, a new node, the activation screen until the chain shows a deposit (with the address
// copied to the clipboard), the dashboard with the node started; then, with the same data
// directory, the unlock, a node started from a terminal and its take-over. Every screen is
// saved as a screenshot for a person to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchApp, startInSandbox, waitFor, withApp } from './harness.mjs';
import {
  FAKE_NODE_ENTRY,
  chainInfoEntry,
  chainRecord,
  clickButton,
  fakeNodeRecords,
  fieldValue,
  findButton,
  flowEnv,
  installFakeNode,
  pageText,
  readClipboard,
  saveScreenshot,
  screenshotFolder,
  startCoordinator,
  startKeyring,
  startRegistry,
  typeInto,
  waitForNoText,
  waitForText,
  watchReads,
  writeScenario,
} from './page_flow.mjs';

const PASSWORD = 'correct horse battery';
const NODE_NAME = 'Harbour Relay';
const LOCK_TEXTS = ['Node running in another window', 'Node already running from CLI', 'Stale lock detected'];

let registry;
let coordinator;
let shared; // what both runs share: the data directory, the fake node's scenario and record
let shots;

before(async () => {
  [registry, coordinator] = await Promise.all([startRegistry(['0.8.97']), startCoordinator()]);
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kel-e2e-first-run-'));
  shared = {
    root,
    data: path.join(root, 'kelvorane'),
    scenario: path.join(root, 'scenario.json'),
    record: path.join(root, 'fake-node.jsonl'),
    pythonGo: path.join(root, 'python-go'),
  };
  await fsp.mkdir(shared.data, { mode: 0o700 });
  shots = { first: screenshotFolder('first-run'), later: screenshotFolder('later-run') };
});

after(async () => {
  await Promise.all([registry?.close(), coordinator?.close()]);
  if (shared) await fsp.rm(shared.root, { recursive: true, force: true });
});

const progress = (phase, status, message) => ({
  out: `[INSTALL_PROGRESS] ${JSON.stringify({ phase, status, message })}`,
});

// The Python step holds at a running phase until the test lets it go, so that the boot screen
// can be seen; the chain shows no deposit yet.
function firstScenario() {
  return {
    'install-deps': {
      actions: [
        progress('venv', 'done', 'Python environment created'),
        progress('torch', 'running', 'Downloading wheels'),
        { waitFile: shared.pythonGo },
        progress('torch', 'done', 'PyTorch installed'),
      ],
    },
    'chain-info': chainInfoEntry(chainRecord({ sol: 0, klv: 0, staked: 0, tokenAccountExists: false })),
  };
}

const runEnv = () =>
  flowEnv({
    registry,
    coordinator,
    KELVORANE_HOME: shared.data,
    FAKE_NODE_SCENARIO: shared.scenario,
    FAKE_NODE_RECORD: shared.record,
  });

async function setup(sandbox) {
  await installFakeNode(sandbox);
  await startKeyring(sandbox);
}

// The pass phrase a run read from its standard input (sent with a line feed after it).
const passphraseOf = (run) => run.stdinText.replace(/\n$/, '');

const runs = (subcommand) => fakeNodeRecords(shared.record, 'run').filter((r) => r.subcommand === subcommand);

function lockFile() {
  return path.join(shared.data, 'node.lock');
}

function readLock() {
  try {
    return JSON.parse(fs.readFileSync(lockFile(), 'utf8'));
  } catch {
    return null;
  }
}

describe('the first run', () => {
  it('creates a node, waits for its deposit, lands on the dashboard and starts the node', async () => {
    await writeScenario(shared.scenario, firstScenario());
    await withApp({ env: runEnv(), setup }, async (app) => {
      // Boot: the package check against the registry keeps the current package, then the
      // Python step, whose phases are listed while it runs.
      let text = await waitForText(app, 'Downloading wheels');
      assert.match(text, /Setting up Kelvorane node/);
      assert.match(text, /CLI already up-to-date \(v0\.8\.97\)/);
      assert.match(text, /Creating Python venv — Python environment created/);
      assert.match(text, /Installing PyTorch — Downloading wheels/);
      await saveScreenshot(app, shots.first, '01-boot');
      assert.ok(!fs.existsSync(path.join(shared.data, 'wallet.json')));
      await fsp.writeFile(shared.pythonGo, '');

      // No wallet: the create screen.
      text = await waitForText(app, 'Create Your Node');
      assert.match(text, /First-time setup\. Pick a password now/);
      assert.doesNotMatch(text, /Python deps install had errors/);
      await saveScreenshot(app, shots.first, '02-create');
      await typeInto(app, 'input[name="nodeName"]', `  ${NODE_NAME} `);
      await typeInto(app, 'input[name="password"]', PASSWORD);
      await typeInto(app, 'input[name="confirmPassword"]', PASSWORD);
      await saveScreenshot(app, shots.first, '03-create-filled');
      const chainRunsBefore = runs('chain-info').length;
      await clickButton(app, 'Create Node');

      // The activation screen shows the new wallet's address.
      text = await waitForText(app, 'Activate Your Node');
      assert.match(text, /Send SOL to activate your wallet/);
      assert.match(text, /Waiting for deposit…/);
      const wallet = JSON.parse(fs.readFileSync(path.join(shared.data, 'wallet.json'), 'utf8'));
      assert.equal(await fieldValue(app, '#walletAddress'), wallet.address);
      const [create] = runs('wallet-create');
      assert.equal(passphraseOf(create), PASSWORD);
      assert.equal(JSON.parse(fs.readFileSync(path.join(shared.data, 'config.json'), 'utf8')).name, NODE_NAME);
      await saveScreenshot(app, shots.first, '04-activation-waiting');

      // Copy puts the address on the clipboard that other programs read.
      await clickButton(app, 'Copy');
      await waitForText(app, 'Copied');
      await saveScreenshot(app, shots.first, '05-activation-copied');
      let held;
      await waitFor(async () => (held = await readClipboard(app.env)) === wallet.address, {
        what: 'the clipboard to hold the address',
      }).catch((e) => {
        throw new Error(`${e.message}; it holds ${JSON.stringify(held)}`);
      });

      // The screen keeps waiting while the chain answers no deposit: the refresh on entering,
      // the screen's own first poll and the refresh after it have all run (the third starts
      // long after the poll's answer came back).
      await waitFor(() => runs('chain-info').length >= chainRunsBefore + 3, {
        timeoutMs: 40_000,
        what: 'three chain queries on the activation screen',
      });
      text = await pageText(app);
      assert.match(text, /Activate Your Node[\s\S]*Waiting for deposit…/);
      assert.doesNotMatch(text, /Deposit detected/);

      // The deposit arrives: the chain now shows SOL on the wallet.
      const scenario = firstScenario();
      scenario['chain-info'] = chainInfoEntry(chainRecord({ wallet: wallet.address, nodeName: NODE_NAME }));
      await writeScenario(shared.scenario, scenario);
      await waitFor(async () => /Deposit detected|Node Online|Node Offline/.test(await pageText(app)), {
        timeoutMs: 60_000,
        what: 'the deposit to be seen',
      });
      // The "deposited" phase lasts a moment only; caught if still there.
      if (/Deposit detected — activating…/.test(await pageText(app))) {
        await saveScreenshot(app, shots.first, '06-activation-deposit-detected');
      }

      // The dashboard, and the node started by the page itself after the capacity check.
      text = await waitForText(app, 'Node Online');
      assert.match(text, /My Node/);
      await findButton(app, 'Stop Node');
      assert.ok(coordinator.requests.includes('/peer/capacity'), 'the coordinator was not asked for capacity');
      const status = await app.invoke('node_status');
      assert.equal(status.running, true);
      // The node records its run once it has read its pass phrase.
      const start = await waitFor(() => runs('start').find((r) => r.pid === status.pid), { what: 'the node to run' });
      assert.equal(runs('start').length, 1);
      assert.equal(passphraseOf(start), PASSWORD);
      assert.equal(start.env.KELVORANE_LAUNCH_SOURCE, 'ui');

      // The node's lock names the page's own node: the page reads it on its lock poll and
      // shows no lock banner for it.
      const lock = await waitFor(() => readLock(), { what: 'the node to write its lock' });
      assert.deepEqual({ pid: lock.pid, source: lock.source }, { pid: start.pid, source: 'ui' });
      const reads = await watchReads(lockFile(), app.env);
      try {
        // The second read begins after the answer to the first has reached the page.
        await reads.waitForReads(2, "two of the page's lock checks");
      } finally {
        await reads.stop();
      }
      text = await pageText(app);
      for (const banner of LOCK_TEXTS) {
        assert.ok(!text.includes(banner), `"${banner}" is shown for the page's own node`);
      }
      assert.ok(!text.includes('Could not start node'));
      const reported = await app.invoke('check_external_lock');
      assert.deepEqual({ pid: reported.pid, isAlive: reported.isAlive, source: reported.source }, {
        pid: start.pid,
        isAlive: true,
        source: 'ui',
      });
      await saveScreenshot(app, shots.first, '07-dashboard-running');
    });
    // The application stopped its node on the way out.
    assert.deepEqual(
      fakeNodeRecords(shared.record, 'signal').map((s) => s.signal),
      ['SIGTERM'],
    );
    assert.equal(readLock(), null, 'the lock outlived the node');
  });
});

describe('a later run with the same data directory', () => {
  let app;
  before(async () => {
    app = await launchApp({ env: runEnv(), setup });
  });
  after(() => app?.close());

  it('unlocks into the dashboard', async () => {
    const text = await waitForText(app, 'Unlock your node to begin');
    assert.match(text, /Kelvorane Node/);
    await saveScreenshot(app, shots.later, '01-unlock');
    await typeInto(app, 'input[name="password"]', PASSWORD);
    const verifiesBefore = runs('wallet-verify').length;
    await clickButton(app, 'Unlock Node');
    await waitForText(app, 'Node Offline');
    const verify = runs('wallet-verify').slice(verifiesBefore);
    assert.deepEqual(verify.map(passphraseOf), [PASSWORD]);
    await findButton(app, 'Start Node', { enabled: true });
    // The chain shows the deposit from before: the page stays on the dashboard after its
    // background check, and the chain refresh fills the balances in.
    await waitForText(app, /1200\s*KLV/);
    assert.doesNotMatch(await pageText(app), /Activate Your Node/);
    await saveScreenshot(app, shots.later, '02-dashboard');
  });

  it('shows a node started from a terminal, and "Take over" ends it', async () => {
    const env = { ...app.env, KELVORANE_LAUNCH_SOURCE: 'cli' };
    const external = startInSandbox(app.sandbox, process.execPath, [FAKE_NODE_ENTRY, 'start'], {
      name: 'cli-node',
      env,
    });
    const lock = await waitFor(() => readLock()?.pid === external.pid && readLock(), {
      what: 'the terminal node to write its lock',
    });
    assert.equal(lock.source, 'cli');

    const text = await waitForText(app, 'Node already running from CLI');
    assert.match(text, new RegExp(`PID ${external.pid} · running for \\d+s`));
    await findButton(app, 'Locked');
    await saveScreenshot(app, shots.later, '03-cli-lock');

    await clickButton(app, 'Take over');
    const ended = await waitFor(() => external.exitCode !== null || external.signalCode !== null, {
      what: 'the terminal node to end',
    });
    assert.ok(ended);
    assert.equal(external.signalCode, 'SIGTERM');
    assert.ok(
      fakeNodeRecords(shared.record, 'signal').some((s) => s.pid === external.pid && s.signal === 'SIGTERM'),
      'the terminal node did not receive SIGTERM',
    );
    await waitForNoText(app, 'Node already running from CLI');
    assert.equal(readLock(), null, 'the lock file is still there');
    assert.doesNotMatch(await pageText(app), /Could not start node/);
    await saveScreenshot(app, shots.later, '04-after-take-over');

    // The way is free: the page starts its own node.
    await clickButton(app, 'Start Node');
    await waitForText(app, 'Node Online');
    const { running, pid } = await app.invoke('node_status');
    assert.equal(running, true);
    const started = await waitFor(() => runs('start').find((r) => r.pid === pid), { what: 'the node to run' });
    assert.equal(started.env.KELVORANE_LAUNCH_SOURCE, 'ui');
    assert.equal(passphraseOf(started), PASSWORD);
    await saveScreenshot(app, shots.later, '05-dashboard-running');
  });
});
