import { fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, deferred, FakeIpc, renderStrict } from '../test/fakeIpc';
import { pinLocale } from './pinLocale';
import { SystemPanel, type SystemInfo } from './SystemPanel';

let ipc: FakeIpc;
let unpin: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  ipc = new FakeIpc();
  ipc.install();
  unpin = pinLocale('en-US');
});

afterEach(() => {
  unpin();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KELVORANE_IPC__;
});

const plain: SystemInfo = {
  os: 'Debian GNU/Linux 12 (bookworm)',
  cpuModel: 'AMD Ryzen 7 7840U',
  cpuCores: 16,
  ramGb: 15.6,
  gpuType: null,
  gpuVramGb: null,
  recommendedTier: 0,
  hasOllama: false,
};

/** The text of a card below its caption: value, then sub-line. */
const cardText = (caption: string) => screen.getByText(caption).closest('.rounded-xl')!.textContent;

describe('SystemPanel', () => {
  it('shows dashes until the first answer, scanning once on opening', async () => {
    const answer = deferred<SystemInfo>();
    ipc.on('system_info', () => answer.promise);
    renderStrict(<SystemPanel />);
    await advance();
    expect(ipc.count('system_info')).toBe(1);
    expect(screen.getByRole('button', { name: 'Scanning…' })).toBeDisabled();
    for (const caption of ['Operating System', 'CPU', 'Memory', 'GPU']) expect(cardText(caption)).toBe(`${caption}—`);
    expect(screen.getByTestId('recommended-tier')).toHaveTextContent('—');
    expect(screen.getByTestId('ollama-state')).toHaveTextContent('—');
    answer.resolve(plain);
    await advance();
    expect(cardText('Operating System')).toBe('Operating SystemDebian GNU/Linux 12 (bookworm)');
    expect(cardText('CPU')).toBe('CPUAMD Ryzen 7 7840U16 cores');
    expect(cardText('Memory')).toBe('Memory15.6 GB');
    expect(cardText('GPU')).toBe('GPUNone detected');
    expect(screen.getByTestId('recommended-tier')).toHaveTextContent('CPU-Only');
    expect(screen.getByTestId('ollama-state')).toHaveTextContent('Not detected');
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeEnabled();
  });

  it('a GPU, Ollama, no core count and an unknown tier', async () => {
    ipc.on('system_info', () => ({ ...plain, cpuCores: 0, gpuType: 'NVIDIA RTX 4090', gpuVramGb: 24, recommendedTier: 9, hasOllama: true }));
    renderStrict(<SystemPanel />);
    await advance();
    expect(cardText('CPU')).toBe('CPUAMD Ryzen 7 7840U');
    expect(cardText('GPU')).toBe('GPUNVIDIA RTX 4090' + '24 GB VRAM');
    expect(screen.getByTestId('recommended-tier')).toHaveTextContent('Tier 9');
    expect(screen.getByTestId('ollama-state')).toHaveTextContent('Available');
    expect(screen.getByTestId('ollama-state')).toHaveClass('text-emerald-400');
  });

  it('a refused scan shows its text and keeps the last answer; one scan at a time', async () => {
    ipc.once('system_info', () => plain);
    renderStrict(<SystemPanel />);
    await advance();
    const refused = deferred<SystemInfo>();
    ipc.once('system_info', () => refused.promise);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    fireEvent.click(screen.getByRole('button', { name: 'Scanning…' }));
    expect(ipc.count('system_info')).toBe(2);
    refused.reject('sysinfo unavailable');
    await advance();
    expect(screen.getByRole('alert')).toHaveTextContent('sysinfo unavailable');
    expect(cardText('Memory')).toBe('Memory15.6 GB');
    ipc.once('system_info', () => plain);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await advance();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
