// The Python-environment phase list of the boot screen.
import type { PythonPhase } from './types';

export const PhaseLabels: Record<string, string> = {
  venv: 'Creating Python venv',
  torch: 'Installing PyTorch',
  'lora-stack': 'Installing LoRA training stack',
  'cuda-probe': 'Probing CUDA',
  bitsandbytes: 'Installing bitsandbytes (DiLoCo full-mode)',
  docking: 'Installing AutoDock Vina + Open Babel (docking)',
  complete: 'Complete',
  skipped: 'Python environment ready',
};

/** A phase's label; a phase without one shows its key. */
export function phaseLabel(phase: string): string {
  return Object.hasOwn(PhaseLabels, phase) ? PhaseLabels[phase] : phase;
}

/** The entry with the same phase replaced in place, or the entry appended. */
export function upsertPhase(list: readonly PythonPhase[], entry: PythonPhase): PythonPhase[] {
  const at = list.findIndex((p) => p.phase === entry.phase);
  if (at < 0) return [...list, entry];
  const next = list.slice();
  next[at] = entry;
  return next;
}

/** Events with these phases end the Python step; they set the terminal status and are not listed. */
export function isTerminalPhase(phase: string): boolean {
  return phase === 'complete' || phase === 'skipped';
}
