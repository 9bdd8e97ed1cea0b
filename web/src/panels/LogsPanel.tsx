import type { LogLine, NodeStatus } from '../lib/types';
import { PanelPlaceholder } from './PanelPlaceholder';

export interface LogsPanelProps {
  logs: LogLine[];
  status: NodeStatus;
  password: string | null;
  onStart: () => void;
  onStop: () => void;
}

export function LogsPanel(_props: LogsPanelProps) {
  return <PanelPlaceholder title="Logs" />;
}
