// The machine summary that `system_info` answers, and the hardware tier that goes with it.
import { Cpu, MemoryStick, Monitor, RefreshCw, Server, Sparkles, type LucideIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { Button, Card, PageHeader } from '../components';
import { cx } from '../components/cx';
import { fmtGigabytes } from './format';
import { MessageCard } from './parts';

/** The answer of `system_info` (the keys this panel reads). */
export interface SystemInfo {
  os: string;
  cpuModel: string;
  cpuCores: number;
  ramGb: number;
  gpuType: string | null;
  gpuVramGb: number | null;
  recommendedTier: number;
  hasOllama: boolean;
}

const tierLabels: Record<number, string> = {
  0: 'CPU-Only',
  1: 'Tier 1 · 8GB GPU',
  2: 'Tier 2 · 16GB GPU',
  3: 'Tier 3 · 24GB GPU',
  4: 'Tier 4 · 32GB GPU',
  5: 'Tier 5 · 80GB GPU',
};

export function hardwareTierLabel(tier: number): string {
  return Object.hasOwn(tierLabels, tier) ? tierLabels[tier] : `Tier ${tier}`;
}

function present(value: unknown): boolean {
  return value != null && value !== 0;
}

interface SystemInfoCardProps {
  caption: string;
  icon: LucideIcon;
  iconClass: string;
  value: string | null | undefined;
  subLine?: string | null;
}

function SystemInfoCard({ caption, icon: Icon, iconClass, value, subLine }: SystemInfoCardProps) {
  return (
    <Card>
      <div className="flex items-center gap-2 text-xs tracking-wider text-slate-400 uppercase">
        <Icon className={cx('size-4', iconClass)} aria-hidden="true" />
        <span>{caption}</span>
      </div>
      <div className="mt-2 text-lg font-bold break-words">{value ? value : '—'}</div>
      {subLine != null && <div className="mt-1 text-xs text-slate-500">{subLine}</div>}
    </Card>
  );
}

export function SystemPanel() {
  const [scanning, setScanning] = useState(false);
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const scanningRef = useRef(false);

  const scan = useCallback(async () => {
    if (scanningRef.current) return;
    scanningRef.current = true;
    setScanning(true);
    setError(null);
    try {
      setInfo((await invoke('system_info')) as SystemInfo);
    } catch (e) {
      setError(errorText(e));
    } finally {
      scanningRef.current = false;
      setScanning(false);
    }
  }, []);

  // One scan on opening: strict mode's second run of the effect finds the first still running.
  useEffect(() => {
    void scan();
  }, [scan]);

  const gpuType = info ? (info.gpuType ?? 'None detected') : null;
  return (
    <div className="flex flex-col gap-6">
      <PageHeader
        title="System"
        subtitle="Hardware capabilities and tier assignment"
        action={
          <Button variant="secondary" disabled={scanning} onClick={() => void scan()}>
            <RefreshCw className={cx('size-4', scanning && 'animate-spin')} aria-hidden="true" />
            {scanning ? 'Scanning…' : 'Refresh'}
          </Button>
        }
      />

      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <SystemInfoCard caption="Operating System" icon={Monitor} iconClass="text-cyan-400" value={info?.os} />
        <SystemInfoCard
          caption="CPU"
          icon={Cpu}
          iconClass="text-emerald-400"
          value={info?.cpuModel}
          subLine={info && present(info.cpuCores) ? `${info.cpuCores} cores` : null}
        />
        <SystemInfoCard
          caption="Memory"
          icon={MemoryStick}
          iconClass="text-purple-400"
          value={info ? fmtGigabytes(info.ramGb) : null}
        />
        <SystemInfoCard
          caption="GPU"
          icon={Server}
          iconClass="text-amber-400"
          value={gpuType}
          subLine={info && present(info.gpuVramGb) ? `${fmtGigabytes(info.gpuVramGb)} VRAM` : null}
        />
      </div>

      <Card>
        <h2 className="mb-4 text-lg font-semibold">Hardware Tier</h2>
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
          <Card padding="sm" className="border-cyan-500/30! bg-cyan-500/10!">
            <div className="text-xs tracking-wider text-slate-400 uppercase">Recommended</div>
            <div className="mt-2 text-xl font-bold text-cyan-300" data-testid="recommended-tier">
              {info ? hardwareTierLabel(info.recommendedTier) : '—'}
            </div>
          </Card>
          <Card padding="sm" className={cx(info?.hasOllama === true && 'border-emerald-500/30! bg-emerald-500/10!')}>
            <div className="flex items-center gap-2 text-xs tracking-wider text-slate-400 uppercase">
              <Sparkles
                className={cx('size-4', info?.hasOllama === true ? 'text-emerald-400' : 'text-slate-500')}
                aria-hidden="true"
              />
              <span>Local Inference (Ollama)</span>
            </div>
            <div
              className={cx('mt-2 text-xl font-bold', info?.hasOllama === true ? 'text-emerald-400' : 'text-slate-400')}
              data-testid="ollama-state"
            >
              {info == null ? '—' : info.hasOllama ? 'Available' : 'Not detected'}
            </div>
          </Card>
        </div>
        <p className="mt-4 text-sm text-slate-400">
          Your hardware tier determines the work orders your node can handle and the rewards you earn. Higher tiers
          unlock heavier inference tasks.
        </p>
      </Card>

      {error != null && <MessageCard tone="error">{error}</MessageCard>}
    </div>
  );
}
