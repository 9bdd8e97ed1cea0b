// The amount fields of the Wallet and Stake panels: how a typed text is read and kept, and the
// range of the slider beside each field.

const decimal = /^\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*$/;

/** The text read as a decimal number, or NaN when it is not one. */
export function readDecimal(text: string): number {
  return decimal.test(text) ? Number(text) : NaN;
}

/** The number an amount text stands for: 0 when it is not a finite decimal number. */
export function amountNumber(text: string): number {
  const n = readDecimal(text);
  return Number.isFinite(n) ? n : 0;
}

/**
 * The withdrawal amount after an edit: empty stays empty; a number that is not finite or is
 * negative leaves the field as it was; any other number is capped at the available amount and
 * written as a number (2.50 becomes 2.5).
 */
export function walletAmountInput(text: string, available: number, previous: string): string {
  if (text === '') return '';
  const n = readDecimal(text);
  if (!Number.isFinite(n) || n < 0) return previous;
  return String(Math.min(n, available));
}

/**
 * A stake or unstake amount after an edit: empty and a lone "." stay as typed; a text that is not
 * a number leaves the field as it was; a negative number gives "0", one above the cap the cap;
 * anything else is kept exactly as typed, since that text is what the sub-command receives.
 */
export function stakeAmountInput(text: string, cap: number, previous: string): string {
  if (text === '' || text === '.') return text;
  const n = readDecimal(text);
  if (Number.isNaN(n)) return previous;
  if (n < 0) return '0';
  if (n > cap) return String(cap);
  return text;
}

/** The slider's upper end: the amount itself, or 1 while there is nothing to move. */
export function sliderMax(available: number): number {
  return available > 0 ? available : 1;
}

/** The slider's step: a thousandth of the amount, never below `minStep`. */
export function sliderStep(available: number, minStep: number): number {
  return Math.max(available / 1_000, minStep);
}
