// The node wallet: its address and balances, a withdrawal of SOL or KLV, and the export of the
// wallet's private key. The exported key lives only in this panel's state, and stands in the
// document only while it is shown.
import { Check, CircleArrowUp, Copy, Eye, EyeOff, TriangleAlert, Wallet } from 'lucide-react';
import { useRef, useState } from 'react';
import { errorText } from '../bridge';
import { Button, Card, LabelledInput, PageHeader, StatTile } from '../components';
import { cx } from '../components/cx';
import type { ChainInfo, NodeStatus } from '../lib/types';
import { amountNumber, sliderMax, sliderStep, walletAmountInput } from './amounts';
import { fmtBalance } from './format';
import { CardHeading, IconTile, MessageCard, RefreshButton } from './parts';
import { exportedPrivateKey, failureText, runCommand } from './subcommand';
import { useCopied } from './useCopied';
import { useRefresh } from './useRefresh';

export interface WalletPanelProps {
  password: string | null;
  status: NodeStatus;
  chainInfo: ChainInfo | null;
  onRefresh: () => Promise<ChainInfo | null>;
}

type Token = 'sol' | 'klv';

/** What the key box shows while the key is hidden: a fixed mask that says nothing of the key. */
export const HIDDEN_KEY = '••••••••••••';

const tokenLooks: Record<Token, { chosen: string; unit: string }> = {
  sol: { chosen: 'border-blue-500/40 bg-blue-500/20 text-blue-300', unit: 'text-blue-400' },
  klv: { chosen: 'border-violet-500/40 bg-violet-500/20 text-violet-300', unit: 'text-violet-400' },
};

