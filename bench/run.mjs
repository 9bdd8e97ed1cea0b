// Benchmarks of the application against a bare WebKitGTK window showing the same page, measured
// in the same run and printed as ratios:
//   1. start to first paint: from spawning the program until the page's background colour
//      (#0a0a0f) shows in the X server's framebuffer, watched from outside for both programs;
//   2. memory after boot: the PSS of the program's whole process tree (its WebKit processes);
//   3. round trip page -> native -> page: 1000 sequential coordinator_url calls through the
//      page's bridge against 1000 bare script-message echoes, timed inside the page.
// Every start gets a fresh home, X server and D-Bus session; both programs get the same
// environment and rendering settings.
//
//   node bench/run.mjs --app=PATH --bare=PATH --page-dir=DIR [--page-dir=DIR ...]
//                      [--runs=N] [--calls=N] [--parts=start,trip] [--background=RRGGBB]
//
// The page folders are the ones the application's asset table was built from.
//
// `cmake --build <build dir> --target bench` builds both programs and runs this.

import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  closeSandbox,
  installFakeNode,
  launchApp,
  makeSandbox,
  startDbus,
  startInSandbox,
  startXvfb,
  stopProcess,
} from '../tests/e2e/harness.mjs';

const options = { 'page-dir': [] };
for (const arg of process.argv.slice(2)) {
  const [key, ...rest] = arg.replace(/^--/, '').split('=');
  if (key === 'page-dir') options[key].push(rest.join('='));
  else options[key] = rest.join('=');
}
if (!options.app || !options.bare || options['page-dir'].length === 0) {
  console.error(
    'usage: node bench/run.mjs --app=PATH --bare=PATH --page-dir=DIR [--page-dir=DIR ...] [--runs=N] [--calls=N]',
  );
  process.exit(2);
}
const RUNS = Number(options.runs ?? 9);
const CALLS = Number(options.calls ?? 1000);
const SETTLE_MS = 3_000; // after the first paint, before the memory is read
const SCREEN = { width: 1920, height: 1080 };
// The page's background; --background=RRGGBB for a page of another colour.
const BACKGROUND_HEX = (options.background ?? '0a0a0f').toLowerCase();
const BACKGROUND = {
  r: parseInt(BACKGROUND_HEX.slice(0, 2), 16),
  g: parseInt(BACKGROUND_HEX.slice(2, 4), 16),
  b: parseInt(BACKGROUND_HEX.slice(4, 6), 16),
};

const programs = {
  // The application starts on a ready machine (its node package installed), as a user's does
  // after the first run: the boot then checks the package instead of installing it.
  app: { binary: options.app, args: [], prepare: (sandbox) => installFakeNode(sandbox) },
  bare: { binary: options.bare, args: options['page-dir'].map((dir) => `--page-dir=${dir}`) },
};

// ---------------------------------------------------------------------------------------------
// The framebuffer of Xvfb -fbdir: an XWD file that the server keeps mapped and draws into.

function openFramebuffer(file) {
  const fd = fs.openSync(file, 'r');
  const header = Buffer.alloc(100);
  fs.readSync(fd, header, 0, 100, 0);
  const field = (i) => header.readUInt32BE(i * 4);
  const fb = {
    fd,
    headerSize: field(0),
    width: field(4),
    height: field(5),
    byteOrder: field(7), // 0: least significant byte first
    bitsPerPixel: field(11),
    bytesPerLine: field(12),
    masks: { r: field(14), g: field(15), b: field(16) },
    colours: field(19),
  };
  if (fb.bitsPerPixel !== 32) throw new Error(`framebuffer has ${fb.bitsPerPixel} bits per pixel, expected 32`);
  fb.pixels = fb.headerSize + fb.colours * 12;
  fb.cell = Buffer.alloc(4);
  return fb;
}

function channel(value, mask) {
  let shift = 0;
  while (mask && !((mask >>> shift) & 1)) ++shift;
  return (value & mask) >>> shift;
}

function pixelAt(fb, x, y) {
  fs.readSync(fb.fd, fb.cell, 0, 4, fb.pixels + y * fb.bytesPerLine + x * 4);
  const v = fb.byteOrder === 0 ? fb.cell.readUInt32LE(0) : fb.cell.readUInt32BE(0);
  return { r: channel(v, fb.masks.r), g: channel(v, fb.masks.g), b: channel(v, fb.masks.b) };
}

// Points inside the centred 1100 x 750 window: near its corners and at its centre. The page's
// background at any of them means the page has been painted.
function samplePoints() {
  const left = (SCREEN.width - 1100) / 2;
  const top = (SCREEN.height - 750) / 2;
  const inset = 12;
  return [
    [left + inset, top + inset],
    [left + 1100 - inset, top + inset],
    [left + inset, top + 750 - inset],
    [left + 1100 - inset, top + 750 - inset],
    [left + 550, top + 375],
  ];
}

async function waitForBackground(fb, child, deadlineMs = 30_000) {
  const points = samplePoints();
  const end = performance.now() + deadlineMs;
  for (;;) {
    for (const [x, y] of points) {
      const p = pixelAt(fb, x, y);
      if (p.r === BACKGROUND.r && p.g === BACKGROUND.g && p.b === BACKGROUND.b) return performance.now();
    }
    if (child.exitCode !== null || child.signalCode !== null) throw new Error('the program ended before it painted');
    if (performance.now() > end) {
      throw new Error(`the page's background #${BACKGROUND_HEX} did not show within ${deadlineMs} ms (does the page set it?)`);
    }
    await sleep(1);
  }
}

