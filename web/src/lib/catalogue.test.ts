import { describe, expect, it } from 'vitest';
import {
  choiceForProvider,
  choiceToSlug,
  createFallbackSlug,
  defaultCreateChoice,
  defaultSettingsChoice,
  isValidOllamaUrl,
  localModelOptions,
  parseConfigOutput,
  parseModelSlug,
  ProviderCatalogue,
  providerOptions,
  settingsDefaults,
  slugToChoice,
  tierOptionLabel,
  tierOptions,
  type ModelChoice,
} from './catalogue';

describe('the catalogue', () => {
  it('lists the seven providers in order, with their key variables', () => {
    expect(ProviderCatalogue.map((p) => [p.id, p.label, p.apiKeyEnvVar])).toEqual([
      ['openai', 'OpenAI', 'OPENAI_API_KEY'],
      ['anthropic', 'Anthropic', 'ANTHROPIC_API_KEY'],
      ['google', 'Google (Gemini)', 'GEMINI_API_KEY'],
      ['moonshot', 'Kimi (Moonshot)', 'MOONSHOT_API_KEY'],
      ['minimax', 'MiniMax', 'MINIMAX_API_KEY'],
      ['zhipu', 'Zhipu (GLM)', 'ZHIPU_API_KEY'],
      ['nvidia', 'NVIDIA NIM (free)', 'NVIDIA_API_KEY'],
    ]);
  });

  it('gives the option texts', () => {
    expect(providerOptions[0]).toEqual({ value: 'ollama', label: 'Ollama (local)' });
    expect(providerOptions.slice(1).map((o) => o.value)).toEqual(ProviderCatalogue.map((p) => p.id));
    expect(localModelOptions.map((o) => o.label)).toEqual([
      'qwen2.5:0.5b — tiny — Tier 0',
      'qwen2.5:3b — small — Tier 1',
      'gemma3:4b — small — Tier 1+',
      'llama3.2:3b — balanced',
    ]);
    expect(tierOptions('nvidia').map((o) => [o.value, o.label])).toEqual([
      ['top', 'Top — nvidia/nemotron-3-super-120b-a12b (120B MoE — NVIDIA flagship)'],
      ['mid', 'Mid — meta/llama-3.3-70b-instruct (70B — production stable)'],
      ['budget', 'Budget — meta/llama-3.2-3b-instruct (3B — fast & light)'],
    ]);
    expect(tierOptionLabel('mid', { modelId: 'm', hint: '' })).toBe('Mid — m');
  });

  it('has the defaults of the two screens', () => {
    expect(choiceToSlug(defaultCreateChoice, createFallbackSlug)).toBe('anthropic/claude-sonnet-4-6');
    expect(defaultSettingsChoice).toEqual({ kind: 'ollama', modelId: 'qwen2.5:0.5b' });
    expect(settingsDefaults).toEqual({
      name: '',
      defaultModel: 'ollama/qwen2.5:0.5b',
      llmKey: '',
      inferenceEnabled: false,
      inferenceModels: '',
      ollamaUrl: '',
    });
  });

  it('switches provider to the first local model or to the mid tier', () => {
    expect(choiceForProvider('ollama')).toEqual({ kind: 'ollama', modelId: 'qwen2.5:0.5b' });
    expect(choiceForProvider('google')).toEqual({ kind: 'cloud', provider: 'google', tier: 'mid' });
  });
});

