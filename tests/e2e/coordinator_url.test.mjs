// coordinator_url through the real bridge: the environment variable, trimmed, or the built-in
// default of the build.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { buildSetting, withApp } from './harness.mjs';

describe('coordinator_url', () => {
  const fallback = buildSetting('default_coordinator_url');
  const cases = [
    { why: 'unset', value: undefined, answer: fallback },
    { why: 'blanks only', value: ' \t  ', answer: fallback },
    { why: 'empty', value: '', answer: fallback },
    { why: 'blanks around, a trailing "/" kept', value: '  http://127.0.0.1:9/  ', answer: 'http://127.0.0.1:9/' },
    { why: 'taken as it is', value: 'http://127.0.0.1:9', answer: 'http://127.0.0.1:9' },
  ];
  for (const { why, value, answer } of cases) {
    it(`COORDINATOR_URL ${why}`, () =>
      withApp({ env: { COORDINATOR_URL: value } }, async (app) => {
        assert.equal(await app.invoke('coordinator_url', {}), answer);
      }));
  }
});
