import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import type { LogsPanelProps } from './panels/LogsPanel';
import type { MyNodePanelProps } from './panels/MyNodePanel';
import { renderToStaticMarkup } from 'react-dom/server';
import AppRoot from './AppRoot';
import { Page } from './Page';
import { advance, FakeIpc, renderStrict, runningStatus, sampleChainInfo } from './test/fakeIpc';

// The panels come later; these stand-ins record the props the root hands them.
const seen = vi.hoisted(() => ({}) as { myNode?: MyNodePanelProps; logs?: LogsPanelProps });
vi.mock('./panels/MyNodePanel', () => ({
  MyNodePanel: (p: MyNodePanelProps) => {
    seen.myNode = p;
    return (
      <div>
        <button onClick={p.onStart}>stub start</button>
        <button onClick={p.onStop}>stub stop</button>
      </div>
    );
  },
}));
vi.mock('./panels/LogsPanel', () => ({
  LogsPanel: (p: LogsPanelProps) => {
    seen.logs = p;
    return <div>stub logs</div>;
  },
}));

let ipc: FakeIpc;
let warn: MockInstance;
let error: MockInstance;

beforeEach(() => {
  vi.useFakeTimers();
  ipc = new FakeIpc();
  ipc.install();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
  delete seen.myNode;
  delete seen.logs;
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KELVORANE_IPC__;
});

async function mountPage() {
  const view = renderStrict(<Page />);
  await advance();
  return view;
}

/** Boots with an existing wallet and unlocks it. */
async function unlocked(password = 'correct horse') {
  ipc.on('wallet_exists', () => ({ exists: true }));
  const view = await mountPage();
  fireEvent.change(screen.getByLabelText('Vault passphrase'), { target: { value: password } });
  fireEvent.click(screen.getByRole('button', { name: 'Unlock Node' }));
  await advance();
  return view;
}

/** Boots without a wallet and fills in and submits the create form. */
async function created(password = 'secret-pass') {
  const view = await mountPage();
  fireEvent.change(screen.getByLabelText('Node Name'), { target: { value: 'Node A' } });
  fireEvent.change(screen.getByLabelText('Wallet Password'), { target: { value: password } });
  fireEvent.change(screen.getByLabelText('Confirm Password'), { target: { value: password } });
  fireEvent.click(screen.getByRole('button', { name: 'Create Node' }));
  await advance();
  return view;
}

async function pressStart() {
  fireEvent.click(screen.getByText('stub start'));
  await advance();
}

const onBootScreen = () => screen.queryByRole('heading', { name: 'Setting up Kelvorane node' }) != null;
const onActivation = () => screen.queryByRole('heading', { name: 'Activate Your Node' }) != null;
const onDashboard = () => screen.queryByText('stub start') != null;

