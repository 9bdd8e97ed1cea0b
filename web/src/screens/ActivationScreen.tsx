import { Check, Copy } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { Button } from '../components';
import type { ChainInfo } from '../lib/types';
import { OnboardingFrame } from './OnboardingFrame';

export const DEPOSIT_POLL_MS = 10_000;
export const HANDOVER_MS = 1_200;
export const COPIED_MS = 2_000;
/** More than this much SOL means the activation deposit has arrived. */
export const DEPOSIT_THRESHOLD_SOL = 0.001;

export interface ActivationScreenProps {
  walletAddress: string;
  onActivated: () => void;
}

export function ActivationScreen({ walletAddress, onActivated }: ActivationScreenProps) {
  const [phase, setPhase] = useState<'waiting' | 'deposited'>('waiting');
  const [copied, setCopied] = useState(false);
  const deposited = useRef(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latestOnActivated = useRef(onActivated);
  useLayoutEffect(() => {
    latestOnActivated.current = onActivated;
  });

  useEffect(() => {
    let ended = false;
    let handover: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      let info: ChainInfo;
      try {
        info = (await invoke('fetch_chain_info')) as ChainInfo;
      } catch (error) {
        if (!ended) console.warn('Activation check failed:', error);
        return;
      }
      if (ended || deposited.current) return;
      if (typeof info?.sol === 'number' && info.sol > DEPOSIT_THRESHOLD_SOL) {
        deposited.current = true;
        setPhase('deposited');
        handover = setTimeout(() => latestOnActivated.current(), HANDOVER_MS);
      }
    };
    const timer = setInterval(() => void poll(), DEPOSIT_POLL_MS);
    return () => {
      ended = true;
      clearInterval(timer);
      if (handover) clearTimeout(handover);
    };
  }, []);

  useEffect(
    () => () => {
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    },
    [],
  );

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(walletAddress);
    } catch (error) {
      console.error('Failed to copy:', error);
      return;
    }
    setCopied(true);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const waiting = phase === 'waiting';
  return (
    <OnboardingFrame
      spaced
      title="Activate Your Node"
      subtitle={waiting ? 'Send SOL to activate your wallet' : 'Deposit detected — activating…'}
      footnote="You can send SOL from an exchange or another wallet."
    >
      <div className="flex flex-col gap-1.5">
        <label htmlFor="walletAddress" className="text-xs tracking-wider text-slate-400 uppercase">
          Your Wallet Address
        </label>
        <div className="flex gap-2">
          <input
            id="walletAddress"
            readOnly
            value={walletAddress}
            className="min-w-0 flex-1 rounded-lg border border-white/6 bg-(--bg-elevated)/80 px-4 py-2.5 font-mono text-sm outline-none"
          />
          <Button variant="primary" size="lg" onClick={() => void copy()}>
            {copied ? <Check className="size-4" aria-hidden="true" /> : <Copy className="size-4" aria-hidden="true" />}
            {copied ? 'Copied' : 'Copy'}
          </Button>
        </div>
      </div>
      <div className="rounded-lg border border-cyan-500/30 bg-cyan-500/10 p-4">
        <p className="text-sm font-medium text-cyan-300">Send 0.05 SOL to activate</p>
        <p className="mt-1 text-xs text-slate-400">
          This deposit creates your KLV token account (rent exemption) so your node can receive network rewards.
        </p>
      </div>
      {waiting ? (
        <div className="flex items-center gap-2">
          <span aria-hidden="true" className="size-4 animate-spin rounded-full border-2 border-cyan-400 border-t-transparent" />
          <span className="text-sm text-slate-400">Waiting for deposit…</span>
        </div>
      ) : (
        <div className="flex items-center gap-2">
          <span aria-hidden="true" className="size-2 animate-pulse rounded-full bg-emerald-400" />
          <span className="text-sm text-emerald-400">Deposit detected</span>
        </div>
      )}
    </OnboardingFrame>
  );
}
