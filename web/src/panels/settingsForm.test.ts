import { describe, expect, it } from 'vitest';
import type { ModelChoice } from '../lib/catalogue';
import {
  bulletsFor,
  defaultForm,
  editHiddenKey,
  formFromLoad,
  KEY_MASK,
  maskedExcerpt,
  savePlan,
  STORED_KEY,
  storedSettings,
} from './settingsForm';

const noStored = storedSettings(null);

describe('the form after a load', () => {
  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>, ModelChoice]> = [
    [
      'the default model defers to the settings record',
      { defaultModel: 'ollama/qwen2.5:0.5b' },
      { llmModelSlug: 'openai/gpt-4o' },
      { kind: 'cloud', provider: 'openai', tier: 'mid' },
    ],
    [
      "the node's own model wins",
      { defaultModel: 'anthropic/claude-opus-4-7' },
      { llmModelSlug: 'openai/gpt-4o' },
      { kind: 'cloud', provider: 'anthropic', tier: 'top' },
    ],
    ['nothing known', {}, {}, { kind: 'ollama', modelId: 'qwen2.5:0.5b' }],
    ['a local model outside the list stays', { defaultModel: 'ollama/mistral:7b' }, {}, { kind: 'ollama', modelId: 'mistral:7b' }],
    ['a model that is not a text counts as none', { defaultModel: 42 }, { llmModelSlug: 'google/gemini-2.5-pro' }, { kind: 'cloud', provider: 'google', tier: 'top' }],
  ];
  it.each(cases)('%s', (_name, config, stored, choice) => {
    expect(formFromLoad(config, storedSettings(stored)).choice).toEqual(choice);
  });

  it('fills every field from the configuration and the record', () => {
    const loaded = formFromLoad(
      { name: 'Node A', llmKey: 'sk-node', inferenceEnabled: true, inferenceModels: ['ollama/a', 'ollama/b'] },
      storedSettings({ ollamaUrl: 'http://gpu:11434', llmApiKey: 'sk-stored', llmModelSlug: 7 }),
    );
    expect(loaded.form).toEqual({
      name: 'Node A',
      apiKey: 'sk-node',
      inferenceEnabled: true,
      inferenceModels: 'ollama/a, ollama/b',
      ollamaUrl: 'http://gpu:11434',
    });
    expect(loaded.keyConfigured).toBe(true);
  });

  const keys: Array<[string, unknown, string, string, boolean]> = [
    // case, config llmKey, record llmApiKey, form key, key configured
    ['key in the configuration', 'sk-node', 'sk-stored', 'sk-node', true],
    ['key only in the record', undefined, 'sk-stored', STORED_KEY, true],
    ['key nowhere', '', '', '', false],
    ['a key that is not a text', 12, '', '', false],
  ];
  it.each(keys)('%s', (_name, llmKey, stored, formKey, configured) => {
    const loaded = formFromLoad({ llmKey }, storedSettings({ llmApiKey: stored }));
    expect(loaded.form.apiKey).toBe(formKey);
    expect(loaded.keyConfigured).toBe(configured);
  });

  it('missing values read as empty', () => {
    expect(formFromLoad({ inferenceModels: 'a,b', inferenceEnabled: 'yes' }, noStored).form).toEqual(defaultForm());
  });
});

