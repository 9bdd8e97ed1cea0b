// The one window: its size and place when it opens, and its minimum size.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchApp } from './harness.mjs';

const SCREEN = { width: 1920, height: 1080 };

describe('the window', () => {
  let app;
  before(async () => {
    app = await launchApp({ screen: `${SCREEN.width}x${SCREEN.height}x24` });
  });
  after(() => app?.close());

  it('opens at 1100 x 750, centred on the screen', async () => {
    const rect = await app.session.windowRect();
    assert.deepEqual(rect, {
      x: (SCREEN.width - 1100) / 2,
      y: (SCREEN.height - 750) / 2,
      width: 1100,
      height: 750,
    });
  });

  it('does not shrink below 800 x 600', async () => {
    const cases = [
      { ask: { width: 600, height: 400 }, get: { width: 800, height: 600 } },
      { ask: { width: 700, height: 900 }, get: { width: 800, height: 900 } },
      { ask: { width: 1000, height: 500 }, get: { width: 1000, height: 600 } },
      { ask: { width: 800, height: 600 }, get: { width: 800, height: 600 } },
    ];
    for (const { ask, get } of cases) {
      await app.session.setWindowRect(ask);
      const rect = await app.session.windowRect();
      assert.deepEqual({ width: rect.width, height: rect.height }, get, `asked for ${ask.width} x ${ask.height}`);
    }
  });
});
