import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialNodeStatus, type ChainInfo, type NodeStatus } from '../lib/types';
import { advance, FakeIpc, renderStrict, sampleChainInfo } from '../test/fakeIpc';
import { pinLocale } from './pinLocale';
import { StakePanel, type StakePanelProps } from './StakePanel';

let ipc: FakeIpc;
let unpin: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  ipc = new FakeIpc();
  ipc.install();
  ipc.on('run_command', () => ({ success: true, output: 'done', error: null }));
  unpin = pinLocale('en-US');
});

afterEach(() => {
  unpin();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KELVORANE_IPC__;
});

const chain = (over: Partial<Record<keyof ChainInfo, unknown>> = {}) => ({ ...sampleChainInfo, ...over }) as ChainInfo;
const status: NodeStatus = { ...initialNodeStatus, tier: 2, balance_klv: 5000, staked_klv: 100 };

function setup(over: Partial<StakePanelProps> = {}) {
  const props: StakePanelProps = {
    password: 'pass phrase',
    status,
    chainInfo: chain({ staked: 100, rewardsPending: 2.5 }),
    onRefresh: vi.fn(async () => null),
    ...over,
  };
  const view = renderStrict(<StakePanel {...props} />);
  return { props, view };
}

const card = (name: 'stake' | 'unstake') => within(screen.getByTestId(`${name}-card`));
const field = (name: 'stake' | 'unstake') => card(name).getByLabelText('Amount (KLV)') as HTMLInputElement;
const slider = (name: 'stake' | 'unstake') => card(name).getByRole('slider') as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const stakeButton = () => card('stake').getAllByRole('button').at(-1)!;
const unstakeButton = () => card('unstake').getAllByRole('button').at(-1)!;
const claimButton = () => screen.getByRole('button', { name: /^(Claim|Processing…)$/ });
const tileValue = (label: string) => screen.getByText(label).parentElement!.textContent;
const refreshed = (staked: number | null) => chain({ staked });

describe('StakePanel figures', () => {
  it('shows the four tiles and the cards', () => {
    setup();
    expect(screen.getByRole('heading', { level: 1, name: 'Stake' })).toBeInTheDocument();
    expect(tileValue('Staked KLV')).toBe('Staked KLV100KLV');
    expect(tileValue('Pending Rewards')).toBe('Pending Rewards2.5KLVClaimable now');
    expect(tileValue('Current Tier')).toBe('Current TierTier 2');
    expect(tileValue('Available KLV')).toBe('Available KLV5,000KLV');
    expect(card('stake').getByText(/^Available:/)).toHaveTextContent('Available: 5,000 KLV');
    expect(card('unstake').getByText(/^Staked:/)).toHaveTextContent('Staked: 100 KLV');
    expect(screen.getByText(/^Sweep /)).toHaveTextContent('Sweep 2.5 KLV of pending staking rewards to your wallet.');
    expect(field('stake').value).toBe('0');
    expect(field('unstake').value).toBe('0');
  });

  it('right after a start the balances are unknown', () => {
    setup({ status: { ...initialNodeStatus, running: true, pid: 4 }, chainInfo: null });
    expect(tileValue('Staked KLV')).toBe('Staked KLV—KLV');
    expect(tileValue('Pending Rewards')).toBe('Pending Rewards—KLVClaimable now');
    expect(tileValue('Current Tier')).toBe('Current Tier—');
    expect(tileValue('Available KLV')).toBe('Available KLV—KLV');
    expect(card('stake').getByText(/^Available:/)).toHaveTextContent('Available: 0 KLV');
    for (const name of ['stake', 'unstake'] as const) {
      expect(slider(name)).toBeDisabled();
      expect(slider(name)).toHaveAttribute('max', '1');
      expect(card(name).getByRole('button', { name: 'Max' })).toBeDisabled();
    }
    expect(claimButton()).toBeDisabled();
  });

  const steps: Array<[number, string]> = [
    [5000, '5'],
    [3, '0.01'],
  ];
  it.each(steps)('a KLV balance of %s gives the stake slider the step %s', (balance, step) => {
    setup({ status: { ...status, balance_klv: balance } });
    expect(slider('stake')).toHaveAttribute('step', step);
    expect(slider('stake')).toHaveAttribute('max', String(balance));
  });

  // A number field cleans its own value (a lone "." reads as empty there): the text rules
  // themselves are tested on the pure functions.
  it('the amount fields keep to their caps and the buttons follow them', () => {
    setup({ status: { ...status, balance_klv: 5 } });
    expect(stakeButton()).toBeDisabled();
    type(field('stake'), '7');
    expect(field('stake').value).toBe('5');
    expect(stakeButton()).toBeEnabled();
    type(field('stake'), '-3');
    expect(field('stake').value).toBe('0');
    fireEvent.click(card('unstake').getByRole('button', { name: 'Max' }));
    expect(field('unstake').value).toBe('100');
    fireEvent.change(slider('stake'), { target: { value: '2' } });
    expect(field('stake').value).toBe('2');
  });

  it('without a pass phrase every action is disabled', () => {
    setup({ password: null });
    type(field('stake'), '1');
    type(field('unstake'), '1');
    expect(stakeButton()).toBeDisabled();
    expect(unstakeButton()).toBeDisabled();
    expect(claimButton()).toBeDisabled();
  });
});

