// The dashboard panels on the real application with the fake node program: a stake and an
// unstake that the Stake panel sees confirmed on the chain, a withdrawal, the key export and its
// copy to the desktop clipboard, a settings save into the node's configuration and the settings
// record, and the Logs panel following the node's output and exporting it twice.
//
// One application serves every case, in order: the boot checks the installed fake package
// against a loopback registry, runs its dependency step, and the page is unlocked through its own
// unlock screen with the pass phrase of a wallet made beforehand.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { freePort, launchApp, startInSandbox, waitFor } from './harness.mjs';

const run = promisify(execFile);

const FAKE_NODE_PACKAGE = fileURLToPath(new URL('../fake-node/package', import.meta.url));
const FAKE_NODE_ENTRY = path.join(FAKE_NODE_PACKAGE, 'dist/index.js');
const FAKE_NODE_VERSION = JSON.parse(fs.readFileSync(path.join(FAKE_NODE_PACKAGE, 'package.json'), 'utf8')).version;
const DIST_TAGS_PATH = '/-/package/@kelvorane-network%2Fnode/dist-tags';

const PASSPHRASE = 'correct horse battery staple';
const NODE_NAME = 'Panel Test Node';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// What a confirmation may take: its first poll comes 3,000 ms after the sub-command answered,
// and each poll runs the node program's chain query.
const CONFIRMATION_WAIT_MS = 60_000;

// The node's output for the Logs panel: a first batch that overflows the box, then, once the
// test allows it, a second batch.
const FIRST_BATCH = 90;
const SECOND_BATCH = 60;

// ---------------------------------------------------------------------------------------------
// Fixtures

