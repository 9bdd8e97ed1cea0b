import { CircleX, LoaderCircle, TriangleAlert } from 'lucide-react';
import { useRef, useState } from 'react';
import { cx } from '../components/cx';
import { formatLockAge } from '../lib/lockAge';
import type { ExternalLockInfo } from '../lib/types';

export interface LockBannerProps {
  lock: ExternalLockInfo;
  onTakeOver: () => Promise<void> | void;
  onCleanStale: () => Promise<void> | void;
}

export type LockKind = 'stale' | 'other-window' | 'command-line';

export function lockKind(lock: ExternalLockInfo): LockKind {
  if (!lock.isAlive) return 'stale';
  return lock.source === 'ui' ? 'other-window' : 'command-line';
}

const looks = {
  red: {
    box: 'border-red-500/40 bg-red-500/10 text-red-200',
    button: 'border-red-500/50 bg-red-500/20 hover:bg-red-500/30',
  },
  amber: {
    box: 'border-amber-500/40 bg-amber-500/10 text-amber-200',
    button: 'border-amber-500/50 bg-amber-500/20 hover:bg-amber-500/30',
  },
};

export function LockBanner({ lock, onTakeOver, onCleanStale }: LockBannerProps) {
  const [busy, setBusy] = useState(false);
  // A ref, so that two clicks in the same tick start one action.
  const running = useRef(false);
  const kind = lockKind(lock);
  const age = (
    <time dateTime={lock.startedAt}>{formatLockAge(lock.ageSeconds)}</time>
  );
  const content = {
    stale: {
      title: 'Stale lock detected',
      detail: <>Previous node (PID {lock.pid}) crashed without cleanup</>,
      button: 'Clean lock',
      action: onCleanStale,
    },
    'other-window': {
      title: 'Node running in another window',
      detail: (
        <>
          PID {lock.pid} · running for {age}
        </>
      ),
      button: 'Stop other window',
      action: onTakeOver,
    },
    'command-line': {
      title: 'Node already running from CLI',
      detail: (
        <>
          PID {lock.pid} · running for {age}
        </>
      ),
      button: 'Take over',
      action: onTakeOver,
    },
  }[kind];
  const look = kind === 'stale' ? looks.red : looks.amber;
  const Icon = kind === 'stale' ? CircleX : TriangleAlert;

  const run = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await content.action();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div role="alert" aria-live="polite" className={cx('flex items-center gap-3 rounded-lg border px-4 py-3', look.box)}>
      <Icon className="size-5 shrink-0" aria-hidden="true" />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold">{content.title}</div>
        <div className="text-xs opacity-80">{content.detail}</div>
      </div>
      <button
        type="button"
        onClick={() => void run()}
        disabled={busy}
        className={cx(
          'inline-flex items-center gap-2 rounded-md border px-3 py-1.5 text-xs disabled:opacity-50',
          look.button,
        )}
      >
        {busy && <LoaderCircle className="size-3.5 animate-spin" aria-hidden="true" />}
        {content.button}
      </button>
    </div>
  );
}
