// The page's root: the application state and its transitions, the boot sequence, starting and
// stopping the node, the polling timers, and the screen that each state shows.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from './bridge';
import { reportInstallFailed } from './lib/installSignals';
import { isTerminalPhase, upsertPhase } from './lib/phases';
import {
  initialNodeStatus,
  type AppState,
  type BetaDialogState,
  type CapacityResponse,
  type ChainInfo,
  type ExternalLockInfo,
  type LogLine,
  type NodeStatus,
  type PanelId,
  type PythonPhase,
} from './lib/types';
import { useEvent } from './lib/useEvent';
import { useExternalLock } from './lib/useExternalLock';
import { useNodeLogs } from './lib/useNodeLogs';
import { useUpdateChecker } from './lib/useUpdateChecker';
import { ActivationScreen } from './screens/ActivationScreen';
import { BootScreen } from './screens/BootScreen';
import { CreateNodeScreen } from './screens/CreateNodeScreen';
import { PythonWarning } from './screens/PythonWarning';
import { UnlockScreen } from './screens/UnlockScreen';
import { BetaLimitDialog } from './shell/BetaLimitDialog';
import { MainLayout } from './shell/MainLayout';

export const CHAIN_REFRESH_MS = 15_000;
export const STATUS_POLL_MS = 5_000;
/** Below this much SOL and without a token account, an unlocked wallet still awaits activation. */
export const ACTIVATION_SOL = 0.001;

const closedBetaDialog: BetaDialogState = { open: false, limit: 0, current: 0 };

function text(value: unknown): string {
  return typeof value === 'string' ? value : value == null ? '' : String(value);
}

function asPhase(payload: unknown): PythonPhase {
  const p = (payload ?? {}) as Record<string, unknown>;
  return { phase: text(p.phase), status: text(p.status), message: text(p.message) };
}

/**
 * Whether an alive lock names another process than the status while the node runs. After the
 * node's self-update restart the new process writes the lock before the status poll learns its
 * id, so such a lock is confirmed with a fresh status before it is treated as foreign.
 */
function lockNeedsConfirmation(lock: ExternalLockInfo | null, status: NodeStatus): boolean {
  return lock != null && lock.isAlive && status.running && status.pid != null && lock.pid !== status.pid;
}

