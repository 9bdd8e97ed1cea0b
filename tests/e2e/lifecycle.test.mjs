// How the application ends: its window closed, or a termination signal.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { withApp } from './harness.mjs';

describe('the application ends', () => {
  it('with exit code 0 when its window is closed', () =>
    withApp(async (app) => {
      await app.session.closeWindow().catch(() => {
        // The session may end with the window; the exit status is what counts.
      });
      assert.deepEqual(await app.exitStatus(), { code: 0, signal: null });
    }));

  it('through its exit path on SIGTERM', () =>
    withApp(async (app) => {
      app.signal('SIGTERM');
      assert.deepEqual(await app.exitStatus(), { code: 0, signal: null });
    }));
});
