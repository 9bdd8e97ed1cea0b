// The language models a node can use: seven cloud providers with three tiers each, four local
// models, the choice value behind the model selects, and the "{provider}/{model id}" slug that
// carries a choice to the native side and back.

export type CloudTier = 'top' | 'mid' | 'budget';

export const cloudTiers: readonly CloudTier[] = ['top', 'mid', 'budget'];

export const tierNames: Record<CloudTier, string> = { top: 'Top', mid: 'Mid', budget: 'Budget' };

export interface ModelOption {
  modelId: string;
  hint: string;
}

export interface CloudProvider {
  id: string;
  label: string;
  apiKeyEnvVar: string;
  models: Record<CloudTier, ModelOption>;
}

export const ProviderCatalogue: readonly CloudProvider[] = [
  {
    id: 'openai',
    label: 'OpenAI',
    apiKeyEnvVar: 'OPENAI_API_KEY',
    models: {
      top: { modelId: 'gpt-5', hint: 'flagship' },
      mid: { modelId: 'gpt-4o', hint: 'balanced' },
      budget: { modelId: 'gpt-4o-mini', hint: 'fast & cheap' },
    },
  },
  {
    id: 'anthropic',
    label: 'Anthropic',
    apiKeyEnvVar: 'ANTHROPIC_API_KEY',
    models: {
      top: { modelId: 'claude-opus-4-7', hint: 'deepest reasoning' },
      mid: { modelId: 'claude-sonnet-4-6', hint: 'recommended default' },
      budget: { modelId: 'claude-haiku-4-5', hint: 'fast & cheap' },
    },
  },
  {
    id: 'google',
    label: 'Google (Gemini)',
    apiKeyEnvVar: 'GEMINI_API_KEY',
    models: {
      top: { modelId: 'gemini-2.5-pro', hint: '1M-token context' },
      mid: { modelId: 'gemini-2.5-flash', hint: 'balanced' },
      budget: { modelId: 'gemini-2.5-flash-lite', hint: 'fast & cheap' },
    },
  },
  {
    id: 'moonshot',
    label: 'Kimi (Moonshot)',
    apiKeyEnvVar: 'MOONSHOT_API_KEY',
    models: {
      top: { modelId: 'kimi-k2.6', hint: 'long-form coding' },
      mid: { modelId: 'kimi-k2-0711-preview', hint: 'balanced' },
      budget: { modelId: 'moonshot-v1-32k', hint: '32K window' },
    },
  },
  {
    id: 'minimax',
    label: 'MiniMax',
    apiKeyEnvVar: 'MINIMAX_API_KEY',
    models: {
      top: { modelId: 'MiniMax-M3', hint: '240K window' },
      mid: { modelId: 'abab7-chat-preview', hint: 'balanced' },
      budget: { modelId: 'abab6.5s-chat', hint: 'fast & cheap' },
    },
  },
  {
    id: 'zhipu',
    label: 'Zhipu (GLM)',
    apiKeyEnvVar: 'ZHIPU_API_KEY',
    models: {
      top: { modelId: 'glm-4.6', hint: 'flagship' },
      mid: { modelId: 'glm-4-plus', hint: 'balanced' },
      budget: { modelId: 'glm-4-flash', hint: 'fast & cheap' },
    },
  },
  {
    id: 'nvidia',
    label: 'NVIDIA NIM (free)',
    apiKeyEnvVar: 'NVIDIA_API_KEY',
    models: {
      top: { modelId: 'nvidia/nemotron-3-super-120b-a12b', hint: '120B MoE — NVIDIA flagship' },
      mid: { modelId: 'meta/llama-3.3-70b-instruct', hint: '70B — production stable' },
      budget: { modelId: 'meta/llama-3.2-3b-instruct', hint: '3B — fast & light' },
    },
  },
];

export const OllamaModelChoices: readonly ModelOption[] = [
  { modelId: 'qwen2.5:0.5b', hint: 'tiny — Tier 0' },
  { modelId: 'qwen2.5:3b', hint: 'small — Tier 1' },
  { modelId: 'gemma3:4b', hint: 'small — Tier 1+' },
  { modelId: 'llama3.2:3b', hint: 'balanced' },
];

export type ModelChoice =
  | { kind: 'ollama'; modelId: string }
  | { kind: 'cloud'; provider: string; tier: CloudTier };

export const defaultCreateChoice: ModelChoice = { kind: 'cloud', provider: 'anthropic', tier: 'mid' };

export const defaultSettingsChoice: ModelChoice = { kind: 'ollama', modelId: 'qwen2.5:0.5b' };

export const settingsDefaults = {
  name: '',
  defaultModel: 'ollama/qwen2.5:0.5b',
  llmKey: '',
  inferenceEnabled: false,
  inferenceModels: '',
  ollamaUrl: '',
};

