// Running one node sub-command through `run_command`, and reading what it printed.
import { invoke } from '../bridge';

/** The answer of `run_command`. */
export interface CommandResult {
  success: boolean;
  output: string;
  error: string | null;
}

/** Runs a sub-command with the wallet pass phrase; rejects with the refusal text. */
export async function runCommand(command: string, args: string[], password: string | null): Promise<CommandResult> {
  const answer = (await invoke('run_command', { command, args, password })) as Partial<CommandResult> | null;
  return {
    success: answer?.success === true,
    output: typeof answer?.output === 'string' ? answer.output : '',
    error: typeof answer?.error === 'string' ? answer.error : null,
  };
}

/** What a failed run shows: its error, else its output, else the action's own text. */
export function failureText(answer: CommandResult, fallback: string): string {
  return answer.error || answer.output || fallback;
}

/** The transaction signature after the vault claim's marker, or null. */
export function vaultClaimSignature(output: string): string | null {
  return /__VAULT_CLAIM_OK__\s+(\S+)/.exec(output)?.[1] ?? null;
}

/** The Base58 private key after the export marker, or null. */
export function exportedPrivateKey(output: string): string | null {
  return /__PRIVATE_KEY__\s+([1-9A-HJ-NP-Za-km-z]+)/.exec(output)?.[1] ?? null;
}

/** "Claimed. Tx: " form of a signature: its first 12 and last 8 characters around "…". */
export function shortSignature(signature: string): string {
  return `${signature.slice(0, 12)}…${signature.slice(-8)}`;
}
