import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ExternalLockInfo } from '../lib/types';
import { useUpdateChecker } from '../lib/useUpdateChecker';
import { advance, deferred, FakeIpc } from '../test/fakeIpc';
import { BetaLimitDialog } from './BetaLimitDialog';
import { LockBanner } from './LockBanner';
import { Sidebar } from './Sidebar';
import { UpdateBanner } from './UpdateBanner';

describe('LockBanner', () => {
  const lock = (over: Partial<ExternalLockInfo>): ExternalLockInfo => ({
    pid: 4321,
    source: 'ui',
    startedAt: '2025-03-01T10:00:00+01:00',
    ageSeconds: 3660,
    isAlive: true,
    ...over,
  });

  const kinds: Array<[string, Partial<ExternalLockInfo>, string, string | null, string, 'clean' | 'take']> = [
    ['dead ui holder', { isAlive: false, source: 'ui' }, 'Stale lock detected', 'Previous node (PID 4321) crashed without cleanup', 'Clean lock', 'clean'],
    ['dead cli holder', { isAlive: false, source: 'cli' }, 'Stale lock detected', 'Previous node (PID 4321) crashed without cleanup', 'Clean lock', 'clean'],
    ['alive ui holder', { source: 'ui' }, 'Node running in another window', 'PID 4321 · running for 1h 1m', 'Stop other window', 'take'],
    ['alive cli holder', { source: 'cli', ageSeconds: 90000 }, 'Node already running from CLI', 'PID 4321 · running for 25h', 'Take over', 'take'],
    ['alive unknown holder', { source: 'unknown', ageSeconds: 5 }, 'Node already running from CLI', 'PID 4321 · running for 5s', 'Take over', 'take'],
  ];

  it.each(kinds)('%s', (_name, over, title, detail, button, action) => {
    const onTakeOver = vi.fn();
    const onCleanStale = vi.fn();
    render(<LockBanner lock={lock(over)} onTakeOver={onTakeOver} onCleanStale={onCleanStale} />);
    const banner = screen.getByRole('alert');
    expect(banner).toHaveAttribute('aria-live', 'polite');
    expect(banner).toHaveTextContent(title);
    if (detail) expect(banner).toHaveTextContent(detail);
    const time = banner.querySelector('time');
    if (over.isAlive === false) expect(time).toBeNull();
    else expect(time).toHaveAttribute('datetime', '2025-03-01T10:00:00+01:00');
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(action === 'take' ? onTakeOver : onCleanStale).toHaveBeenCalledTimes(1);
    expect(action === 'take' ? onCleanStale : onTakeOver).not.toHaveBeenCalled();
  });

  it('ignores clicks while its action runs, showing a spinner', async () => {
    const done = deferred<void>();
    const onTakeOver = vi.fn(() => done.promise);
    render(<LockBanner lock={lock({ source: 'cli' })} onTakeOver={onTakeOver} onCleanStale={vi.fn()} />);
    const button = screen.getByRole('button', { name: 'Take over' });
    act(() => {
      button.click();
      button.click();
    });
    expect(onTakeOver).toHaveBeenCalledTimes(1);
    expect(button).toBeDisabled();
    expect(button.querySelector('.animate-spin')).not.toBeNull();
    await act(async () => done.resolve());
    expect(button).toBeEnabled();
    expect(button.querySelector('.animate-spin')).toBeNull();
  });
});

describe('BetaLimitDialog', () => {
  it('has its texts, focuses OK, and closes on OK, the backdrop, Escape and Enter but not inside the box', () => {
    const onClose = vi.fn();
    render(<BetaLimitDialog open limit={100} current={100} onClose={onClose} />);
    const dialog = screen.getByRole('dialog', { name: 'Beta tester limit reached' });
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(dialog).toHaveTextContent(
      'Kelvorane is currently in closed beta on Solana devnet. The maximum of 100 nodes has been reached. Please check back later — Kelvorane will be available on mainnet soon.',
    );
    expect(dialog).toHaveTextContent('100 / 100 nodes registered');
    expect(screen.getByRole('button', { name: 'OK' })).toHaveFocus();

    fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('beta-limit-backdrop'));
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    expect(onClose).toHaveBeenCalledTimes(2);
    for (const key of ['Escape', 'Enter']) {
      const event = new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true });
      document.body.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
    expect(onClose).toHaveBeenCalledTimes(4);
    fireEvent.keyDown(window, { key: 'a' });
    expect(onClose).toHaveBeenCalledTimes(4);
  });

  const counts: Array<[number, number, boolean]> = [
    [50, 0, false],
    [0, 7, false],
    [50, 7, true],
  ];
  it.each(counts)('limit %i and current %i: count line %s', (limit, current, shown) => {
    render(<BetaLimitDialog open limit={limit} current={current} onClose={() => {}} />);
    expect(screen.queryByText(/nodes registered/) != null).toBe(shown);
  });

  it('is nothing while closed and listens to no keys', () => {
    const onClose = vi.fn();
    const { container } = render(<BetaLimitDialog open={false} limit={0} current={0} onClose={onClose} />);
    expect(container).toBeEmptyDOMElement();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('UpdateBanner', () => {
  const texts: Array<[string, { version: string | null; installing: boolean; error: string | null }, string, boolean]> = [
    ['offered', { version: '1.2.0', installing: false, error: null }, 'Version 1.2.0 is available.', true],
    ['unknown version', { version: null, installing: false, error: null }, 'Version ? is available.', true],
    ['installing', { version: '1.2.0', installing: true, error: 'old' }, 'Installing update...', false],
    ['failed', { version: '1.2.0', installing: false, error: 'signature mismatch' }, 'Update failed: signature mismatch', true],
  ];
  it.each(texts)('%s', (_name, props, text, buttons) => {
    const onInstall = vi.fn();
    const onDismiss = vi.fn();
    render(<UpdateBanner {...props} onInstall={onInstall} onDismiss={onDismiss} />);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Update & Restart' }) != null).toBe(buttons);
    if (buttons) {
      fireEvent.click(screen.getByRole('button', { name: 'Update & Restart' }));
      fireEvent.click(screen.getByTitle('Dismiss'));
      expect(onInstall).toHaveBeenCalledTimes(1);
      expect(onDismiss).toHaveBeenCalledTimes(1);
    }
  });
});

describe('Sidebar', () => {
  it('lists the panels in order, marks the active one and reports clicks', () => {
    const onPanelChange = vi.fn();
    const { rerender } = render(<Sidebar activePanel="stake" onPanelChange={onPanelChange} nodeRunning={false} />);
    const buttons = screen.getAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual(['My Node', 'Wallet', 'Stake', 'System', 'Settings', 'Logs']);
    expect(screen.getByRole('button', { name: 'Stake' })).toHaveAttribute('aria-current', 'page');
    expect(screen.getByRole('button', { name: 'Logs' })).not.toHaveAttribute('aria-current');
    expect(screen.getByAltText('Kelvorane')).toHaveAttribute('src', '/kelvorane-logo.png');
    expect(screen.getByText('Node Offline')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'System' }));
    expect(onPanelChange).toHaveBeenCalledWith('system');
    rerender(<Sidebar activePanel="stake" onPanelChange={onPanelChange} nodeRunning />);
    expect(screen.getByText('Node Online').firstElementChild).toHaveClass('animate-pulse');
  });
});

