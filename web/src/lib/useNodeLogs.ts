// The kept "node-log" payloads: the last 2,000. A busy node prints thousands of lines a second,
// so new lines are gathered and added to the kept list once per animation frame; the gathered
// lines are capped too, because a hidden window gets no frames.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { LogLine } from './types';

export const LOG_CAP = 2_000;

/** The list with the new entries appended, the oldest dropped beyond the cap. */
export function appendCapped<T>(list: readonly T[], added: readonly T[], cap: number = LOG_CAP): T[] {
  const all = list.concat(added);
  return all.length > cap ? all.slice(all.length - cap) : all;
}

export interface NodeLogs {
  logs: LogLine[];
  push: (line: LogLine) => void;
}

export function useNodeLogs(): NodeLogs {
  const [logs, setLogs] = useState<LogLine[]>([]);
  const pending = useRef<LogLine[]>([]);
  const frame = useRef<number | null>(null);

  const flush = useCallback(() => {
    frame.current = null;
    const added = pending.current;
    pending.current = [];
    if (added.length > 0) setLogs((list) => appendCapped(list, added));
  }, []);

  const push = useCallback(
    (line: LogLine) => {
      pending.current.push(line);
      if (pending.current.length > LOG_CAP) pending.current.splice(0, pending.current.length - LOG_CAP);
      if (frame.current == null) frame.current = requestAnimationFrame(flush);
    },
    [flush],
  );

  useEffect(() => {
    if (pending.current.length > 0 && frame.current == null) frame.current = requestAnimationFrame(flush);
    return () => {
      if (frame.current != null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
  }, [flush]);

  return { logs, push };
}
