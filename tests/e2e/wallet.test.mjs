// The wallet commands and the sub-command pass-through through the real bridge, against the
// fake node program: answers with their keys in order, what the children were given, the input
// checks and refusals that start no child, and no pass phrase in the application's output.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { installFakeNode, launchApp } from './harness.mjs';

const PASSWORD = 'wallet e2e pass phrase';
const WALLET_KEYS = ['success', 'wallet_address', 'error_code', 'error_message'];
const EXISTS_KEYS = ['exists', 'wallet_path', 'config_exists'];
const COMMAND_KEYS = ['success', 'output', 'error'];

// Calls a command in the page and hands the answer back as the page's JSON text: WebDriver's
// own serialisation does not keep key order, JSON.stringify in the page does (and so does
// JSON.parse here), so the parsed answer's keys are in the order the page received them.
async function invokeOrdered(app, name, args = {}) {
  const settled = await app.execAsync(
    `const [name, args, done] = arguments;
     window.__KELVORANE_IPC__.invoke(name, args).then(
       (value) => done({ ok: true, text: JSON.stringify(value) }),
       (reason) => done({ ok: false, reason: String(reason) }));`,
    name,
    args,
  );
  if (!settled.ok) throw new Error(`${name} was rejected: ${settled.reason}`);
  return JSON.parse(settled.text);
}

function assertRecord(answer, keys, expected) {
  assert.deepEqual(Object.keys(answer), keys, 'keys not in their order');
  assert.deepEqual(answer, expected);
}

// The process group of a running process.
function pgidOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

let app;
let fake;
const runsOf = (subcommand) => fake.records('run').filter((r) => r.subcommand === subcommand);
// The arguments the node program got after Node.js and its entry script.
const argsOf = (run) => run.argv.slice(2);

before(async () => {
  app = await launchApp({
    setup: async (sandbox) => {
      fake = await installFakeNode(sandbox);
    },
  });
});

after(() => app?.close());

