import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode, type SelectHTMLAttributes } from 'react';
import { errorText, invoke } from '../bridge';
import { Button, LabelledInput } from '../components';
import { cx } from '../components/cx';
import {
  choiceForProvider,
  choiceToSlug,
  createFallbackSlug,
  defaultCreateChoice,
  findProvider,
  isValidOllamaUrl,
  localModelOptions,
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
import type { WalletResult } from '../lib/types';
import { OnboardingError, OnboardingFrame } from './OnboardingFrame';

export interface CreateNodeScreenProps {
  onCreated: (password: string, walletAddress: string) => void;
}

const fieldLook =
  'w-full rounded-lg border bg-(--bg-elevated)/80 px-4 py-2.5 text-sm backdrop-blur-sm outline-none placeholder:text-slate-500 focus:ring-2 disabled:opacity-60';
const normalBorder = 'border-white/6 focus:border-(--accent-cyan)/60 focus:ring-(--accent-cyan)/20';
const failedBorder = 'border-red-500/60 focus:border-red-500/60 focus:ring-red-500/20';
const labelLook = 'text-xs tracking-wider text-slate-400 uppercase';

interface SelectFieldProps extends SelectHTMLAttributes<HTMLSelectElement> {
  id: string;
  label: string;
  children: ReactNode;
}

function SelectField({ id, label, children, ...select }: SelectFieldProps) {
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className={labelLook}>
        {label}
      </label>
      <select id={id} className={cx(fieldLook, normalBorder)} {...select}>
        {children}
      </select>
    </div>
  );
}

export function CreateNodeScreen({ onCreated }: CreateNodeScreenProps) {
  const [nodeName, setNodeName] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [choice, setChoice] = useState<ModelChoice>(defaultCreateChoice);
  const [apiKey, setApiKey] = useState('');
  const [endpoint, setEndpoint] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const setBusyBoth = (value: boolean) => {
    busyRef.current = value;
    setBusy(value);
  };

  const submit = async () => {
    if (busyRef.current) return;
    setError(null);
    const name = nodeName.trim();
    if (name === '') return setError('Node name is required.');
    if (password.length < 8) return setError('Password must be at least 8 characters.');
    if (confirm !== password) return setError('Passwords do not match.');
    const ollama = choice.kind === 'ollama';
    if (ollama && !isValidOllamaUrl(endpoint)) {
      return setError('Invalid Ollama endpoint. Must start with http:// or https:// and have no trailing slash.');
    }
    const slug = choiceToSlug(choice, createFallbackSlug);
    const url = endpoint.trim();
    const key = apiKey.trim();
    setBusyBoth(true);

    if (ollama) {
      await invoke('set_ui_settings', { ollamaUrl: url, llmProvider: 'ollama', llmModelSlug: '', llmApiKey: null }).catch(
        () => {},
      );
    }
    let answer: WalletResult;
    try {
      answer = (await invoke('create_wallet', {
        password,
        nodeName: name,
        model: slug,
        llmUrl: null,
        llmKey: ollama ? null : key,
      })) as WalletResult;
    } catch (e) {
      if (!alive.current) return;
      setError(errorText(e));
      setBusyBoth(false);
      return;
    }
    if (!alive.current) return;
    if (!answer.success || !answer.wallet_address) {
      setError(answer.error_message || 'Wallet creation failed.');
      setBusyBoth(false);
      return;
    }
    await invoke('set_ui_settings', {
      ollamaUrl: ollama ? url : '',
      llmProvider: ollama ? 'ollama' : providerValue(choice),
      llmModelSlug: ollama ? '' : slug,
      llmApiKey: ollama ? null : key,
    }).catch(() => {});
    if (alive.current) onCreated(password, answer.wallet_address);
  };

  const onEnter = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !busyRef.current) void submit();
  };

  const endpointValid = isValidOllamaUrl(endpoint);
  const provider = choice.kind === 'cloud' ? findProvider(choice.provider) : undefined;

  return (
    <OnboardingFrame
      wide
      spaced
      title="Create Your Node"
      subtitle="First-time setup. Pick a password now — it encrypts your wallet locally and cannot be recovered."
      subtitleClassName="max-w-md"
      footnote="Your wallet is encrypted with AES-256-GCM and stored at ~/.kelvorane. No password ever leaves your machine."
    >
      <LabelledInput
        label="Node Name"
        name="nodeName"
        placeholder="My Kelvorane Node"
        hint="Visible to other peers in the network"
        value={nodeName}
        disabled={busy}
        onChange={(e) => setNodeName(e.target.value)}
      />
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <LabelledInput
          label="Wallet Password"
          name="password"
          type="password"
          placeholder="min 8 characters"
          autoComplete="new-password"
          value={password}
          disabled={busy}
          onChange={(e) => setPassword(e.target.value)}
        />
        <LabelledInput
          label="Confirm Password"
          name="confirmPassword"
          type="password"
          placeholder="repeat password"
          autoComplete="new-password"
          value={confirm}
          disabled={busy}
          onChange={(e) => setConfirm(e.target.value)}
          onKeyDown={onEnter}
        />
      </div>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
        <SelectField
          id="provider"
          label="Provider"
          value={providerValue(choice)}
          disabled={busy}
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
            label="Local model"
            value={choice.modelId}
            disabled={busy}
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
            label="Tier"
            value={choice.tier}
            disabled={busy}
            onChange={(e) => setChoice({ ...choice, tier: e.target.value as CloudTier })}
          >
            {tierOptions(choice.provider).map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </SelectField>
        )}
      </div>
      {choice.kind === 'ollama' ? (
        <div className="flex flex-col gap-1.5">
          <label htmlFor="ollamaUrl" className={labelLook}>
            Endpoint
          </label>
          <input
            id="ollamaUrl"
            name="ollamaUrl"
            type="text"
            placeholder={OLLAMA_ENDPOINT_PLACEHOLDER}
            value={endpoint}
            disabled={busy}
            aria-invalid={!endpointValid}
            onChange={(e) => setEndpoint(e.target.value)}
            className={cx(fieldLook, 'font-mono', endpointValid ? normalBorder : failedBorder)}
          />
          {endpointValid ? (
            <p className="text-xs text-slate-500">
              Leave blank for the default. Use this to point at a Docker container or remote host (e.g.{' '}
              {OLLAMA_ENDPOINT_EXAMPLE}).
            </p>
          ) : (
            <p className="text-xs text-red-300">
              Must start with http:// or https:// and must not end with a trailing slash.
            </p>
          )}
        </div>
      ) : (
        <>
          <LabelledInput
            label="LLM API Key"
            name="llmApiKey"
            type="password"
            autoComplete="off"
            placeholder={choice.provider === 'nvidia' ? 'nvapi-...' : 'sk-...'}
            hint={provider ? `Or set env var ${provider.apiKeyEnvVar}` : undefined}
            value={apiKey}
            disabled={busy}
            onChange={(e) => setApiKey(e.target.value)}
          />
          {choice.provider === 'nvidia' && (
            <p className="text-xs text-emerald-300">
              Register free at{' '}
              <a href={NVIDIA_KEY_REGISTRATION_URL} target="_blank" rel="noopener noreferrer" className="underline">
                {NVIDIA_KEY_REGISTRATION_HOST}
              </a>{' '}
              to get your API key (~5,000 free credits/month).
            </p>
          )}
        </>
      )}
      {error != null && <OnboardingError text={error} />}
      <Button variant="primary" size="lg" className="w-full" disabled={busy} onClick={() => void submit()}>
        {busy ? 'Creating wallet…' : 'Create Node'}
      </Button>
    </OnboardingFrame>
  );
}