// ---------------------------------------------------------------------------------------------
// Process tree and memory

function processTree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const tree = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    tree.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

function pssKiB(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const match = text.match(/^Pss:\s+(\d+) kB/m);
  return match ? Number(match[1]) : 0;
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// ---------------------------------------------------------------------------------------------
// Measurements

async function startAndMeasure(program) {
  const sandbox = await makeSandbox();
  try {
    const fbdir = path.join(sandbox.dirs.root, 'fb');
    fs.mkdirSync(fbdir);
    await startXvfb(sandbox, { screen: `${SCREEN.width}x${SCREEN.height}x24`, fbdir });
    await startDbus(sandbox);
    if (program.prepare) await program.prepare(sandbox);
    const fb = openFramebuffer(path.join(fbdir, 'Xvfb_screen0'));
    try {
      const started = performance.now();
      const child = startInSandbox(sandbox, program.binary, program.args, { name: 'program' });
      const painted = await waitForBackground(fb, child);
      await sleep(SETTLE_MS);
      const tree = processTree(child.pid);
      const parts = tree.map((pid) => ({ pid, name: comm(pid), kib: pssKiB(pid) }));
      const pss = parts.reduce((sum, p) => sum + p.kib, 0);
      await stopProcess(child);
      return { paintMs: painted - started, pssMiB: pss / 1024, parts };
    } finally {
      fs.closeSync(fb.fd);
    }
  } finally {
    await closeSandbox(sandbox);
  }
}

const ROUND_TRIP = {
  app: `
    const [calls, done] = arguments;
    const ipc = window.__KELVORANE_IPC__;
    (async () => {
      for (let i = 0; i < 100; ++i) await ipc.invoke('coordinator_url', {});
      const t0 = performance.now();
      for (let i = 0; i < calls; ++i) await ipc.invoke('coordinator_url', {});
      done({ ms: (performance.now() - t0) / calls });
    })().catch((e) => done({ error: String(e) }));`,
  bare: `
    const [calls, done] = arguments;
    const echo = window.webkit.messageHandlers.echo;
    const message = { name: 'coordinator_url', args: {} };
    (async () => {
      for (let i = 0; i < 100; ++i) await echo.postMessage(message);
      const t0 = performance.now();
      for (let i = 0; i < calls; ++i) await echo.postMessage(message);
      done({ ms: (performance.now() - t0) / calls });
    })().catch((e) => done({ error: String(e) }));`,
};

async function roundTrip(side, rounds = 5) {
  const program = programs[side];
  const app = await launchApp({
    binary: program.binary,
    args: program.args,
    ready: side === 'bare' ? `return document.readyState === 'complete'` : undefined,
  });
  try {
    await app.session.setTimeouts({ script: 120_000 });
    const results = [];
    for (let i = 0; i < rounds; ++i) {
      const r = await app.session.executeAsync(ROUND_TRIP[side], [CALLS], { timeoutMs: 130_000 });
      if (r.error) throw new Error(`${side} round trip: ${r.error}`);
      results.push(r.ms);
    }
    return results;
  } finally {
    await app.close();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function line(label, app, bare, unit, digits, goal) {
  const ratio = app / bare;
  const verdict = ratio <= goal ? 'ok' : 'MISSED';
  console.log(
    `${label.padEnd(26)} app ${app.toFixed(digits).padStart(8)} ${unit.padEnd(4)} bare ${bare
      .toFixed(digits)
      .padStart(8)} ${unit.padEnd(4)} ratio ${ratio.toFixed(2)}x  (goal <= ${goal}x) ${verdict}`,
  );
  return ratio <= goal;
}

const parts = new Set((options.parts ?? 'start,trip').split(','));
const verdicts = [];

if (parts.has('start')) {
  const samples = { app: [], bare: [] };
  console.log(`start and memory: ${RUNS} starts of each program, alternating; settle ${SETTLE_MS} ms before PSS`);
  for (let run = 0; run < RUNS; ++run) {
    for (const side of run % 2 ? ['bare', 'app'] : ['app', 'bare']) {
      const r = await startAndMeasure(programs[side]);
      samples[side].push(r);
      console.log(
        `  ${side.padEnd(4)} run ${run + 1}: first paint ${r.paintMs.toFixed(0)} ms, PSS ${r.pssMiB.toFixed(1)} MiB ` +
          `(${r.parts.map((p) => `${p.name} ${(p.kib / 1024).toFixed(1)}`).join(', ')})`,
      );
    }
  }
  const paint = (side) => median(samples[side].map((s) => s.paintMs));
  const pss = (side) => median(samples[side].map((s) => s.pssMiB));
  verdicts.push(() => line('start to first paint', paint('app'), paint('bare'), 'ms', 0, 1.15));
  verdicts.push(() => line('PSS after boot', pss('app'), pss('bare'), 'MiB', 1, 1.2));
}

if (parts.has('trip')) {
  console.log(`round trip: ${CALLS} sequential calls per round, 5 rounds per program`);
  const trips = { app: await roundTrip('app'), bare: await roundTrip('bare') };
  for (const side of ['app', 'bare']) {
    console.log(`  ${side.padEnd(4)} ms per call: ${trips[side].map((v) => v.toFixed(3)).join(', ')}`);
  }
  verdicts.push(() => line('round trip (per call)', median(trips.app), median(trips.bare), 'ms', 3, 1.5));
}

console.log('');
const ok = verdicts.map((verdict) => verdict()).every(Boolean);
console.log(ok ? 'all goals met' : 'a goal was missed');
process.exitCode = ok ? 0 : 1;
