import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reportInstallFailed } from '../lib/installSignals';
import type { PythonPhase } from '../lib/types';
import { advance, FakeIpc, renderStrict } from '../test/fakeIpc';
import { BootScreen } from './BootScreen';
import { CliUpdateOverlay } from './CliUpdateOverlay';
import { PythonPhaseList } from './PythonPhaseList';

describe('PythonPhaseList', () => {
  const phases: PythonPhase[] = [
    { phase: 'venv', status: 'done', message: 'created' },
    { phase: 'torch', status: 'running', message: '' },
    { phase: 'cuda-probe', status: 'skip', message: 'no GPU' },
    { phase: 'docking', status: 'error', message: 'vina failed' },
    { phase: 'warp-drive', status: 'queued', message: 'later' },
  ];

  it('lists every entry with its symbol, label and message', () => {
    render(<PythonPhaseList phases={phases} terminal={null} />);
    expect(screen.getByText('Python environment')).toBeInTheDocument();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '✓Creating Python venv — created',
      '⟳Installing PyTorch',
      '↷Probing CUDA — no GPU',
      '✗Installing AutoDock Vina + Open Babel (docking) — vina failed',
      'warp-drive — later',
    ]);
    const symbol = (i: number) => screen.getAllByRole('listitem')[i].firstElementChild!;
    expect(symbol(1)).toHaveClass('inline-block', 'animate-spin', 'text-emerald-400');
    expect(symbol(3)).toHaveClass('text-red-400');
    for (let i = 0; i < phases.length; i++) expect(symbol(i)).toHaveAttribute('aria-hidden', 'true');
  });

  const forms: Array<[string, PythonPhase[], string | null, string]> = [
    ['skip with no phases: only the ready line', [], 'skip', '↷Python environment ready'],
    ['no phases and no skip: nothing', [], 'done', ''],
    ['no phases while running: nothing', [], null, ''],
    ['skip with phases: the list and no ready line', phases.slice(0, 1), 'skip', 'Python environment✓Creating Python venv — created'],
  ];
  it.each(forms)('%s', (_name, list, terminal, text) => {
    const { container } = render(<PythonPhaseList phases={list} terminal={terminal} />);
    expect(container.textContent).toBe(text);
  });
});

describe('BootScreen', () => {
  it('"Checking wallet…" with the earlier wallet-check error', () => {
    const { rerender } = render(<BootScreen mode="checking" walletCheckError={null} />);
    expect(screen.getByText('Checking wallet…')).toBeInTheDocument();
    rerender(<BootScreen mode="checking" walletCheckError="no keystore" />);
    expect(screen.getByText('no keystore')).toHaveClass('text-red-400');
  });

  it('the boot screen: heading, message or its default, phases, and the error box with Dismiss', () => {
    const onDismissError = vi.fn();
    const props = { mode: 'installing' as const, phases: [], terminal: null, onDismissError };
    const { rerender } = render(<BootScreen {...props} installMessage="" installError={null} />);
    expect(screen.getByRole('heading', { level: 1, name: 'Setting up Kelvorane node' })).toBeInTheDocument();
    expect(screen.getByText('Installing @kelvorane-network/node CLI from npm…')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
    rerender(<BootScreen {...props} installMessage="Downloading Node.js…" installError={'line one\nline two'} />);
    expect(screen.getByText('Downloading Node.js…')).toBeInTheDocument();
    const box = screen.getByRole('alert');
    expect(box).toHaveClass('whitespace-pre-wrap');
    expect(box).toHaveTextContent('Installation failed');
    screen.getByRole('button', { name: 'Dismiss' }).click();
    expect(onDismissError).toHaveBeenCalledTimes(1);
  });
});

describe('CliUpdateOverlay', () => {
  let ipc: FakeIpc;
  beforeEach(() => {
    vi.useFakeTimers();
    ipc = new FakeIpc();
    ipc.install();
  });
  afterEach(() => {
    vi.useRealTimers();
    delete window.__KELVORANE_IPC__;
  });

  const shown = () => screen.queryByRole('dialog', { name: 'Updating node CLI' });
  const progress = (phase: string, message: string) => act(() => ipc.emit('install-progress', { phase, message }));

  it('shows for every phase but "already-installed" and "complete", with the latest message', async () => {
    renderStrict(<CliUpdateOverlay />);
    await advance();
    expect(shown()).toBeNull();
    progress('already-installed', 'up to date');
    expect(shown()).toBeNull();
    const steps: Array<[string, boolean]> = [
      ['starting', true],
      ['downloading-node', true],
      ['complete', false],
      ['node-ready', true],
      ['upgrading', true],
      ['already-installed', false],
    ];
    for (const [phase, visible] of steps) {
      progress(phase, `msg ${phase}`);
      expect(shown() != null).toBe(visible);
      if (visible) expect(shown()).toHaveTextContent(`msg ${phase}`);
    }
    progress('upgrading', '');
    expect(shown()).toHaveTextContent('Updating node CLIDo not close the app — this only happens when a new version is available.');
  });

  it('closes when an install command fails, and opens again with the next install event', async () => {
    renderStrict(<CliUpdateOverlay />);
    await advance();
    progress('upgrading', 'Upgrading…');
    expect(shown()).not.toBeNull();
    act(() => reportInstallFailed());
    expect(shown()).toBeNull();
    progress('complete', 'done');
    expect(shown()).toBeNull();
    progress('starting', 'again');
    expect(shown()).toHaveTextContent('again');
  });

  it('stops listening when it leaves', async () => {
    const view = renderStrict(<CliUpdateOverlay />);
    await advance();
    expect(ipc.listenerCount('install-progress')).toBe(1);
    view.unmount();
    expect(ipc.listenerCount('install-progress')).toBe(0);
  });

  it('a listen confirmed after the component has gone is stopped at once', async () => {
    let release!: () => void;
    const unlisten = vi.fn();
    window.__KELVORANE_IPC__ = {
      invoke: async () => null,
      listen: () =>
        new Promise((resolve) => {
          release = () => resolve(unlisten);
        }),
    };
    const view = render(<CliUpdateOverlay />);
    view.unmount();
    await act(async () => release());
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe('overlay and boot together', () => {
  let ipc: FakeIpc;
  beforeEach(() => {
    vi.useFakeTimers();
    ipc = new FakeIpc();
    ipc.install();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete window.__KELVORANE_IPC__;
  });

  it("the boot install's error closes the overlay and leaves the error box uncovered", async () => {
    const { Page } = await import('../Page');
    const install = ipc.hold('install_kelvorane_node');
    renderStrict(<Page />);
    await advance();
    act(() => ipc.emit('install-progress', { phase: 'downloading-node', message: 'Downloading Node.js…' }));
    expect(screen.getByRole('dialog', { name: 'Updating node CLI' })).toBeInTheDocument();
    install.reject('checksum mismatch');
    await advance();
    expect(screen.queryByRole('dialog', { name: 'Updating node CLI' })).toBeNull();
    expect(screen.getByRole('alert')).toHaveTextContent('Installation failedchecksum mismatch');
  });
});
