import { FingerprintPattern, Server, Settings, Terminal, TrendingUp, Wallet, type LucideIcon } from 'lucide-react';
import { StatusPill } from '../components';
import { cx } from '../components/cx';
import type { PanelId } from '../lib/types';

export interface SidebarProps {
  activePanel: PanelId;
  onPanelChange: (panel: PanelId) => void;
  nodeRunning: boolean;
}

export const sidebarPanels: ReadonlyArray<{ id: PanelId; label: string; icon: LucideIcon }> = [
  { id: 'my-node', label: 'My Node', icon: FingerprintPattern },
  { id: 'wallet', label: 'Wallet', icon: Wallet },
  { id: 'stake', label: 'Stake', icon: TrendingUp },
  { id: 'system', label: 'System', icon: Server },
  { id: 'settings', label: 'Settings', icon: Settings },
  { id: 'logs', label: 'Logs', icon: Terminal },
];

export function Sidebar({ activePanel, onPanelChange, nodeRunning }: SidebarProps) {
  return (
    <aside className="flex w-56 shrink-0 flex-col border-r border-white/6 bg-(--bg-surface)/60 p-4 backdrop-blur-md">
      <div className="mb-6 flex items-center gap-3 px-2">
        <img
          src="/kelvorane-logo.png"
          alt="Kelvorane"
          className="size-8 drop-shadow-[0_0_12px_rgba(0,212,255,0.35)]"
        />
        <span className="font-bold">Kelvorane</span>
      </div>
      <nav className="flex flex-col gap-1">
        {sidebarPanels.map(({ id, label, icon: Icon }) => {
          const active = id === activePanel;
          return (
            <button
              key={id}
              type="button"
              aria-current={active ? 'page' : undefined}
              onClick={() => onPanelChange(id)}
              className={cx(
                'flex w-full items-center gap-3 rounded-lg border px-3 py-2 text-left text-sm',
                active
                  ? 'border-white/10 bg-white/6 text-slate-100'
                  : 'border-transparent text-slate-400 hover:text-slate-200',
              )}
            >
              <Icon className="size-4" aria-hidden="true" />
              {label}
            </button>
          );
        })}
      </nav>
      <div className="mt-auto pt-4">
        {nodeRunning ? (
          <StatusPill tone="green" pulse className="w-full justify-center">
            Node Online
          </StatusPill>
        ) : (
          <StatusPill tone="slate" className="w-full justify-center">
            Node Offline
          </StatusPill>
        )}
      </div>
    </aside>
  );
}