/** The fallback slug of the create-node screen. */
export const createFallbackSlug = 'anthropic/claude-sonnet-4-6';

export function findProvider(id: string): CloudProvider | undefined {
  return ProviderCatalogue.find((p) => p.id === id);
}

export function choiceToSlug(choice: ModelChoice, fallback: string): string {
  if (choice.kind === 'ollama') return `ollama/${choice.modelId}`;
  const provider = findProvider(choice.provider);
  if (!provider) return fallback;
  return `${provider.id}/${provider.models[choice.tier].modelId}`;
}

export interface ParsedSlug {
  provider: string;
  modelId: string;
  tier?: CloudTier;
}

export function parseModelSlug(slug: string | null | undefined): ParsedSlug | null {
  if (!slug) return null;
  const cut = slug.indexOf('/');
  if (cut < 0) return null;
  const provider = slug.slice(0, cut);
  const modelId = slug.slice(cut + 1);
  if (modelId === '') return null;
  if (provider === 'ollama') return { provider, modelId };
  const entry = findProvider(provider);
  if (!entry) return null;
  const tier = cloudTiers.find((t) => entry.models[t].modelId === modelId);
  return tier ? { provider, modelId, tier } : { provider, modelId };
}

export function slugToChoice(slug: string | null | undefined): ModelChoice {
  if (!slug) return defaultSettingsChoice;
  const parsed = parseModelSlug(slug);
  if (!parsed) return defaultSettingsChoice;
  if (parsed.provider === 'ollama') return { kind: 'ollama', modelId: parsed.modelId };
  return { kind: 'cloud', provider: parsed.provider, tier: parsed.tier ?? 'top' };
}

/** Empty means the default endpoint; otherwise an http(s) address without a trailing slash. */
export function isValidOllamaUrl(text: string): boolean {
  const value = text.trim();
  if (value === '') return true;
  return /^https?:\/\//i.test(value) && !value.endsWith('/');
}

/** The provider change rule: Ollama starts at the first local model, a cloud provider at "mid". */
export function choiceForProvider(value: string): ModelChoice {
  if (value === 'ollama') return { kind: 'ollama', modelId: OllamaModelChoices[0].modelId };
  return { kind: 'cloud', provider: value, tier: 'mid' };
}

/** The provider select's value for a choice. */
export function providerValue(choice: ModelChoice): string {
  return choice.kind === 'ollama' ? 'ollama' : choice.provider;
}

export interface SelectOption {
  value: string;
  label: string;
}

export const providerOptions: readonly SelectOption[] = [
  { value: 'ollama', label: 'Ollama (local)' },
  ...ProviderCatalogue.map((p) => ({ value: p.id, label: p.label })),
];

export function localModelOptionLabel(model: ModelOption): string {
  return model.hint ? `${model.modelId} — ${model.hint}` : model.modelId;
}

export function tierOptionLabel(tier: CloudTier, model: ModelOption): string {
  const hint = model.hint ? ` (${model.hint})` : '';
  return `${tierNames[tier]} — ${model.modelId}${hint}`;
}

/** The tier select's options for a provider (none for a provider outside the catalogue). */
export function tierOptions(providerId: string): SelectOption[] {
  const provider = findProvider(providerId);
  if (!provider) return [];
  return cloudTiers.map((t) => ({ value: t, label: tierOptionLabel(t, provider.models[t]) }));
}

export const localModelOptions: readonly SelectOption[] = OllamaModelChoices.map((m) => ({
  value: m.modelId,
  label: localModelOptionLabel(m),
}));

const colourSequence = /\u001b\[[0-9;]*m/g;
const logPrefix = /^\s*\d{1,2}:\d{1,2}:\d{1,2}(?:\.\d{1,3})?\s+(?:INFO|WARN|ERROR|DEBUG|TRACE|FATAL)\s+/gm;

/** The JSON value inside the node program's configuration display, or null. */
export function parseConfigOutput(text: string | null | undefined): unknown {
  if (!text) return null;
  const first = text.indexOf('{');
  const last = text.lastIndexOf('}');
  if (first < 0 || last <= first) return null;
  const body = text.slice(first, last + 1).replace(colourSequence, '').replace(logPrefix, '');
  try {
    return JSON.parse(body);
  } catch {
    return null;
  }
}

/** The local Ollama endpoint offered as a placeholder, and the example of another port. */
export const OLLAMA_ENDPOINT_PLACEHOLDER = 'http://localhost:11434';
export const OLLAMA_ENDPOINT_EXAMPLE = 'http://localhost:11435';

/** Where an NVIDIA API key is registered (opened in the desktop's browser). */
export const NVIDIA_KEY_REGISTRATION_URL = 'https://build.nvidia.com';
export const NVIDIA_KEY_REGISTRATION_HOST = 'build.nvidia.com';
