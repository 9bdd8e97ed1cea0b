// Records the page exchanges with the native side, and the page's own state names.

/** The root's application state: which screen the page shows. */
export type AppState =
  | 'checking'
  | 'installing-node'
  | 'needs-create'
  | 'needs-unlock'
  | 'needs-activation'
  | 'unlocked';

/** The dashboard's panels, in the sidebar's order. */
export type PanelId = 'my-node' | 'wallet' | 'stake' | 'system' | 'settings' | 'logs';

/** The page's copy of the node status (the keys of the native status record). */
export interface NodeStatus {
  running: boolean;
  peer_id: string | null;
  tier: number | null;
  wallet: string | null;
  balance_sol: number | null;
  balance_klv: number | null;
  staked_klv: number | null;
  pid: number | null;
}

export const initialNodeStatus: NodeStatus = {
  running: false,
  peer_id: null,
  tier: null,
  wallet: null,
  balance_sol: null,
  balance_klv: null,
  staked_klv: null,
  pid: null,
};

/** The node program's chain summary, as `fetch_chain_info` answers it. */
/** Numbers are null where the native side met a value that is not finite. */
export interface ChainInfo {
  wallet: string | null;
  sol: number | null;
  klv: number | null;
  staked: number | null;
  rewardsPending: number | null;
  stakeAccountExists: boolean;
  stakeLockedUntil: number;
  tokenAccountExists: boolean;
  coordinatorReachable: boolean;
  vaultClaimableKlv: number | null;
  rewardsByType: Record<string, number | null>;
  presencePoints: number | null;
  totalWins: number | null;
  totalSubmissions: number | null;
  unclaimedKlv: number | null;
  totalClaimedKlv: number | null;
  canaryStrikes: number | null;
  anomalyWarnings: number | null;
  attestationFailures: number | null;
  tier: number | null;
  nodeName: string | null;
}

/** Whatever process the lock file names, as `check_external_lock` answers it. */
export interface ExternalLockInfo {
  pid: number;
  source: 'ui' | 'cli' | 'unknown' | string;
  startedAt: string;
  ageSeconds: number;
  isAlive: boolean;
}

/** A "node-log" payload. */
export interface LogLine {
  timestamp: string;
  level: string;
  message: string;
}

/** An "install-progress" payload. */
export interface InstallProgress {
  phase: string;
  message: string;
}

/** A "python-install-progress" payload; also one entry of the boot screen's phase list. */
export interface PythonPhase {
  phase: string;
  status: string;
  message: string;
}

/** The answer of `unlock_wallet` and `create_wallet` (the fields the page reads). */
export interface WalletResult {
  success: boolean;
  wallet_address?: string | null;
  error_message?: string | null;
}

/** The answer of `check_capacity` (the fields the page reads). */
export interface CapacityResponse {
  accepting: boolean;
  limit: number;
  current: number;
}

export interface BetaDialogState {
  open: boolean;
  limit: number;
  current: number;
}
