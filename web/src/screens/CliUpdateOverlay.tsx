// A layer over the whole window while the node package is being installed or upgraded.
import { useEffect, useState } from 'react';
import { onInstallFailed } from '../lib/installSignals';
import type { InstallProgress } from '../lib/types';
import { useEvent } from '../lib/useEvent';

/** Phases after which nothing is being installed. */
const quietPhases = new Set(['already-installed', 'complete']);

export function CliUpdateOverlay() {
  const [last, setLast] = useState<InstallProgress | null>(null);
  const [closedByError, setClosedByError] = useState(false);

  useEvent('install-progress', (e) => {
    const payload = (e.payload ?? {}) as Partial<InstallProgress>;
    setLast({ phase: String(payload.phase ?? ''), message: String(payload.message ?? '') });
    setClosedByError(false);
  });

  useEffect(() => onInstallFailed(() => setClosedByError(true)), []);

  if (!last || closedByError || quietPhases.has(last.phase)) return null;
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="cli-update-title"
      className="fixed inset-0 z-100 flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm"
    >
      <div className="w-full max-w-md rounded-lg border border-white/10 bg-(--bg-elevated) p-6 text-center shadow-2xl">
        <div className="mx-auto size-10 animate-spin rounded-full border-2 border-emerald-400 border-t-transparent" />
        <h2 id="cli-update-title" className="mt-4 text-lg font-semibold text-slate-100">
          Updating node CLI
        </h2>
        <p className="mt-2 text-sm text-slate-300">{last.message}</p>
        <p className="mt-3 text-xs text-slate-500">
          Do not close the app — this only happens when a new version is available.
        </p>
      </div>
    </div>
  );
}
