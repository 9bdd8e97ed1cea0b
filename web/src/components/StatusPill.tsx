import type { HTMLAttributes, ReactNode } from 'react';
import { cx } from './cx';

export type PillTone = 'green' | 'cyan' | 'purple' | 'amber' | 'red' | 'slate';

export interface StatusPillProps extends HTMLAttributes<HTMLSpanElement> {
  tone?: PillTone;
  pulse?: boolean;
  className?: string;
  children?: ReactNode;
}

// Green is drawn in emerald.
const tones: Record<PillTone, { pill: string; dot: string }> = {
  green: { pill: 'border-emerald-500/30 bg-emerald-500/15 text-emerald-300', dot: 'bg-emerald-400' },
  cyan: { pill: 'border-cyan-500/30 bg-cyan-500/15 text-cyan-300', dot: 'bg-cyan-400' },
  purple: { pill: 'border-purple-500/30 bg-purple-500/15 text-purple-300', dot: 'bg-purple-400' },
  amber: { pill: 'border-amber-500/30 bg-amber-500/15 text-amber-300', dot: 'bg-amber-400' },
  red: { pill: 'border-red-500/30 bg-red-500/15 text-red-300', dot: 'bg-red-400' },
  slate: { pill: 'border-slate-500/30 bg-slate-500/15 text-slate-300', dot: 'bg-slate-400' },
};

export function StatusPill({ tone = 'slate', pulse = false, className, children, ...rest }: StatusPillProps) {
  return (
    <span
      className={cx(
        'inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-medium',
        tones[tone].pill,
        className,
      )}
      {...rest}
    >
      <span aria-hidden="true" className={cx('size-1.5 rounded-full', tones[tone].dot, pulse && 'animate-pulse')} />
      {children}
    </span>
  );
}
