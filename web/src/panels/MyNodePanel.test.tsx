import { fireEvent, screen, within } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialNodeStatus, type ChainInfo, type NodeStatus } from '../lib/types';
import { advance, deferred, FakeIpc, renderStrict, sampleChainInfo } from '../test/fakeIpc';
import { MyNodePanel, type MyNodePanelProps } from './MyNodePanel';
import { pinLocale } from './pinLocale';

let ipc: FakeIpc;
let unpin: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  ipc = new FakeIpc();
  ipc.install();
  unpin = pinLocale('en-US');
});

afterEach(() => {
  unpin();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KELVORANE_IPC__;
});

const chain = (over: Partial<ChainInfo> = {}): ChainInfo => ({ ...sampleChainInfo, ...over }) as ChainInfo;

function setup(over: Partial<MyNodePanelProps> = {}) {
  const props: MyNodePanelProps = {
    password: 'pass phrase',
    chainInfo: null,
    status: initialNodeStatus,
    onStart: vi.fn(),
    onStop: vi.fn(),
    onOpenLogs: vi.fn(),
    onRefresh: vi.fn(async () => null),
    startDisabled: false,
    ...over,
  };
  const view = renderStrict(<MyNodePanel {...props} />);
  const rerender = (next: Partial<MyNodePanelProps>) => {
    Object.assign(props, next);
    view.rerender(
      <StrictMode>
        <MyNodePanel {...props} />
      </StrictMode>,
    );
  };
  return { props, rerender };
}

const tile = (caption: string) => screen.getByText(caption).closest('div.rounded-xl') as HTMLElement;
const healthTile = (caption: string) => screen.getByText(caption).closest('[data-state]') as HTMLElement;
const claimButton = () => screen.getByRole('button', { name: /^(Claim|Claiming…)$/ });

describe('MyNodePanel figures', () => {
  it('before the first chain record shows every default', () => {
    setup();
    expect(screen.getByRole('heading', { level: 1, name: 'My Node' })).toBeInTheDocument();
    expect(screen.getByText('Your node identity, rewards, and health')).toBeInTheDocument();
    expect(screen.getByTestId('node-name')).toHaveTextContent('Unknown Node');
    expect(screen.getByTestId('node-wallet')).toHaveTextContent('—');
    expect(screen.getByTestId('klv-balance')).toHaveTextContent('—');
    expect(screen.getByTestId('klv-balance')).toHaveAttribute('title', '0');
    expect(tile('STier')).toHaveTextContent('STier0Free');
    expect(tile('Presence')).toHaveTextContent('Presence0points earned');
    expect(tile('Wins')).toHaveTextContent('Wins0rounds won');
    expect(tile('Submissions')).toHaveTextContent('Submissions0total submitted');
    expect(screen.getByTestId('claimable')).toHaveTextContent('0 KLV');
    expect(claimButton()).toBeDisabled();
    expect(screen.getByText(/Total claimed:/)).toHaveTextContent('Total claimed: 0 KLV (lifetime) · refresh');
    expect(screen.getByText('No rewards yet — start running your node!')).toBeInTheDocument();
    expect(healthTile('Canary Tests')).toHaveAttribute('data-state', 'good');
    expect(healthTile('Canary Tests')).toHaveTextContent('0/3 strikes');
    expect(healthTile('Anomaly Detection')).toHaveTextContent('0/3 warnings');
    expect(healthTile('Binary Attestation')).toHaveTextContent('0 failures');
    expect(screen.queryByText('Beta Tester')).toBeNull();
  });

  it('shows the chain record and the status', () => {
    setup({
      status: { ...initialNodeStatus, balance_klv: 1234.56789 },
      chainInfo: chain({
        nodeName: 'Lighthouse',
        wallet: 'Wa11etAddre55',
        tier: 7,
        presencePoints: 12345.6,
        totalWins: 12345,
        totalSubmissions: 1000000,
        vaultClaimableKlv: 3.123456,
        totalClaimedKlv: 2_500_000,
        rewardsByType: { research: 0.5, training: 1, lora: 0.25, gpu_inference: null, staking: 9 },
        canaryStrikes: 2,
        anomalyWarnings: 3,
        attestationFailures: 4,
      }),
    });
    expect(screen.getByTestId('node-name')).toHaveTextContent('Lighthouse');
    expect(screen.getByTestId('node-wallet')).toHaveTextContent('Wa11etAddre55');
    expect(screen.getByTestId('klv-balance')).toHaveTextContent('1,234.5679');
    expect(screen.getByTestId('klv-balance')).toHaveAttribute('title', '1234.56789');
    expect(tile('STier')).toHaveTextContent(/^STier7$/);
    expect(tile('Presence')).toHaveTextContent('12,346');
    expect(tile('Wins')).toHaveTextContent('12345rounds');
    expect(tile('Submissions')).toHaveTextContent('1000000total');
    expect(screen.getByTestId('claimable')).toHaveTextContent('3.1235 KLV');
    expect(claimButton()).toBeEnabled();
    expect(screen.getByText(/Total claimed:/)).toHaveTextContent('Total claimed: 2.50M KLV (lifetime)');
    const rows = within(screen.getByTestId('reward-rows'));
    expect(screen.getByTestId('reward-rows')).toHaveTextContent('Research Wins0.5000 KLVTraining Rewards1.25 KLV');
    expect(rows.getByText('Research Wins')).toHaveClass('text-amber-400');
    expect(rows.queryByText('No rewards yet — start running your node!')).toBeNull();
    expect(healthTile('Canary Tests')).toHaveAttribute('data-state', 'warn');
    expect(healthTile('Anomaly Detection')).toHaveAttribute('data-state', 'bad');
    expect(healthTile('Binary Attestation')).toHaveAttribute('data-state', 'warn');
    expect(healthTile('Binary Attestation')).toHaveTextContent('4 failures');
  });

  it('a chain record marking a beta tester shows the badge', () => {
    setup({ chainInfo: { ...chain(), isBetaTester: true } as ChainInfo });
    expect(screen.getByText('Beta Tester')).toHaveAttribute(
      'title',
      'Joined before mainnet — eligible for the upcoming KLV airdrop snapshot.',
    );
  });
});

