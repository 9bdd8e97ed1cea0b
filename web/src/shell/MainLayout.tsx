// The dashboard: the beta-limit dialog, the sidebar and the main area with its banners above
// the active panel.
import { useEffect, useRef } from 'react';
import type { BetaDialogState, ChainInfo, ExternalLockInfo, LogLine, NodeStatus, PanelId } from '../lib/types';
import type { UpdateChecker } from '../lib/useUpdateChecker';
import { LogsPanel } from '../panels/LogsPanel';
import { MyNodePanel } from '../panels/MyNodePanel';
import { SettingsPanel } from '../panels/SettingsPanel';
import { StakePanel } from '../panels/StakePanel';
import { SystemPanel } from '../panels/SystemPanel';
import { WalletPanel } from '../panels/WalletPanel';
import { BetaLimitDialog } from './BetaLimitDialog';
import { LockBanner } from './LockBanner';
import { Sidebar } from './Sidebar';
import { StartErrorBanner } from './StartErrorBanner';
import { UpdateBanner } from './UpdateBanner';

export interface MainLayoutProps {
  betaDialog: BetaDialogState;
  onCloseBetaDialog: () => void;
  activePanel: PanelId;
  onPanelChange: (panel: PanelId) => void;
  update: UpdateChecker;
  /** The lock to show: null when there is none or it names this window's own node. */
  lock: ExternalLockInfo | null;
  onReleaseLock: () => Promise<void>;
  startError: string | null;
  onDismissStartError: () => void;
  password: string | null;
  status: NodeStatus;
  chainInfo: ChainInfo | null;
  logs: LogLine[];
  onStart: () => void;
  onStop: () => void;
  onRefresh: () => Promise<ChainInfo | null>;
}

export function MainLayout(props: MainLayoutProps) {
  const { activePanel, update, lock, startError, password, status, chainInfo } = props;
  const main = useRef<HTMLElement>(null);

  useEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [activePanel]);

  const panel = (() => {
    switch (activePanel) {
      case 'my-node':
        return (
          <MyNodePanel
            password={password}
            chainInfo={chainInfo}
            status={status}
            onStart={props.onStart}
            onStop={props.onStop}
            onOpenLogs={() => props.onPanelChange('logs')}
            onRefresh={props.onRefresh}
            startDisabled={lock != null}
          />
        );
      case 'wallet':
        return <WalletPanel password={password} status={status} chainInfo={chainInfo} onRefresh={props.onRefresh} />;
      case 'stake':
        return <StakePanel password={password} status={status} chainInfo={chainInfo} onRefresh={props.onRefresh} />;
      case 'system':
        return <SystemPanel />;
      case 'settings':
        return <SettingsPanel password={password} />;
      case 'logs':
        return (
          <LogsPanel logs={props.logs} status={status} password={password} onStart={props.onStart} onStop={props.onStop} />
        );
    }
  })();

  return (
    <div className="flex h-full font-mono text-slate-100">
      <BetaLimitDialog {...props.betaDialog} onClose={props.onCloseBetaDialog} />
      <Sidebar activePanel={activePanel} onPanelChange={props.onPanelChange} nodeRunning={status.running} />
      <main ref={main} data-testid="main-area" className="flex min-w-0 flex-1 flex-col gap-4 overflow-y-auto p-6">
        {update.available && (
          <UpdateBanner
            version={update.version}
            installing={update.installing}
            error={update.error}
            onInstall={() => void update.installUpdate()}
            onDismiss={update.dismiss}
          />
        )}
        {lock && <LockBanner lock={lock} onTakeOver={props.onReleaseLock} onCleanStale={props.onReleaseLock} />}
        {startError != null && lock == null && (
          <StartErrorBanner error={startError} onDismiss={props.onDismissStartError} />
        )}
        {panel}
      </main>
    </div>
  );
}
