import { fireEvent, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialNodeStatus, type LogLine } from '../lib/types';
import { renderStrict } from '../test/fakeIpc';
import { LogsPanel, type LogsPanelProps } from './LogsPanel';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllEnvs();
});

const line = (level: string, message: string, timestamp = '10:00:00.000'): LogLine => ({ timestamp, level, message });

function setup(over: Partial<LogsPanelProps> = {}) {
  const props: LogsPanelProps = {
    logs: [],
    status: initialNodeStatus,
    password: 'pass phrase',
    onStart: vi.fn(),
    onStop: vi.fn(),
    ...over,
  };
  const view = renderStrict(<LogsPanel {...props} />);
  const rerender = (next: Partial<LogsPanelProps>) => {
    Object.assign(props, next);
    view.rerender(
      <StrictMode>
        <LogsPanel {...props} />
      </StrictMode>,
    );
  };
  return { props, rerender };
}

describe('LogsPanel', () => {
  it('with no lines says so', () => {
    setup();
    expect(screen.getByRole('heading', { name: 'Logs' })).toBeInTheDocument();
    expect(screen.getByText('No logs yet. Start the node to see output.')).toBeInTheDocument();
  });

  const buttons: Array<[string, boolean, string | null, string, boolean]> = [
    ['stopped', false, 'pw', 'Start node', false],
    ['stopped without a pass phrase', false, null, 'Start node', true],
    ['running', true, null, 'Stop node', false],
  ];
  it.each(buttons)('%s: the node button', (_name, running, password, name, disabled) => {
    const { props } = setup({ status: { ...initialNodeStatus, running }, password });
    const button = screen.getByRole('button', { name });
    expect(button).toHaveTextContent(running ? 'Stop Node' : 'Start Node');
    fireEvent.click(button);
    expect(running ? props.onStop : props.onStart).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it('draws one row per line: time, the level in upper case in its colour, the message wrapping anywhere', () => {
    const long = 'x'.repeat(5000);
    setup({
      logs: [line('stdout', 'a'), line('stderr', 'b'), line('info', 'c'), line('warn', 'd'), line('error', 'e'), line('debug', long)],
    });
    const rows = screen.getAllByTestId('log-row');
    expect(rows).toHaveLength(6);
    expect(rows[0]).toHaveTextContent('10:00:00.000STDOUTa');
    const level = (i: number) => rows[i].children[1];
    expect([0, 1, 2, 3, 4, 5].map((i) => level(i).className.match(/text-(\S+)/)![1])).toEqual([
      'green-400',
      'red-400',
      'blue-400',
      'yellow-400',
      'red-600',
      'slate-500',
    ]);
    expect(rows[5].children[2]).toHaveClass('break-all');
  });

  it('keeps the end of the box in view on opening and whenever the list changes', () => {
    let height = 500;
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(() => height);
    const first = [line('info', 'one'), line('info', 'two')];
    const { rerender } = setup({ logs: first });
    const box = screen.getByTestId('log-box');
    expect(box.scrollTop).toBe(500);
    box.scrollTop = 0; // the user scrolls up
    height = 800;
    rerender({ logs: [...first, line('info', 'three')] });
    expect(box.scrollTop).toBe(800);
    box.scrollTop = 10;
    height = 900;
    // The oldest line dropped, a new one in: the same length, another list.
    rerender({ logs: [first[1], line('info', 'three')] });
    expect(box.scrollTop).toBe(900);
  });
});

describe('LogsPanel export', () => {
  interface Download {
    name: string;
    href: string;
    blob: Blob;
    attached: boolean;
  }

  function captureDownloads() {
    const blobs = new Map<string, Blob>();
    let n = 0;
    const created = vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      const url = `blob:kelvorane://main/${++n}`;
      blobs.set(url, blob as Blob);
      return url;
    });
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
    const downloads: Download[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push({
        name: this.download,
        href: this.getAttribute('href')!,
        blob: blobs.get(this.getAttribute('href')!)!,
        attached: this.isConnected,
      });
    });
    return { downloads, created, revoked };
  }

  it('saves the lines as they are, one text line each, and releases the address at once', async () => {
    vi.setSystemTime(new Date('2026-12-21T12:00:00Z'));
    const { downloads, created, revoked } = captureDownloads();
    setup({
      logs: [line('info', 'Node started', '09:59:59.999'), line('stderr', 'warn: disk ünïcode', '10:00:00.001')],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    expect(created).toHaveBeenCalledTimes(1);
    expect(downloads).toHaveLength(1);
    const [d] = downloads;
    expect(d.name).toBe('kelvorane-logs-2026-12-21.txt');
    expect(d.attached).toBe(true);
    expect(d.blob.type).toBe('text/plain');
    expect(await d.blob.text()).toBe('[09:59:59.999] [INFO] Node started\n[10:00:00.001] [STDERR] warn: disk ünïcode');
    expect(revoked).toHaveBeenCalledWith(d.href);
    expect(document.querySelector('a[download]')).toBeNull();
  });

  it('an export with no lines is an empty file', async () => {
    vi.setSystemTime(new Date('2026-12-21T12:00:00Z'));
    const { downloads } = captureDownloads();
    setup();
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    expect(await downloads[0].blob.text()).toBe('');
  });

  const nearMidnight: Array<[string, string, number, string]> = [
    // zone, clock (UTC), local day of month there, expected file date
    ['Pacific/Kiritimati', '2026-12-21T23:30:00Z', 22, '2026-12-21'],
    ['America/Los_Angeles', '2026-12-22T00:30:00Z', 21, '2026-12-22'],
  ];
  it.each(nearMidnight)('in %s at %s the name carries the UTC date', (zone, clock, localDay, date) => {
    vi.stubEnv('TZ', zone);
    vi.setSystemTime(new Date(clock));
    expect(new Date().getDate()).toBe(localDay);
    const { downloads } = captureDownloads();
    setup({ logs: [line('info', 'x')] });
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    expect(downloads[0].name).toBe(`kelvorane-logs-${date}.txt`);
  });
});
