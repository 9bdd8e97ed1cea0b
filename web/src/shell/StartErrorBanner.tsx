export interface StartErrorBannerProps {
  error: string;
  onDismiss: () => void;
}

export function StartErrorBanner({ error, onDismiss }: StartErrorBannerProps) {
  return (
    <div role="alert" className="rounded-lg border border-red-500/40 bg-red-500/10 px-4 py-3 text-red-200">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <h3 className="text-sm font-semibold">Could not start node</h3>
          <p className="mt-1 text-xs whitespace-pre-wrap">{error}</p>
        </div>
        <button
          type="button"
          onClick={onDismiss}
          className="rounded-md bg-slate-700 px-2 py-1 text-xs text-slate-100 hover:bg-slate-600"
        >
          Dismiss
        </button>
      </div>
    </div>
  );
}