describe('useUpdateChecker', () => {
  let ipc: FakeIpc;
  let warn: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    vi.useFakeTimers();
    ipc = new FakeIpc();
    ipc.install();
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete window.__KELVORANE_IPC__;
  });

  const mount = async () => {
    const hook = renderHook(() => useUpdateChecker(), { wrapper: StrictMode });
    await advance();
    return hook;
  };

  it('checks at mount and every 30 minutes; no update or a failure leaves a shown banner', async () => {
    ipc.on('updater.check', () => ({ version: '2.0.0', notes: 'n' }));
    const { result } = await mount();
    expect(result.current).toMatchObject({ available: true, version: '2.0.0', installing: false, error: null });
    const checks = ipc.count('updater.check');
    ipc.on('updater.check', () => null);
    await advance(1_799_999);
    expect(ipc.count('updater.check')).toBe(checks);
    await advance(1);
    expect(ipc.count('updater.check')).toBe(checks + 1);
    expect(result.current.available).toBe(true);
    ipc.on('updater.check', () => {
      throw 'Command updater.check not allowed by ACL';
    });
    await advance(1_800_000);
    expect(warn).toHaveBeenCalledWith('[UpdateChecker] check failed:', 'Command updater.check not allowed by ACL');
    expect(result.current).toMatchObject({ available: true, version: '2.0.0' });
  });

  it('an update without a version reads as null', async () => {
    ipc.on('updater.check', () => ({ body: 'notes only' }));
    const { result } = await mount();
    expect(result.current).toMatchObject({ available: true, version: null });
  });

  it('install: checks again, downloads and installs that update, then relaunches', async () => {
    ipc.on('updater.check', () => ({ version: '2.0.0' }));
    ipc.on('updater.download_and_install', () => null);
    ipc.on('process.relaunch', () => null);
    const { result } = await mount();
    const before = ipc.calls.length;
    await act(() => result.current.installUpdate());
    expect(ipc.names().slice(before)).toEqual(['updater.check', 'updater.download_and_install', 'process.relaunch']);
    expect(ipc.callsOf('updater.download_and_install')[0]).toEqual({ version: '2.0.0' });
    expect(result.current.installing).toBe(true);
  });

  it('install: the periodic checks wait while it runs, and a failure shows its message and resumes them', async () => {
    ipc.on('updater.check', () => ({ version: '2.0.0' }));
    const download = ipc.hold('updater.download_and_install');
    const { result } = await mount();
    act(() => void result.current.installUpdate());
    await advance();
    expect(result.current).toMatchObject({ installing: true, error: null });
    const checks = ipc.count('updater.check');
    await advance(3_600_000);
    expect(ipc.count('updater.check')).toBe(checks);
    download.reject(new Error('signature mismatch'));
    await advance();
    expect(result.current).toMatchObject({ installing: false, error: 'signature mismatch', available: true });
    await advance(1_800_000);
    expect(ipc.count('updater.check')).toBe(checks + 1);
  });

  it('install: a check that finds no update returns to the offer without an error', async () => {
    ipc.on('updater.check', () => ({ version: '2.0.0' }));
    const { result } = await mount();
    ipc.once('updater.check', () => null);
    await act(() => result.current.installUpdate());
    expect(result.current).toMatchObject({ available: true, version: '2.0.0', installing: false, error: null });
    expect(ipc.count('updater.download_and_install')).toBe(0);
    const checks = ipc.count('updater.check');
    await advance(1_800_000);
    expect(ipc.count('updater.check')).toBe(checks + 1);
  });

  it('dismiss returns to the initial state and clears the guard', async () => {
    ipc.on('updater.check', () => ({ version: '2.0.0' }));
    ipc.hold('updater.download_and_install');
    const { result } = await mount();
    act(() => void result.current.installUpdate());
    await advance();
    act(() => result.current.dismiss());
    expect(result.current).toMatchObject({ available: false, version: null, installing: false, error: null });
    const checks = ipc.count('updater.check');
    await advance(1_800_000);
    expect(ipc.count('updater.check')).toBe(checks + 1);
    expect(result.current.available).toBe(true);
  });
});
