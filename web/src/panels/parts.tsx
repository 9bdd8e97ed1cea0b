// Small pieces that several dashboard panels draw the same way.
import { RefreshCw, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button, Card } from '../components';
import { cx } from '../components/cx';

export type TileTone = 'indigo' | 'emerald' | 'violet' | 'cyan';

const tileTones: Record<TileTone, string> = {
  indigo: 'bg-indigo-500/15 text-indigo-300 border-indigo-500/30',
  emerald: 'bg-emerald-500/15 text-emerald-300 border-emerald-500/30',
  violet: 'bg-violet-500/15 text-violet-300 border-violet-500/30',
  cyan: 'bg-cyan-500/15 text-cyan-300 border-cyan-500/30',
};

/** An icon on a small tinted square. */
export function IconTile({ icon: Icon, tone }: { icon: LucideIcon; tone: TileTone }) {
  return (
    <div className={cx('flex size-10 shrink-0 items-center justify-center rounded-lg border', tileTones[tone])}>
      <Icon className="size-5" aria-hidden="true" />
    </div>
  );
}

/** A card's heading row: an icon in its colour and the title, with an optional line below. */
export function CardHeading({
  icon: Icon,
  iconClass,
  title,
  line,
}: {
  icon: LucideIcon;
  iconClass: string;
  title: ReactNode;
  line?: ReactNode;
}) {
  return (
    <div className="mb-4">
      <div className="flex items-center gap-2">
        <Icon className={cx('size-5', iconClass)} aria-hidden="true" />
        <h2 className="text-lg font-semibold">{title}</h2>
      </div>
      {line != null && <p className="mt-1 text-sm text-slate-400">{line}</p>}
    </div>
  );
}

/** The header's "Refresh" button: spinning and disabled while a refresh runs. */
export function RefreshButton({ refreshing, onClick }: { refreshing: boolean; onClick: () => void }) {
  return (
    <Button variant="secondary" disabled={refreshing} onClick={onClick}>
      <RefreshCw className={cx('size-4', refreshing && 'animate-spin')} aria-hidden="true" />
      {refreshing ? 'Refreshing…' : 'Refresh'}
    </Button>
  );
}

/** A card tinted for an error (red), a success (emerald) or a note (cyan). */
export function MessageCard({
  tone,
  children,
  className,
}: {
  tone: 'error' | 'success' | 'info';
  children: ReactNode;
  className?: string;
}) {
  // The tint replaces the card's own border and surface colours.
  const look =
    tone === 'error'
      ? 'border-red-500/40! bg-red-500/10! text-red-200'
      : tone === 'success'
        ? 'border-emerald-500/40! bg-emerald-500/10! text-emerald-200'
        : 'border-cyan-500/40! bg-cyan-500/10! text-cyan-200';
  return (
    <Card padding="sm" role={tone === 'error' ? 'alert' : 'status'} className={cx('text-sm', look, className)}>
      {children}
    </Card>
  );
}
