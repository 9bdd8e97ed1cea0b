// Staking: stake and unstake KLV, wait until the chain shows the new stake, and claim the
// staking rewards.
import { Gift, TrendingDown, TrendingUp } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { Button, Card, LabelledInput, PageHeader, StatTile } from '../components';
import type { ChainInfo, NodeStatus } from '../lib/types';
import { amountNumber, sliderMax, sliderStep, stakeAmountInput } from './amounts';
import { fmtBalance, fmtFour } from './format';
import { CardHeading, MessageCard, RefreshButton } from './parts';
import { failureText, runCommand } from './subcommand';
import { useRefresh } from './useRefresh';

export interface StakePanelProps {
  password: string | null;
  status: NodeStatus;
  chainInfo: ChainInfo | null;
  onRefresh: () => Promise<ChainInfo | null>;
}

export const CONFIRM_POLL_MS = 3_000;
export const CONFIRM_POLLS = 15;
/** A new stake counts as seen once this share of the amount shows on the chain. */
const CONFIRM_SHARE = 0.99;

type Direction = 'stake' | 'unstake';

/** Whether the refreshed stake `now` reflects moving `amount` from the previous stake `before`. */
export function stakeConfirmed(direction: Direction, before: number, amount: number, now: number): boolean {
  return direction === 'stake' ? now >= before + CONFIRM_SHARE * amount : now <= before - CONFIRM_SHARE * amount;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface AmountBlockProps {
  id: string;
  caption: string;
  shown: string;
  cap: number;
  amount: string;
  exceedsText: string;
  onAmount: (update: (previous: string) => string) => void;
}

function AmountBlock({ id, caption, shown, cap, amount, exceedsText, onAmount }: AmountBlockProps) {
  const n = amountNumber(amount);
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center justify-between text-sm text-slate-400">
        <span>
          {caption}
          <span className="font-mono text-slate-200">{shown}</span> KLV
        </span>
        <button
          type="button"
          className="text-xs text-cyan-400 hover:text-cyan-300 disabled:cursor-not-allowed disabled:opacity-40"
          disabled={cap <= 0}
          onClick={() => onAmount(() => String(cap))}
        >
          Max
        </button>
      </div>
      <input
        type="range"
        aria-label="Amount slider"
        className="w-full accent-(--accent-cyan)"
        min={0}
        max={sliderMax(cap)}
        step={sliderStep(cap, 0.01)}
        value={n}
        disabled={cap <= 0}
        onChange={(e) => {
          const value = e.target.value;
          onAmount(() => value);
        }}
      />
      <LabelledInput
        label="Amount (KLV)"
        id={`${id}-amount`}
        type="number"
        placeholder="0.0"
        value={amount}
        error={n > cap ? exceedsText : undefined}
        onChange={(e) => {
          const text = e.target.value;
          onAmount((previous) => stakeAmountInput(text, cap, previous));
        }}
      />
    </div>
  );
}

