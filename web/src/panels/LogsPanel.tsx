// The node's output as it arrives, with the node's Start or Stop button and the export of the
// shown lines. The lines belong to the shell; the panel only draws them.
import { Download, Play, Square } from 'lucide-react';
import { useLayoutEffect, useRef } from 'react';
import { cx } from '../components/cx';
import type { LogLine, NodeStatus } from '../lib/types';
import { exportLogs } from './logExport';

export interface LogsPanelProps {
  logs: LogLine[];
  status: NodeStatus;
  password: string | null;
  onStart: () => void;
  onStop: () => void;
}

const levelColours: Record<string, string> = {
  stdout: 'text-green-400',
  stderr: 'text-red-400',
  info: 'text-blue-400',
  warn: 'text-yellow-400',
  error: 'text-red-600',
};

export function levelColour(level: string): string {
  return Object.hasOwn(levelColours, level) ? levelColours[level] : 'text-slate-500';
}

export function LogsPanel({ logs, status, password, onStart, onStop }: LogsPanelProps) {
  const box = useRef<HTMLDivElement>(null);

  // The end of the box stays in view whenever the list changes, and when the panel opens.
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [logs]);

  return (
    <div className="flex min-h-96 flex-1 flex-col gap-4">
      <div className="flex items-center justify-between gap-4">
        <h1 className="text-2xl font-bold tracking-tight">Logs</h1>
        <div className="flex items-center gap-2">
          {status.running ? (
            <button
              type="button"
              aria-label="Stop node"
              className="inline-flex items-center gap-2 rounded-lg border border-red-500/40 bg-red-500/20 px-4 py-2 text-sm font-medium text-red-200 hover:bg-red-500/30"
              onClick={onStop}
            >
              <Square className="size-4" aria-hidden="true" />
              Stop Node
            </button>
          ) : (
            <button
              type="button"
              aria-label="Start node"
              className="inline-flex items-center gap-2 rounded-lg border border-cyan-500/40 bg-cyan-500/20 px-4 py-2 text-sm font-medium text-cyan-200 hover:bg-cyan-500/30 disabled:cursor-not-allowed disabled:opacity-40"
              disabled={!password}
              onClick={onStart}
            >
              <Play className="size-4" aria-hidden="true" />
              Start Node
            </button>
          )}
          <button
            type="button"
            className="inline-flex items-center gap-2 rounded-lg border border-white/6 px-4 py-2 text-sm font-medium text-slate-300 hover:bg-white/4"
            onClick={() => exportLogs(logs)}
          >
            <Download className="size-4" aria-hidden="true" />
            Export
          </button>
        </div>
      </div>
      <div
        ref={box}
        data-testid="log-box"
        className="min-h-0 flex-1 overflow-y-auto rounded-xl border border-white/6 bg-black/40 p-3 font-mono text-xs"
      >
        {logs.length === 0 ? (
          <div className="flex h-full items-center justify-center text-slate-500">
            No logs yet. Start the node to see output.
          </div>
        ) : (
          logs.map((line, i) => (
            <div key={i} className="flex gap-2 rounded px-1 hover:bg-white/3" data-testid="log-row">
              <span className="shrink-0 text-slate-500">{line.timestamp}</span>
              <span className={cx('shrink-0 font-medium uppercase', levelColour(line.level))}>{String(line.level).toUpperCase()}</span>
              <span className="min-w-0 break-all text-slate-300">{line.message}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
