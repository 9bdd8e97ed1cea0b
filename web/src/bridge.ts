// The page's only way to the native side: the object that the shell puts on the window.
// Application commands are invoked by their plain names, shell operations by
// "family.operation" (for instance "updater.check" or "process.relaunch").

export interface BridgeEvent {
  payload: any;
}

export type Unlisten = () => void;

interface NativeIpc {
  invoke(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __KELVORANE_IPC__?: NativeIpc;
  }
}

/** The text of a failure: an error object's message, else the value as text. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function nativeIpc(): NativeIpc {
  const ipc = window.__KELVORANE_IPC__;
  if (!ipc) throw 'The native bridge is not available';
  return ipc;
}

/** Runs a command or shell operation; rejects with the error text (a string). */
export async function invoke(name: string, args: object = {}): Promise<any> {
  try {
    return await nativeIpc().invoke(name, args);
  } catch (e) {
    throw errorText(e);
  }
}

/** Calls `handler` for every emission of `event`; resolves to the function that stops it. */
export async function listen(event: string, handler: (e: BridgeEvent) => void): Promise<Unlisten> {
  try {
    return await nativeIpc().listen(event, handler);
  } catch (e) {
    throw errorText(e);
  }
}