describe('StakePanel confirmation', () => {
  it('stakes, then polls every 3,000 ms until the chain shows the stake', async () => {
    const answer = ipc.hold('run_command');
    const onRefresh = vi
      .fn<() => Promise<ChainInfo | null>>()
      .mockResolvedValueOnce(refreshed(100))
      .mockResolvedValueOnce(null)
      .mockResolvedValueOnce(refreshed(109.9));
    setup({ onRefresh });
    type(field('stake'), '10.0');
    fireEvent.click(stakeButton());
    expect(stakeButton()).toHaveTextContent('Processing…');
    expect(ipc.callsOf('run_command')).toEqual([{ command: 'stake', args: ['10.0'], password: 'pass phrase' }]);
    answer.resolve({ success: true, output: 'staked', error: null });
    await advance();
    expect(stakeButton()).toHaveTextContent('Confirming on-chain…');
    expect(unstakeButton()).toHaveTextContent('Confirming on-chain…');
    for (const b of [stakeButton(), unstakeButton(), claimButton()]) expect(b).toBeDisabled();
    await advance(2_999);
    expect(onRefresh).not.toHaveBeenCalled();
    await advance(1);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    await advance(6_000);
    expect(onRefresh).toHaveBeenCalledTimes(3);
    expect(screen.getByRole('status')).toHaveTextContent('Stake confirmed — staked is now 109.9 KLV');
    expect(stakeButton()).toHaveTextContent('Stake');
    expect(claimButton()).toBeEnabled();
    await advance(30_000);
    expect(onRefresh).toHaveBeenCalledTimes(3);
  });

  it('an unstake is confirmed once the stake has fallen by 99 % of the amount', async () => {
    const onRefresh = vi
      .fn<() => Promise<ChainInfo | null>>()
      .mockResolvedValueOnce(refreshed(90.2))
      .mockResolvedValueOnce(refreshed(90.1));
    setup({ onRefresh });
    type(field('unstake'), '10');
    fireEvent.click(unstakeButton());
    await advance(6_000);
    expect(ipc.callsOf('run_command')[0]).toMatchObject({ command: 'unstake', args: ['10'] });
    expect(screen.getByRole('status')).toHaveTextContent('Unstake confirmed — staked is now 90.1 KLV');
  });

  it('after 15 polls without the new stake it says so, and no result shows', async () => {
    const onRefresh = vi.fn(async () => refreshed(100));
    setup({ onRefresh });
    type(field('stake'), '10');
    fireEvent.click(stakeButton());
    await advance(44_999);
    expect(onRefresh).toHaveBeenCalledTimes(14);
    expect(stakeButton()).toHaveTextContent('Confirming on-chain…');
    await advance(1);
    expect(onRefresh).toHaveBeenCalledTimes(15);
    expect(screen.getByRole('status')).toHaveTextContent(
      'Submitted on-chain; balance not reflected yet — hit Refresh in a moment.',
    );
    expect(stakeButton()).toHaveTextContent('Stake');
    await advance(30_000);
    expect(onRefresh).toHaveBeenCalledTimes(15);
  });

  const unknown: Array<[string, ChainInfo | null]> = [
    ['no chain record', null],
    ['a record without a stake', chain({ staked: null })],
  ];
  it.each(unknown)('with %s it cannot confirm and does not poll', async (_name, chainInfo) => {
    const onRefresh = vi.fn(async () => null);
    setup({ chainInfo, status: { ...status, balance_klv: 50 } });
    type(field('stake'), '10');
    fireEvent.click(stakeButton());
    await advance();
    expect(screen.getByRole('status')).toHaveTextContent(
      "Submitted on-chain; couldn't read prior balance to confirm — hit Refresh in a moment.",
    );
    expect(stakeButton()).toBeEnabled();
    await advance(60_000);
    expect(onRefresh).not.toHaveBeenCalled();
  });

  it('leaving the panel mid-wait ends the wait at its next wake-up; coming back shows it fresh', async () => {
    const onRefresh = vi.fn(async () => refreshed(100));
    const { view, props } = setup({ onRefresh });
    type(field('stake'), '10');
    fireEvent.click(stakeButton());
    await advance(3_000);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    await advance(1_500);
    view.unmount();
    await advance(60_000);
    expect(onRefresh).toHaveBeenCalledTimes(1);

    renderStrict(<StakePanel {...props} />);
    expect(field('stake').value).toBe('0');
    expect(stakeButton()).toHaveTextContent('Stake');
    expect(screen.queryByRole('status')).toBeNull();
  });

  const failures: Array<[string, 'stake' | 'unstake', () => unknown, string]> = [
    ['error', 'stake', () => ({ success: false, output: 'o', error: 'stake account locked' }), 'stake account locked'],
    ['output', 'unstake', () => ({ success: false, output: 'too early', error: null }), 'too early'],
    ['fixed stake text', 'stake', () => ({ success: false, output: '', error: '' }), 'Stake failed'],
    ['fixed unstake text', 'unstake', () => ({ success: false, output: '', error: '' }), 'Unstake failed'],
    [
      'refusal',
      'stake',
      () => {
        throw 'node package not found';
      },
      'node package not found',
    ],
  ];
  it.each(failures)('a failed run shows its %s and does not poll', async (_name, direction, answer, text) => {
    ipc.on('run_command', answer);
    const onRefresh = vi.fn(async () => null);
    setup({ onRefresh });
    type(field(direction), '1');
    fireEvent.click(direction === 'stake' ? stakeButton() : unstakeButton());
    await advance(10_000);
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(onRefresh).not.toHaveBeenCalled();
    expect(direction === 'stake' ? stakeButton() : unstakeButton()).toBeEnabled();
  });
});

