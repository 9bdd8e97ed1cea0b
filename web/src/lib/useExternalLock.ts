// The lock poller: asks the native side every 3 s what process the lock file names.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import type { ExternalLockInfo } from './types';

export const LOCK_POLL_MS = 3_000;

export interface ExternalLock {
  /** The last answer: null when there is no lock, or when the last check failed. */
  lock: ExternalLockInfo | null;
  /** Checks at once; resolves when the answer is applied (or dropped). */
  refresh: () => Promise<void>;
}

export function useExternalLock(): ExternalLock {
  const [lock, setLock] = useState<ExternalLockInfo | null>(null);
  // Advanced when the poller ends, so that answers of an ended poller are dropped.
  const generation = useRef(0);
  const polling = useRef(false);

  const refresh = useCallback(async () => {
    const mine = generation.current;
    let next: ExternalLockInfo | null;
    try {
      next = ((await invoke('check_external_lock')) as ExternalLockInfo | null) ?? null;
    } catch (error) {
      if (mine === generation.current) console.warn('[useExternalLock] check_external_lock failed:', error);
      next = null;
    }
    if (mine === generation.current && polling.current) setLock(next);
  }, []);

  useEffect(() => {
    polling.current = true;
    void refresh();
    const timer = setInterval(() => void refresh(), LOCK_POLL_MS);
    return () => {
      clearInterval(timer);
      polling.current = false;
      generation.current += 1;
    };
  }, [refresh]);

  return { lock, refresh };
}
