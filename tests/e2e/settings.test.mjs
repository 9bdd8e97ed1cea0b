// The settings commands through the real bridge: a save read back with its keys in order, the
// endpoint rules and the argument check that runs before the body.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { withApp } from './harness.mjs';

describe('settings', () => {
  it('a save is read back, keys in their order', () =>
    withApp(async (app) => {
      const saved = await app.invoke('set_ui_settings', {
        ollamaUrl: 'http://127.0.0.1:11434',
        llmProvider: 'ollama',
        llmModelSlug: 'ollama/llama3.1',
        llmApiKey: null,
      });
      const expected = {
        ollamaUrl: 'http://127.0.0.1:11434',
        llmProvider: 'ollama',
        llmModelSlug: 'ollama/llama3.1',
        llmApiKey: '',
      };
      assert.deepEqual(saved, expected);
      assert.deepEqual(await app.invoke('get_ui_settings', {}), expected);
      // WebDriver's own serialisation does not keep key order, so the page reports it.
      const keys = await app.execAsync(
        `const done = arguments[0];
         window.__KELVORANE_IPC__.invoke('get_ui_settings', {}).then((v) => done(Object.keys(v)), String);`,
      );
      assert.deepEqual(keys, Object.keys(expected));
    }));

  it('refuses bad endpoints and a missing ollamaUrl', () =>
    withApp(async (app) => {
      const cases = [
        [{ ollamaUrl: 'ftp://host' }, 'Ollama URL must start with http:// or https://'],
        [{ ollamaUrl: 'http://host/' }, 'Ollama URL must not end with a trailing slash'],
        [{ llmProvider: 'ollama' }, 'invalid argument `ollamaUrl` of command set_ui_settings: missing required key'],
      ];
      for (const [args, text] of cases) {
        await assert.rejects(app.invoke('set_ui_settings', args), { message: text }, JSON.stringify(args));
      }
    }));
});
