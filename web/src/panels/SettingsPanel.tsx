// The node's name and language-model choice: provider and model, the Ollama endpoint and the
// provider's key. The node's own configuration is read and changed through its "config"
// sub-command, the application's settings record beside it; Save writes the node's first.
import { ChevronDown, Cpu, Eye, EyeOff, Globe, Key, RotateCcw, Save } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type SelectHTMLAttributes } from 'react';
import { errorText, invoke } from '../bridge';
import { Button, Card, LabelledInput, PageHeader } from '../components';
import { cx } from '../components/cx';
import {
  choiceForProvider,
  defaultSettingsChoice,
  findProvider,
  isValidOllamaUrl,
  localModelOptions,
  parseConfigOutput,
  providerOptions,
  providerValue,
  tierOptions,
  type CloudTier,
  type ModelChoice,
  NVIDIA_KEY_REGISTRATION_HOST,
  NVIDIA_KEY_REGISTRATION_URL,
  OLLAMA_ENDPOINT_EXAMPLE,
  OLLAMA_ENDPOINT_PLACEHOLDER,
} from '../lib/catalogue';
import { CardHeading, MessageCard } from './parts';
import {
  bulletsFor,
  defaultForm,
  editHiddenKey,
  formFromLoad,
  maskedExcerpt,
  savePlan,
  STORED_KEY,
  storedSettings,
  type SettingsForm,
} from './settingsForm';
import { runCommand } from './subcommand';

export interface SettingsPanelProps {
  password: string | null;
}

const fieldLook =
  'w-full rounded-lg border bg-(--bg-elevated)/80 px-4 py-2.5 text-sm backdrop-blur-sm outline-none placeholder:text-slate-500 focus:ring-2 disabled:opacity-60';
const normalBorder = 'border-white/6 focus:border-(--accent-purple)/60 focus:ring-(--accent-purple)/20';
const failedBorder = 'border-red-500/60 focus:border-red-500/60 focus:ring-red-500/20';
const captionLook = 'text-xs tracking-wider text-slate-400 uppercase';
const noteLook = 'text-xs text-slate-500';


interface SelectFieldProps extends SelectHTMLAttributes<HTMLSelectElement> {
  id: string;
  caption: string;
  note: ReactNode;
  children?: ReactNode;
}

function SelectField({ id, caption, note, children, ...select }: SelectFieldProps) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className={captionLook}>
        {caption}
      </label>
      {children != null && (
        <div className="relative">
          <select id={id} className={cx(fieldLook, normalBorder, 'appearance-none pr-10')} {...select}>
            {children}
          </select>
          <ChevronDown
            className="pointer-events-none absolute top-1/2 right-3 size-4 -translate-y-1/2 text-slate-500"
            aria-hidden="true"
          />
        </div>
      )}
      <p className={noteLook}>{note}</p>
    </div>
  );
}

