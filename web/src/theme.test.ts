// @vitest-environment node
import { compile } from '@tailwindcss/node';
import { describe, expect, it } from 'vitest';

// Compiles the page's real style sheet (Tailwind reads it from disk) for the given utilities.
async function build(candidates: string[]): Promise<string> {
  const base = new URL('.', import.meta.url).pathname;
  const compiler = await compile("@import './index.css';", { base, onDependency: () => {} });
  return compiler.build(candidates);
}

describe('theme', () => {
  it('puts the twelve colours on the document root', async () => {
    const out = await build([]);
    const expected: Record<string, string> = {
      '--bg-primary': '#0a0a0f',
      '--bg-surface': '#12121a',
      '--bg-elevated': '#1a1a25',
      '--accent-cyan': '#00d4ff',
      '--accent-purple': '#a855f7',
      '--accent-green': '#22c55e',
      '--accent-red': '#ef4444',
      '--accent-orange': '#f97316',
      '--text-primary': '#f8fafc',
      '--text-secondary': '#94a3b8',
      '--text-muted': '#64748b',
      '--border-color': '#1e293b',
    };
    for (const [name, value] of Object.entries(expected)) expect(out).toContain(`${name}: ${value};`);
  });

  it('spins once a second and pulses every two seconds, endlessly', async () => {
    const out = await build(['animate-spin', 'animate-pulse']);
    expect(out).toMatch(/\.animate-spin\s*\{\s*animation: var\(--animate-spin\)/);
    expect(out).toContain('--animate-spin: spin 1s linear infinite;');
    expect(out).toContain('--animate-pulse: pulse 2s infinite;');
    expect(out).toMatch(/@keyframes spin\s*\{\s*to\s*\{\s*transform: rotate\(360deg\)/);
    expect(out).toMatch(/@keyframes pulse\s*\{\s*50%\s*\{\s*opacity: 0?\.5/);
  });

  it('uses the monospace stack for the body and the mono utility', async () => {
    const stack = 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace';
    const out = await build(['font-mono']);
    expect(out).toContain(`--font-mono: ${stack};`);
    expect(out).toMatch(new RegExp(`body\\s*\\{[^}]*font-family: ${stack};`));
  });
});