export default function AppRoot() {
  const [appState, setAppState] = useState<AppState>('checking');
  const [password, setPassword] = useState<string | null>(null);
  const [walletAddress, setWalletAddress] = useState<string | null>(null);
  const [walletCheckError, setWalletCheckError] = useState<string | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const [installMessage, setInstallMessage] = useState('');
  const [activePanel, setActivePanel] = useState<PanelId>('my-node');
  const [phases, setPhases] = useState<PythonPhase[]>([]);
  const [terminal, setTerminal] = useState<string | null>(null);
  const [status, setStatus] = useState<NodeStatus>(initialNodeStatus);
  const [chainInfo, setChainInfo] = useState<ChainInfo | null>(null);
  const [betaDialog, setBetaDialog] = useState<BetaDialogState>(closedBetaDialog);
  const [startError, setStartError] = useState<string | null>(null);
  const [confirmedForeign, setConfirmedForeign] = useState<string | null>(null);

  const { logs, push: pushLog } = useNodeLogs();
  const { lock: lastLock, refresh: refreshLock } = useExternalLock();
  const update = useUpdateChecker();

  // The boot belongs to the page's life: strict mode's simulated unmount does not cancel it.
  const bootStarted = useRef(false);
  const pythonStarted = useRef(false);
  // The boot's own wallet check has yet to run (Dismiss runs it too); a reinstall never does.
  const bootCheckPending = useRef(true);
  const startInFlight = useRef(false);
  const confirming = useRef(false);
  const passwordRef = useRef<string | null>(null);
  const appStateRef = useRef<AppState>('checking');
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const goTo = useCallback((next: AppState) => {
    appStateRef.current = next;
    setAppState(next);
  }, []);

  // Events.
  useEvent('install-progress', (e) => {
    const message = (e.payload as { message?: unknown } | null)?.message;
    setInstallMessage(text(message));
  });

  useEvent('python-install-progress', (e) => {
    const entry = asPhase(e.payload);
    if (isTerminalPhase(entry.phase)) setTerminal(entry.status);
    else setPhases((list) => upsertPhase(list, entry));
  });

  useEvent('node-log', (e) => {
    const line = e.payload as LogLine;
    pushLog(line);
    if (typeof line?.message === 'string' && line.message.startsWith('[BETA_LIMIT_REACHED]')) {
      setBetaDialog({ open: true, limit: 0, current: 0 });
    }
  });

  // Boot.
  const walletCheck = useCallback(async () => {
    try {
      const answer = (await invoke('wallet_exists')) as { exists?: boolean } | null;
      if (!alive.current) return;
      goTo(answer?.exists === true ? 'needs-unlock' : 'needs-create');
    } catch (error) {
      if (!alive.current) return;
      setWalletCheckError(errorText(error));
      goTo('needs-create');
    }
  }, [goTo]);

  useEffect(() => {
    if (bootStarted.current) return;
    bootStarted.current = true;
    void (async () => {
      goTo('installing-node');
      setInstallMessage('Checking @kelvorane-network/node CLI…');
      try {
        await invoke('install_kelvorane_node');
      } catch (error) {
        console.warn('[boot] install_kelvorane_node failed:', error);
        reportInstallFailed();
        if (alive.current) setInstallError(errorText(error));
      }
      if (!alive.current || pythonStarted.current) return;
      pythonStarted.current = true;
      try {
        await invoke('install_python_deps');
      } catch (error) {
        console.warn('[boot] install_python_deps failed:', error);
        const message = errorText(error);
        setPhases((list) => upsertPhase(list, { phase: 'complete', status: 'error', message }));
        setTerminal('error');
      }
    })();
  }, [goTo]);

  useEffect(() => {
    if (appState !== 'installing-node' || terminal == null || installError != null) return;
    if (!bootCheckPending.current) return;
    bootCheckPending.current = false;
    void walletCheck();
  }, [appState, terminal, installError, walletCheck]);

  const dismissInstallError = useCallback(() => {
    bootCheckPending.current = false;
    setInstallError(null);
    goTo('checking');
    void walletCheck();
  }, [goTo, walletCheck]);

  // Chain refresh.
  const refreshChain = useCallback(async (): Promise<ChainInfo | null> => {
    let info: ChainInfo;
    try {
      info = (await invoke('fetch_chain_info')) as ChainInfo;
    } catch (error) {
      console.warn('[refresh] fetch_chain_info failed:', error);
      return null;
    }
    setChainInfo(info);
    setStatus((s) => ({
      ...s,
      wallet: info.wallet != null ? info.wallet : s.wallet,
      tier: info.tier != null ? info.tier : s.tier,
      balance_sol: info.sol ?? null,
      balance_klv: info.klv ?? null,
      staked_klv: info.staked ?? null,
    }));
    return info;
  }, []);

  const chainActive = appState === 'unlocked' || appState === 'needs-activation';
  useEffect(() => {
    if (!chainActive) return;
    void refreshChain();
    const timer = setInterval(() => void refreshChain(), CHAIN_REFRESH_MS);
    return () => clearInterval(timer);
  }, [chainActive, refreshChain]);

  // Node status poll, while the node runs.
  useEffect(() => {
    if (!status.running) return;
    let ended = false;
    const timer = setInterval(async () => {
      try {
        const answer = (await invoke('node_status')) as NodeStatus;
        if (!ended) setStatus((s) => ({ ...s, running: answer.running === true, pid: answer.pid ?? null }));
      } catch (error) {
        if (!ended) console.error('Failed to get node status', error);
      }
    }, STATUS_POLL_MS);
    return () => {
      ended = true;
      clearInterval(timer);
    };
  }, [status.running]);

  // The lock the page acts on: never the page's own node.
  const confirmationKey = lockNeedsConfirmation(lastLock, status) ? `${lastLock!.pid}:${status.pid}` : null;
  let lock: ExternalLockInfo | null = lastLock;
  if (lock && status.pid != null && lock.pid === status.pid) lock = null;
  if (confirmationKey != null && confirmedForeign !== confirmationKey) lock = null;

  useEffect(() => {
    if (confirmationKey == null || confirmedForeign === confirmationKey || confirming.current) return;
    confirming.current = true;
    const lockPid = confirmationKey.split(':')[0];
    let pid = confirmationKey.split(':')[1];
    void (async () => {
      try {
        const answer = (await invoke('node_status')) as NodeStatus;
        if (alive.current) setStatus((s) => ({ ...s, running: answer.running === true, pid: answer.pid ?? null }));
        pid = String(answer.pid ?? null);
      } catch (error) {
        console.error('Failed to get node status', error);
      }
      confirming.current = false;
      if (alive.current) setConfirmedForeign(`${lockPid}:${pid}`);
    })();
  }, [confirmationKey, confirmedForeign]);

  // Start and stop.
  const reinstallAndStart = useCallback(
    async (pass: string) => {
      goTo('installing-node');
      setInstallError(null);
      setInstallMessage('Preparing installer…');
      try {
        await invoke('install_kelvorane_node');
      } catch (error) {
        reportInstallFailed();
        if (alive.current) setInstallError(errorText(error));
        return;
      }
      if (!alive.current) return;
      try {
        const answer = (await invoke('start_node', { password: pass })) as NodeStatus;
        if (!alive.current) return;
        setStatus({ ...initialNodeStatus, ...answer });
        goTo('unlocked');
      } catch (error) {
        if (alive.current) setInstallError(errorText(error));
      }
    },
    [goTo],
  );

  const start = useCallback(async () => {
    const pass = passwordRef.current;
    if (startInFlight.current || pass == null) return;
    startInFlight.current = true;
    setStartError(null);
    try {
      try {
        const capacity = (await invoke('check_capacity')) as CapacityResponse;
        if (capacity?.accepting === false) {
          setBetaDialog({ open: true, limit: capacity.limit ?? 0, current: capacity.current ?? 0 });
          return;
        }
      } catch (error) {
        console.warn('check_capacity failed; proceeding to start_node', error);
      }
      if (!alive.current) return;
      try {
        const answer = (await invoke('start_node', { password: pass })) as NodeStatus;
        setStatus({ ...initialNodeStatus, ...answer });
      } catch (error) {
        const message = errorText(error);
        if (message.includes('ERR_CLI_MISSING')) {
          await reinstallAndStart(pass);
        } else {
          console.error('Failed to start node', error);
          setStartError(message);
          void refreshLock();
        }
      }
    } finally {
      startInFlight.current = false;
    }
  }, [refreshLock, reinstallAndStart]);

  const stop = useCallback(async () => {
    try {
      await invoke('stop_node');
      setStatus((s) => ({ ...s, running: false, pid: null }));
    } catch (error) {
      console.error('Failed to stop node', error);
    }
  }, []);

  const releaseLock = useCallback(async () => {
    try {
      await invoke('force_release_lock');
      setStartError(null);
    } catch (error) {
      console.error('Failed to release lock', error);
      setStartError(errorText(error));
    }
    await refreshLock();
  }, [refreshLock]);

  // Hand-overs from the onboarding screens.
  const holdWallet = (pass: string, address: string) => {
    passwordRef.current = pass;
    setPassword(pass);
    setWalletAddress(address);
  };

  const onUnlock = (pass: string, address: string) => {
    holdWallet(pass, address);
    goTo('unlocked');
    invoke('fetch_chain_info').then(
      (answer) => {
        const info = answer as ChainInfo;
        if (!alive.current || appStateRef.current !== 'unlocked') return;
        if (typeof info?.sol === 'number' && info.sol < ACTIVATION_SOL && info.tokenAccountExists === false) {
          goTo('needs-activation');
        }
      },
      (error) => console.warn('[unlock] background chain-info check failed:', error),
    );
  };

  const onCreated = (pass: string, address: string) => {
    holdWallet(pass, address);
    goTo('needs-activation');
  };

  const onActivated = () => {
    goTo('unlocked');
    void start();
  };

  const closeBetaDialog = useCallback(() => setBetaDialog((b) => ({ ...b, open: false })), []);
  const onStart = useCallback(() => void start(), [start]);
  const onStop = useCallback(() => void stop(), [stop]);

  switch (appState) {
    case 'checking':
      return <BootScreen mode="checking" walletCheckError={walletCheckError} />;
    case 'installing-node':
      return (
        <BootScreen
          mode="installing"
          installMessage={installMessage}
          phases={phases}
          terminal={terminal}
          installError={installError}
          onDismissError={dismissInstallError}
        />
      );
    case 'needs-create':
      return (
        <div className="h-full overflow-y-auto">
          <CreateNodeScreen onCreated={onCreated} />
          {terminal === 'error' && <PythonWarning />}
        </div>
      );
    case 'needs-unlock':
      return (
        <div className="h-full overflow-y-auto">
          <UnlockScreen onUnlock={onUnlock} />
          {terminal === 'error' && <PythonWarning />}
        </div>
      );
    case 'needs-activation':
      return (
        <div className="h-full overflow-y-auto">
          <ActivationScreen walletAddress={walletAddress ?? ''} onActivated={onActivated} />
          <BetaLimitDialog {...betaDialog} onClose={closeBetaDialog} />
        </div>
      );
    case 'unlocked':
      return (
        <MainLayout
          betaDialog={betaDialog}
          onCloseBetaDialog={closeBetaDialog}
          activePanel={activePanel}
          onPanelChange={setActivePanel}
          update={update}
          lock={lock}
          onReleaseLock={releaseLock}
          startError={startError}
          onDismissStartError={() => setStartError(null)}
          password={password}
          status={status}
          chainInfo={chainInfo}
          logs={logs}
          onStart={onStart}
          onStop={onStop}
          onRefresh={refreshChain}
        />
      );
  }
}