describe('boot', () => {
  it('shows "Checking wallet…" first, then installs with the boot message, then the Python step', async () => {
    // The first render, before any effect has run.
    expect(renderToStaticMarkup(<AppRoot />)).toContain('Checking wallet…');
    const install = ipc.hold('install_kelvorane_node');
    renderStrict(<Page />);
    await advance();
    expect(onBootScreen()).toBe(true);
    expect(screen.getByText('Checking @kelvorane-network/node CLI…')).toBeInTheDocument();
    expect(ipc.count('install_python_deps')).toBe(0);
    install.resolve(null);
    await advance();
    expect(ipc.names().filter((n) => n.startsWith('install_'))).toEqual(['install_kelvorane_node', 'install_python_deps']);
  });

  const walletChecks: Array<[string, () => unknown, string]> = [
    ['a wallet exists', () => ({ exists: true }), 'Unlock your node to begin'],
    ['no wallet', () => ({ exists: false }), 'Create Your Node'],
    [
      'the check fails',
      () => {
        throw 'keystore unreadable';
      },
      'Create Your Node',
    ],
  ];
  it.each(walletChecks)('after the Python step: %s', async (_name, answer, shown) => {
    ipc.on('wallet_exists', answer);
    await mountPage();
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(ipc.count('wallet_exists')).toBe(1);
    expect(screen.queryByText(/Python deps install had errors/)).toBeNull();
  });

  it('waits for the terminal Python event before the wallet check, listing the other events', async () => {
    const python = ipc.hold('install_python_deps');
    await mountPage();
    act(() => {
      ipc.emit('python-install-progress', { phase: 'venv', status: 'running', message: 'creating' });
      ipc.emit('python-install-progress', { phase: 'torch', status: 'running', message: '' });
      ipc.emit('python-install-progress', { phase: 'venv', status: 'done', message: 'ok' });
    });
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '✓Creating Python venv — ok',
      '⟳Installing PyTorch',
    ]);
    await advance(60_000);
    expect(ipc.count('wallet_exists')).toBe(0);
    const check = ipc.hold('wallet_exists');
    act(() => ipc.emit('python-install-progress', { phase: 'skipped', status: 'skip', message: 'ready' }));
    await advance();
    expect(ipc.count('wallet_exists')).toBe(1);
    // A line forwarded after the terminal event is still listed; the terminal status stays.
    act(() => ipc.emit('python-install-progress', { phase: 'torch', status: 'done', message: 'late' }));
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '✓Creating Python venv — ok',
      '✓Installing PyTorch — late',
    ]);
    check.resolve({ exists: false });
    await advance();
    expect(screen.getByText('Create Your Node')).toBeInTheDocument();
    expect(ipc.count('wallet_exists')).toBe(1);
    python.resolve('install-deps completed successfully');
    await advance();
    expect(screen.queryByText(/Python deps install had errors/)).toBeNull();
  });

  it('a failed Python install ends the step and leaves the warning on the onboarding screen', async () => {
    ipc.on('install_python_deps', () => {
      throw 'install-deps exited with code 3';
    });
    ipc.on('wallet_exists', () => ({ exists: true }));
    await mountPage();
    expect(warn).toHaveBeenCalledWith('[boot] install_python_deps failed:', 'install-deps exited with code 3');
    expect(screen.getByText('Unlock your node to begin')).toBeInTheDocument();
    expect(
      screen.getByText(
        'Python deps install had errors. Some work order types may not be available. Re-run from the menu to retry.',
      ),
    ).toBeInTheDocument();
  });

  it('a failed install keeps its error box after the Python step until Dismiss runs the wallet check', async () => {
    ipc.on('install_kelvorane_node', () => {
      throw 'npm install failed:\nE404';
    });
    await mountPage();
    expect(warn).toHaveBeenCalledWith('[boot] install_kelvorane_node failed:', 'npm install failed:\nE404');
    expect(ipc.count('install_python_deps')).toBe(1);
    await advance(60_000);
    expect(onBootScreen()).toBe(true);
    const box = screen.getByRole('alert');
    expect(box).toHaveTextContent('Installation failed');
    expect(box).toHaveTextContent('npm install failed: E404');
    expect(ipc.count('wallet_exists')).toBe(0);

    const check = ipc.hold('wallet_exists');
    fireEvent.click(within(box).getByRole('button', { name: 'Dismiss' }));
    await advance();
    expect(screen.getByText('Checking wallet…')).toBeInTheDocument();
    check.resolve({ exists: true });
    await advance();
    expect(screen.getByText('Unlock your node to begin')).toBeInTheDocument();
    expect(ipc.count('wallet_exists')).toBe(1);
  });

  it('runs once per page life; every listener is single and ends with the page, and so do the timers', async () => {
    const view = await mountPage();
    expect(ipc.count('install_kelvorane_node')).toBe(1);
    expect(ipc.count('install_python_deps')).toBe(1);
    // The root and the overlay each listen to install progress.
    const events: Array<[string, number]> = [
      ['install-progress', 2],
      ['python-install-progress', 1],
      ['node-log', 1],
    ];
    for (const [event, n] of events) expect(ipc.listenerCount(event)).toBe(n);
    view.unmount();
    for (const [event] of events) expect(ipc.listenerCount(event)).toBe(0);
    const before = ipc.calls.length;
    await advance(1_800_000);
    expect(ipc.calls.length).toBe(before);
  });

  it('every install-progress message becomes the boot message; an empty one shows the default', async () => {
    ipc.hold('install_kelvorane_node');
    await mountPage();
    act(() => ipc.emit('install-progress', { phase: 'already-installed', message: 'Node CLI 1.2.3 up to date' }));
    expect(screen.getByText('Node CLI 1.2.3 up to date')).toBeInTheDocument();
    act(() => ipc.emit('install-progress', { phase: 'upgrading', message: '' }));
    expect(screen.getByText('Installing @kelvorane-network/node CLI from npm…')).toBeInTheDocument();
  });
});

