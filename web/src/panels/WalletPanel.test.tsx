import { fireEvent, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { initialNodeStatus, type ChainInfo, type NodeStatus } from '../lib/types';
import { advance, FakeIpc, renderStrict, sampleChainInfo } from '../test/fakeIpc';
import { pinLocale } from './pinLocale';
import { WalletPanel, type WalletPanelProps } from './WalletPanel';

const KEY = '4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKiDxyz';

let ipc: FakeIpc;
let unpin: () => void;
let writeText: Mock<(text: string) => Promise<void>>;
let consoleCalls: unknown[][];

beforeEach(() => {
  vi.useFakeTimers();
  ipc = new FakeIpc();
  ipc.install();
  unpin = pinLocale('en-US');
  writeText = vi.fn(async () => {});
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  consoleCalls = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void consoleCalls.push(args));
  }
});

afterEach(() => {
  unpin();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KELVORANE_IPC__;
});

const wallet: NodeStatus = { ...initialNodeStatus, wallet: 'Wa11etAddre55', balance_sol: 0.05, balance_klv: 250, staked_klv: 9 };

function setup(over: Partial<WalletPanelProps> = {}) {
  const props: WalletPanelProps = {
    password: 'pass phrase',
    status: wallet,
    chainInfo: { ...sampleChainInfo, staked: 40, rewardsPending: 1.23456 } as ChainInfo,
    onRefresh: vi.fn(async () => null),
    ...over,
  };
  const view = renderStrict(<WalletPanel {...props} />);
  const rerender = (next: Partial<WalletPanelProps>) => {
    Object.assign(props, next);
    view.rerender(
      <StrictMode>
        <WalletPanel {...props} />
      </StrictMode>,
    );
  };
  return { props, view, rerender };
}

const tileValue = (label: string) => screen.getByText(label).parentElement!.textContent;
const amountField = () => screen.getByLabelText(/^Amount \((SOL|KLV)\)$/) as HTMLInputElement;
const slider = () => screen.getByRole('slider') as HTMLInputElement;
const withdrawButton = () => screen.getByRole('button', { name: /^(Withdraw (SOL|KLV)|Processing…)$/ });
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe('WalletPanel figures', () => {
  it('shows the address and four balances', () => {
    setup();
    expect(screen.getByRole('heading', { level: 1, name: 'Wallet' })).toBeInTheDocument();
    expect(screen.getByText('Solana Devnet')).toBeInTheDocument();
    expect(screen.getByTestId('wallet-address')).toHaveTextContent('Wa11etAddre55');
    expect(tileValue('SOL Balance')).toBe('SOL Balance0.05SOL');
    expect(tileValue('KLV Balance')).toBe('KLV Balance250KLV');
    expect(tileValue('Staked KLV')).toBe('Staked KLV40KLV');
    expect(tileValue('Pending Rewards')).toBe('Pending Rewards1.2346KLV');
  });

  it('right after a start the balances are unknown: dashes, no address, nothing to withdraw', () => {
    setup({ status: { ...initialNodeStatus, running: true, pid: 7 }, chainInfo: null });
    expect(screen.getByTestId('wallet-address')).toHaveTextContent('—');
    expect(screen.getByRole('button', { name: 'Copy' })).toBeDisabled();
    for (const label of ['SOL Balance', 'KLV Balance', 'Staked KLV', 'Pending Rewards']) {
      expect(tileValue(label)).toContain('—');
    }
    expect(slider()).toBeDisabled();
    expect(slider()).toHaveAttribute('max', '1');
    expect(screen.getByRole('button', { name: 'Max' })).toBeDisabled();
    expect(screen.getByText(/^Available:/)).toHaveTextContent('Available: 0 SOL');
  });

  it('the staked tile falls back to the status without a chain value', () => {
    setup({ chainInfo: { ...sampleChainInfo, staked: null } as unknown as ChainInfo });
    expect(tileValue('Staked KLV')).toBe('Staked KLV9KLV');
  });
});

describe('WalletPanel copy', () => {
  it('the copied look follows a successful write, is shared by both buttons, and lasts 2,000 ms', async () => {
    ipc.on('run_command', () => ({ success: true, output: `__PRIVATE_KEY__ ${KEY}`, error: null }));
    const { view } = setup();
    fireEvent.click(screen.getByRole('button', { name: 'Show private key' }));
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await advance();
    expect(writeText).toHaveBeenLastCalledWith('Wa11etAddre55');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Copy key' }).querySelector('svg')).toHaveClass('text-emerald-400');
    await advance(1_999);
    expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    await advance(1);
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Copy key' }).querySelector('svg')).not.toHaveClass('text-emerald-400');

    fireEvent.click(screen.getByRole('button', { name: 'Copy key' }));
    await advance();
    expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a failed write leaves the buttons as they were and logs nothing', async () => {
    writeText.mockRejectedValue(new Error('denied'));
    setup();
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await advance();
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();
    expect(vi.getTimerCount()).toBe(0);
    expect(consoleCalls).toEqual([]);
  });
});