describe('slugs', () => {
  const parses: Array<[string | null | undefined, ReturnType<typeof parseModelSlug>]> = [
    ['nvidia/meta/llama-3.3-70b-instruct', { provider: 'nvidia', modelId: 'meta/llama-3.3-70b-instruct', tier: 'mid' }],
    ['anthropic/claude-opus-4-7', { provider: 'anthropic', modelId: 'claude-opus-4-7', tier: 'top' }],
    ['anthropic/claude-2', { provider: 'anthropic', modelId: 'claude-2' }],
    ['ollama/mistral:7b', { provider: 'ollama', modelId: 'mistral:7b' }],
    ['ollama/', null],
    ['no-slash', null],
    ['mistral/large', null],
    ['', null],
    [null, null],
    [undefined, null],
  ];
  it.each(parses)('parseModelSlug(%j)', (slug, expected) => {
    expect(parseModelSlug(slug)).toEqual(expected);
  });

  const choices: Array<[string | null, ModelChoice]> = [
    ['nvidia/meta/llama-3.3-70b-instruct', { kind: 'cloud', provider: 'nvidia', tier: 'mid' }],
    ['anthropic/claude-opus-4-7', { kind: 'cloud', provider: 'anthropic', tier: 'top' }],
    ['anthropic/claude-2', { kind: 'cloud', provider: 'anthropic', tier: 'top' }],
    ['openai/gpt-4o-mini', { kind: 'cloud', provider: 'openai', tier: 'budget' }],
    ['ollama/mistral:7b', { kind: 'ollama', modelId: 'mistral:7b' }],
    ['ollama/', defaultSettingsChoice],
    ['no-slash', defaultSettingsChoice],
    ['mistral/large', defaultSettingsChoice],
    ['', defaultSettingsChoice],
    [null, defaultSettingsChoice],
  ];
  it.each(choices)('slugToChoice(%j)', (slug, expected) => {
    expect(slugToChoice(slug)).toEqual(expected);
  });

  it('converts back to the slug', () => {
    expect(choiceToSlug(slugToChoice('nvidia/meta/llama-3.3-70b-instruct'), 'x')).toBe('nvidia/meta/llama-3.3-70b-instruct');
    expect(choiceToSlug(slugToChoice('anthropic/claude-2'), 'x')).toBe('anthropic/claude-opus-4-7');
    expect(choiceToSlug({ kind: 'ollama', modelId: 'gemma3:4b' }, 'x')).toBe('ollama/gemma3:4b');
  });

  it('falls back to the caller\'s slug for a provider outside the catalogue', () => {
    const unknown: ModelChoice = { kind: 'cloud', provider: 'mistral', tier: 'mid' };
    expect(choiceToSlug(unknown, 'anthropic/claude-sonnet-4-6')).toBe('anthropic/claude-sonnet-4-6');
    expect(choiceToSlug(unknown, 'ollama/qwen2.5:0.5b')).toBe('ollama/qwen2.5:0.5b');
  });
});

describe('isValidOllamaUrl', () => {
  const cases: Array<[string, boolean]> = [
    ['', true],
    ['   ', true],
    ['http://localhost:11434', true],
    ['  https://ollama.lan:8443/api  ', true],
    ['HTTP://HOST:1', true],
    ['http://localhost:11434/', false],
    ['http://', false],
    ['ftp://host', false],
    ['localhost:11434', false],
  ];
  it.each(cases)('%j gives %s', (text, valid) => {
    expect(isValidOllamaUrl(text)).toBe(valid);
  });
});

describe('parseConfigOutput', () => {
  const esc = '\u001b';
  const cases: Array<[string, string | null | undefined, unknown]> = [
    [
      'JSON after log lines, with coloured values',
      `12:00:01 INFO loading config\nsome banner\n{\n  "name": ${esc}[32m"alpha"${esc}[0m,\n  "port": ${esc}[1;33m9${esc}[39m\n}\ntrailing`,
      { name: 'alpha', port: 9 },
    ],
    [
      'log prefixes on inner lines are removed',
      '{\n  9:05:07.123 WARN "a": 1,\n 10:00:00 DEBUG "b": [true]\n}',
      { a: 1, b: [true] },
    ],
    ['a lower-case level word is kept and breaks the JSON', '{\n12:00:00 info "a": 1\n}', null],
    ['"}" only before the first "{"', '} no object here {', null],
    ['no "{" at all', 'nothing', null],
    ['unparsable JSON', '{ nope }', null],
    ['the empty text', '', null],
    ['no text', undefined, null],
  ];
  it.each(cases)('%s', (_name, text, expected) => {
    expect(parseConfigOutput(text)).toEqual(expected);
  });
});
