import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, type BridgeEvent } from './bridge';

// A stand-in for the object the shell puts on the window.
function installFake() {
  const handlers = new Map<string, Array<(e: BridgeEvent) => void>>();
  const fake = {
    invoke: vi.fn(async (name: string, args: object): Promise<unknown> => {
      if (name === 'echo') return { name, args };
      throw `Command ${name} not found`;
    }),
    listen: vi.fn(async (event: string, handler: (e: BridgeEvent) => void) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
    }),
  };
  window.__KELVORANE_IPC__ = fake;
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ payload }));
  return { fake, emit };
}

afterEach(() => {
  delete window.__KELVORANE_IPC__;
});

describe('invoke', () => {
  it('sends the name and the argument object and resolves with the answer', async () => {
    const { fake } = installFake();
    await expect(invoke('echo', { password: 'x' })).resolves.toEqual({ name: 'echo', args: { password: 'x' } });
    await expect(invoke('echo')).resolves.toEqual({ name: 'echo', args: {} });
    expect(fake.invoke).toHaveBeenCalledTimes(2);
  });

  const failures: Array<[string, unknown, string]> = [
    ['a text', 'Command nope not found', 'Command nope not found'],
    ['an error object', new Error('boom'), 'boom'],
    ['anything else', 42, '42'],
  ];

  it.each(failures)('rejects with a text when the shell rejects with %s', async (_name, reason, text) => {
    const { fake } = installFake();
    fake.invoke.mockRejectedValueOnce(reason);
    await expect(invoke('echo')).rejects.toBe(text);
  });

  it('rejects with a text when there is no bridge', async () => {
    await expect(invoke('echo')).rejects.toBeTypeOf('string');
    await expect(listen('node-log', () => {})).rejects.toBeTypeOf('string');
  });
});

describe('listen', () => {
  it('delivers payloads until stopped', async () => {
    const { emit } = installFake();
    const seen: unknown[] = [];
    const stop = await listen('node-log', (e) => seen.push(e.payload));
    emit('node-log', { message: 'one' });
    emit('install-progress', { phase: 'other' });
    stop();
    emit('node-log', { message: 'two' });
    expect(seen).toEqual([{ message: 'one' }]);
  });

  it('rejects with the text when listening is refused', async () => {
    const { fake } = installFake();
    fake.listen.mockRejectedValueOnce(new Error('Command events.listen not allowed by ACL'));
    await expect(listen('node-log', () => {})).rejects.toBe('Command events.listen not allowed by ACL');
  });
});