export function StakePanel({ password, status, chainInfo, onRefresh }: StakePanelProps) {
  const [staking, setStaking] = useState(false);
  const [unstaking, setUnstaking] = useState(false);
  const [claiming, setClaiming] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [stakeAmount, setStakeAmount] = useState('0');
  const [unstakeAmount, setUnstakeAmount] = useState('0');
  const { refreshing, refresh } = useRefresh(onRefresh);

  // Set by the effect itself, so that strict mode's rehearsal of an unmount does not end a wait:
  // every step after an await checks it, and nothing is touched once the panel has gone.
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  const busyRefs = { stake: useRef(false), unstake: useRef(false), claim: useRef(false) };
  const confirmingRef = useRef(false);

  const klv = status.balance_klv ?? 0;
  const chainStaked = chainInfo?.staked ?? null;
  const stakedTile = chainStaked ?? status.staked_klv;
  const stakedCap = chainStaked ?? 0;
  const pending = chainInfo ? (chainInfo.rewardsPending ?? null) : null;
  const stakeN = amountNumber(stakeAmount);
  const unstakeN = amountNumber(unstakeAmount);

  const move = async (direction: Direction) => {
    const flag = busyRefs[direction];
    if (!password || flag.current || confirmingRef.current) return;
    const label = direction === 'stake' ? 'Stake' : 'Unstake';
    const text = direction === 'stake' ? stakeAmount : unstakeAmount;
    const amount = amountNumber(text);
    const setBusy = direction === 'stake' ? setStaking : setUnstaking;
    const previous = chainInfo?.staked ?? null;

    flag.current = true;
    setBusy(true);
    setError(null);
    setResult(null);
    setInfo(null);
    let ok = false;
    try {
      const answer = await runCommand(direction, [text], password);
      if (!shown.current) return;
      if (answer.success) ok = true;
      else setError(failureText(answer, `${label} failed`));
    } catch (e) {
      if (!shown.current) return;
      setError(errorText(e));
    } finally {
      flag.current = false;
      if (shown.current) setBusy(false);
    }
    if (!ok) return;
    if (previous === null) {
      setInfo("Submitted on-chain; couldn't read prior balance to confirm — hit Refresh in a moment.");
      return;
    }

    confirmingRef.current = true;
    setConfirming(true);
    try {
      for (let poll = 0; poll < CONFIRM_POLLS; poll++) {
        await sleep(CONFIRM_POLL_MS);
        if (!shown.current) return;
        const fresh = await onRefresh();
        if (!shown.current) return;
        const now = fresh?.staked ?? previous;
        if (stakeConfirmed(direction, previous, amount, now)) {
          setResult(`${label} confirmed — staked is now ${fmtFour(now)} KLV`);
          return;
        }
      }
      setInfo('Submitted on-chain; balance not reflected yet — hit Refresh in a moment.');
    } finally {
      confirmingRef.current = false;
      if (shown.current) setConfirming(false);
    }
  };

  const claim = async () => {
    const flag = busyRefs.claim;
    if (!password || flag.current || confirmingRef.current) return;
    flag.current = true;
    setClaiming(true);
    setError(null);
    setResult(null);
    setInfo(null);
    try {
      const answer = await runCommand('claim-rewards', [], password);
      if (!shown.current) return;
      if (answer.success) setResult(answer.output.trim() || 'Claim rewards completed successfully');
      else setError(failureText(answer, 'Claim rewards failed'));
    } catch (e) {
      if (shown.current) setError(errorText(e));
    } finally {
      flag.current = false;
      if (shown.current) setClaiming(false);
    }
  };

  return (
    <div className="flex flex-col gap-6">
      <PageHeader
        title="Stake"
        subtitle="Lock KLV to earn rewards and unlock higher tiers"
        action={<RefreshButton refreshing={refreshing} onClick={() => void refresh()} />}
      />

      <div className="grid grid-cols-1 gap-4 md:grid-cols-4">
        <StatTile label="Staked KLV" value={fmtFour(stakedTile)} symbol="KLV" accent="green" />
        <StatTile label="Pending Rewards" value={fmtFour(pending)} symbol="KLV" accent="amber" hint="Claimable now" />
        <StatTile label="Current Tier" value={status.tier == null ? '—' : `Tier ${status.tier}`} accent="cyan" />
        <StatTile label="Available KLV" value={fmtBalance(status.balance_klv)} symbol="KLV" accent="purple" />
      </div>

      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <Card data-testid="stake-card">
          <CardHeading
            icon={TrendingUp}
            iconClass="text-emerald-400"
            title="Stake KLV"
            line="Lock your KLV to earn rewards and unlock higher tiers."
          />
          <AmountBlock
            id="stake"
            caption="Available: "
            shown={fmtBalance(klv)}
            cap={klv}
            amount={stakeAmount}
            exceedsText="Exceeds available balance"
            onAmount={setStakeAmount}
          />
          <Button
            variant="primary"
            size="lg"
            className="mt-4 w-full"
            disabled={staking || confirming || !password || stakeN <= 0 || stakeN > klv}
            onClick={() => void move('stake')}
          >
            {staking ? 'Processing…' : confirming ? 'Confirming on-chain…' : 'Stake'}
          </Button>
        </Card>
        <Card data-testid="unstake-card">
          <CardHeading
            icon={TrendingDown}
            iconClass="text-amber-400"
            title="Unstake KLV"
            line="Release staked KLV. Capped at your current stake."
          />
          <AmountBlock
            id="unstake"
            caption="Staked: "
            shown={fmtFour(stakedCap)}
            cap={stakedCap}
            amount={unstakeAmount}
            exceedsText="Exceeds staked balance"
            onAmount={setUnstakeAmount}
          />
          <Button
            variant="danger"
            size="lg"
            className="mt-4 w-full"
            disabled={unstaking || confirming || !password || unstakeN <= 0 || unstakeN > stakedCap}
            onClick={() => void move('unstake')}
          >
            {unstaking ? 'Processing…' : confirming ? 'Confirming on-chain…' : 'Unstake'}
          </Button>
        </Card>
      </div>

      <Card>
        <CardHeading
          icon={Gift}
          iconClass="text-purple-400"
          title="Claim Staking Rewards"
          line={`Sweep ${fmtFour(pending)} KLV of pending staking rewards to your wallet.`}
        />
        <Button
          variant="primary"
          size="lg"
          disabled={claiming || confirming || !password || pending == null || pending === 0}
          onClick={() => void claim()}
        >
          {claiming ? 'Processing…' : 'Claim'}
        </Button>
      </Card>

      {info != null && error == null && <MessageCard tone="info">{info}</MessageCard>}
      {error != null ? (
        <MessageCard tone="error" className="break-words whitespace-pre-wrap">
          {error}
        </MessageCard>
      ) : (
        result != null && (
          <MessageCard tone="success">
            <pre className="font-mono break-words whitespace-pre-wrap">{result}</pre>
          </MessageCard>
        )
      )}
    </div>
  );
}
