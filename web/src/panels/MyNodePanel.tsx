import type { ChainInfo, NodeStatus } from '../lib/types';
import { PanelPlaceholder } from './PanelPlaceholder';

export interface MyNodePanelProps {
  password: string | null;
  chainInfo: ChainInfo | null;
  status: NodeStatus;
  onStart: () => void;
  onStop: () => void;
  onOpenLogs: () => void;
  onRefresh: () => Promise<ChainInfo | null>;
  startDisabled: boolean;
}

export function MyNodePanel(_props: MyNodePanelProps) {
  return <PanelPlaceholder title="My Node" />;
}
