// A stand-in for the object that the shell puts on the window: scripted command answers,
// recorded calls, and events pushed by the test.
import { act, render } from '@testing-library/react';
import { StrictMode, type ReactElement } from 'react';
import { vi } from 'vitest';
import type { BridgeEvent } from '../bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const sampleChainInfo = {
  wallet: 'Wa11et1111',
  sol: 0.5,
  klv: 12,
  staked: 3,
  rewardsPending: 0,
  stakeAccountExists: false,
  stakeLockedUntil: 0,
  tokenAccountExists: true,
  coordinatorReachable: true,
  vaultClaimableKlv: 0,
  rewardsByType: {},
  presencePoints: 0,
  totalWins: 0,
  totalSubmissions: 0,
  unclaimedKlv: 0,
  totalClaimedKlv: 0,
  canaryStrikes: 0,
  anomalyWarnings: 0,
  attestationFailures: 0,
  tier: 2,
  nodeName: 'n',
};

export const runningStatus = (pid: number) => ({
  running: true,
  peer_id: null,
  tier: null,
  wallet: null,
  balance_sol: null,
  balance_klv: null,
  staked_klv: null,
  pid,
});

export class FakeIpc {
  readonly calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  private handlers = new Map<string, Handler>();
  private queued = new Map<string, Handler[]>();
  private listeners = new Map<string, Set<(e: BridgeEvent) => void>>();

  constructor() {
    const ok = (value: unknown) => () => value;
    this.on('install_kelvorane_node', ok(null));
    this.on('install_python_deps', () => {
      this.emit('python-install-progress', { phase: 'complete', status: 'done', message: 'Python deps install finished' });
      return 'install-deps completed successfully';
    });
    this.on('wallet_exists', ok({ exists: false, path: '/tmp/wallet' }));
    this.on('check_external_lock', ok(null));
    this.on('updater.check', ok(null));
    this.on('node_status', ok({ ...runningStatus(0), running: false, pid: null }));
    this.on('fetch_chain_info', ok(sampleChainInfo));
    this.on('check_capacity', ok({ accepting: true, limit: 0, current: 0 }));
    this.on('start_node', ok(runningStatus(4242)));
    this.on('stop_node', ok(null));
    this.on('force_release_lock', ok(null));
    this.on('set_ui_settings', ok(null));
    this.on('create_wallet', ok({ success: true, wallet_address: 'NewWa11et', error_message: null }));
    this.on('unlock_wallet', ok({ success: true, wallet_address: 'OldWa11et', error_message: null }));
  }

  /** Sets the standing answer of a command (a thrown value or rejected promise is its error). */
  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** Answers the next call of a command with `handler`, once, before the standing answer. */
  once(name: string, handler: Handler): this {
    this.queued.set(name, [...(this.queued.get(name) ?? []), handler]);
    return this;
  }

  /** The next call of `name` waits for the returned promise. */
  hold<T = unknown>(name: string): Deferred<T> {
    const d = deferred<T>();
    this.once(name, () => d.promise);
    return d;
  }

  callsOf(name: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  count(name: string): number {
    return this.callsOf(name).length;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const l of [...(this.listeners.get(event) ?? [])]) l({ payload });
  }

  install(): void {
    window.__KELVORANE_IPC__ = {
      invoke: async (name: string, args: object) => {
        const a = args as Record<string, unknown>;
        this.calls.push({ name, args: a });
        const queue = this.queued.get(name);
        const handler = queue?.shift() ?? this.handlers.get(name);
        if (!handler) throw `Command ${name} not found`;
        return await handler(a);
      },
      listen: async (event: string, handler: (e: BridgeEvent) => void) => {
        const set = this.listeners.get(event) ?? new Set();
        this.listeners.set(event, set);
        set.add(handler);
        return () => set.delete(handler);
      },
    };
  }
}

/** Lets pending promises settle and advances the fake clock by `ms`, inside act. */
export async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function renderStrict(element: ReactElement) {
  return render(<StrictMode>{element}</StrictMode>);
}
