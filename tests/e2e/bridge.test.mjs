// The page's bridge: application commands by name, shell operations through the permission set.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { InvokeRejected, launchApp } from './harness.mjs';

describe('the bridge refuses', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(() => app?.close());

  const cases = [
    { name: 'no_such_command', text: 'Command no_such_command not found', why: 'an unknown application command' },
    { name: 'Coordinator_url', text: 'Command Coordinator_url not found', why: 'a command name in another case' },
    { name: 'fs.read_text_file', text: 'Command fs.read_text_file not allowed by ACL', why: 'a file-system operation' },
    { name: 'app.version', text: 'Command app.version not found', why: 'a granted operation that is not built' },
  ];
  for (const { name, text, why } of cases) {
    it(`${why}: ${name}`, async () => {
      await assert.rejects(app.invoke(name, {}), (e) => {
        assert.ok(e instanceof InvokeRejected, `not a rejection of the page's promise: ${e}`);
        assert.equal(typeof e.reason, 'string', 'the rejection is not a text');
        assert.equal(e.reason, text);
        return true;
      });
    });
  }
});