describe('what Save sends', () => {
  const cloud: ModelChoice = { kind: 'cloud', provider: 'openai', tier: 'top' };
  const ollama: ModelChoice = { kind: 'ollama', modelId: 'gemma3:4b' };
  const form = (over: Partial<ReturnType<typeof defaultForm>>) => ({ ...defaultForm(), ...over });

  const cases: Array<[string, ReturnType<typeof defaultForm>, ModelChoice, ReturnType<typeof savePlan>]> = [
    [
      'name, model and a new key, cloud',
      form({ name: ' My Node ', apiKey: 'sk-new', ollamaUrl: '  http://h:1  ' }),
      cloud,
      {
        steps: [
          ['--set-name', ' My Node '],
          ['--set-model', 'openai/gpt-5'],
          ['--set-llm-key', 'sk-new'],
        ],
        settings: { ollamaUrl: 'http://h:1', llmProvider: 'openai', llmModelSlug: 'openai/gpt-5', llmApiKey: 'sk-new' },
      },
    ],
    [
      'no name, the stored-key marker: model only',
      form({ apiKey: STORED_KEY }),
      cloud,
      {
        steps: [['--set-model', 'openai/gpt-5']],
        settings: { ollamaUrl: '', llmProvider: 'openai', llmModelSlug: 'openai/gpt-5', llmApiKey: null },
      },
    ],
    [
      'ollama keeps no slug in the record',
      form({ name: 'n' }),
      ollama,
      {
        steps: [
          ['--set-name', 'n'],
          ['--set-model', 'ollama/gemma3:4b'],
        ],
        settings: { ollamaUrl: '', llmProvider: 'ollama', llmModelSlug: '', llmApiKey: null },
      },
    ],
    [
      'a provider outside the catalogue falls back to the default slug',
      form({}),
      { kind: 'cloud', provider: 'acme', tier: 'mid' },
      {
        steps: [['--set-model', 'ollama/qwen2.5:0.5b']],
        settings: { ollamaUrl: '', llmProvider: 'acme', llmModelSlug: 'ollama/qwen2.5:0.5b', llmApiKey: null },
      },
    ],
  ];
  it.each(cases)('%s', (_name, f, choice, plan) => {
    const got = savePlan(f, choice);
    expect(got).toEqual(plan);
    expect(Object.keys(got.settings)).toEqual(['ollamaUrl', 'llmProvider', 'llmModelSlug', 'llmApiKey']);
  });
});

describe('the hidden key field', () => {
  it('shows one bullet per character, at most 32', () => {
    expect(bulletsFor('')).toBe('');
    expect(bulletsFor(STORED_KEY)).toBe('•'.repeat(10));
    expect(bulletsFor('k'.repeat(40))).toBe('•'.repeat(32));
  });

  // key before, typed in this field, input after the edit, key after
  const edits: Array<[string, string, boolean, string, string]> = [
    ['typing after a loaded key replaces it', 'sk-old', false, '••••••x', 'x'],
    ['deleting into a loaded key empties it', 'sk-old', false, '•••••', ''],
    ['typing after the marker', STORED_KEY, false, '••••••••••n', 'n'],
    ['typing after typed characters appends', 'ab', true, '••c', 'abc'],
    ['typing in the middle inserts', 'abc', true, '•X••', 'aXbc'],
    ['backspace drops the last typed character', 'abc', true, '••', 'ab'],
    ['deleting the first typed character', 'abc', true, '••', 'ab'],
    ['replacing everything', 'abc', true, 'z', 'z'],
    ['pasted bullets are no key', 'ab', true, '••••', 'ab'],
    ['typing after 32 bullets of a longer key', 'k'.repeat(40), true, '•'.repeat(32) + 'z', 'k'.repeat(40) + 'z'],
    ['backspace on a longer key', 'k'.repeat(39) + 'q', true, '•'.repeat(31), 'k'.repeat(39)],
  ];
  it.each(edits)('%s', (_name, key, typed, input, after) => {
    expect(editHiddenKey(key, typed, input)).toBe(after);
  });
});

describe('keys in error excerpts', () => {
  const secret = 'sk-live-0123456789abcdef';
  const cases: Array<[string, string]> = [
    ['JSON', `{"name":"n","llmKey":"${secret}","x":1`],
    ['JSON with blanks and colour', `{ "llmKey" :  \u001b[32m"${secret}"\u001b[39m`],
    ['a JavaScript object', `{ name: 'n', llmKey: '${secret}' }`],
    ['escaped quotes inside', `{"llmKey":"a\\"${secret}"}`],
  ];
  it.each(cases)('the printed llmKey value is masked: %s', (_name, text) => {
    const out = maskedExcerpt(text, []);
    expect(out).not.toContain(secret);
    expect(out).toContain(KEY_MASK);
  });

  it('a known key is masked wherever it stands, before the cut at 400 characters', () => {
    const text = `${'x'.repeat(390)}${secret} tail`;
    const out = maskedExcerpt(text, [secret]);
    expect(out).toBe(`${'x'.repeat(390)}${KEY_MASK} t`);
    expect(out).not.toContain('sk-live');
    expect(Array.from(out)).toHaveLength(400);
  });

  it('leaves other text, empty keys and the marker alone', () => {
    expect(maskedExcerpt('Error: bad model "llmKey": ""', ['', null, STORED_KEY])).toBe('Error: bad model "llmKey": ""');
    expect(maskedExcerpt('ü'.repeat(500), [])).toBe('ü'.repeat(400));
  });
});