describe('MyNodePanel header', () => {
  const cases: Array<[string, Partial<NodeStatus>, boolean, string | null, string, boolean]> = [
    // case, status, startDisabled, password, button, disabled
    ['stopped', {}, false, 'pw', 'Start Node', false],
    ['stopped without a pass phrase', {}, false, null, 'Start Node', true],
    ['locked elsewhere', {}, true, 'pw', 'Locked', true],
    ['running', { running: true }, true, null, 'Stop Node', false],
  ];
  it.each(cases)('%s', (_name, status, startDisabled, password, name, disabled) => {
    const { props } = setup({ status: { ...initialNodeStatus, ...status }, startDisabled, password });
    const button = screen.getByRole('button', { name });
    if (disabled) expect(button).toBeDisabled();
    else expect(button).toBeEnabled();
    fireEvent.click(button);
    const expected = status.running ? props.onStop : props.onStart;
    expect(expected).toHaveBeenCalledTimes(disabled ? 0 : 1);
    fireEvent.click(screen.getByRole('button', { name: 'Logs' }));
    expect(props.onOpenLogs).toHaveBeenCalledTimes(1);
  });

  it('the two refresh buttons run one refresh at a time and clear their flag whatever the outcome', async () => {
    const answer = deferred<ChainInfo | null>();
    const onRefresh = vi.fn(() => answer.promise);
    setup({ onRefresh });
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.getByRole('button', { name: 'Refreshing…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'refreshing…' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'refreshing…' }));
    expect(onRefresh).toHaveBeenCalledTimes(1);
    answer.resolve(null);
    await advance();
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeEnabled();
    fireEvent.click(screen.getByRole('button', { name: 'refresh' }));
    expect(onRefresh).toHaveBeenCalledTimes(2);
  });
});

describe('MyNodePanel vault claim', () => {
  it('claims, shows the transaction, and holds the old figures back until the vault shows empty', async () => {
    const claim = ipc.hold('run_command');
    const onRefresh = vi.fn(async () => null);
    const { rerender } = setup({
      onRefresh,
      chainInfo: chain({ vaultClaimableKlv: 5, rewardsByType: { research: 2 } }),
    });
    fireEvent.click(claimButton());
    expect(claimButton()).toHaveTextContent('Claiming…');
    expect(claimButton()).toBeDisabled();
    expect(ipc.callsOf('run_command')).toEqual([{ command: 'claim-wo-rewards', args: [], password: 'pass phrase' }]);
    claim.resolve({ success: true, output: 'sent\n__VAULT_CLAIM_OK__ 5h7JqKx2AbCdEfGhIjKlMnOpQrStUvWx\n', error: null });
    await advance();
    expect(screen.getByText(/^Claimed\. Tx:/)).toHaveTextContent('Claimed. Tx: 5h7JqKx2AbCd…QrStUvWx');
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('claimable')).toHaveTextContent('0 KLV');
    expect(claimButton()).toBeDisabled();
    expect(screen.queryByText('Research Wins')).toBeNull();
    expect(screen.getByText('No rewards yet — start running your node!')).toBeInTheDocument();

    // A record that still shows the vault full keeps the display at 0.
    rerender({ chainInfo: chain({ vaultClaimableKlv: 5, rewardsByType: { research: 2 } }) });
    expect(screen.getByTestId('claimable')).toHaveTextContent('0 KLV');
    // Once the chain shows it empty, its own figures show again from then on.
    rerender({ chainInfo: chain({ vaultClaimableKlv: 0, rewardsByType: { research: 2 } }) });
    expect(screen.getByText('Research Wins')).toBeInTheDocument();
    rerender({ chainInfo: chain({ vaultClaimableKlv: 1.5, rewardsByType: { research: 2 } }) });
    expect(screen.getByTestId('claimable')).toHaveTextContent('1.5 KLV');
    expect(screen.getByText(/^Claimed\. Tx:/)).toBeInTheDocument();
  });

  const failures: Array<[string, () => unknown, string]> = [
    ['the error', () => ({ success: false, output: 'out', error: 'vault is empty' }), 'Claim failed: vault is empty'],
    ['the output', () => ({ success: false, output: 'no rewards', error: '' }), 'Claim failed: no rewards'],
    ['the fixed text', () => ({ success: false, output: '', error: null }), 'Claim failed: Claim failed'],
    [
      'a refusal',
      () => {
        throw 'Node.js not found';
      },
      'Claim failed: Node.js not found',
    ],
  ];
  it.each(failures)('a failed claim shows %s and keeps the figures', async (_name, answer, text) => {
    ipc.on('run_command', answer);
    const onRefresh = vi.fn(async () => null);
    setup({ onRefresh, chainInfo: chain({ vaultClaimableKlv: 5 }) });
    fireEvent.click(claimButton());
    await advance();
    expect(screen.getByText(/^Claim failed:/)).toHaveTextContent(text);
    expect(screen.getByTestId('claimable')).toHaveTextContent('5 KLV');
    expect(claimButton()).toBeEnabled();
    expect(onRefresh).not.toHaveBeenCalled();
  });

  it('a claim without the marker shows no transaction but still counts as done; a new claim clears old texts', async () => {
    ipc.once('run_command', () => ({ success: false, output: '', error: 'busy' }));
    ipc.once('run_command', () => ({ success: true, output: 'claimed, no signature', error: null }));
    setup({ chainInfo: chain({ vaultClaimableKlv: 5 }) });
    fireEvent.click(claimButton());
    await advance();
    expect(screen.getByText('Claim failed: busy')).toBeInTheDocument();
    fireEvent.click(claimButton());
    await advance();
    expect(screen.queryByText(/^Claim failed/)).toBeNull();
    expect(screen.queryByText(/^Claimed\. Tx:/)).toBeNull();
    expect(screen.getByTestId('claimable')).toHaveTextContent('0 KLV');
  });

  it('does nothing without a pass phrase', () => {
    setup({ password: null, chainInfo: chain({ vaultClaimableKlv: 5 }) });
    expect(claimButton()).toBeDisabled();
    fireEvent.click(claimButton());
    expect(ipc.count('run_command')).toBe(0);
  });
});
