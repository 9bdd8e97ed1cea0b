// The dashboard's first panel: who the node is, its balance, its counters from the chain, the
// vault rewards with their claim, the rewards by kind and three health indicators.
import {
  Activity,
  CircleCheck,
  CircleX,
  Coins,
  LoaderCircle,
  Monitor,
  Play,
  Shield,
  Sparkles,
  Square,
  Star,
  Terminal,
  Trophy,
  TriangleAlert,
  type LucideIcon,
} from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { Button, Card, PageHeader } from '../components';
import { cx } from '../components/cx';
import type { ChainInfo, NodeStatus } from '../lib/types';
import { fmtBalance, fmtCompact, fmtFour, fmtWhole, numberOr } from './format';
import { IconTile, RefreshButton } from './parts';
import { rewardRows, type RewardColour } from './rewards';
import { failureText, runCommand, shortSignature, vaultClaimSignature } from './subcommand';
import { useRefresh } from './useRefresh';

export interface MyNodePanelProps {
  password: string | null;
  chainInfo: ChainInfo | null;
  status: NodeStatus;
  onStart: () => void;
  onStop: () => void;
  onOpenLogs: () => void;
  onRefresh: () => Promise<ChainInfo | null>;
  startDisabled: boolean;
}

/** The sub-line of the tier tile. */
export function tierCaption(tier: number): string {
  if (tier === 0) return 'Free';
  if (Number.isInteger(tier) && tier >= 1 && tier <= 5) return `T${tier}`;
  return '';
}

export type HealthState = 'good' | 'warn' | 'bad';

/** Good at 0, warn below `badFrom`, bad from it. */
export function healthState(count: number, badFrom: number): HealthState {
  if (count >= badFrom) return 'bad';
  return count > 0 ? 'warn' : 'good';
}

const rewardColours: Record<RewardColour, string> = {
  amber: 'text-amber-400',
  cyan: 'text-cyan-400',
  purple: 'text-purple-400',
  violet: 'text-violet-400',
  blue: 'text-blue-400',
  grey: 'text-slate-400',
};

interface MetricTileProps {
  caption: string;
  icon: LucideIcon;
  iconClass: string;
  value: string;
  subLine: string;
  valueClass: string;
}

function MetricTile({ caption, icon: Icon, iconClass, value, subLine, valueClass }: MetricTileProps) {
  return (
    <Card padding="sm">
      <div className="flex items-center gap-2 text-xs tracking-wider text-slate-400 uppercase">
        <Icon className={cx('size-4', iconClass)} aria-hidden="true" />
        <span>{caption}</span>
      </div>
      <div className={cx('mt-2 font-mono text-2xl font-bold', valueClass)}>{value}</div>
      <div className="mt-1 min-h-4 text-xs text-slate-500">{subLine}</div>
    </Card>
  );
}

const healthLooks: Record<HealthState, { box: string; icon: LucideIcon }> = {
  good: { box: 'border-emerald-500/30 bg-emerald-500/10 text-emerald-400', icon: CircleCheck },
  warn: { box: 'border-amber-500/30 bg-amber-500/10 text-amber-400', icon: TriangleAlert },
  bad: { box: 'border-red-500/30 bg-red-500/10 text-red-400', icon: CircleX },
};

function HealthTile({ caption, value, state }: { caption: string; value: string; state: HealthState }) {
  const look = healthLooks[state];
  const Icon = look.icon;
  return (
    <div className={cx('rounded-lg border p-4', look.box)} data-state={state}>
      <div className="flex items-center gap-2 text-sm">
        <Icon className="size-4" aria-hidden="true" />
        <span className="text-slate-300">{caption}</span>
      </div>
      <div className="mt-2 font-mono text-lg font-semibold">{value}</div>
    </div>
  );
}

function BetaBadge() {
  return (
    <span
      title="Joined before mainnet — eligible for the upcoming KLV airdrop snapshot."
      className="inline-flex items-center gap-1.5 rounded-full border border-emerald-500/30 bg-emerald-500/15 px-3 py-1 text-xs font-medium text-emerald-300"
    >
      <Sparkles className="size-3.5" aria-hidden="true" />
      Beta Tester
    </span>
  );
}

