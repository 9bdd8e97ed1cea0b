// Tells the node-package overlay, which lives beside the root component, that an install
// command the page started has answered with an error.
type Listener = () => void;

const listeners = new Set<Listener>();

export function reportInstallFailed(): void {
  for (const listener of [...listeners]) listener();
}

/** Calls `listener` on every failed install; returns the function that stops it. */
export function onInstallFailed(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
