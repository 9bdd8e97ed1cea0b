// The Settings panel's form: how the node's configuration and the application's settings record
// fill it, what Save sends, how the hidden key field is edited, and how the node's key is kept
// out of the error texts.
import { choiceToSlug, settingsDefaults, slugToChoice, type ModelChoice } from '../lib/catalogue';

/** Stands in the form's key when the key is kept in the settings record only; never sent. */
export const STORED_KEY = '__STORED__';
export const DEFAULT_SLUG = settingsDefaults.defaultModel;
/** The most bullets that the hidden key field shows. */
export const MAX_BULLETS = 32;
export const EXCERPT_CHARS = 400;
/** What stands in an error text in place of a key. */
export const KEY_MASK = '••••••••';

export interface SettingsForm {
  name: string;
  apiKey: string;
  inferenceEnabled: boolean;
  inferenceModels: string;
  ollamaUrl: string;
}

export function defaultForm(): SettingsForm {
  return {
    name: settingsDefaults.name,
    apiKey: settingsDefaults.llmKey,
    inferenceEnabled: settingsDefaults.inferenceEnabled,
    inferenceModels: settingsDefaults.inferenceModels,
    ollamaUrl: settingsDefaults.ollamaUrl,
  };
}

/** The three values taken from the settings record, each a text or empty. */
export interface StoredSettings {
  ollamaUrl: string;
  llmApiKey: string;
  llmModelSlug: string;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function storedSettings(answer: unknown): StoredSettings {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  return { ollamaUrl: text(a.ollamaUrl), llmApiKey: text(a.llmApiKey), llmModelSlug: text(a.llmModelSlug) };
}

export interface LoadedSettings {
  form: SettingsForm;
  choice: ModelChoice;
  keyConfigured: boolean;
}

/** The form that the node's configuration object and the settings record give together. */
export function formFromLoad(config: unknown, stored: StoredSettings): LoadedSettings {
  const c = (config && typeof config === 'object' ? config : {}) as Record<string, unknown>;
  const configKey = text(c.llmKey);
  const defaultModel = text(c.defaultModel);
  const slug =
    defaultModel !== '' && defaultModel !== DEFAULT_SLUG
      ? defaultModel
      : stored.llmModelSlug !== ''
        ? stored.llmModelSlug
        : DEFAULT_SLUG;
  const apiKey = configKey !== '' ? configKey : stored.llmApiKey !== '' ? STORED_KEY : '';
  return {
    form: {
      name: text(c.name),
      apiKey,
      inferenceEnabled: c.inferenceEnabled === true,
      inferenceModels: Array.isArray(c.inferenceModels) ? c.inferenceModels.map(String).join(', ') : '',
      ollamaUrl: stored.ollamaUrl,
    },
    choice: slugToChoice(slug),
    keyConfigured: apiKey !== '',
  };
}

/** A key that Save passes on: neither empty nor the stored-key marker. */
export function newKey(apiKey: string): string | null {
  return apiKey !== '' && apiKey !== STORED_KEY ? apiKey : null;
}

export interface SavePlan {
  /** The "config" runs, each a flag and its value, in order. */
  steps: Array<[string, string]>;
  /** The argument object of `set_ui_settings`. */
  settings: { ollamaUrl: string; llmProvider: string; llmModelSlug: string; llmApiKey: string | null };
}

export function savePlan(form: SettingsForm, choice: ModelChoice): SavePlan {
  const slug = choiceToSlug(choice, DEFAULT_SLUG);
  const cloud = choice.kind === 'cloud';
  const key = newKey(form.apiKey);
  const steps: Array<[string, string]> = [];
  if (form.name !== '') steps.push(['--set-name', form.name]);
  steps.push(['--set-model', slug]);
  if (key != null) steps.push(['--set-llm-key', key]);
  return {
    steps,
    settings: {
      ollamaUrl: form.ollamaUrl.trim(),
      llmProvider: cloud ? choice.provider : 'ollama',
      llmModelSlug: cloud ? slug : '',
      llmApiKey: key,
    },
  };
}

/** What the hidden key field shows: one bullet per character of the key, at most 32. */
export function bulletsFor(key: string): string {
  return '•'.repeat(Math.min(key.length, MAX_BULLETS));
}

const withoutBullets = (s: string): string => s.replaceAll('•', '');

/**
 * The key after an edit of the hidden field, which showed `bulletsFor(key)` and now holds
 * `input`. A key that came from the load (or the stored-key marker) is replaced whole by the
 * characters typed, so deleting into its bullets empties it. A key typed in this field keeps the
 * characters that its remaining bullets stand for, so typing one key at a time builds the whole
 * key rather than keeping only the last character.
 */
export function editHiddenKey(key: string, typedHere: boolean, input: string): string {
  if (!typedHere) return withoutBullets(input);
  const shown = bulletsFor(key);
  let head = 0;
  while (head < shown.length && head < input.length && shown[head] === input[head]) head++;
  let tail = 0;
  while (
    tail < shown.length - head &&
    tail < input.length - head &&
    shown[shown.length - 1 - tail] === input[input.length - 1 - tail]
  ) {
    tail++;
  }
  const inserted = withoutBullets(input.slice(head, input.length - tail));
  if (head === 0 && tail === 0) return inserted;
  const removed = shown.length - head - tail;
  // Characters beyond the 32 shown bullets are taken to sit before the part that was edited.
  return key.slice(0, key.length - tail - removed) + inserted + key.slice(key.length - tail);
}

// A key value as the node program may print it: `"llmKey": "…"` in JSON, or the unquoted and
// single-quoted forms of a JavaScript object, colour codes allowed before the value.
const llmKeyValue = /(["']?llmKey["']?\s*:\s*(?:\u001b\[[0-9;]*m)*)(["'`])((?:\\.|(?!\2)[^\\])*)\2/g;

/** The text with every known key and every printed `llmKey` value masked. */
export function maskKeys(text: string, keys: ReadonlyArray<string | null | undefined>): string {
  let out = text.replace(llmKeyValue, (_m, lead: string, quote: string, value: string) =>
    value === '' ? `${lead}${quote}${quote}` : `${lead}${quote}${KEY_MASK}${quote}`,
  );
  for (const key of keys) {
    if (key && key !== STORED_KEY) out = out.split(key).join(KEY_MASK);
  }
  return out;
}

/** The first 400 characters of a text, with keys masked first so that no cut leaves a part of one. */
export function maskedExcerpt(text: string, keys: ReadonlyArray<string | null | undefined>): string {
  return Array.from(maskKeys(text, keys)).slice(0, EXCERPT_CHARS).join('');
}
