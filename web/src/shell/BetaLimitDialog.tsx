import { UsersRound } from 'lucide-react';
import { useEffect, useId, useRef } from 'react';
import { Button, Card } from '../components';

export interface BetaLimitDialogProps {
  open: boolean;
  limit: number;
  current: number;
  onClose: () => void;
}

export function BetaLimitDialog({ open, limit, current, onClose }: BetaLimitDialogProps) {
  const titleId = useId();
  const ok = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    ok.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === 'Enter') {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onClose]);

  if (!open) return null;
  const reached = limit > 0 ? ` The maximum of ${limit} nodes has been reached.` : ' The beta tester limit has been reached.';
  return (
    <div
      data-testid="beta-limit-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <Card role="dialog" aria-modal="true" aria-labelledby={titleId} className="w-full max-w-md">
        <div className="flex flex-col items-center gap-4 text-center">
          <div className="flex size-14 items-center justify-center rounded-full border border-cyan-500/30 bg-cyan-500/10">
            <UsersRound className="size-7 text-cyan-300" aria-hidden="true" />
          </div>
          <h2 id={titleId} className="text-xl font-bold">
            Beta tester limit reached
          </h2>
          <p className="text-sm text-slate-300">
            {`Kelvorane is currently in closed beta on Solana devnet.${reached} Please check back later — Kelvorane will be available on mainnet soon.`}
          </p>
          {limit > 0 && current > 0 && (
            <p className="text-xs text-slate-500">
              {current} / {limit} nodes registered
            </p>
          )}
          <Button ref={ok} variant="primary" size="lg" onClick={onClose}>
            OK
          </Button>
        </div>
      </Card>
    </div>
  );
}