describe('WalletPanel withdrawal', () => {
  it('the amount field keeps to the available amount; a token switch clears it and keeps the destination', () => {
    setup();
    type(screen.getByLabelText('Destination address'), 'DestAddr1');
    expect(slider()).toHaveAttribute('step', '0.0001');
    expect(slider()).toHaveAttribute('max', '0.05');
    type(amountField(), '7');
    expect(amountField().value).toBe('0.05');
    type(amountField(), '-1');
    expect(amountField().value).toBe('0.05');
    // The field holds the number written plainly; what it shows while being typed stays.
    type(amountField(), '0.0');
    expect(amountField().value).toBe('0.0');
    type(amountField(), '0.020');
    expect(amountField().value).toBe('0.020');
    expect(slider().value).toBe('0.02');
    fireEvent.click(screen.getByRole('button', { name: 'KLV' }));
    expect(screen.getByRole('button', { name: 'KLV' })).toHaveAttribute('aria-pressed', 'true');
    expect(amountField().value).toBe('');
    expect(screen.getByLabelText('Destination address')).toHaveValue('DestAddr1');
    expect(screen.getByText(/^Available:/)).toHaveTextContent('Available: 250 KLV');
    fireEvent.click(screen.getByRole('button', { name: 'Max' }));
    expect(amountField().value).toBe('250');
    fireEvent.change(slider(), { target: { value: '100' } });
    expect(amountField().value).toBe('100');
    expect(withdrawButton()).toHaveTextContent('Withdraw KLV');
    expect(withdrawButton()).toBeEnabled();
  });

  it('an amount above a shrunken balance shows the error and disables the button', () => {
    const { rerender } = setup();
    type(screen.getByLabelText('Destination address'), 'DestAddr1');
    type(amountField(), '0.04');
    expect(withdrawButton()).toBeEnabled();
    rerender({ status: { ...wallet, balance_sol: 0.03 } });
    expect(screen.getByText('Exceeds available SOL')).toBeInTheDocument();
    expect(withdrawButton()).toBeDisabled();
  });

  const blocked: Array<[string, string | null, string, string]> = [
    ['no pass phrase', null, 'Dest', '0.01'],
    ['no destination', 'pw', '', '0.01'],
    ['a zero amount', 'pw', 'Dest', '0'],
    ['no amount', 'pw', 'Dest', ''],
  ];
  it.each(blocked)('the button is disabled with %s', (_name, password, destination, amount) => {
    setup({ password });
    type(screen.getByLabelText('Destination address'), destination);
    type(amountField(), amount);
    expect(withdrawButton()).toBeDisabled();
  });

  it('a successful withdrawal sends the texts as they stand, empties the fields and refreshes', async () => {
    const answer = ipc.hold('run_command');
    const { props } = setup();
    type(screen.getByLabelText('Destination address'), ' Dest Addr ');
    type(amountField(), '0.010');
    fireEvent.click(withdrawButton());
    expect(withdrawButton()).toHaveTextContent('Processing…');
    expect(screen.getByRole('button', { name: 'Exporting…' })).toBeDisabled();
    expect(ipc.callsOf('run_command')).toEqual([
      { command: 'withdraw-sol', args: ['0.01', ' Dest Addr '], password: 'pass phrase' },
    ]);
    answer.resolve({ success: true, output: 'sig', error: null });
    await advance();
    expect(screen.getByRole('status')).toHaveTextContent('Withdrawal submitted. It may take a few seconds to confirm.');
    expect(amountField().value).toBe('');
    expect(screen.getByLabelText('Destination address')).toHaveValue('');
    expect(props.onRefresh).toHaveBeenCalledTimes(1);
  });

  const failures: Array<[string, () => unknown, string]> = [
    ['the error', () => ({ success: false, output: 'o', error: 'insufficient funds' }), 'insufficient funds'],
    ['the output', () => ({ success: false, output: 'bad address', error: '' }), 'bad address'],
    ['the fixed text', () => ({ success: false, output: '', error: null }), 'Withdrawal failed'],
    [
      'a refusal',
      () => {
        throw 'node package not found';
      },
      'node package not found',
    ],
  ];
  it.each(failures)('a failed withdrawal shows %s', async (_name, answer, text) => {
    ipc.on('run_command', answer);
    setup();
    type(screen.getByLabelText('Destination address'), 'Dest');
    type(amountField(), '0.01');
    fireEvent.click(withdrawButton());
    await advance();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(amountField().value).toBe('0.01');
    expect(withdrawButton()).toBeEnabled();
  });
});

