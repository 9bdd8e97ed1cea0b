// The rows of the My Node panel's reward breakdown: fixed groups of reward kinds first, then
// every other kind with an amount on a row of its own.

export type RewardColour = 'amber' | 'cyan' | 'purple' | 'violet' | 'blue' | 'grey';

export interface RewardGroup {
  order: number;
  label: string;
  colour: RewardColour;
  kinds: readonly string[];
}

export const RewardGroups: readonly RewardGroup[] = [
  { order: 1, label: 'Research Wins', colour: 'amber', kinds: ['research'] },
  { order: 2, label: 'Training Rewards', colour: 'cyan', kinds: ['training', 'diloco', 'lora', 'docking'] },
  { order: 3, label: 'Inference Rewards', colour: 'purple', kinds: ['cpu_inference', 'gpu_inference'] },
  { order: 4, label: 'Peer Review', colour: 'violet', kinds: ['evaluation'] },
  { order: 5, label: 'Work Orders', colour: 'blue', kinds: ['work_order'] },
];

/** Kinds that the breakdown never shows. */
const hiddenKinds = new Set(['staking', 'referral']);

const groupedKinds = new Set(RewardGroups.flatMap((g) => g.kinds));

export interface RewardRow {
  label: string;
  colour: RewardColour;
  total: number;
}

/** "alpha_beta" → "Alpha Beta". */
export function kindLabel(kind: string): string {
  return kind
    .split('_')
    .filter((piece) => piece !== '')
    .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
    .join(' ');
}

function amountOf(value: unknown): number | null {
  return typeof value === 'number' ? value : null;
}

export function rewardRows(record: Record<string, number | null> | null | undefined): RewardRow[] {
  const entries = Object.entries(record ?? {});
  const rows: RewardRow[] = [];
  for (const group of [...RewardGroups].sort((a, b) => a.order - b.order)) {
    let total = 0;
    for (const [kind, value] of entries) {
      const amount = amountOf(value);
      if (amount != null && group.kinds.includes(kind)) total += amount;
    }
    if (total > 0) rows.push({ label: group.label, colour: group.colour, total });
  }
  for (const [kind, value] of entries) {
    const amount = amountOf(value);
    if (amount == null || groupedKinds.has(kind) || hiddenKinds.has(kind) || !(amount > 0)) continue;
    rows.push({ label: kindLabel(kind), colour: 'grey', total: amount });
  }
  return rows;
}
