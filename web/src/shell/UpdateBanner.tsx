import { Download, X } from 'lucide-react';

export interface UpdateBannerProps {
  version: string | null;
  installing: boolean;
  error: string | null;
  onInstall: () => void;
  onDismiss: () => void;
}

export function UpdateBanner({ version, installing, error, onInstall, onDismiss }: UpdateBannerProps) {
  const text = installing
    ? 'Installing update...'
    : error
      ? `Update failed: ${error}`
      : `Version ${version ?? '?'} is available.`;
  return (
    <div className="flex items-center gap-3 rounded-lg border border-emerald-700/50 bg-emerald-900/40 px-4 py-2 text-sm text-emerald-200">
      <Download className="size-4 shrink-0" aria-hidden="true" />
      <span className="flex-1">{text}</span>
      {!installing && (
        <>
          <button
            type="button"
            onClick={onInstall}
            className="rounded-md bg-emerald-600 px-3 py-1 text-xs text-white hover:bg-emerald-500"
          >
            Update &amp; Restart
          </button>
          <button
            type="button"
            title="Dismiss"
            aria-label="Dismiss"
            onClick={onDismiss}
            className="rounded p-1 text-emerald-200 hover:bg-white/6"
          >
            <X className="size-4" aria-hidden="true" />
          </button>
        </>
      )}
    </div>
  );
}
