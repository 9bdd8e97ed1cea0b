// Listening to a native event for as long as a component lives.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { listen, type BridgeEvent } from '../bridge';

/**
 * Calls the latest `handler` for every emission of `event` while the calling component is
 * mounted. A listener that the bridge confirms only after the component has gone is stopped at
 * once.
 */
export function useEvent(event: string, handler: (e: BridgeEvent) => void): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });

  useEffect(() => {
    let ended = false;
    let stop: (() => void) | null = null;
    listen(event, (e) => {
      if (!ended) latest.current(e);
    }).then(
      (unlisten) => {
        if (ended) unlisten();
        else stop = unlisten;
      },
      (error) => console.warn(`[listen] ${event} failed:`, error),
    );
    return () => {
      ended = true;
      stop?.();
    };
  }, [event]);
}
