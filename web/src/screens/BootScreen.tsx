// What the page shows while it readies the machine and looks for the wallet: the short
// "Checking wallet…" screen, and the boot screen with the install message, the Python phases
// and the install error box.
import type { PythonPhase } from '../lib/types';
import { PythonPhaseList } from './PythonPhaseList';

export type BootScreenProps =
  | { mode: 'checking'; walletCheckError: string | null }
  | {
      mode: 'installing';
      installMessage: string;
      phases: PythonPhase[];
      terminal: string | null;
      installError: string | null;
      onDismissError: () => void;
    };

export function BootScreen(props: BootScreenProps) {
  if (props.mode === 'checking') {
    return (
      <div className="flex h-full flex-col items-center justify-center bg-(--bg-primary) text-slate-400">
        <p>Checking wallet…</p>
        {props.walletCheckError && <p className="mt-2 text-xs text-red-400">{props.walletCheckError}</p>}
      </div>
    );
  }
  const { installMessage, phases, terminal, installError, onDismissError } = props;
  return (
    <div className="flex h-full flex-col items-center justify-center bg-(--bg-primary) px-6 text-slate-200">
      <div className="flex w-full max-w-md flex-col items-center gap-4">
        <div
          aria-hidden="true"
          className="size-12 animate-spin rounded-full border-2 border-slate-600 border-t-emerald-400"
        />
        <h1 className="text-lg font-semibold">Setting up Kelvorane node</h1>
        <p className="text-center text-sm text-slate-400">
          {installMessage || 'Installing @kelvorane-network/node CLI from npm…'}
        </p>
        <PythonPhaseList phases={phases} terminal={terminal} />
        {installError != null && (
          <div
            role="alert"
            className="mt-4 w-full rounded-lg border border-red-500/40 bg-red-500/10 p-4 text-xs whitespace-pre-wrap text-red-300"
          >
            <div className="font-semibold">Installation failed</div>
            <div className="mt-1">{installError}</div>
            <button
              type="button"
              onClick={onDismissError}
              className="mt-3 rounded-md bg-slate-700 px-3 py-1 text-xs text-slate-100 hover:bg-slate-600"
            >
              Dismiss
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