// The package registry's answer for the node package: the installed version is the latest.
async function startRegistry() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.method === 'GET' && req.url === DIST_TAGS_PATH) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ latest: FAKE_NODE_VERSION }));
    } else {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":"not found"}');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    requests,
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The fake node program's record lines of runs, oldest first.
function nodeRuns(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((line) => line.kind === 'run');
}

// The arguments after the entry script.
const argsOf = (record) => record.argv.slice(2);

// ---------------------------------------------------------------------------------------------
// Driving the page

async function element(app, xpath) {
  const found = await app.session.command('POST', '/element', { using: 'xpath', value: xpath });
  return { [ELEMENT]: found[ELEMENT] };
}

// Waits until the element exists and is enabled, then clicks it as a user would.
async function click(app, xpath, what = xpath) {
  await waitFor(
    () => app.exec(`const [x] = arguments; const e = document.evaluate(x, document, null, 9, null).singleNodeValue; return !!e && !e.disabled;`, xpath),
    { what: `${what} to be enabled` },
  );
  await app.session.click(await element(app, xpath));
}

// Types into an input key by key; `replace` selects what it holds first, so the keys replace it.
async function type(app, xpath, text, { replace = false } = {}) {
  const target = await element(app, xpath);
  const send = (keys) => app.session.command('POST', `/element/${target[ELEMENT]}/value`, { text: keys });
  // Control stays held to the end of one call: the selection and the text go in two.
  if (replace) await send('\uE009a\uE000');
  await send(text);
}

const button = (label) => `//main//button[normalize-space(.)=${JSON.stringify(label)}]`;
const labelled = (label) => `//main//button[@aria-label=${JSON.stringify(label)}]`;
const inputNamed = (name) => `//main//input[@name=${JSON.stringify(name)} or @id=${JSON.stringify(name)}]`;

async function openPanel(app, label, heading) {
  await click(app, `//nav//button[normalize-space(.)=${JSON.stringify(label)}]`, `the ${label} entry of the sidebar`);
  await waitFor(
    () => app.exec(`const [h] = arguments; return [...document.querySelectorAll('main h1')].some((e) => e.textContent === h);`, heading),
    { what: `the ${label} panel` },
  );
}

const mainText = (app) => app.exec(`return document.querySelector('main')?.textContent ?? ''`);

async function waitForText(app, text, options = {}) {
  try {
    await waitFor(async () => (await mainText(app)).includes(text), { what: `"${text}" on the page`, ...options });
  } catch (e) {
    e.message += `\n--- main area ---\n${(await mainText(app)).slice(0, 3000)}`;
    throw e;
  }
}

// The value of the statistic tile with this caption in the active panel.
const tileValue = (app, caption) =>
  app.exec(
    `const [caption] = arguments;
     const label = [...document.querySelectorAll('main div')].find((e) => e.children.length === 0 && e.textContent === caption);
     return label?.nextElementSibling?.querySelector('span')?.textContent ?? null;`,
    caption,
  );

// A number in the page's own locale form, at most `digits` fraction digits (what the tiles show).
const pageNumber = (app, value, digits = 4) =>
  app.exec(
    `const [v, d] = arguments; return new Intl.NumberFormat(undefined, { maximumFractionDigits: d }).format(v);`,
    value,
    digits,
  );

// ---------------------------------------------------------------------------------------------

describe('the dashboard panels', () => {
  let registry;
  let app;
  let record;
  let downloads;
  let releaseSecondBatch;
  let wallet;

  before(async () => {
    registry = await startRegistry();
    const closedPort = await freePort();
    app = await launchApp({
      env: {
        KELVORANE_NODE_BIN: process.execPath,
        npm_config_registry: registry.url,
        npm_config_update_notifier: 'false',
        // The capacity check before a start meets a closed loopback port; the start goes on.
        COORDINATOR_URL: `http://127.0.0.1:${closedPort}`,
      },
      setup: async (sandbox) => {
        const { dirs, env } = sandbox;
        const packages = path.join(dirs.kelvoraneHome, 'npm-global/lib/node_modules/@kelvorane-network');
        await fsp.mkdir(packages, { recursive: true });
        await fsp.symlink(FAKE_NODE_PACKAGE, path.join(packages, 'node'));
        record = path.join(dirs.record, 'fake-node.jsonl');
        env.FAKE_NODE_RECORD = record;

        releaseSecondBatch = path.join(dirs.record, 'second-batch');
        const scenario = path.join(dirs.record, 'scenario.json');
        await fsp.writeFile(
          scenario,
          JSON.stringify({
            start: {
              actions: [
                // One stream only, so that the lines arrive in the order written.
                { out: 'first batch line {i}', repeat: FIRST_BATCH },
                { out: '12:00:01.250 \u001b[33mWARN\u001b[0m first batch ends' },
                { waitFile: releaseSecondBatch },
                { out: 'second batch line {i}', repeat: SECOND_BATCH },
                { out: '12:00:02 ERROR second batch ends' },
              ],
            },
          }),
        );
        env.FAKE_NODE_SCENARIO = scenario;

        // The wallet that the unlock screen opens, made by the node program itself.
        const creation = execFile(process.execPath, [FAKE_NODE_ENTRY, 'wallet-create', '--name', 'Fake Node'], {
          env: { ...env, KELVORANE_PASSPHRASE_FROM_STDIN: 'true' },
        });
        creation.stdin.end(`${PASSPHRASE}\n`);
        await new Promise((resolve, reject) =>
          creation.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`wallet-create exited ${code}`)))),
        );
        wallet = JSON.parse(await fsp.readFile(path.join(dirs.kelvoraneHome, 'wallet.json'), 'utf8'));

        // Exports land here.
        downloads = path.join(dirs.home, 'Exports');
        await fsp.writeFile(path.join(dirs.config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Exports"\n');

        // An unlocked Secret Service on the private bus, for the key that the settings save keeps.
        // Without a display, so that it never asks anything.
        const keyringEnv = { ...env };
        delete keyringEnv.DISPLAY;
        startInSandbox(
          sandbox,
          '/bin/sh',
          ['-c', 'printf %s "$1" | exec gnome-keyring-daemon --foreground --unlock --components=secrets', 'sh', 'kel-e2e-keyring'],
          { name: 'keyring', env: keyringEnv },
        );
        await run('gdbus', ['wait', '--session', '--timeout', '20', 'org.freedesktop.secrets'], { env: keyringEnv });
      },
    });

    // The boot ends on the unlock screen; the pass phrase opens the dashboard.
    await waitFor(() => app.exec(`return !!document.querySelector('input[name="password"]')`), {
      timeoutMs: 60_000,
      what: 'the unlock screen',
    });
    await type(app, '//input[@name="password"]', PASSPHRASE);
    await click(app, '//button[normalize-space(.)="Unlock Node"]', 'the unlock button');
    await waitFor(() => app.exec(`return !!document.querySelector('nav')`), { timeoutMs: 30_000, what: 'the dashboard' });
  });

  after(async () => {
    await app?.close();
    await registry?.close();
  });

  it('booted against the registry with the installed package taken as current', () => {
    assert.ok(registry.requests.includes(DIST_TAGS_PATH), `registry requests: ${JSON.stringify(registry.requests)}`);
    const runs = nodeRuns(record);
    assert.ok(runs.some((r) => r.subcommand === 'install-deps'), 'the dependency step did not run');
    const unlock = runs.find((r) => r.subcommand === 'wallet-verify');
    assert.equal(unlock?.stdinText, `${PASSPHRASE}\n`);
    // No install replaced the package that was there.
    const installed = path.join(app.dirs.kelvoraneHome, 'npm-global/lib/node_modules/@kelvorane-network/node');
    assert.equal(fs.readlinkSync(installed), FAKE_NODE_PACKAGE);
  });

  it('stakes and unstakes, each confirmed once the chain shows the new stake', async () => {
    await openPanel(app, 'Stake', 'Stake');
    await waitFor(async () => (await tileValue(app, 'Staked KLV')) === (await pageNumber(app, 500)), {
      what: 'the first chain record (staked 500)',
    });
    const cases = [
      { direction: 'stake', card: 'stake-card', button: 'Stake', label: 'Stake', amount: '25', staked: 525, klv: 1175 },
      { direction: 'unstake', card: 'unstake-card', button: 'Unstake', label: 'Unstake', amount: '25', staked: 500, klv: 1200 },
    ];
    for (const c of cases) {
      const runsBefore = nodeRuns(record).length;
      const field = `//main//*[@data-testid="${c.card}"]//input[@type="number"]`;
      await type(app, field, c.amount, { replace: true });
      await click(app, `//main//*[@data-testid="${c.card}"]//button[normalize-space(.)="${c.button}"]`, `the ${c.button} button`);
      const shown = await pageNumber(app, c.staked);
      await waitForText(app, `${c.label} confirmed — staked is now ${shown} KLV`, { timeoutMs: CONFIRMATION_WAIT_MS });

      const runs = nodeRuns(record).slice(runsBefore);
      const moves = runs.filter((r) => r.subcommand === c.direction);
      assert.equal(moves.length, 1, `${c.direction} runs: ${JSON.stringify(moves.map(argsOf))}`);
      assert.deepEqual(argsOf(moves[0]), [c.direction, c.amount]);
      assert.equal(moves[0].stdinText, `${PASSPHRASE}\n`, 'the pass phrase did not reach the sub-command');
      assert.equal(moves[0].env.NODE_ENV, 'production');
      // The confirmation came from a chain query run after the sub-command.
      const moveAt = runs.indexOf(moves[0]);
      assert.ok(runs.slice(moveAt + 1).some((r) => r.subcommand === 'chain-info'), 'no chain query after the move');

      assert.equal(await tileValue(app, 'Staked KLV'), shown);
      assert.equal(await tileValue(app, 'Available KLV'), await pageNumber(app, c.klv));
      await waitFor(
        async () => (await app.exec(`return [...document.querySelectorAll('main button')].map((b) => b.textContent)`)).includes(c.button),
        { what: `the ${c.button} button to read "${c.button}" again` },
      );
    }
  });

  it('withdraws SOL to an address and shows the new balance', async () => {
    await openPanel(app, 'Wallet', 'Wallet');
    const destination = 'So1DestinationAddress1111111111111111111111';
    assert.equal(await tileValue(app, 'SOL Balance'), await pageNumber(app, 1.5));
    await type(app, inputNamed('destination'), destination);
    await type(app, inputNamed('withdrawAmount'), '0.25');
    assert.equal(await app.exec(`return document.querySelector('main input[name="withdrawAmount"]').value`), '0.25');
    await click(app, button('Withdraw SOL'), 'the Withdraw SOL button');
    await waitForText(app, 'Withdrawal submitted. It may take a few seconds to confirm.');

    const withdrawals = nodeRuns(record).filter((r) => r.subcommand.startsWith('withdraw-'));
    assert.deepEqual(withdrawals.map(argsOf), [['withdraw-sol', '0.25', destination]]);
    assert.equal(withdrawals[0].stdinText, `${PASSPHRASE}\n`);
    // The panel refreshes after the withdrawal: the balance drops, the form is emptied.
    await waitFor(async () => (await tileValue(app, 'SOL Balance')) === (await pageNumber(app, 1.25)), {
      what: 'the SOL balance after the withdrawal',
    });
    const form = await app.exec(
      `return ['destination', 'withdrawAmount'].map((n) => document.querySelector('main input[name="' + n + '"]').value)`,
    );
    assert.deepEqual(form, ['', '']);
  });

  it('exports the key, hides it, and copies it to the clipboard', async () => {
    await openPanel(app, 'Wallet', 'Wallet');
    const runsBefore = nodeRuns(record).length;
    await click(app, button('Show private key'), 'the Show private key button');
    const keyBox = `return document.querySelector('[data-testid="key-box"]')?.textContent ?? null`;
    await waitFor(async () => (await app.exec(keyBox)) === wallet.privateKey, { what: 'the exported key in the key box' });
    const exports = nodeRuns(record).slice(runsBefore).filter((r) => r.subcommand === 'export-key');
    assert.equal(exports.length, 1);
    assert.deepEqual(argsOf(exports[0]), ['export-key']);
    assert.equal(exports[0].stdinText, `${PASSPHRASE}\n`);

    await click(app, labelled('Hide key'), 'the Hide key button');
    await waitFor(async () => (await app.exec(keyBox)) === '••••••••••••', { what: 'the twelve bullets' });
    const inDocument = await app.exec(`const [k] = arguments; return document.documentElement.outerHTML.includes(k)`, wallet.privateKey);
    assert.equal(inDocument, false, 'the hidden key is still in the document');

    // Copying while hidden still copies the key, and only then shows the copied look.
    await click(app, labelled('Copy key'), 'the Copy key button');
    const clipboard = async () => {
      try {
        const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o'], { env: app.env, timeout: 10_000 });
        return stdout;
      } catch {
        return null;
      }
    };
    await waitFor(async () => (await clipboard()) === wallet.privateKey, { what: 'the key on the desktop clipboard' });
    assert.equal(
      await app.exec(`return !!document.querySelector('main button[aria-label="Copy key"] svg.text-emerald-400')`),
      true,
      'the copy button does not show its copied look',
    );
  });

  it('saves the settings into the node configuration and the settings record', async () => {
    const key = 'sk-panel-test-0123456789';
    await openPanel(app, 'Settings', 'Settings');
    await waitFor(async () => (await app.exec(`return document.querySelector('main input[name="nodeName"]')?.value`)) === 'Fake Node', {
      what: 'the loaded node name',
    });
    const runsBefore = nodeRuns(record).length;

    await type(app, inputNamed('nodeName'), NODE_NAME, { replace: true });
    await click(app, '//main//select[@id="provider"]/option[@value="openai"]', 'the OpenAI provider');
    await waitFor(() => app.exec(`return !!document.querySelector('main input#llmApiKey')`), { what: 'the key field' });
    // Typed one key at a time into the hidden field: every character stays.
    await type(app, inputNamed('llmApiKey'), key);
    assert.equal(await app.exec(`return document.querySelector('main input#llmApiKey').value`), '•'.repeat(key.length));
    await click(app, button('Save'), 'the Save button');
    await waitForText(app, 'Config saved successfully');
    // The reload after the save shows the stored key as configured.
    await waitForText(app, 'A key is configured. Click the eye to reveal, or type a new one to replace it.');

    const configRuns = () =>
      nodeRuns(record)
        .slice(runsBefore)
        .filter((r) => r.subcommand === 'config')
        .map(argsOf);
    await waitFor(() => configRuns().length >= 4, { what: 'the reload after the save' });
    assert.deepEqual(configRuns(), [
      ['config', '--set-name', NODE_NAME],
      ['config', '--set-model', 'openai/gpt-4o'],
      ['config', '--set-llm-key', key],
      ['config', '--show'],
    ]);
    const config = JSON.parse(await fsp.readFile(path.join(app.dirs.kelvoraneHome, 'config.json'), 'utf8'));
    assert.deepEqual(config, { name: NODE_NAME, defaultModel: 'openai/gpt-4o', llmKey: key });
    assert.deepEqual(await app.invoke('get_ui_settings', {}), {
      ollamaUrl: '',
      llmProvider: 'openai',
      llmModelSlug: 'openai/gpt-4o',
      llmApiKey: key,
    });
    // The file beside the credential store never holds the key.
    const file = JSON.parse(await fsp.readFile(path.join(app.dirs.kelvoraneHome, 'ui-settings.json'), 'utf8'));
    assert.equal(file.llmApiKey, '');
    const shown = await app.exec(
      `return { name: document.querySelector('main input[name="nodeName"]').value, provider: document.querySelector('main select#provider').value }`,
    );
    assert.deepEqual(shown, { name: NODE_NAME, provider: 'openai' });
  });

  it('follows the node output to the end of the box and exports it twice', async () => {
    await openPanel(app, 'Logs', 'Logs');

    const rows = () =>
      app.exec(
        `return [...document.querySelectorAll('[data-testid="log-row"]')].map((r) => {
           const [timestamp, level, message] = [...r.children].map((c) => c.textContent);
           return { timestamp, level, message };
         })`,
      );
    const box = () =>
      app.exec(
        `const b = document.querySelector('[data-testid="log-box"]');
         return { top: b.scrollTop, height: b.clientHeight, scroll: b.scrollHeight };`,
      );
    const atEnd = ({ top, height, scroll }) => scroll > height && Math.abs(scroll - height - top) <= 1;
    const lastMessage = async () => (await rows()).at(-1)?.message;

    const expected = [
      ...Array.from({ length: FIRST_BATCH }, (_, i) => ({ level: 'STDOUT', message: `first batch line ${i}` })),
      { level: 'WARN', message: 'first batch ends' },
    ];
    // The boot's dependency step printed one line of its own before the node ever ran.
    const initial = (await rows()).map(({ level, message }) => ({ level, message }));
    assert.deepEqual(initial, [{ level: 'INFO', message: 'collecting 3 packages' }]);
    await click(app, labelled('Start node'), 'the Start node button');
    await waitFor(async () => (await lastMessage()) === 'first batch ends', { what: 'the first batch' });
    const first = await rows();
    assert.deepEqual(first.map(({ level, message }) => ({ level, message })), [...initial, ...expected]);
    for (const row of first) assert.match(row.timestamp, /^\d{2}:\d{2}:\d{2}\.\d{3}$/);
    await waitFor(async () => atEnd(await box()), { what: 'the box at its end' });
    await waitFor(() => app.exec(`return !!document.querySelector('main button[aria-label="Stop node"]')`), {
      what: 'the Stop node button of the running node',
    });
    const firstFile = await exportLogs(first);

    // The user scrolls up; new lines bring the end back into view.
    await app.exec(`document.querySelector('[data-testid="log-box"]').scrollTop = 0`);
    assert.equal((await box()).top, 0);
    await fsp.writeFile(releaseSecondBatch, '');
    await waitFor(async () => (await lastMessage()) === 'second batch ends', { what: 'the second batch' });
    await waitFor(async () => atEnd(await box()), { what: 'the box back at its end' });
    const all = await rows();
    assert.deepEqual(all.slice(0, first.length), first);
    assert.deepEqual(all.slice(first.length).map(({ level, message }) => ({ level, message })), [
      ...Array.from({ length: SECOND_BATCH }, (_, i) => ({ level: 'STDOUT', message: `second batch line ${i}` })),
      { level: 'ERROR', message: 'second batch ends' },
    ]);
    const secondFile = await exportLogs(all);

    // Two files of the same day: the second takes the next free name.
    assert.equal(path.dirname(firstFile), downloads);
    assert.equal(secondFile, firstFile.replace(/\.txt$/, ' (1).txt'));
    assert.deepEqual(fs.readdirSync(downloads).sort(), [path.basename(firstFile), path.basename(secondFile)].sort());
  });

  // Presses Export and waits for the file; checks that it holds exactly the rows shown, in the
  // export's line form. Answers the file's path.
  async function exportLogs(shownRows) {
    const saved = () => app.output().split('\n').filter((line) => line.startsWith('[kelvorane-node-ui] download saved to '));
    const before = saved().length;
    const dayBefore = new Date().toISOString().slice(0, 10);
    await click(app, button('Export'), 'the Export button');
    await waitFor(() => saved().length > before, { what: 'the export to be saved' });
    const dayAfter = new Date().toISOString().slice(0, 10);
    const file = saved()[before].slice('[kelvorane-node-ui] download saved to '.length);
    const names = new Set([dayBefore, dayAfter].map((day) => `kelvorane-logs-${day}`));
    assert.ok(names.has(path.basename(file).replace(/( \(\d+\))?\.txt$/, '')), `saved as ${file}`);
    const expected = shownRows.map((r) => `[${r.timestamp}] [${r.level}] ${r.message}`).join('\n');
    assert.deepEqual(await fsp.readFile(file), Buffer.from(expected, 'utf8'), `the bytes of ${file}`);
    return file;
  }
});