describe('WalletPanel key export', () => {
  /** Every attribute of every element, and the console: none may hold the key. */
  function expectKeyNowhereButTheBox(container: HTMLElement) {
    for (const el of container.querySelectorAll('*')) {
      for (const attr of el.attributes) expect(attr.value).not.toContain(KEY);
    }
    expect(JSON.stringify(consoleCalls)).not.toContain(KEY);
  }

  it('shows the key, hides it behind twelve bullets, copies it while hidden, and forgets it on leaving', async () => {
    ipc.on('run_command', () => ({ success: true, output: `Exporting…\n__PRIVATE_KEY__ ${KEY}\n`, error: null }));
    const { view } = setup();
    expect(screen.getByText('Anyone with this key can move your funds. Never paste it into a website.')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Show private key' }));
    await advance();
    expect(ipc.callsOf('run_command')).toEqual([{ command: 'export-key', args: [], password: 'pass phrase' }]);
    expect(screen.getByTestId('key-box')).toHaveTextContent(KEY);
    expectKeyNowhereButTheBox(view.container);

    fireEvent.click(screen.getByRole('button', { name: 'Hide key' }));
    expect(screen.getByTestId('key-box').textContent).toBe('••••••••••••');
    expect(view.container.innerHTML).not.toContain(KEY);
    fireEvent.click(screen.getByRole('button', { name: 'Copy key' }));
    await advance();
    expect(writeText).toHaveBeenLastCalledWith(KEY);
    expect(view.container.innerHTML).not.toContain(KEY);

    fireEvent.click(screen.getByRole('button', { name: 'Reveal key' }));
    expect(screen.getByTestId('key-box')).toHaveTextContent(KEY);
    expectKeyNowhereButTheBox(view.container);

    view.unmount();
    renderStrict(<WalletPanel password="pw" status={wallet} chainInfo={null} onRefresh={async () => null} />);
    expect(screen.queryByTestId('key-box')).toBeNull();
  });

  const failures: Array<[string, () => unknown, string]> = [
    [
      'no marker',
      () => ({ success: true, output: 'exported', error: null }),
      'Could not locate the private key in the CLI output. Make sure the node CLI is the latest build.',
    ],
    [
      'a marker followed by characters outside Base58',
      () => ({ success: true, output: '__PRIVATE_KEY__ 0OIl', error: null }),
      'Could not locate the private key in the CLI output. Make sure the node CLI is the latest build.',
    ],
    ['a failure with its error', () => ({ success: false, output: 'x', error: 'wrong pass phrase' }), 'wrong pass phrase'],
    ['a failure with its output', () => ({ success: false, output: 'locked', error: null }), 'locked'],
    ['a failure with neither', () => ({ success: false, output: '', error: '' }), 'Failed to export key'],
    [
      'a refusal',
      () => {
        throw 'node package not found';
      },
      'node package not found',
    ],
  ];
  it.each(failures)('%s shows its text and no key box', async (_name, answer, text) => {
    ipc.on('run_command', answer);
    setup();
    fireEvent.click(screen.getByRole('button', { name: 'Show private key' }));
    await advance();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.queryByTestId('key-box')).toBeNull();
  });

  it('an export clears the error but keeps the success text; without a pass phrase it cannot start', async () => {
    ipc.once('run_command', () => ({ success: true, output: '', error: null }));
    ipc.once('run_command', () => ({ success: false, output: '', error: 'boom' }));
    ipc.once('run_command', () => ({ success: true, output: `__PRIVATE_KEY__ ${KEY}`, error: null }));
    const { rerender } = setup();
    type(screen.getByLabelText('Destination address'), 'Dest');
    type(amountField(), '0.01');
    fireEvent.click(withdrawButton());
    await advance();
    fireEvent.click(screen.getByRole('button', { name: 'Show private key' }));
    await advance();
    expect(screen.getByRole('alert')).toHaveTextContent('boom');
    expect(screen.getByRole('status')).toHaveTextContent('Withdrawal submitted.');
    fireEvent.click(screen.getByRole('button', { name: 'Show private key' }));
    await advance();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status')).toHaveTextContent('Withdrawal submitted.');
    rerender({ password: null });
    expect(screen.getByRole('button', { name: 'Show private key' })).toBeDisabled();
  });
});
