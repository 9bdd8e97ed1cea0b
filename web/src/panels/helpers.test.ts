import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { LogLine } from '../lib/types';
import { amountNumber, sliderMax, sliderStep, stakeAmountInput, walletAmountInput } from './amounts';
import { fmtBalance, fmtCompact, fmtFour, fmtGigabytes } from './format';
import { logFileContent, logFileName } from './logExport';
import { healthState, tierCaption } from './MyNodePanel';
import { pinLocale } from './pinLocale';
import { kindLabel, rewardRows } from './rewards';
import { stakeConfirmed } from './StakePanel';
import { exportedPrivateKey, failureText, shortSignature, vaultClaimSignature } from './subcommand';
import { hardwareTierLabel } from './SystemPanel';

let unpin: () => void;
beforeEach(() => {
  unpin = pinLocale('en-US');
});
afterEach(() => unpin());

describe('fmtBalance', () => {
  const cases: Array<[number | null, string]> = [
    [1234.56789, '1,234.5679'],
    [250000.75, '250,001'],
    [0.5, '0.5'],
    [99999.5, '99,999.5'],
    [100000.4, '100,000'],
    [2, '2'],
    [1.00005, '1.0001'],
    [null, '—'],
    [NaN, '—'],
    [Infinity, '—'],
  ];
  it.each(cases)('%s gives %s', (value, text) => {
    expect(fmtBalance(value)).toBe(text);
  });

  it('follows the locale; fmtCompact never does', () => {
    unpin();
    unpin = pinLocale('de-DE');
    expect(fmtBalance(1234.56789)).toBe('1.234,5679');
    expect(fmtBalance(250000.75)).toBe('250.001');
    expect(fmtCompact(1234.5)).toBe('1.2K');
    expect(fmtCompact(12.3)).toBe('12.30');
    expect(fmtCompact(2_500_000)).toBe('2.50M');
    expect(fmtFour(0.12345)).toBe('0,1235');
    expect(fmtGigabytes(15.6)).toBe('15,6 GB');
  });
});

describe('fmtCompact', () => {
  const cases: Array<[number | null, string]> = [
    [2_500_000, '2.50M'],
    [1_500, '1.5K'],
    [12.3, '12.30'],
    [0.12345, '0.1235'],
    [999.999, '1000.00'],
    [999_999.99, '1000.0K'],
    [-5, '-5.0000'],
    [0, '0'],
    [null, '0'],
    [NaN, '0'],
    // Ties go away from zero on the decimal value as written.
    [1.005, '1.01'],
    [0.00005, '0.0001'],
    [-0.00005, '-0.0001'],
    [1_234_567, '1.23M'],
  ];
  it.each(cases)('%s gives %s', (value, text) => {
    expect(fmtCompact(value)).toBe(text);
  });
});

describe('the other number forms', () => {
  it('four-digit form and gigabytes', () => {
    expect(fmtFour(123456.123456)).toBe('123,456.1235');
    expect(fmtFour(null)).toBe('—');
    expect(fmtGigabytes(15.6)).toBe('15.6 GB');
    expect(fmtGigabytes(7.450580596923828)).toBe('7.5 GB');
    expect(fmtGigabytes(null)).toBe('—');
  });

  const tiers: Array<[number, string]> = [
    [0, 'CPU-Only'],
    [1, 'Tier 1 · 8GB GPU'],
    [2, 'Tier 2 · 16GB GPU'],
    [3, 'Tier 3 · 24GB GPU'],
    [4, 'Tier 4 · 32GB GPU'],
    [5, 'Tier 5 · 80GB GPU'],
    [9, 'Tier 9'],
  ];
  it.each(tiers)('hardware tier %s is %s', (tier, text) => {
    expect(hardwareTierLabel(tier)).toBe(text);
  });

  it('tier captions and health states', () => {
    expect([0, 1, 5, 6, 7, -1].map(tierCaption)).toEqual(['Free', 'T1', 'T5', '', '', '']);
    expect([0, 1, 2, 3, 9].map((n) => healthState(n, 3))).toEqual(['good', 'warn', 'warn', 'bad', 'bad']);
    expect([4, 5].map((n) => healthState(n, 5))).toEqual(['warn', 'bad']);
  });
});

describe('reward rows', () => {
  it('groups in display order, then other kinds in record order, staking and referral never', () => {
    const rows = rewardRows({
      alpha_beta: 2,
      work_order: 3,
      research: 0.5,
      staking: 100,
      training: 1,
      referral: 7,
      lora: 0.25,
      gpu_inference: null,
      cpu_inference: 0,
      __odd__kind: 1,
      zero_kind: 0,
    });
    expect(rows).toEqual([
      { label: 'Research Wins', colour: 'amber', total: 0.5 },
      { label: 'Training Rewards', colour: 'cyan', total: 1.25 },
      { label: 'Work Orders', colour: 'blue', total: 3 },
      { label: 'Alpha Beta', colour: 'grey', total: 2 },
      { label: 'Odd Kind', colour: 'grey', total: 1 },
    ]);
  });

  it('no rows for an empty record, staking and referral only, or groups summing to 0', () => {
    expect(rewardRows({})).toEqual([]);
    expect(rewardRows(null)).toEqual([]);
    expect(rewardRows({ staking: 5, referral: 1 })).toEqual([]);
    expect(rewardRows({ cpu_inference: 1, gpu_inference: -1, evaluation: null })).toEqual([]);
  });

  it('labels split at underscores, keeping the rest of each piece', () => {
    expect(kindLabel('alpha_beta')).toBe('Alpha Beta');
    expect(kindLabel('gpuTime_x')).toBe('GpuTime X');
    expect(kindLabel('_a__b_')).toBe('A B');
  });
});