const healthRows = [
  { caption: 'Canary Tests', suffix: '/3 strikes', key: 'canaryStrikes', badFrom: 3 },
  { caption: 'Anomaly Detection', suffix: '/3 warnings', key: 'anomalyWarnings', badFrom: 3 },
  { caption: 'Binary Attestation', suffix: ' failures', key: 'attestationFailures', badFrom: 5 },
] as const;

export function MyNodePanel({
  password,
  chainInfo,
  status,
  onStart,
  onStop,
  onOpenLogs,
  onRefresh,
  startDisabled,
}: MyNodePanelProps) {
  const [claiming, setClaiming] = useState(false);
  const [claimError, setClaimError] = useState<string | null>(null);
  const [claimTx, setClaimTx] = useState<string | null>(null);
  const [claimed, setClaimed] = useState(false);
  const claimingRef = useRef(false);
  const { refreshing, refresh } = useRefresh(onRefresh);

  const info = (chainInfo ?? {}) as Partial<Record<keyof ChainInfo, unknown>> & { isBetaTester?: unknown };
  const chainClaimable = numberOr(info.vaultClaimableKlv, 0);

  // The old figures stay hidden after a claim until the chain shows the vault emptied.
  useEffect(() => {
    if (claimed && chainClaimable === 0) setClaimed(false);
  }, [claimed, chainClaimable]);

  const nodeName = typeof info.nodeName === 'string' ? info.nodeName : 'Unknown Node';
  const wallet = typeof info.wallet === 'string' ? info.wallet : '—';
  const tier = numberOr(info.tier, 0);
  const claimable = claimed ? 0 : chainClaimable;
  const rewards = claimed
    ? {}
    : info.rewardsByType && typeof info.rewardsByType === 'object'
      ? (info.rewardsByType as Record<string, number | null>)
      : {};
  const rows = rewardRows(rewards);

  const claim = async () => {
    if (!password || claimingRef.current) return;
    claimingRef.current = true;
    setClaiming(true);
    setClaimError(null);
    setClaimTx(null);
    try {
      const answer = await runCommand('claim-wo-rewards', [], password);
      if (!answer.success) {
        setClaimError(failureText(answer, 'Claim failed'));
      } else {
        const signature = vaultClaimSignature(answer.output);
        if (signature != null) setClaimTx(signature);
        setClaimed(true);
        void onRefresh();
      }
    } catch (e) {
      setClaimError(errorText(e));
    } finally {
      claimingRef.current = false;
      setClaiming(false);
    }
  };

  const startStop = status.running ? (
    <Button variant="danger" onClick={onStop}>
      <Square className="size-4" aria-hidden="true" />
      Stop Node
    </Button>
  ) : (
    <Button variant="primary" disabled={startDisabled || !password} onClick={onStart}>
      <Play className="size-4" aria-hidden="true" />
      {startDisabled ? 'Locked' : 'Start Node'}
    </Button>
  );

  return (
    <div className="flex flex-col gap-6">
      <PageHeader
        title="My Node"
        subtitle="Your node identity, rewards, and health"
        action={
          <>
            {info.isBetaTester === true && <BetaBadge />}
            {startStop}
            <Button variant="secondary" onClick={onOpenLogs}>
              <Terminal className="size-4" aria-hidden="true" />
              Logs
            </Button>
            <RefreshButton refreshing={refreshing} onClick={() => void refresh()} />
          </>
        }
      />

      <Card className="flex flex-col gap-4 md:flex-row md:items-center">
        <div className="flex min-w-0 flex-1 items-start gap-4">
          <IconTile icon={Monitor} tone="indigo" />
          <div className="min-w-0 flex-1">
            <div className="flex min-w-0 items-baseline gap-2">
              <span className="truncate font-bold" data-testid="node-name">
                {nodeName}
              </span>
              <span className="shrink-0 text-xs tracking-wider text-slate-500 uppercase">Node Identity</span>
            </div>
            <div className="mt-1 font-mono text-sm break-all text-slate-300 select-all" data-testid="node-wallet">
              {wallet}
            </div>
          </div>
        </div>
        <div className="border-t border-white/6 pt-4 md:border-t-0 md:border-l md:pt-0 md:pl-6">
          <div className="text-xs tracking-wider text-slate-400 uppercase">KLV Balance</div>
          <div className="mt-1 flex items-baseline gap-2">
            <span className="font-mono text-3xl font-bold" title={String(status.balance_klv ?? 0)} data-testid="klv-balance">
              {fmtBalance(status.balance_klv)}
            </span>
            <span className="text-sm font-medium text-violet-400">KLV</span>
          </div>
        </div>
      </Card>

      <div className="grid grid-cols-2 gap-4 md:grid-cols-4">
        <MetricTile
          caption="STier"
          icon={Star}
          iconClass="text-amber-400"
          value={String(tier)}
          subLine={tierCaption(tier)}
          valueClass="text-slate-200"
        />
        <MetricTile
          caption="Presence"
          icon={Activity}
          iconClass="text-cyan-400"
          value={fmtWhole(numberOr(info.presencePoints, 0))}
          subLine="points earned"
          valueClass="text-cyan-400"
        />
        <MetricTile
          caption="Wins"
          icon={Trophy}
          iconClass="text-emerald-400"
          value={String(numberOr(info.totalWins, 0))}
          subLine="rounds won"
          valueClass="text-emerald-400"
        />
        <MetricTile
          caption="Submissions"
          icon={Coins}
          iconClass="text-violet-400"
          value={String(numberOr(info.totalSubmissions, 0))}
          subLine="total submitted"
          valueClass="text-violet-400"
        />
      </div>

      <Card>
        <div className="mb-4 flex items-start gap-4">
          <IconTile icon={Coins} tone="emerald" />
          <div>
            <h2 className="text-lg font-semibold">Rewards</h2>
            <p className="text-sm text-slate-400">Earn KLV by running your node, winning rounds, and reviewing peers</p>
          </div>
        </div>
        <div className="rounded-lg border border-emerald-500/30 bg-emerald-500/10 p-4">
          <div className="flex flex-wrap items-center justify-between gap-4">
            <div>
              <div className="text-xs tracking-wider text-slate-400 uppercase">Claimable Balance (on-chain)</div>
              <div className="mt-1 font-mono text-2xl font-bold text-emerald-400" data-testid="claimable">
                {fmtFour(claimable)} KLV
              </div>
            </div>
            <button
              type="button"
              className="inline-flex items-center gap-2 rounded-lg border border-emerald-500/40 bg-emerald-600 px-5 py-2 text-sm font-medium text-white hover:bg-emerald-500 disabled:cursor-not-allowed disabled:opacity-40"
              disabled={claiming || claimable === 0 || !password}
              onClick={() => void claim()}
            >
              {claiming && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
              {claiming ? 'Claiming…' : 'Claim'}
            </button>
          </div>
          <div className="mt-3 text-xs text-slate-400">
            Total claimed: {fmtCompact(numberOr(info.totalClaimedKlv, 0))} KLV (lifetime) ·{' '}
            <button
              type="button"
              className="underline hover:text-slate-200 disabled:cursor-not-allowed"
              disabled={refreshing}
              onClick={() => void refresh()}
            >
              {refreshing ? 'refreshing…' : 'refresh'}
            </button>
          </div>
          {claimError != null && <div className="mt-2 text-sm text-red-400">Claim failed: {claimError}</div>}
          {claimTx != null && (
            <div className="mt-2 font-mono text-sm text-emerald-400">Claimed. Tx: {shortSignature(claimTx)}</div>
          )}
        </div>
        <div className="mt-4 flex flex-col gap-2" data-testid="reward-rows">
          {rows.map((row) => (
            <div key={row.label} className="flex items-center justify-between text-sm">
              <span className={rewardColours[row.colour]}>{row.label}</span>
              <span className="font-mono text-slate-200">{fmtCompact(row.total)} KLV</span>
            </div>
          ))}
          {rows.length === 0 && claimable === 0 && (
            <p className="py-2 text-center text-sm text-slate-500">No rewards yet — start running your node!</p>
          )}
        </div>
      </Card>

      <Card>
        <div className="mb-4 flex items-start gap-4">
          <IconTile icon={Shield} tone="violet" />
          <div>
            <h2 className="text-lg font-semibold">Node Health</h2>
            <p className="text-sm text-slate-400">Anti-cheat status and integrity checks</p>
          </div>
        </div>
        <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
          {healthRows.map((row) => {
            const count = numberOr(info[row.key], 0);
            return (
              <HealthTile
                key={row.key}
                caption={row.caption}
                value={`${count}${row.suffix}`}
                state={healthState(count, row.badFrom)}
              />
            );
          })}
        </div>
      </Card>
    </div>
  );
}
