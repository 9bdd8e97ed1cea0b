// A panel's own chain refresh: one at a time, its flag cleared whatever the outcome.
import { useCallback, useRef, useState } from 'react';
import type { ChainInfo } from '../lib/types';

export function useRefresh(onRefresh: () => Promise<ChainInfo | null>) {
  const [refreshing, setRefreshing] = useState(false);
  const running = useRef(false);

  const refresh = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setRefreshing(true);
    try {
      await onRefresh();
    } catch {
      // The shell's refresh never fails; a failure would show nothing here either.
    } finally {
      running.current = false;
      setRefreshing(false);
    }
  }, [onRefresh]);

  return { refreshing, refresh };
}
