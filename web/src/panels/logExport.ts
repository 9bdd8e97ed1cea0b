// The logs export: a plain-text file of the kept node lines, handed to the web view's download.
import type { LogLine } from '../lib/types';

/** "kelvorane-logs-YYYY-MM-DD.txt" with the UTC date of `now`. */
export function logFileName(now: Date): string {
  return `kelvorane-logs-${now.toISOString().slice(0, 10)}.txt`;
}

/** One "[time] [LEVEL] message" line per entry, joined by line feeds, none after the last. */
export function logFileContent(lines: readonly LogLine[]): string {
  return lines.map((l) => `[${l.timestamp}] [${String(l.level).toUpperCase()}] ${l.message}`).join('\n');
}

/** Starts the download of the lines as they are now, through a temporary link to a blob address. */
export function exportLogs(lines: readonly LogLine[], now: Date = new Date()): void {
  const blob = new Blob([logFileContent(lines)], { type: 'text/plain' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = logFileName(now);
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    URL.revokeObjectURL(url);
  }
}
