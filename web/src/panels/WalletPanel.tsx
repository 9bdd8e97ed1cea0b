import type { ChainInfo, NodeStatus } from '../lib/types';
import { PanelPlaceholder } from './PanelPlaceholder';

export interface WalletPanelProps {
  password: string | null;
  status: NodeStatus;
  chainInfo: ChainInfo | null;
  onRefresh: () => Promise<ChainInfo | null>;
}

export function WalletPanel(_props: WalletPanelProps) {
  return <PanelPlaceholder title="Wallet" />;
}
