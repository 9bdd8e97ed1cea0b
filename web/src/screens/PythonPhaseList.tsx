import { cx } from '../components/cx';
import { phaseLabel } from '../lib/phases';
import type { PythonPhase } from '../lib/types';

export interface PythonPhaseListProps {
  phases: PythonPhase[];
  terminal: string | null;
}

const symbols: Record<string, { symbol: string; className: string }> = {
  running: { symbol: '⟳', className: 'inline-block animate-spin text-emerald-400' },
  done: { symbol: '✓', className: 'text-emerald-400' },
  error: { symbol: '✗', className: 'text-red-400' },
  skip: { symbol: '↷', className: 'text-slate-400' },
};

const box = 'mt-4 w-full max-w-md rounded-lg border border-slate-700/60 bg-slate-800/40 px-4 py-3';

function StatusSymbol({ status }: { status: string }) {
  const look = Object.hasOwn(symbols, status) ? symbols[status] : null;
  return (
    <span aria-hidden="true" className={cx('w-3 shrink-0 text-center', look?.className)}>
      {look?.symbol}
    </span>
  );
}

export function PythonPhaseList({ phases, terminal }: PythonPhaseListProps) {
  if (phases.length === 0) {
    if (terminal !== 'skip') return null;
    return (
      <div className={cx(box, 'flex items-start gap-2 text-xs')}>
        <span aria-hidden="true" className="text-emerald-400">
          ↷
        </span>
        <span className="text-slate-300">Python environment ready</span>
      </div>
    );
  }
  return (
    <div className={box}>
      <div className="mb-2 text-xs font-semibold text-slate-200">Python environment</div>
      <ul className="flex flex-col gap-1.5">
        {phases.map((entry) => (
          <li key={entry.phase} className="flex items-start gap-2 text-xs">
            <StatusSymbol status={entry.status} />
            <span>
              <span className="text-slate-200">{phaseLabel(entry.phase)}</span>
              {entry.message !== '' && <span className="text-slate-400">{` — ${entry.message}`}</span>}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}
