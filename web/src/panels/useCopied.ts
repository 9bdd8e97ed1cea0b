// One "copied" look shared by a panel's copy buttons: set for 2,000 ms once the clipboard has
// taken the text; a failed write changes nothing.
import { useCallback, useEffect, useRef, useState } from 'react';

export const COPIED_MS = 2_000;

export function useCopied() {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shown = useRef(false);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
  }, []);

  const copy = useCallback(async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // The text may be a key: the failure is not logged with it, and the look stays as it was.
      return;
    }
    if (!shown.current) return;
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_MS);
  }, []);

  return { copied, copy };
}