describe('wallet commands', () => {
  let address;

  it('wallet_exists, then create_wallet hands over its inputs and makes the wallet', async () => {
    const walletPath = path.join(app.dirs.kelvoraneHome, 'wallet.json');
    assertRecord(await invokeOrdered(app, 'wallet_exists'), EXISTS_KEYS, {
      exists: false,
      wallet_path: walletPath,
      config_exists: false,
    });

    const created = await invokeOrdered(app, 'create_wallet', {
      password: PASSWORD,
      nodeName: 'node one',
      model: 'ollama/llama3.1',
      llmUrl: null,
      llmKey: '',
    });
    assert.deepEqual(Object.keys(created), WALLET_KEYS, 'keys not in their order');
    address = JSON.parse(fs.readFileSync(walletPath, 'utf8')).address;
    assert.deepEqual(created, { success: true, wallet_address: address, error_code: null, error_message: null });

    const [run] = runsOf('wallet-create');
    assert.deepEqual(argsOf(run), ['wallet-create', '--name', 'node one', '--model', 'ollama/llama3.1']);
    assert.equal(run.stdinText, `${PASSWORD}\n`, 'the pass phrase did not arrive on standard input');
    assert.equal(run.env.KELVORANE_PASSPHRASE_FROM_STDIN, 'true');
    assert.equal(run.env.NODE_ENV, undefined);
    assert.equal(run.pgid, pgidOf(app.pid), "the wallet child left the application's process group");
    assert.ok(!run.argv.some((a) => a.includes(PASSWORD)), 'the pass phrase is on the command line');

    assertRecord(await invokeOrdered(app, 'wallet_exists'), EXISTS_KEYS, {
      exists: true,
      wallet_path: walletPath,
      config_exists: true,
    });
  });

  it('unlock_wallet and create_wallet answer each outcome; the input checks start no child', async () => {
    const failure = (code, message) => ({ success: false, wallet_address: null, error_code: code, error_message: message });
    const cases = [
      ['unlock_wallet', { password: PASSWORD }, 'wallet-verify', { success: true, wallet_address: address, error_code: null, error_message: null }],
      ['unlock_wallet', { password: 'not the pass phrase' }, 'wallet-verify', failure('INVALID_PASSWORD', 'Incorrect password.')],
      ['unlock_wallet', { password: '' }, null, failure('EMPTY_PASSWORD', 'Password is required.')],
      ['create_wallet', { password: PASSWORD, nodeName: 'node two' }, 'wallet-create', failure('WALLET_ALREADY_EXISTS', 'A wallet already exists. Unlock with your existing password instead.')],
      ['create_wallet', { password: 'seven77', nodeName: '' }, null, failure('PASSWORD_TOO_SHORT', 'Password must be at least 8 characters.')],
      ['create_wallet', { password: PASSWORD, nodeName: '   ' }, null, failure('INVALID_NAME', 'Node name is required.')],
    ];
    for (const [command, args, child, expected] of cases) {
      const label = `${command} ${JSON.stringify(args)}`;
      const counted = { create: runsOf('wallet-create').length, verify: runsOf('wallet-verify').length };
      const answer = await invokeOrdered(app, command, args);
      assert.deepEqual(Object.keys(answer), WALLET_KEYS, `${label}: keys not in their order`);
      assert.deepEqual(answer, expected, label);
      const started = {
        'wallet-create': runsOf('wallet-create').length - counted.create,
        'wallet-verify': runsOf('wallet-verify').length - counted.verify,
      };
      assert.deepEqual(started, { 'wallet-create': child === 'wallet-create' ? 1 : 0, 'wallet-verify': child === 'wallet-verify' ? 1 : 0 }, label);
    }
  });

  it("writes one diagnostic per completed run, and the pass phrase never reaches the application's output", () => {
    const lines = app.output().split('\n');
    const diagnostics = lines.filter((l) => /^\[kelvorane-node-ui\] (create|unlock)_wallet exit=/.test(l));
    // Two create runs and two unlock runs got past the input checks.
    assert.equal(diagnostics.length, 4, diagnostics.join('\n'));
    assert.ok(
      diagnostics.includes(`[kelvorane-node-ui] create_wallet exit=Some(0) stdout="__WALLET_OK__ ${address}\\n" stderr=""`),
      diagnostics.join('\n'),
    );
    assert.ok(diagnostics.some((l) => l.startsWith('[kelvorane-node-ui] unlock_wallet exit=Some(1) ')));
    assert.ok(!app.output().includes(PASSWORD), 'the pass phrase is in the output');
  });
});

describe('run_command', () => {
  it('answers refusals in its CommandResult and starts nothing', async () => {
    const cases = [
      ['stake', ['-1'], "Invalid stake: positional arguments must not start with '-' (would be parsed as a flag)"],
      ['Stake', ['5'], 'Command `Stake` is not in the allowlist. Refusing to invoke.'],
      ['withdraw-sol', ['1', 'an address'], 'Invalid withdraw-sol: argument contains characters outside the safe set'],
      ['config', ['--show', 'x'], '`config --show` does not take a value'],
      ['stake', ['x'.repeat(513)], 'Invalid stake: argument exceeds 512 bytes'],
    ];
    for (const [command, args, error] of cases) {
      const answer = await invokeOrdered(app, 'run_command', { command, args, password: null });
      assertRecord(answer, COMMAND_KEYS, { success: false, output: '', error });
    }
    const refused = new Set(['stake', 'Stake', 'withdraw-sol', 'config']);
    assert.deepEqual(fake.records('run').filter((r) => refused.has(r.subcommand)), [], 'a refused sub-command was run');
  });

  it('runs an admitted sub-command in a process group of its own', async () => {
    const answer = await invokeOrdered(app, 'run_command', { command: 'stake', args: ['5'] });
    assertRecord(answer, COMMAND_KEYS, { success: true, output: 'ok stake 5\n', error: null });
    const [run] = runsOf('stake');
    assert.deepEqual(argsOf(run), ['stake', '5']);
    assert.equal(run.pgid, run.pid);
    assert.equal(run.env.NODE_ENV, 'production');
    assert.equal(run.fds['0'], '/dev/null', 'without a pass phrase standard input is the null device');
  });
});
