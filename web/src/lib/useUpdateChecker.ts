// The update checker: asks the shell's updater at mount and every 30 minutes, and installs the
// offered update on request, then relaunches the application.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { checkForUpdate, downloadAndInstall, relaunch } from './updater';

export const UPDATE_CHECK_MS = 1_800_000;

export interface UpdateState {
  available: boolean;
  version: string | null;
  installing: boolean;
  error: string | null;
}

export const initialUpdateState: UpdateState = { available: false, version: null, installing: false, error: null };

export interface UpdateChecker extends UpdateState {
  check: () => Promise<void>;
  installUpdate: () => Promise<void>;
  dismiss: () => void;
}

export function useUpdateChecker(): UpdateChecker {
  const [state, setState] = useState<UpdateState>(initialUpdateState);
  // Set while an install is under way: the periodic checks wait for it.
  const installGuard = useRef(false);
  const alive = useRef(false);

  const check = useCallback(async () => {
    if (installGuard.current) return;
    try {
      const update = await checkForUpdate();
      if (update && alive.current) {
        setState((s) => ({ ...s, available: true, version: update.version, error: null }));
      }
    } catch (error) {
      console.warn('[UpdateChecker] check failed:', error);
    }
  }, []);

  const installUpdate = useCallback(async () => {
    if (installGuard.current) return;
    installGuard.current = true;
    setState((s) => ({ ...s, installing: true, error: null }));
    try {
      const update = await checkForUpdate();
      if (!update) {
        installGuard.current = false;
        if (alive.current) setState((s) => ({ ...s, installing: false }));
        return;
      }
      await downloadAndInstall(update);
      await relaunch();
    } catch (error) {
      installGuard.current = false;
      if (alive.current) setState((s) => ({ ...s, installing: false, error: errorText(error) }));
    }
  }, []);

  const dismiss = useCallback(() => {
    installGuard.current = false;
    setState(initialUpdateState);
  }, []);

  useEffect(() => {
    alive.current = true;
    void check();
    const timer = setInterval(() => void check(), UPDATE_CHECK_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [check]);

  return { ...state, check, installUpdate, dismiss };
}
