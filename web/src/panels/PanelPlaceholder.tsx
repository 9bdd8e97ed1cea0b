import { Card, PageHeader } from '../components';

/** Stands in for a dashboard panel that is not built yet. */
export function PanelPlaceholder({ title }: { title: string }) {
  return (
    <div className="flex flex-col gap-6" data-panel={title}>
      <PageHeader title={title} />
      <Card>
        <p className="text-sm text-slate-400">This panel is not built yet.</p>
      </Card>
    </div>
  );
}
