// Log pipeline benchmark into the real page: the fake node program, started by start_node
// through the bridge, writes N lines on each of its streams as fast as it can; the time runs in
// the page from the call until the page has received every line as a "node-log" event (the
// page's own log listeners included). Against `cat` of the same program's output to /dev/null,
// in the same run. Prints lines per second of both and the ratio, and checks that no line was
// lost or reordered.
//
//   node bench/log_pipeline_page.mjs --app=PATH [--lines=N] [--rounds=R]
//
// N lines per stream (default 20000); the best of R rounds (default 3), each with a fresh
// application, home, X server and D-Bus session.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { FAKE_NODE_PACKAGE, installFakeNode, launchApp } from '../tests/e2e/harness.mjs';

const options = {};
for (const arg of process.argv.slice(2)) {
  const [key, ...rest] = arg.replace(/^--/, '').split('=');
  options[key] = rest.join('=');
}
if (!options.app) {
  console.error('usage: node bench/log_pipeline_page.mjs --app=PATH [--lines=N] [--rounds=R]');
  process.exit(2);
}
const LINES = Number(options.lines ?? 20_000);
const ROUNDS = Math.max(1, Number(options.rounds ?? 3));

// The node's usual lines: a prefixed one with a colour-coded word on standard output, a
// prefixed warning on standard error; {i} is the line's index in its stream.
const scenario = {
  start: {
    lock: false,
    stay: false,
    actions: [
      { out: '12:00:00.123 INFO \u001b[32maccepted\u001b[0m block {i} from peer 12D3KooWQm7n', repeat: LINES },
      { err: '12:00:01 WARN peer {i} slow to answer, retrying', repeat: LINES },
    ],
  },
};

// In the page: listen to "node-log", start the node, and answer once every line has arrived.
const PAGE_RUN = `
const [lines, done] = arguments;
const ipc = window.__KELVORANE_IPC__;
let out = 0, err = 0, disorder = null, start = 0;
const check = (match, expected) => (match && Number(match[1]) !== expected && disorder === null
  ? (disorder = match[0]) : null);
ipc.listen('node-log', ({ payload }) => {
  const o = /^accepted block (\\d+) /.exec(payload.message);
  const e = payload.level === 'warn' ? /^peer (\\d+) slow/.exec(payload.message) : null;
  if (o) { check(o, out); ++out; }
  if (e) { check(e, err); ++err; }
  if (out === lines && err === lines) done({ ms: performance.now() - start, out, err, disorder });
}).then(() => {
  start = performance.now();
  return ipc.invoke('start_node', { password: 'bench pass phrase' });
}).catch((error) => done({ error: String(error) }));
`;

async function intoPage() {
  const app = await launchApp({
    binary: path.resolve(options.app),
    setup: (sandbox) => installFakeNode(sandbox, scenario),
  });
  try {
    await app.session.setTimeouts({ script: 600_000 });
    const result = await app.execAsync(PAGE_RUN, LINES);
    if (result.error) throw new Error(`start_node: ${result.error}`);
    if (result.disorder !== null) throw new Error(`a line out of order: ${result.disorder}`);
    return result.ms / 1000;
  } finally {
    await app.close();
  }
}

// The same program and scenario, its two streams each through cat to /dev/null.
async function throughCat() {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'kel-log-page-bench-'));
  try {
    const file = path.join(dir, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    const env = { PATH: process.env.PATH, HOME: dir, KELVORANE_HOME: dir, FAKE_NODE_SCENARIO: file };
    const exited = (child) => new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    const start = performance.now();
    const node = spawn(process.execPath, [path.join(FAKE_NODE_PACKAGE, 'dist/index.js'), 'start'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const null1 = fs.openSync('/dev/null', 'w');
    const null2 = fs.openSync('/dev/null', 'w');
    const catOut = spawn('cat', [], { stdio: [node.stdout, null1, 'inherit'] });
    const catErr = spawn('cat', [], { stdio: [node.stderr, null2, 'inherit'] });
    const codes = await Promise.all([exited(node), exited(catOut), exited(catErr)]);
    const seconds = (performance.now() - start) / 1000;
    fs.closeSync(null1);
    fs.closeSync(null2);
    if (codes.some((code) => code !== 0)) throw new Error(`exit codes ${codes.join(', ')}`);
    return seconds;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

let bestPage = Infinity;
let bestCat = Infinity;
for (let round = 1; round <= ROUNDS; ++round) {
  const page = await intoPage();
  const cat = await throughCat();
  bestPage = Math.min(bestPage, page);
  bestCat = Math.min(bestCat, cat);
  console.log(`log pipeline into the page, round ${round}: page ${page.toFixed(3)} s, cat ${cat.toFixed(3)} s`);
}
const total = 2 * LINES;
console.log(`log pipeline into the page: ${total} lines (${LINES} per stream), best of ${ROUNDS} rounds`);
console.log(`  readers, buffer, events into the page: ${Math.round(total / bestPage)} lines/s`);
console.log(`  cat to /dev/null (same program):      ${Math.round(total / bestCat)} lines/s`);
console.log(`  ratio page / cat: ${(bestPage / bestCat).toFixed(2)}x the time; no line lost or reordered`);