describe('onboarding hand-overs', () => {
  it('first run: create, wait for the deposit without an early query, hand over after 1,200 ms and start', async () => {
    ipc.on('fetch_chain_info', () => ({ ...sampleChainInfo, sol: 0 }));
    await created();
    expect(onActivation()).toBe(true);
    expect(screen.getByDisplayValue('NewWa11et')).toBeInTheDocument();
    // The root's own refresh runs on entering; the screen's first query comes 10 s later.
    expect(ipc.count('fetch_chain_info')).toBe(1);
    await advance(9_999);
    expect(ipc.count('fetch_chain_info')).toBe(1);
    ipc.on('fetch_chain_info', () => ({ ...sampleChainInfo, sol: 0.05, tokenAccountExists: false }));
    await advance(1);
    expect(ipc.count('fetch_chain_info')).toBe(2);
    expect(screen.getByText('Deposit detected — activating…')).toBeInTheDocument();
    await advance(1_199);
    expect(onActivation()).toBe(true);
    expect(ipc.count('check_capacity')).toBe(0);
    await advance(1);
    expect(onDashboard()).toBe(true);
    expect(ipc.names().filter((n) => n === 'check_capacity' || n === 'start_node')).toEqual(['check_capacity', 'start_node']);
    expect(ipc.callsOf('start_node')[0]).toEqual({ password: 'secret-pass' });
    expect(seen.myNode?.status).toEqual(runningStatus(4242));
  });

  const backgroundChecks: Array<[string, () => unknown, boolean, string | null]> = [
    ['little SOL and no token account', () => ({ ...sampleChainInfo, sol: 0.0005, tokenAccountExists: false }), true, null],
    ['little SOL but a token account', () => ({ ...sampleChainInfo, sol: 0.0005, tokenAccountExists: true }), false, null],
    ['exactly 0.001 SOL', () => ({ ...sampleChainInfo, sol: 0.001, tokenAccountExists: false }), false, null],
    [
      'a failed query',
      () => {
        throw 'chain-info timed out after 30s';
      },
      false,
      'chain-info timed out after 30s',
    ],
  ];
  it.each(backgroundChecks)('after an unlock, the background chain check: %s', async (_name, answer, activation, warned) => {
    ipc.on('fetch_chain_info', answer);
    await unlocked();
    expect(onActivation()).toBe(activation);
    expect(onDashboard()).toBe(!activation);
    if (warned) expect(warn).toHaveBeenCalledWith('[unlock] background chain-info check failed:', warned);
    else expect(warn).not.toHaveBeenCalled();
  });

  it('the activation screen has the beta-limit dialog', async () => {
    ipc.on('fetch_chain_info', () => ({ ...sampleChainInfo, sol: 0 }));
    await created();
    expect(onActivation()).toBe(true);
    act(() => ipc.emit('node-log', { timestamp: '', level: 'info', message: '[BETA_LIMIT_REACHED]' }));
    expect(screen.getByRole('dialog', { name: 'Beta tester limit reached' })).toBeInTheDocument();
  });

  it('the background check moves to activation only while the state is still "unlocked"', async () => {
    ipc.on('wallet_exists', () => ({ exists: true }));
    await mountPage();
    const background = ipc.hold('fetch_chain_info');
    ipc.hold('install_kelvorane_node');
    ipc.once('start_node', () => {
      throw 'ERR_CLI_MISSING';
    });
    fireEvent.change(screen.getByLabelText('Vault passphrase'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Unlock Node' }));
    await advance();
    await pressStart();
    expect(onBootScreen()).toBe(true);
    background.resolve({ ...sampleChainInfo, sol: 0, tokenAccountExists: false });
    await advance();
    expect(onBootScreen()).toBe(true);
    expect(onActivation()).toBe(false);
  });
});

describe('chain refresh', () => {
  it('runs on entering the dashboard and every 15 s, merging into the status', async () => {
    ipc.on('fetch_chain_info', () => ({ ...sampleChainInfo, wallet: 'W1', tier: 3, sol: 1, klv: 2, staked: 4 }));
    await unlocked();
    // The background check and the refresh on entering.
    expect(ipc.count('fetch_chain_info')).toBe(2);
    expect(seen.myNode?.status).toMatchObject({ wallet: 'W1', tier: 3, balance_sol: 1, balance_klv: 2, staked_klv: 4 });
    ipc.on('fetch_chain_info', () => ({ ...sampleChainInfo, wallet: null, tier: null, sol: 5, klv: 6, staked: 7 }));
    await advance(14_999);
    expect(ipc.count('fetch_chain_info')).toBe(2);
    await advance(1);
    expect(ipc.count('fetch_chain_info')).toBe(3);
    expect(seen.myNode?.status).toMatchObject({ wallet: 'W1', tier: 3, balance_sol: 5, balance_klv: 6, staked_klv: 7 });
    expect(seen.myNode?.chainInfo).toMatchObject({ sol: 5, wallet: null });
  });

  it('onRefresh answers the fresh record, or null with a warning', async () => {
    await unlocked();
    await expect(act(() => seen.myNode!.onRefresh())).resolves.toMatchObject({ sol: sampleChainInfo.sol });
    ipc.once('fetch_chain_info', () => {
      throw 'spawn failed: nope';
    });
    const before = seen.myNode!.chainInfo;
    await expect(act(() => seen.myNode!.onRefresh())).resolves.toBeNull();
    expect(warn).toHaveBeenCalledWith('[refresh] fetch_chain_info failed:', 'spawn failed: nope');
    expect(seen.myNode!.chainInfo).toBe(before);
  });

  it('no new refresh starts after leaving, while one already on its way still applies', async () => {
    await unlocked();
    const late = ipc.hold('fetch_chain_info');
    await advance(15_000);
    const install = ipc.hold('install_kelvorane_node');
    ipc.once('start_node', () => {
      throw 'ERR_CLI_MISSING';
    });
    await pressStart();
    expect(onBootScreen()).toBe(true);
    const count = ipc.count('fetch_chain_info');
    await advance(60_000);
    expect(ipc.count('fetch_chain_info')).toBe(count);
    late.resolve({ ...sampleChainInfo, nodeName: 'late answer' });
    await advance();
    ipc.hold('fetch_chain_info');
    install.resolve(null);
    await advance();
    expect(onDashboard()).toBe(true);
    expect(seen.myNode?.chainInfo?.nodeName).toBe('late answer');
  });
});

describe('start', () => {
  it('capacity refusal with limit 0: the general text, no count line, no start', async () => {
    await unlocked();
    ipc.on('check_capacity', () => ({ accepting: false, limit: 0, current: 0 }));
    await pressStart();
    const dialog = screen.getByRole('dialog', { name: 'Beta tester limit reached' });
    expect(dialog).toHaveTextContent(
      'Kelvorane is currently in closed beta on Solana devnet. The beta tester limit has been reached. Please check back later — Kelvorane will be available on mainnet soon.',
    );
    expect(dialog).not.toHaveTextContent('nodes registered');
    expect(ipc.count('start_node')).toBe(0);
    // The mark is cleared: the next press asks again.
    fireEvent.click(within(dialog).getByRole('button', { name: 'OK' }));
    await pressStart();
    expect(ipc.count('check_capacity')).toBe(2);
  });

  it('capacity refusal with a limit: the maximum and the count', async () => {
    await unlocked();
    ipc.on('check_capacity', () => ({ accepting: false, limit: 50, current: 48 }));
    await pressStart();
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveTextContent(' The maximum of 50 nodes has been reached.');
    expect(dialog).toHaveTextContent('48 / 50 nodes registered');
  });

  it('a failing capacity query does not prevent the start', async () => {
    await unlocked('pass phrase ');
    ipc.on('check_capacity', () => {
      throw 'coordinator unreachable';
    });
    await pressStart();
    expect(warn).toHaveBeenCalledWith('check_capacity failed; proceeding to start_node', 'coordinator unreachable');
    expect(ipc.callsOf('start_node')).toEqual([{ password: 'pass phrase ' }]);
    expect(screen.getByText('Node Online')).toBeInTheDocument();
  });

  it('the answer replaces the status whole', async () => {
    await unlocked();
    expect(seen.myNode?.status.wallet).toBe(sampleChainInfo.wallet);
    await pressStart();
    expect(seen.myNode?.status).toEqual(runningStatus(4242));
  });

  it('"ERR_CLI_MISSING" anywhere in the error reinstalls and starts again, without a wallet check', async () => {
    await unlocked('pw-123');
    ipc.once('start_node', () => {
      throw 'node package not found (ERR_CLI_MISSING): run the installer';
    });
    const install = ipc.hold('install_kelvorane_node');
    await pressStart();
    expect(onBootScreen()).toBe(true);
    expect(screen.getByText('Preparing installer…')).toBeInTheDocument();
    // The Python step has ended long ago: the boot screen stays for the whole reinstall.
    await advance(60_000);
    expect(onBootScreen()).toBe(true);
    install.resolve(null);
    await advance();
    expect(onDashboard()).toBe(true);
    expect(ipc.callsOf('start_node')).toEqual([{ password: 'pw-123' }, { password: 'pw-123' }]);
    expect(ipc.count('wallet_exists')).toBe(1);
    expect(ipc.count('install_python_deps')).toBe(1);
    expect(screen.getByText('Node Online')).toBeInTheDocument();
    expect(error).not.toHaveBeenCalled();
  });

  const reinstallFailures: Array<[string, (i: FakeIpc) => void, string]> = [
    [
      'the reinstall fails',
      (i) =>
        i.once('install_kelvorane_node', () => {
          throw 'registry down';
        }),
      'registry down',
    ],
    [
      'the second start fails',
      (i) =>
        i.once('start_node', () => {
          throw 'still missing';
        }),
      'still missing',
    ],
  ];
  it.each(reinstallFailures)('when %s the boot screen shows the error until Dismiss', async (_name, arrange, text) => {
    await unlocked();
    ipc.once('start_node', () => {
      throw 'ERR_CLI_MISSING';
    });
    arrange(ipc);
    await pressStart();
    await advance(60_000);
    expect(onBootScreen()).toBe(true);
    expect(screen.getByRole('alert')).toHaveTextContent(`Installation failed${text}`);
    expect(ipc.count('wallet_exists')).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await advance();
    expect(ipc.count('wallet_exists')).toBe(2);
    expect(screen.getByText('Unlock your node to begin')).toBeInTheDocument();
  });

  it('after a failed reinstall, Dismiss shows an earlier wallet-check error on "Checking wallet…"', async () => {
    ipc.on('wallet_exists', () => {
      throw 'no keystore';
    });
    ipc.on('fetch_chain_info', () => ({ ...sampleChainInfo, sol: 1 }));
    await created('12345678');
    await advance(11_200);
    expect(onDashboard()).toBe(true);
    // The start after activation: make it need a reinstall that fails.
    ipc.once('start_node', () => {
      throw 'ERR_CLI_MISSING';
    });
    ipc.once('install_kelvorane_node', () => {
      throw 'offline';
    });
    ipc.on('check_capacity', () => ({ accepting: true, limit: 0, current: 0 }));
    await pressStart();
    expect(screen.getByRole('alert')).toHaveTextContent('offline');
    const check = ipc.hold('wallet_exists');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await advance();
    expect(screen.getByText('Checking wallet…')).toBeInTheDocument();
    expect(screen.getByText('no keystore')).toBeInTheDocument();
    check.reject('still no keystore');
    await advance();
    expect(screen.getByText('Create Your Node')).toBeInTheDocument();
  });

  it('any other error shows the start error banner and checks the lock at once', async () => {
    await unlocked();
    ipc.once('start_node', () => {
      throw 'Node already running from another desktop session\n(pid 77)';
    });
    const locks = ipc.count('check_external_lock');
    await pressStart();
    expect(error).toHaveBeenCalledWith('Failed to start node', 'Node already running from another desktop session\n(pid 77)');
    expect(ipc.count('check_external_lock')).toBe(locks + 1);
    const banner = screen.getByRole('alert');
    expect(banner).toHaveTextContent('Could not start node');
    expect(banner).toHaveTextContent('Node already running from another desktop session (pid 77)');
    fireEvent.click(within(banner).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('Could not start node')).toBeNull();
  });

  it('is single-flight: two presses in the same tick give one start', async () => {
    await unlocked();
    const capacity = ipc.hold('check_capacity');
    act(() => {
      seen.myNode!.onStart();
      seen.myNode!.onStart();
    });
    capacity.resolve({ accepting: true, limit: 0, current: 0 });
    await advance();
    expect(ipc.count('check_capacity')).toBe(1);
    expect(ipc.count('start_node')).toBe(1);
  });
});

describe('node status and stop', () => {
  it('polls 5 s after the node runs, copies running and pid, and ends when it stops', async () => {
    await unlocked();
    await pressStart();
    expect(ipc.count('node_status')).toBe(0);
    ipc.on('node_status', () => runningStatus(4243));
    await advance(4_999);
    expect(ipc.count('node_status')).toBe(0);
    await advance(1);
    expect(ipc.count('node_status')).toBe(1);
    expect(seen.myNode?.status.pid).toBe(4243);
    ipc.once('node_status', () => {
      throw 'boom';
    });
    await advance(5_000);
    expect(error).toHaveBeenCalledWith('Failed to get node status', 'boom');
    expect(seen.myNode?.status.pid).toBe(4243);
    ipc.on('node_status', () => ({ ...runningStatus(0), running: false, pid: null }));
    await advance(5_000);
    expect(screen.getByText('Node Offline')).toBeInTheDocument();
    const polls = ipc.count('node_status');
    await advance(30_000);
    expect(ipc.count('node_status')).toBe(polls);
  });

  it('stop clears running and pid; a failed stop changes nothing', async () => {
    await unlocked();
    await pressStart();
    ipc.once('stop_node', () => {
      throw 'no child';
    });
    fireEvent.click(screen.getByText('stub stop'));
    await advance();
    expect(error).toHaveBeenCalledWith('Failed to stop node', 'no child');
    expect(seen.myNode?.status.running).toBe(true);
    fireEvent.click(screen.getByText('stub stop'));
    await advance();
    expect(seen.myNode?.status).toMatchObject({ running: false, pid: null });
    expect(screen.getByText('Node Offline')).toBeInTheDocument();
  });
});

describe('lock', () => {
  const lockOf = (pid: number, over: object = {}) => ({
    pid,
    source: 'ui',
    startedAt: '2025-01-01T00:00:00Z',
    ageSeconds: 3660,
    isAlive: true,
    ...over,
  });

  it('is checked at mount and every 3 s in every state; a failure warns and clears it', async () => {
    ipc.hold('install_kelvorane_node');
    await mountPage();
    const atMount = ipc.count('check_external_lock');
    expect(atMount).toBeGreaterThanOrEqual(1);
    await advance(3_000);
    expect(ipc.count('check_external_lock')).toBe(atMount + 1);
    ipc.once('check_external_lock', () => {
      throw 'busy';
    });
    await advance(3_000);
    expect(warn).toHaveBeenCalledWith('[useExternalLock] check_external_lock failed:', 'busy');
  });

  it("the page's own node's lock is no lock in all three places", async () => {
    await unlocked();
    await pressStart();
    ipc.on('check_external_lock', () => lockOf(4242));
    await advance(3_000);
    expect(screen.queryByText('Node running in another window')).toBeNull();
    expect(seen.myNode?.startDisabled).toBe(false);
    ipc.once('start_node', () => {
      throw 'already running';
    });
    await pressStart();
    expect(screen.getByText('Could not start node')).toBeInTheDocument();

    // A foreign holder hides the start error and disables start.
    ipc.on('check_external_lock', () => lockOf(999, { source: 'cli' }));
    ipc.on('node_status', () => runningStatus(4242));
    await advance(3_000);
    expect(screen.getByText('Node already running from CLI')).toBeInTheDocument();
    expect(screen.queryByText('Could not start node')).toBeNull();
    expect(seen.myNode?.startDisabled).toBe(true);
  });

  it('after a self-update restart, a lock with the new pid is confirmed with node_status before it counts', async () => {
    await unlocked();
    await pressStart();
    const confirm = ipc.hold('node_status');
    ipc.on('check_external_lock', () => lockOf(5555));
    await advance(3_000);
    expect(ipc.count('node_status')).toBe(1);
    expect(screen.queryByText('Node running in another window')).toBeNull();
    expect(seen.myNode?.startDisabled).toBe(false);
    confirm.resolve(runningStatus(5555));
    await advance();
    expect(seen.myNode?.status.pid).toBe(5555);
    expect(screen.queryByText('Node running in another window')).toBeNull();
  });

  it('a lock that the fresh status does not explain is shown, after one confirmation', async () => {
    await unlocked();
    await pressStart();
    ipc.on('node_status', () => runningStatus(4242));
    ipc.on('check_external_lock', () => lockOf(5555, { ageSeconds: 59 }));
    await advance(3_000);
    expect(screen.getByText('Node running in another window')).toBeInTheDocument();
    expect(screen.getByText('59s')).toBeInTheDocument();
    expect(ipc.count('node_status')).toBe(1);
    await advance(2_000);
    // Later lock polls naming the same pair ask nothing more; only the 5 s status poll runs.
    expect(ipc.count('node_status')).toBe(2);
    await advance(3_000);
    expect(ipc.count('node_status')).toBe(2);
    expect(screen.getByText('Node running in another window')).toBeInTheDocument();
  });

  it('release: success clears the start error and checks again; a failure becomes the start error', async () => {
    await unlocked();
    ipc.on('check_external_lock', () => lockOf(31, { isAlive: false }));
    await advance(3_000);
    const release = ipc.hold('force_release_lock');
    const button = screen.getByRole('button', { name: 'Clean lock' });
    fireEvent.click(button);
    fireEvent.click(button);
    await advance();
    expect(button).toBeDisabled();
    expect(ipc.count('force_release_lock')).toBe(1);
    const checks = ipc.count('check_external_lock');
    ipc.on('check_external_lock', () => null);
    release.reject('Operation not permitted (os error 1)');
    await advance();
    expect(error).toHaveBeenCalledWith('Failed to release lock', 'Operation not permitted (os error 1)');
    expect(ipc.count('check_external_lock')).toBe(checks + 1);
    expect(screen.queryByText('Stale lock detected')).toBeNull();
    expect(screen.getByRole('alert')).toHaveTextContent('Operation not permitted (os error 1)');

    ipc.on('check_external_lock', () => lockOf(31, { isAlive: false }));
    await advance(3_000);
    fireEvent.click(screen.getByRole('button', { name: 'Clean lock' }));
    ipc.on('check_external_lock', () => null);
    await advance();
    expect(screen.queryByText('Could not start node')).toBeNull();
  });
});

describe('node log', () => {
  const line = (message: string) => ({ timestamp: '12:00:00.000', level: 'info', message });

  it('keeps the last 2,000 payloads, added per animation frame', async () => {
    await unlocked();
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    act(() => {
      for (let i = 0; i < 2_001; i++) ipc.emit('node-log', line(`line ${i}`));
    });
    await advance(20);
    expect(seen.logs?.logs).toHaveLength(2_000);
    expect(seen.logs?.logs[0].message).toBe('line 1');
    expect(seen.logs?.logs[1_999].message).toBe('line 2000');
    act(() => ipc.emit('node-log', line('one more')));
    await advance(20);
    expect(seen.logs?.logs[0].message).toBe('line 2');
    expect(seen.logs?.logs.at(-1)?.message).toBe('one more');
  });

  it('opens the beta dialog on a message that begins with the marker, reopening with the counts at 0', async () => {
    await unlocked();
    act(() => ipc.emit('node-log', line('coordinator said [BETA_LIMIT_REACHED] later')));
    expect(screen.queryByRole('dialog')).toBeNull();
    ipc.on('check_capacity', () => ({ accepting: false, limit: 50, current: 48 }));
    await pressStart();
    expect(screen.getByRole('dialog')).toHaveTextContent('48 / 50 nodes registered');
    act(() => ipc.emit('node-log', line('[BETA_LIMIT_REACHED] 50/50')));
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveTextContent('The beta tester limit has been reached.');
    expect(dialog).not.toHaveTextContent('nodes registered');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => ipc.emit('node-log', line('[BETA_LIMIT_REACHED]')));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});

describe('dashboard', () => {
  it('switches panels from the sidebar and scrolls the main area back to the top', async () => {
    await unlocked();
    const main = screen.getByTestId('main-area');
    main.scrollTop = 400;
    fireEvent.click(screen.getByRole('button', { name: 'Wallet' }));
    expect(main.scrollTop).toBe(0);
    expect(screen.getByRole('heading', { name: 'Wallet' })).toBeInTheDocument();
    main.scrollTop = 400;
    fireEvent.click(screen.getByRole('button', { name: 'My Node' }));
    expect(main.scrollTop).toBe(0);
    act(() => seen.myNode!.onOpenLogs());
    expect(screen.getByText('stub logs')).toBeInTheDocument();
  });

  it('shows the update banner from the check at mount', async () => {
    ipc.on('updater.check', () => ({ version: '0.9.0', body: 'notes' }));
    await unlocked();
    expect(screen.getByText('Version 0.9.0 is available.')).toBeInTheDocument();
  });
});