export function WalletPanel({ password, status, chainInfo, onRefresh }: WalletPanelProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [destination, setDestination] = useState('');
  const [amount, setAmount] = useState('');
  const [token, setToken] = useState<Token>('sol');
  const [keyShown, setKeyShown] = useState(false);
  const [exportedKey, setExportedKey] = useState<string | null>(null);
  const busyRef = useRef(false);
  const { refreshing, refresh } = useRefresh(onRefresh);
  const { copied, copy } = useCopied();

  const address = status.wallet;
  const unit = token.toUpperCase();
  const available = (token === 'sol' ? status.balance_sol : status.balance_klv) ?? 0;
  const amountN = amountNumber(amount);
  const exceeds = amountN > available;
  const staked = chainInfo?.staked ?? status.staked_klv;
  const pending = chainInfo ? chainInfo.rewardsPending : null;

  const begin = () => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    return true;
  };
  const end = () => {
    busyRef.current = false;
    setBusy(false);
  };

  const withdraw = async () => {
    if (!password || !begin()) return;
    setError(null);
    setSuccess(null);
    try {
      const answer = await runCommand(token === 'sol' ? 'withdraw-sol' : 'withdraw-klv', [amount, destination], password);
      if (answer.success) {
        setSuccess('Withdrawal submitted. It may take a few seconds to confirm.');
        setDestination('');
        setAmount('');
        void refresh();
      } else {
        setError(failureText(answer, 'Withdrawal failed'));
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      end();
    }
  };

  const exportKey = async () => {
    if (!password || !begin()) return;
    setError(null);
    try {
      const answer = await runCommand('export-key', [], password);
      const key = answer.success ? exportedPrivateKey(answer.output) : null;
      if (key != null) {
        setExportedKey(key);
        setKeyShown(true);
      } else if (answer.success) {
        setExportedKey(null);
        setError('Could not locate the private key in the CLI output. Make sure the node CLI is the latest build.');
      } else {
        setError(failureText(answer, 'Failed to export key'));
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      end();
    }
  };

  const chooseToken = (next: Token) => {
    setToken(next);
    setAmount('');
  };

  return (
    <div className="flex flex-col gap-6">
      <PageHeader
        title="Wallet"
        subtitle="Solana Devnet"
        action={<RefreshButton refreshing={refreshing} onClick={() => void refresh()} />}
      />

      <Card className="flex flex-col gap-4 md:flex-row md:items-center">
        <div className="flex min-w-0 flex-1 items-start gap-4">
          <IconTile icon={Wallet} tone="cyan" />
          <div className="min-w-0 flex-1">
            <div className="flex items-baseline gap-2">
              <span className="font-bold">Wallet</span>
              <span className="text-xs tracking-wider text-slate-500 uppercase">Address</span>
            </div>
            <div className="mt-1 font-mono text-sm break-all text-slate-300 select-all" data-testid="wallet-address">
              {address ?? '—'}
            </div>
          </div>
        </div>
        <Button variant="primary" size="lg" disabled={!address} onClick={() => address && void copy(address)}>
          {copied ? <Check className="size-4" aria-hidden="true" /> : <Copy className="size-4" aria-hidden="true" />}
          {copied ? 'Copied' : 'Copy'}
        </Button>
      </Card>

      <div className="grid grid-cols-1 gap-4 md:grid-cols-4">
        <StatTile label="SOL Balance" value={fmtBalance(status.balance_sol)} symbol="SOL" accent="blue" />
        <StatTile label="KLV Balance" value={fmtBalance(status.balance_klv)} symbol="KLV" accent="purple" />
        <StatTile label="Staked KLV" value={fmtBalance(staked)} symbol="KLV" accent="green" />
        <StatTile label="Pending Rewards" value={fmtBalance(pending)} symbol="KLV" accent="amber" />
      </div>

      <Card>
        <CardHeading icon={CircleArrowUp} iconClass="text-orange-400" title="Withdraw" />
        <div className="flex flex-col gap-4">
          <div className="inline-flex w-fit gap-1 rounded-lg border border-white/6 bg-(--bg-elevated)/60 p-1" role="group">
            {(['sol', 'klv'] as const).map((t) => (
              <button
                key={t}
                type="button"
                aria-pressed={token === t}
                className={cx(
                  'rounded-md border px-4 py-1.5 text-sm font-medium',
                  token === t ? tokenLooks[t].chosen : 'border-transparent text-slate-400 hover:text-slate-200',
                )}
                onClick={() => chooseToken(t)}
              >
                {t.toUpperCase()}
              </button>
            ))}
          </div>
          <LabelledInput
            label="Destination address"
            name="destination"
            placeholder="Solana address"
            autoComplete="off"
            spellCheck={false}
            value={destination}
            onChange={(e) => setDestination(e.target.value)}
          />
          <div className="flex items-center justify-between text-xs text-slate-400">
            <span className="tracking-wider uppercase">Amount ({unit})</span>
            <span>
              Available: <span className="font-mono text-slate-200">{fmtBalance(available)}</span>{' '}
              <span className={tokenLooks[token].unit}>{unit}</span>
            </span>
          </div>
          <input
            type="range"
            aria-label="Amount slider"
            className="w-full accent-(--accent-cyan)"
            min={0}
            max={sliderMax(available)}
            step={sliderStep(available, 0.0001)}
            value={amountN}
            disabled={available <= 0}
            onChange={(e) => setAmount(e.target.value)}
          />
          <div className="flex items-start gap-2">
            <LabelledInput
              className="flex-1"
              label={<span className="sr-only">{`Amount (${unit})`}</span>}
              name="withdrawAmount"
              type="number"
              placeholder="0.0"
              // Handed over as a number, so that a field showing the same number in another
              // form ("0.0" while "0.05" is typed) is left as the user typed it.
              value={amount === '' ? '' : Number(amount)}
              error={exceeds ? `Exceeds available ${unit}` : undefined}
              onChange={(e) => setAmount((prev) => walletAmountInput(e.target.value, available, prev))}
            />
            <Button
              variant="secondary"
              className="mt-1.5"
              disabled={available <= 0}
              onClick={() => setAmount(String(available))}
            >
              Max
            </Button>
          </div>
          <Button
            variant="danger"
            disabled={busy || !password || destination === '' || exceeds || amountN <= 0}
            onClick={() => void withdraw()}
          >
            {busy ? 'Processing…' : `Withdraw ${unit}`}
          </Button>
        </div>
      </Card>

      <Card>
        <CardHeading icon={Eye} iconClass="text-red-400" title="Export Private Key" />
        <div className="mb-4 flex items-start gap-2 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-300">
          <TriangleAlert className="mt-0.5 size-4 shrink-0" aria-hidden="true" />
          <span>Anyone with this key can move your funds. Never paste it into a website.</span>
        </div>
        <Button variant="danger" disabled={busy || !password} onClick={() => void exportKey()}>
          {busy ? 'Exporting…' : 'Show private key'}
        </Button>
        {exportedKey != null && (
          <div className="mt-4 flex items-center gap-2">
            <div className="min-w-0 flex-1 rounded-lg border border-white/6 bg-(--bg-elevated)/80 px-4 py-2.5 font-mono text-sm break-all" data-testid="key-box">
              {keyShown ? exportedKey : HIDDEN_KEY}
            </div>
            <Button variant="ghost" aria-label={keyShown ? 'Hide key' : 'Reveal key'} onClick={() => setKeyShown((v) => !v)}>
              {keyShown ? <EyeOff className="size-4" aria-hidden="true" /> : <Eye className="size-4" aria-hidden="true" />}
            </Button>
            <Button variant="ghost" aria-label="Copy key" onClick={() => void copy(exportedKey)}>
              {copied ? (
                <Check className="size-4 text-emerald-400" aria-hidden="true" />
              ) : (
                <Copy className="size-4" aria-hidden="true" />
              )}
            </Button>
          </div>
        )}
      </Card>

      {error != null && <MessageCard tone="error">{error}</MessageCard>}
      {success != null && <MessageCard tone="success">{success}</MessageCard>}
    </div>
  );
}