describe('StakePanel claim', () => {
  const outcomes: Array<[string, () => unknown, 'status' | 'alert', string]> = [
    ['trimmed output', () => ({ success: true, output: '\n  Claimed 2.5 KLV\n', error: null }), 'status', 'Claimed 2.5 KLV'],
    ['no output', () => ({ success: true, output: '  \n', error: null }), 'status', 'Claim rewards completed successfully'],
    ['error', () => ({ success: false, output: 'x', error: 'nothing to claim' }), 'alert', 'nothing to claim'],
    ['fixed text', () => ({ success: false, output: '', error: null }), 'alert', 'Claim rewards failed'],
    [
      'refusal',
      () => {
        throw 'node package not found';
      },
      'alert',
      'node package not found',
    ],
  ];
  it.each(outcomes)('shows the %s and does not refresh', async (_name, answer, role, text) => {
    ipc.on('run_command', answer);
    const { props } = setup();
    fireEvent.click(claimButton());
    expect(ipc.callsOf('run_command')).toEqual([{ command: 'claim-rewards', args: [], password: 'pass phrase' }]);
    await advance();
    expect(screen.getByRole(role)).toHaveTextContent(text);
    if (role === 'status') expect(screen.getByRole('status').querySelector('pre')).toHaveTextContent(text);
    expect(props.onRefresh).not.toHaveBeenCalled();
  });

  const idle: Array<[string, ChainInfo | null]> = [
    ['no pending rewards', chain({ rewardsPending: 0 })],
    ['unknown pending rewards', chain({ rewardsPending: null })],
    ['no chain record', null],
  ];
  it.each(idle)('is disabled with %s', (_name, chainInfo) => {
    setup({ chainInfo });
    expect(claimButton()).toBeDisabled();
  });

  it('an error hides the info text, and a later action clears both', async () => {
    ipc.once('run_command', () => ({ success: true, output: '', error: null }));
    ipc.once('run_command', () => ({ success: false, output: '', error: 'no' }));
    setup({ chainInfo: chain({ staked: null, rewardsPending: 1 }) });
    type(field('stake'), '1');
    fireEvent.click(stakeButton());
    await advance();
    expect(screen.getByText(/couldn't read prior balance/)).toBeInTheDocument();
    fireEvent.click(claimButton());
    await advance();
    expect(screen.getByRole('alert')).toHaveTextContent('no');
    expect(screen.queryByText(/couldn't read prior balance/)).toBeNull();
  });
});
