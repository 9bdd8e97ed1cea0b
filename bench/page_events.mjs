// The page under a flood of "node-log" events: the fake node program, started through the
// page's own Start button (start_node), prints lines as fast as its pipe takes them; every line
// reaches the real page as an event while the dashboard is shown. Printed per round:
//   delivered  the events a listener of the page's bridge received, per second (from the first
//              event to the last), the pace that the native side and the bridge keep up;
//   shown      with the Logs panel open: lines per second until the last line is on screen,
//              and its ratio to the delivered rate (1.00 = the page keeps up with the bridge);
//   frames     animation frames during the flood and the longest gap between two of them
//              (a page that freezes shows a long gap);
//   kept       with the My Node panel open: after the flood, the Logs panel must hold exactly
//              the last 2,000 lines, in order (checked, not timed).
// A wrong kept or shown list ends the run with a failure; the rates are figures, not goals.
//
//   node bench/page_events.mjs --app=PATH [--lines=N] [--rounds=N]
//
// `cmake --build <build dir> --target bench` runs this with the other benchmarks.

import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { launchApp } from '../tests/e2e/harness.mjs';
import {
  FAKE_NODE_ENTRY,
  clickButton,
  flowEnv,
  installFakeNode,
  startCoordinator,
  startKeyring,
  startRegistry,
  typeInto,
  waitForText,
  writeScenario,
} from '../tests/e2e/page_flow.mjs';

const options = {};
for (const arg of process.argv.slice(2)) {
  const [key, ...rest] = arg.replace(/^--/, '').split('=');
  options[key] = rest.join('=');
}
if (!options.app) {
  console.error('usage: node bench/page_events.mjs --app=PATH [--lines=N] [--rounds=N]');
  process.exit(2);
}
const LINES = Number(options.lines ?? 20_000);
const ROUNDS = Number(options.rounds ?? 3);
const KEPT = 2_000;
const PASSWORD = 'bench pass phrase';
const FLOOD_LIMIT_MS = 240_000;

const message = (tag, i) => `bench ${tag} line ${i}`;

// Installed in the page before the node starts: a listener on the bridge that times the
// events; a frame loop; a timer loop (is the page's script free?); with the Logs panel open, a
// watch for the last line on screen. The page has caught up when the last line shows (Logs
// panel) or at the first animation frame after the last event (the kept list is flushed in that
// frame). It has settled once ten frames in a row follow each other within 50 ms.
const MEASURE = `
const [lines, lastMessage, watchShown] = arguments;
const b = { count: 0, first: null, last: null, caughtUp: null, settled: null };
Object.assign(b, { frames: 0, maxFrameGap: 0, maxTimerGap: 0 });
let settle;
b.done = new Promise((resolve) => (settle = resolve));
const flooding = () => b.first !== null && b.settled === null;
const observer = new MutationObserver(() => {
  if (b.caughtUp !== null) return;
  const box = document.querySelector('[data-testid="log-box"]');
  const row = box && box.lastElementChild;
  const text = row && row.lastElementChild && row.lastElementChild.textContent;
  if (text === lastMessage && b.count >= lines) b.caughtUp = performance.now();
});
if (watchShown) observer.observe(document.body, { childList: true, subtree: true, characterData: true });
let prevFrame = null;
let calm = 0;
function frame() {
  const now = performance.now();
  if (flooding()) {
    const gap = prevFrame === null ? 0 : now - prevFrame;
    b.maxFrameGap = Math.max(b.maxFrameGap, gap);
    b.frames += 1;
    if (!watchShown && b.caughtUp === null && b.count >= lines) b.caughtUp = now;
    if (b.caughtUp !== null) {
      calm = gap < 50 ? calm + 1 : 0;
      if (calm >= 10) b.settled = now;
    }
  }
  prevFrame = now;
  if (b.settled === null) requestAnimationFrame(frame);
  else { observer.disconnect(); settle(); }
}
requestAnimationFrame(frame);
let prevTick = performance.now();
(function tick() {
  const now = performance.now();
  if (flooding()) b.maxTimerGap = Math.max(b.maxTimerGap, now - prevTick);
  prevTick = now;
  if (b.settled === null) setTimeout(tick, 0);
})();
window.__KELVORANE_IPC__.listen('node-log', (e) => {
  const message = e.payload && e.payload.message;
  if (typeof message !== 'string' || !message.startsWith('bench ')) return;
  const now = performance.now();
  if (b.first === null) b.first = now;
  b.last = now;
  b.count += 1;
}).then((stop) => { b.stop = stop; });
window.__kelBench = b;
return true;
`;

const COLLECT = `
const done = arguments[arguments.length - 1];
const b = window.__kelBench;
b.done.then(() => {
  if (b.stop) b.stop();
  const { count, first, last, caughtUp, settled, frames, maxFrameGap, maxTimerGap } = b;
  done({ count, first, last, caughtUp, settled, frames, maxFrameGap, maxTimerGap });
});
`;

// The messages of the rows the Logs panel shows.
const SHOWN_ROWS = `
return Array.from(document.querySelectorAll('[data-testid="log-row"]'), (row) => row.lastElementChild.textContent);
`;

function checkKept(rows, tag) {
  const expected = Array.from({ length: KEPT }, (_, k) => message(tag, LINES - KEPT + k));
  if (rows.length !== KEPT) return `${rows.length} rows shown, expected ${KEPT}`;
  const wrong = rows.findIndex((row, k) => row !== expected[k]);
  return wrong < 0 ? null : `row ${wrong} reads "${rows[wrong]}", expected "${expected[wrong]}"`;
}

