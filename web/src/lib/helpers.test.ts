import { describe, expect, it } from 'vitest';
import { formatLockAge } from './lockAge';
import { phaseLabel, upsertPhase } from './phases';
import type { PythonPhase } from './types';
import { appendCapped } from './useNodeLogs';

describe('formatLockAge', () => {
  const cases: Array<[number, string]> = [
    [0, '0s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [3660, '1h 1m'],
    [90000, '25h'],
  ];
  it.each(cases)('%i s reads %s', (s, text) => {
    expect(formatLockAge(s)).toBe(text);
  });
});

describe('upsertPhase', () => {
  const venv: PythonPhase = { phase: 'venv', status: 'running', message: 'creating' };
  const torch: PythonPhase = { phase: 'torch', status: 'running', message: '' };
  const list = [venv, torch];

  it('replaces an entry of the same phase in place', () => {
    const done = { ...venv, status: 'done', message: 'ok' };
    const next = upsertPhase(list, done);
    expect(next).toEqual([done, torch]);
    expect(list).toEqual([venv, torch]);
  });

  it('appends a new phase at the end', () => {
    const probe = { phase: 'cuda-probe', status: 'skip', message: '' };
    expect(upsertPhase(list, probe)).toEqual([venv, torch, probe]);
    expect(upsertPhase([], probe)).toEqual([probe]);
  });

  it('labels known phases and shows unknown ones by their key', () => {
    expect(phaseLabel('lora-stack')).toBe('Installing LoRA training stack');
    expect(phaseLabel('skipped')).toBe('Python environment ready');
    expect(phaseLabel('warp-drive')).toBe('warp-drive');
    expect(phaseLabel('toString')).toBe('toString');
  });
});

describe('appendCapped', () => {
  it('keeps the newest entries up to the cap', () => {
    const full = Array.from({ length: 2000 }, (_, i) => i);
    const next = appendCapped(full, [2000]);
    expect(next).toHaveLength(2000);
    expect(next[0]).toBe(1);
    expect(next[1999]).toBe(2000);
    expect(appendCapped([1, 2], [3], 5)).toEqual([1, 2, 3]);
    expect(appendCapped([], Array.from({ length: 2500 }, (_, i) => i))[0]).toBe(500);
  });
});