describe('amount fields', () => {
  // text typed, available, previous field value, field value after
  const wallet: Array<[string, number, string, string]> = [
    ['', 5, '3', ''],
    ['2.50', 5, '', '2.5'],
    ['7', 5, '', '5'],
    ['0', 5, '1', '0'],
    ['-1', 5, '3', '3'],
    ['abc', 5, '3', '3'],
    ['1e999', 5, '3', '3'],
    ['0x10', 5, '3', '3'],
    ['.5', 5, '', '0.5'],
    ['3', 0, '', '0'],
  ];
  it.each(wallet)('withdrawal: %j with %s available after %j gives %j', (text, available, previous, after) => {
    expect(walletAmountInput(text, available, previous)).toBe(after);
  });

  const stake: Array<[string, number, string, string]> = [
    ['', 5, '3', ''],
    ['.', 5, '3', '.'],
    ['7', 5, '3', '5'],
    ['2.50', 5, '', '2.50'],
    ['-2', 5, '3', '0'],
    ['abc', 5, '3', '3'],
    ['1e1', 100, '', '1e1'],
    ['1e999', 100, '', '100'],
    ['007', 10, '', '007'],
    ['1', 0, '', '0'],
  ];
  it.each(stake)('stake: %j with cap %s after %j gives %j', (text, cap, previous, after) => {
    expect(stakeAmountInput(text, cap, previous)).toBe(after);
  });

  it("an amount's number is 0 when the text is not a decimal number", () => {
    expect(['', '.', 'x', '2.5', '1e1', '-3'].map(amountNumber)).toEqual([0, 0, 0, 2.5, 10, -3]);
  });

  const sliders: Array<[number, number, number, number]> = [
    // amount, smallest step, max, step
    [5000, 0.01, 5000, 5],
    [3, 0.01, 3, 0.01],
    [0.05, 0.0001, 0.05, 0.0001],
    [0, 0.01, 1, 0.01],
    [-2, 0.0001, 1, 0.0001],
  ];
  it.each(sliders)('slider for %s: max %s, step %s', (amount, minStep, max, step) => {
    expect(sliderMax(amount)).toBe(max);
    expect(sliderStep(amount, minStep)).toBe(step);
  });
});

describe('stake confirmation', () => {
  const cases: Array<['stake' | 'unstake', number, number, number, boolean]> = [
    ['stake', 100, 10, 109.9, true],
    ['stake', 100, 10, 109.89, false],
    ['stake', 100, 10, 120, true],
    ['unstake', 100, 10, 90.1, true],
    ['unstake', 100, 10, 90.2, false],
    ['unstake', 100, 10, 0, true],
  ];
  it.each(cases)('%s from %s by %s, now %s: %s', (direction, before, amount, now, confirmed) => {
    expect(stakeConfirmed(direction, before, amount, now)).toBe(confirmed);
  });
});

describe('what the node program prints', () => {
  it('the vault claim signature follows its marker and white space', () => {
    expect(vaultClaimSignature('ok\n__VAULT_CLAIM_OK__  5xYz9 done')).toBe('5xYz9');
    expect(vaultClaimSignature('__VAULT_CLAIM_OK__\nSig1\n__VAULT_CLAIM_OK__ Sig2')).toBe('Sig1');
    expect(vaultClaimSignature('__VAULT_CLAIM_OK__')).toBeNull();
    expect(vaultClaimSignature('claimed')).toBeNull();
  });

  const keys: Array<[string, string | null]> = [
    ['log\n__PRIVATE_KEY__ 4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi\n', '4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi'],
    ['__PRIVATE_KEY__\t\t3yZe7d', '3yZe7d'],
    ['__PRIVATE_KEY__ 0OIl', null],
    ['__PRIVATE_KEY__ Olive', null],
    ['__PRIVATE_KEY__', null],
    ['__PRIVATE_KEY__abc', null],
    ['__PRIVATE_KEY__ 0bad\n__PRIVATE_KEY__ good', 'good'],
    ['no marker', null],
  ];
  it.each(keys)('export output %j gives %j', (output, key) => {
    expect(exportedPrivateKey(output)).toBe(key);
  });

  it('short signatures and failure texts', () => {
    expect(shortSignature('5VERYLONGSIGNATURE1234567890abcdefgh')).toBe('5VERYLONGSIG…abcdefgh');
    expect(shortSignature('abcdefghijklmnop')).toBe('abcdefghijkl…ijklmnop');
    const r = (error: string | null, output: string) => ({ success: false, error, output });
    expect(failureText(r('boom', 'out'), 'X failed')).toBe('boom');
    expect(failureText(r('', 'out'), 'X failed')).toBe('out');
    expect(failureText(r(null, ''), 'X failed')).toBe('X failed');
  });
});

describe('the logs export file', () => {
  const lines: LogLine[] = [
    { timestamp: '12:00:00.001', level: 'info', message: 'Node started' },
    { timestamp: '12:00:01.250', level: 'stderr', message: 'warn: [x] ünïcode' },
  ];
  it('one "[time] [LEVEL] message" line per entry, no final line feed; empty for no lines', () => {
    expect(logFileContent(lines)).toBe('[12:00:00.001] [INFO] Node started\n[12:00:01.250] [STDERR] warn: [x] ünïcode');
    expect(logFileContent([])).toBe('');
  });

  it('the file name carries the UTC date', () => {
    expect(logFileName(new Date('2026-12-21T23:59:59.999Z'))).toBe('kelvorane-logs-2026-12-21.txt');
    expect(logFileName(new Date('2026-01-02T00:00:00Z'))).toBe('kelvorane-logs-2026-01-02.txt');
  });
});