async function openPanel(app, label, heading) {
  await clickButton(app, label);
  await waitForText(app, heading);
}

async function flood(app, scenarioFile, view, round) {
  const tag = `${view}-${round}`;
  await writeScenario(scenarioFile, {
    start: { actions: [{ out: `12:00:00 INFO ${message(tag, '{i}')}`, repeat: LINES }] },
  });
  const watchShown = view === 'logs';
  await app.exec(MEASURE, LINES, message(tag, LINES - 1), watchShown);
  await clickButton(app, 'Start Node');
  const r = await app.session.executeAsync(COLLECT, [], { timeoutMs: FLOOD_LIMIT_MS + 10_000 });
  await clickButton(app, 'Stop Node');
  await waitForText(app, 'Node Offline');

  const rate = (until) => r.count / ((until - r.first) / 1000);
  const result = {
    view,
    round,
    delivered: rate(r.last),
    caughtUp: rate(r.caughtUp),
    settledMs: r.settled - r.first,
    maxFrameGap: r.maxFrameGap,
    maxTimerGap: r.maxTimerGap,
  };
  if (!watchShown) await openPanel(app, 'Logs', 'Export');
  result.problem = checkKept(await app.exec(SHOWN_ROWS), tag);
  if (!watchShown) await openPanel(app, 'My Node', 'Your node identity, rewards, and health');
  return result;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const [registry, coordinator] = await Promise.all([startRegistry(['0.8.97']), startCoordinator()]);
let app;
let failed = false;
try {
  let scenarioFile;
  app = await launchApp({
    binary: options.app,
    env: flowEnv({ registry, coordinator }),
    setup: async (sandbox) => {
      await installFakeNode(sandbox);
      await startKeyring(sandbox);
      scenarioFile = path.join(sandbox.dirs.root, 'scenario.json');
      sandbox.env.FAKE_NODE_SCENARIO = scenarioFile;
      await writeScenario(scenarioFile, {});
      // A wallet made by the node program itself, so that the page opens on the unlock screen.
      execFileSync(process.execPath, [FAKE_NODE_ENTRY, 'wallet-create', '--name', 'Bench'], {
        env: { ...sandbox.env, KELVORANE_PASSPHRASE_FROM_STDIN: 'true' },
        input: `${PASSWORD}\n`,
        stdio: ['pipe', 'ignore', 'inherit'],
      });
    },
  });
  await app.session.setTimeouts({ script: FLOOD_LIMIT_MS });
  await waitForText(app, 'Unlock your node to begin', { timeoutMs: 60_000 });
  await typeInto(app, 'input[name="password"]', PASSWORD);
  await clickButton(app, 'Unlock Node');
  await waitForText(app, 'Node Offline');
  await waitForText(app, 'Your node identity, rewards, and health');

  console.log(`page events: ${LINES} node-log lines per round, ${ROUNDS} rounds per panel, kept list ${KEPT}`);
  const results = [];
  for (const view of ['my-node', 'logs']) {
    if (view === 'logs') await openPanel(app, 'Logs', 'Export');
    for (let round = 1; round <= ROUNDS; ++round) {
      const r = await flood(app, scenarioFile, view, round);
      results.push(r);
      console.log(
        `  ${view.padEnd(7)} round ${round}: delivered ${r.delivered.toFixed(0)} lines/s, ` +
          `${view === 'logs' ? 'shown' : 'kept'} ${r.caughtUp.toFixed(0)} lines/s, ` +
          `longest frame gap ${r.maxFrameGap.toFixed(0)} ms, longest timer gap ${r.maxTimerGap.toFixed(0)} ms, ` +
          `settled ${r.settledMs.toFixed(0)} ms after the first line; ` +
          `Logs panel ${r.problem ? `WRONG: ${r.problem}` : `holds the last ${KEPT} in order`}`,
      );
      if (r.problem) failed = true;
    }
  }
  const of = (view, key) => median(results.filter((r) => r.view === view).map((r) => r[key]));
  console.log('');
  console.log('medians of the rounds:');
  for (const [view, label, what] of [
    ['my-node', 'My Node panel shown', 'kept'],
    ['logs', 'Logs panel shown', 'shown'],
  ]) {
    const delivered = of(view, 'delivered');
    const caughtUp = of(view, 'caughtUp');
    console.log(
      `${label.padEnd(20)} delivered ${delivered.toFixed(0).padStart(6)} lines/s  ${what.padEnd(5)} ` +
        `${caughtUp.toFixed(0).padStart(6)} lines/s  ratio ${(caughtUp / delivered).toFixed(2)}x  ` +
        `longest frame gap ${of(view, 'maxFrameGap').toFixed(0).padStart(5)} ms  ` +
        `longest timer gap ${of(view, 'maxTimerGap').toFixed(0).padStart(5)} ms  ` +
        `settled after ${of(view, 'settledMs').toFixed(0).padStart(5)} ms`,
    );
  }
  console.log(failed ? 'the kept or shown lines were wrong' : 'kept and shown lines correct in every round');
} catch (e) {
  failed = true;
  console.error(`page events benchmark failed: ${e.message}`);
  if (app) console.error(app.output().slice(-3000));
} finally {
  await app?.close();
  await Promise.all([registry.close(), coordinator.close()]);
}
process.exitCode = failed ? 1 : 0;
