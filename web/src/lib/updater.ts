// The shell's updater and process operations, in one place: the check's answer shape and what
// download-and-install needs to identify the update are the shell's affair.
import { invoke } from '../bridge';

export interface OfferedUpdate {
  version: string | null;
  notes: string | null;
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

/** The offered update, or null when the check answers that there is none. */
export async function checkForUpdate(): Promise<OfferedUpdate | null> {
  const answer: unknown = await invoke('updater.check', {});
  if (answer == null || typeof answer !== 'object') return null;
  const record = answer as Record<string, unknown>;
  return { version: text(record.version), notes: text(record.notes) ?? text(record.body) };
}

/** Downloads and installs the update that the last check offered. */
export async function downloadAndInstall(update: OfferedUpdate): Promise<void> {
  await invoke('updater.download_and_install', { version: update.version });
}

export async function relaunch(): Promise<void> {
  await invoke('process.relaunch', {});
}
