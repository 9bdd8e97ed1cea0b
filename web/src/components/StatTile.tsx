import type { ReactNode } from 'react';
import { Card, type CardProps } from './Card';
import { cx } from './cx';

export type StatAccent = 'cyan' | 'purple' | 'green' | 'amber' | 'blue' | 'slate';

export interface StatTileProps extends Omit<CardProps, 'padding'> {
  label: ReactNode;
  value: ReactNode;
  symbol?: ReactNode;
  accent?: StatAccent;
  hint?: ReactNode;
}

const accents: Record<StatAccent, string> = {
  cyan: 'text-(--accent-cyan)',
  purple: 'text-(--accent-purple)',
  green: 'text-emerald-400',
  amber: 'text-amber-400',
  blue: 'text-blue-400',
  slate: 'text-slate-300',
};

export function StatTile({ label, value, symbol, accent = 'slate', hint, ...rest }: StatTileProps) {
  return (
    <Card padding="sm" {...rest}>
      <div className="text-xs tracking-wider text-slate-400 uppercase">{label}</div>
      <div className={cx('mt-1 flex items-baseline gap-1.5', accents[accent])}>
        <span className="font-mono text-xl font-bold">{value}</span>
        {symbol != null && <span className="text-sm font-medium">{symbol}</span>}
      </div>
      {hint != null && <div className="mt-1 text-xs text-slate-500">{hint}</div>}
    </Card>
  );
}