export function SettingsPanel({ password }: SettingsPanelProps) {
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [form, setForm] = useState<SettingsForm>(defaultForm);
  const [choice, setChoice] = useState<ModelChoice>(defaultSettingsChoice);
  const [keyRevealed, setKeyRevealed] = useState(false);
  const [keyConfigured, setKeyConfigured] = useState(false);
  // Whether the form's key was typed in this panel (rather than loaded), for the hidden field.
  const keyTyped = useRef(false);
  const savingRef = useRef(false);
  const formRef = useRef(form);
  useLayoutEffect(() => {
    formRef.current = form;
  });
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const load = useCallback(async (pass: string | null) => {
    if (!pass) return;
    setLoading(true);
    setError(null);
    try {
      const answer = await runCommand('config', ['--show'], pass);
      if (!answer.success || answer.output === '') {
        setError(answer.error || 'Failed to load config');
        return;
      }
      const config = parseConfigOutput(answer.output);
      if (config == null) {
        // The output holds the node's key in clear text; the excerpt never shows it.
        setError(`Could not parse config output.\n\n${maskedExcerpt(answer.output, [formRef.current.apiKey])}`);
        return;
      }
      let stored = storedSettings(null);
      try {
        stored = storedSettings(await invoke('get_ui_settings'));
      } catch {
        // Without the settings record the form is filled from the node's configuration alone.
      }
      const loaded = formFromLoad(config, stored);
      keyTyped.current = false;
      setForm(loaded.form);
      setChoice(loaded.choice);
      setKeyConfigured(loaded.keyConfigured);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);

  // Loads on opening and whenever the pass phrase changes; strict mode's second run of the
  // effect for the same pass phrase loads nothing more.
  const loadedFor = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (loadedFor.current === password) return;
    loadedFor.current = password;
    void load(password);
  }, [password, load]);

  const save = async () => {
    if (!password || savingRef.current) return;
    if (!isValidOllamaUrl(form.ollamaUrl)) {
      setError('Invalid Ollama endpoint. Must start with http:// or https:// and have no trailing slash.');
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setError(null);
    setSuccess(null);
    const plan = savePlan(form, choice);
    try {
      for (const [flag, value] of plan.steps) {
        const answer = await runCommand('config', [flag, value], password);
        if (!answer.success) {
          const detail = answer.error || answer.output || '(no output)';
          setError(`Failed to apply CLI config update ${flag}: ${maskedExcerpt(detail, [form.apiKey])}`);
          return;
        }
      }
      await invoke('set_ui_settings', plan.settings);
      setSuccess('Config saved successfully');
      if (shown.current) await load(password);
    } catch (e) {
      setError(errorText(e));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const reset = () => {
    keyTyped.current = false;
    setForm(defaultForm());
    setChoice(defaultSettingsChoice);
    setKeyConfigured(false);
  };

  const editKey = (input: string) => {
    const typedBefore = keyTyped.current;
    keyTyped.current = true;
    setForm((f) => ({ ...f, apiKey: keyRevealed ? input : editHiddenKey(f.apiKey, typedBefore, input) }));
  };

  const ollama = choice.kind === 'ollama';
  const provider = choice.kind === 'cloud' ? findProvider(choice.provider) : undefined;
  const endpointValid = isValidOllamaUrl(form.ollamaUrl);
  // Revealed, the stored-key marker shows as an empty field: it is not a key, and the first
  // edit replaces it whole.
  const keyShown = keyRevealed ? (form.apiKey === STORED_KEY ? '' : form.apiKey) : bulletsFor(form.apiKey);

  return (
    <div className="flex flex-col gap-6">
      <PageHeader
        title="Settings"
        subtitle="Node identity, LLM credentials, and inference options"
        action={
          <>
            <Button variant="secondary" disabled={loading || !password} onClick={() => void load(password)}>
              <RotateCcw className={cx('size-4', loading && 'animate-spin')} aria-hidden="true" />
              {loading ? 'Loading…' : 'Reload'}
            </Button>
            <Button variant="primary" disabled={saving || !password} onClick={() => void save()}>
              <Save className="size-4" aria-hidden="true" />
              {saving ? 'Saving…' : 'Save'}
            </Button>
          </>
        }
      />

      <Card>
        <CardHeading icon={Cpu} iconClass="text-cyan-400" title="Node Identity" />
        <LabelledInput
          label="Node Name"
          name="nodeName"
          placeholder="My Kelvorane Node"
          hint="Visible to other peers in the network"
          value={form.name}
          onChange={(e) => {
            const name = e.target.value;
            setForm((f) => ({ ...f, name }));
          }}
        />
      </Card>

      <Card>
        <CardHeading icon={Key} iconClass="text-purple-400" title="LLM Provider" />
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
          <SelectField
            id="provider"
            caption="Provider"
            note={ollama ? 'Endpoint is editable below.' : 'Cloud endpoints are hardcoded per provider.'}
            value={providerValue(choice)}
            onChange={(e) => setChoice(choiceForProvider(e.target.value))}
          >
            {providerOptions.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </SelectField>
          {choice.kind === 'ollama' ? (
            <SelectField
              id="model"
              caption="Local model"
              note="Pulled via 'ollama pull <model>'."
              value={choice.modelId}
              onChange={(e) => setChoice({ kind: 'ollama', modelId: e.target.value })}
            >
              {localModelOptions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </SelectField>
          ) : (
            <SelectField
              id="model"
              caption="Tier"
              note="Top = strongest, Mid = balanced, Budget = fastest/cheapest."
              value={choice.tier}
              onChange={(e) => setChoice({ ...choice, tier: e.target.value as CloudTier })}
            >
              {provider
                ? tierOptions(choice.provider).map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.label}
                    </option>
                  ))
                : null}
            </SelectField>
          )}

          {ollama ? (
            <div className="flex flex-col gap-1.5 md:col-span-2">
              <label htmlFor="ollamaUrl" className={captionLook}>
                Endpoint
              </label>
              <input
                id="ollamaUrl"
                name="ollamaUrl"
                type="text"
                spellCheck={false}
                placeholder={OLLAMA_ENDPOINT_PLACEHOLDER}
                aria-invalid={!endpointValid}
                value={form.ollamaUrl}
                onChange={(e) => {
                  const ollamaUrl = e.target.value;
                  setForm((f) => ({ ...f, ollamaUrl }));
                }}
                className={cx(fieldLook, 'font-mono', endpointValid ? normalBorder : failedBorder)}
              />
              {endpointValid ? (
                <p className={noteLook}>
                  Leave blank for the default. Use this to point at a Docker container or remote host (e.g.{' '}
                  {OLLAMA_ENDPOINT_EXAMPLE}).
                </p>
              ) : (
                <p className="text-xs text-red-400">
                  Must start with http:// or https:// and must not end with a trailing slash.
                </p>
              )}
            </div>
          ) : (
            <div className="flex flex-col gap-1.5 md:col-span-2">
              <label htmlFor="llmApiKey" className={captionLook}>
                LLM API Key
              </label>
              <div className="flex items-center gap-2">
                <input
                  id="llmApiKey"
                  name="llmApiKey"
                  type={keyRevealed ? 'text' : 'password'}
                  autoComplete="off"
                  spellCheck={false}
                  placeholder={keyConfigured ? '••••••••••••  (configured)' : 'sk-...'}
                  value={keyShown}
                  onChange={(e) => editKey(e.target.value)}
                  className={cx(fieldLook, normalBorder, 'font-mono')}
                />
                <Button
                  variant="ghost"
                  aria-label={keyRevealed ? 'Hide API key' : 'Reveal API key'}
                  disabled={form.apiKey === ''}
                  onClick={() => setKeyRevealed((v) => !v)}
                >
                  {keyRevealed ? (
                    <EyeOff className="size-4" aria-hidden="true" />
                  ) : (
                    <Eye className="size-4" aria-hidden="true" />
                  )}
                </Button>
              </div>
              <p className={noteLook}>
                {keyConfigured
                  ? 'A key is configured. Click the eye to reveal, or type a new one to replace it.'
                  : `API key for ${provider?.label ?? 'selected provider'}. Env var: ${provider?.apiKeyEnvVar ?? ''}.`}
              </p>
              {choice.provider === 'nvidia' && !keyConfigured && (
                <p className="text-xs text-emerald-400">
                  Register free at{' '}
                  <a href={NVIDIA_KEY_REGISTRATION_URL} target="_blank" rel="noopener noreferrer" className="underline">
                    {NVIDIA_KEY_REGISTRATION_HOST}
                  </a>{' '}
                  to get your API key (~5,000 free credits/month).
                </p>
              )}
            </div>
          )}
        </div>
      </Card>

      <Card>
        <CardHeading icon={Globe} iconClass="text-emerald-400" title="Inference Server" />
        {/* Shown as loaded: neither the node's configuration sub-command nor the settings record
            has a place for these two values, so they cannot be saved from here. */}
        <label className="flex items-center gap-2 text-sm text-slate-300">
          <input
            type="checkbox"
            disabled
            readOnly
            checked={form.inferenceEnabled}
          />
          Enable GPU inference server (expose your GPU as an AI inference provider)
        </label>
        {form.inferenceEnabled && (
          <LabelledInput
            className="mt-4"
            label="Inference Models"
            name="inferenceModels"
            disabled
            placeholder="ollama/qwen2.5:7b, ollama/llama3:8b"
            hint="Comma-separated list of models to serve"
            readOnly
            value={form.inferenceModels}
          />
        )}
      </Card>

      <div>
        <Button variant="ghost" onClick={reset}>
          <RotateCcw className="size-4" aria-hidden="true" />
          Reset fields
        </Button>
      </div>

      {error != null && (
        <MessageCard tone="error" className="font-mono break-words whitespace-pre-wrap">
          {error}
        </MessageCard>
      )}
      {success != null && <MessageCard tone="success">{success}</MessageCard>}
    </div>
  );
}
