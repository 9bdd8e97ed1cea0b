import type { ChainInfo, NodeStatus } from '../lib/types';
import { PanelPlaceholder } from './PanelPlaceholder';

export interface StakePanelProps {
  password: string | null;
  status: NodeStatus;
  chainInfo: ChainInfo | null;
  onRefresh: () => Promise<ChainInfo | null>;
}

export function StakePanel(_props: StakePanelProps) {
  return <PanelPlaceholder title="Stake" />;
}
