// Number forms shared by the dashboard panels. Every rounding goes through Intl.NumberFormat,
// whose default rounding takes ties away from zero on the decimal value as written (1.005 with
// two digits gives 1.01), where toFixed would round the binary value (1.00).

function finite(value: number | null | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function localeForm(value: number, maxFraction: number): string {
  return new Intl.NumberFormat(undefined, { maximumFractionDigits: maxFraction }).format(value);
}

function fixedForm(value: number, fraction: number): string {
  return new Intl.NumberFormat('en-US', {
    useGrouping: false,
    minimumFractionDigits: fraction,
    maximumFractionDigits: fraction,
  }).format(value);
}

/** A balance in the page's locale: whole from 100,000 up, else at most four fraction digits. */
export function fmtBalance(value: number | null | undefined): string {
  if (!finite(value)) return '—';
  return localeForm(value, value >= 100_000 ? 0 : 4);
}

/** A short amount with a full stop and no grouping, whatever the locale: 2.50M, 1.5K, 12.30, 0.1235. */
export function fmtCompact(value: number | null | undefined): string {
  if (!finite(value) || value === 0) return '0';
  if (value >= 1_000_000) return `${fixedForm(value / 1_000_000, 2)}M`;
  if (value >= 1_000) return `${fixedForm(value / 1_000, 1)}K`;
  if (value >= 1) return fixedForm(value, 2);
  return fixedForm(value, 4);
}

/** The page's locale form with at most four fraction digits at every size; "—" for no value. */
export function fmtFour(value: number | null | undefined): string {
  if (!finite(value)) return '—';
  return localeForm(value, 4);
}

/** A whole number in the page's locale, digit grouping included. */
export function fmtWhole(value: number): string {
  return localeForm(value, 0);
}

/** Gigabytes with at most one fraction digit: "15.6 GB"; "—" for no value. */
export function fmtGigabytes(value: number | null | undefined): string {
  if (!finite(value)) return '—';
  return `${localeForm(value, 1)} GB`;
}

/** A number from a record, or `fallback` when the key is missing or not a finite number. */
export function numberOr<T>(value: unknown, fallback: T): number | T {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}
