import { fireEvent, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, FakeIpc, renderStrict } from '../test/fakeIpc';
import { SettingsPanel } from './SettingsPanel';

const NODE_KEY = 'sk-node-0123456789abcdefXYZ';

let ipc: FakeIpc;
let consoleCalls: unknown[][];
/** What the node's "config --show" prints; the other "config" runs answer `setAnswers`. */
let config: Record<string, unknown>;
let configOutput: (() => unknown) | null;
let setAnswers: Record<string, () => unknown>;

beforeEach(() => {
  vi.useFakeTimers();
  ipc = new FakeIpc();
  ipc.install();
  config = { name: 'Node A', defaultModel: 'openai/gpt-4o', llmKey: '', inferenceEnabled: false, inferenceModels: [] };
  configOutput = null;
  setAnswers = {};
  ipc.on('run_command', (args) => {
    const [flag] = args.args as string[];
    if (flag === '--show') {
      if (configOutput) return configOutput();
      return { success: true, output: `12:00:01 INFO loading\n${JSON.stringify(config, null, 2)}\n`, error: null };
    }
    return setAnswers[flag]?.() ?? { success: true, output: 'ok', error: null };
  });
  ipc.on('get_ui_settings', () => ({ ollamaUrl: '', llmProvider: 'openai', llmApiKey: '', llmModelSlug: '' }));
  consoleCalls = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void consoleCalls.push(args));
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KELVORANE_IPC__;
});

async function open(password: string | null = 'pass phrase') {
  const view = renderStrict(<SettingsPanel password={password} />);
  await advance();
  return view;
}

const configRuns = () =>
  ipc.callsOf('run_command').map((a) => {
    expect(a.command).toBe('config');
    expect(a.password).toBe('pass phrase');
    return a.args as string[];
  });
const keyField = () => screen.getByLabelText('LLM API Key') as HTMLInputElement;
const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;
const save = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await advance();
};
/** Types into the field one key at a time, each keystroke a change of its own. */
function typeKeys(el: HTMLInputElement, keys: string) {
  for (const key of keys) fireEvent.change(el, { target: { value: el.value + key } });
}
function backspace(el: HTMLInputElement) {
  fireEvent.change(el, { target: { value: el.value.slice(0, -1) } });
}

describe('SettingsPanel load', () => {
  it('loads once on opening and fills the form', async () => {
    config = { name: 'Node A', defaultModel: 'openai/gpt-4o', llmKey: NODE_KEY, inferenceEnabled: true, inferenceModels: ['ollama/a', 'ollama/b'] };
    await open();
    expect(configRuns()).toEqual([['--show']]);
    expect(ipc.count('get_ui_settings')).toBe(1);
    expect(screen.getByLabelText('Node Name')).toHaveValue('Node A');
    expect(select('Provider').value).toBe('openai');
    expect(select('Tier').value).toBe('mid');
    expect(keyField()).toHaveAttribute('type', 'password');
    expect(keyField().value).toBe('•'.repeat(NODE_KEY.length));
    expect(keyField()).toHaveAttribute('placeholder', '••••••••••••  (configured)');
    expect(screen.getByText('A key is configured. Click the eye to reveal, or type a new one to replace it.')).toBeInTheDocument();
    expect(screen.getByRole('checkbox')).toBeChecked();
    expect(screen.getByRole('checkbox')).toBeDisabled();
    expect(screen.getByLabelText('Inference Models')).toHaveValue('ollama/a, ollama/b');
    expect(screen.getByLabelText('Inference Models')).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Reload' })).toBeEnabled();
  });

  it('without a pass phrase loads nothing and both header buttons are disabled; a pass phrase given later loads', async () => {
    const view = await open(null);
    expect(ipc.calls).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Reload' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Save' })).toBeDisabled();
    view.rerender(
      <StrictMode>
        <SettingsPanel password="pass phrase" />
      </StrictMode>,
    );
    await advance();
    expect(configRuns()).toEqual([['--show']]);
  });

  const failures: Array<[string, () => unknown, string]> = [
    ['a failed run', () => ({ success: false, output: 'x', error: 'wrong pass phrase' }), 'wrong pass phrase'],
    ['a failed run without an error', () => ({ success: false, output: 'x', error: '' }), 'Failed to load config'],
    ['an empty output', () => ({ success: true, output: '', error: null }), 'Failed to load config'],
    [
      'an output without JSON',
      () => ({ success: true, output: 'config: }{ nothing', error: null }),
      'Could not parse config output.\n\nconfig: }{ nothing',
    ],
    [
      'a refusal',
      () => {
        throw 'node package not found';
      },
      'node package not found',
    ],
  ];
  it.each(failures)('%s shows its text and leaves the form as it was', async (_name, answer, text) => {
    await open();
    fireEvent.change(screen.getByLabelText('Node Name'), { target: { value: 'edited' } });
    configOutput = answer;
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    expect(screen.getByRole('button', { name: 'Loading…' })).toBeDisabled();
    await advance();
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(screen.getByLabelText('Node Name')).toHaveValue('edited');
    expect(screen.getByRole('button', { name: 'Reload' })).toBeEnabled();
  });

  it("an unparsable output never shows the node's key in its excerpt", async () => {
    config.llmKey = NODE_KEY;
    await open();
    configOutput = () => ({ success: true, output: `{ name: 'n', llmKey: '${NODE_KEY}', ${'x'.repeat(500)} }`, error: null });
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    await advance();
    const text = screen.getByRole('alert').textContent!;
    expect(text.startsWith("Could not parse config output.\n\n{ name: 'n', llmKey: '••••••••', xxx")).toBe(true);
    expect(Array.from(text).length).toBe('Could not parse config output.\n\n'.length + 400);
    expect(document.body.innerHTML).not.toContain(NODE_KEY);
    expect(JSON.stringify(consoleCalls)).not.toContain(NODE_KEY);
  });

  it('a failing settings record is ignored', async () => {
    ipc.on('get_ui_settings', () => {
      throw 'keyring locked';
    });
    config.defaultModel = 'ollama/qwen2.5:0.5b';
    await open();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(select('Provider').value).toBe('ollama');
    expect(select('Local model').value).toBe('qwen2.5:0.5b');
  });
});

describe('SettingsPanel key field', () => {
  beforeEach(() => {
    ipc.on('get_ui_settings', () => ({ ollamaUrl: '', llmApiKey: 'sk-stored', llmModelSlug: 'openai/gpt-4o' }));
  });

  it('a key kept only in the settings record shows ten bullets, and Save sends no key', async () => {
    await open();
    expect(keyField().value).toBe('•'.repeat(10));
    expect(keyField()).toHaveAttribute('placeholder', '••••••••••••  (configured)');
    await save();
    expect(configRuns()).toEqual([['--show'], ['--set-name', 'Node A'], ['--set-model', 'openai/gpt-4o'], ['--show']]);
    expect(ipc.callsOf('set_ui_settings')).toEqual([
      { ollamaUrl: '', llmProvider: 'openai', llmModelSlug: 'openai/gpt-4o', llmApiKey: null },
    ]);
    expect(screen.getByRole('status')).toHaveTextContent('Config saved successfully');
  });

  it('keys typed one at a time after the bullets become the whole new key, and Save sends it', async () => {
    await open();
    typeKeys(keyField(), 'sk-new-1');
    expect(keyField().value).toBe('•'.repeat(8));
    expect(document.body.innerHTML).not.toContain('sk-new-1');
    backspace(keyField());
    typeKeys(keyField(), '2');
    await save();
    expect(configRuns().slice(1, 4)).toEqual([
      ['--set-name', 'Node A'],
      ['--set-model', 'openai/gpt-4o'],
      ['--set-llm-key', 'sk-new-2'],
    ]);
    expect(ipc.callsOf('set_ui_settings')[0]).toEqual({
      ollamaUrl: '',
      llmProvider: 'openai',
      llmModelSlug: 'openai/gpt-4o',
      llmApiKey: 'sk-new-2',
    });
  });

  it('deleting one bullet empties the key; the configured placeholder shows and the eye is disabled', async () => {
    await open();
    backspace(keyField());
    expect(keyField().value).toBe('');
    expect(keyField()).toHaveAttribute('placeholder', '••••••••••••  (configured)');
    expect(screen.getByRole('button', { name: 'Reveal API key' })).toBeDisabled();
    await save();
    expect(configRuns().some((args) => args[0] === '--set-llm-key')).toBe(false);
    expect(ipc.callsOf('set_ui_settings')[0].llmApiKey).toBeNull();
  });

  it('revealed, the marker shows as an empty field that the first edit replaces; hidden again, bullets', async () => {
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Reveal API key' }));
    expect(keyField()).toHaveAttribute('type', 'text');
    expect(keyField().value).toBe('');
    typeKeys(keyField(), 'abc');
    expect(keyField().value).toBe('abc');
    fireEvent.click(screen.getByRole('button', { name: 'Hide API key' }));
    expect(keyField().value).toBe('•••');
    typeKeys(keyField(), 'd');
    fireEvent.click(screen.getByRole('button', { name: 'Reveal API key' }));
    expect(keyField().value).toBe('abcd');
  });

  it("the node's own key: at most 32 bullets, shown only when revealed, never in an attribute or the console", async () => {
    const long = 'k'.repeat(30) + 'NODEKEYTAIL';
    config.llmKey = long;
    await open();
    expect(keyField().value).toBe('•'.repeat(32));
    expect(document.body.innerHTML).not.toContain('NODEKEYTAIL');
    fireEvent.click(screen.getByRole('button', { name: 'Reveal API key' }));
    expect(keyField().value).toBe(long);
    for (const el of document.body.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        if (!(el === keyField() && attr.name === 'value')) expect(attr.value).not.toContain('NODEKEYTAIL');
      }
    }
    // Key revealed survives a reload and a reset.
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    await advance();
    expect(keyField()).toHaveAttribute('type', 'text');
    fireEvent.click(screen.getByRole('button', { name: 'Reset fields' }));
    fireEvent.change(select('Provider'), { target: { value: 'openai' } });
    expect(keyField()).toHaveAttribute('type', 'text');
    expect(JSON.stringify(consoleCalls)).not.toContain('NODEKEYTAIL');
  });
});

describe('SettingsPanel save', () => {
  it('runs the steps in order, writes the settings record last, then reloads', async () => {
    config = { name: 'Node A', defaultModel: 'ollama/gemma3:4b' };
    await open();
    fireEvent.change(screen.getByLabelText('Endpoint'), { target: { value: '  http://gpu-box:11434  ' } });
    const held = ipc.hold('set_ui_settings');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByRole('button', { name: 'Saving…' })).toBeDisabled();
    await advance();
    expect(configRuns()).toEqual([['--show'], ['--set-name', 'Node A'], ['--set-model', 'ollama/gemma3:4b']]);
    expect(ipc.callsOf('set_ui_settings')).toEqual([
      { ollamaUrl: 'http://gpu-box:11434', llmProvider: 'ollama', llmModelSlug: '', llmApiKey: null },
    ]);
    held.resolve(null);
    await advance();
    expect(ipc.names().slice(-3)).toEqual(['set_ui_settings', 'run_command', 'get_ui_settings']);
    expect(screen.getByRole('status')).toHaveTextContent('Config saved successfully');
    expect(screen.getByRole('button', { name: 'Save' })).toBeEnabled();
  });

  it('an empty name skips its step', async () => {
    await open();
    fireEvent.change(screen.getByLabelText('Node Name'), { target: { value: '' } });
    await save();
    expect(configRuns()[1]).toEqual(['--set-model', 'openai/gpt-4o']);
  });

  const stepFailures: Array<[string, () => unknown, string]> = [
    ['its error', () => ({ success: false, output: 'o', error: 'unknown model' }), 'unknown model'],
    ['its output', () => ({ success: false, output: 'bad slug', error: '' }), 'bad slug'],
    ['neither', () => ({ success: false, output: '', error: null }), '(no output)'],
  ];
  it.each(stepFailures)('a failing step ends the save with %s; earlier steps stay applied', async (_name, answer, detail) => {
    setAnswers['--set-model'] = answer;
    await open();
    await save();
    expect(configRuns()).toEqual([['--show'], ['--set-name', 'Node A'], ['--set-model', 'openai/gpt-4o']]);
    expect(screen.getByRole('alert').textContent).toBe(`Failed to apply CLI config update --set-model: ${detail}`);
    expect(ipc.count('set_ui_settings')).toBe(0);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a failing key step never shows the key in its message', async () => {
    setAnswers['--set-llm-key'] = () => ({ success: false, output: '', error: 'rejected key sk-typed-secret-42 for openai' });
    await open();
    typeKeys(keyField(), 'sk-typed-secret-42');
    await save();
    expect(screen.getByRole('alert').textContent).toBe('Failed to apply CLI config update --set-llm-key: rejected key •••••••• for openai');
    expect(document.body.innerHTML).not.toContain('sk-typed-secret-42');
  });

  it('an endpoint with a trailing slash blocks Save even while a cloud provider hides it', async () => {
    config.defaultModel = 'ollama/qwen2.5:3b';
    await open();
    fireEvent.change(screen.getByLabelText('Endpoint'), { target: { value: 'http://host:11434/' } });
    expect(screen.getByLabelText('Endpoint')).toHaveClass('border-red-500/60');
    expect(screen.getByText('Must start with http:// or https:// and must not end with a trailing slash.')).toBeInTheDocument();
    fireEvent.change(select('Provider'), { target: { value: 'anthropic' } });
    expect(screen.queryByLabelText('Endpoint')).toBeNull();
    await save();
    expect(screen.getByRole('alert')).toHaveTextContent(
      'Invalid Ollama endpoint. Must start with http:// or https:// and have no trailing slash.',
    );
    expect(configRuns()).toEqual([['--show']]);
  });

  it('a refusal of the settings record becomes the error after the configuration steps ran', async () => {
    config.defaultModel = 'ollama/qwen2.5:3b';
    ipc.on('set_ui_settings', () => {
      throw 'Ollama URL must start with http:// or https://';
    });
    await open();
    fireEvent.change(screen.getByLabelText('Endpoint'), { target: { value: 'HTTP://host:1' } });
    await save();
    expect(configRuns()).toHaveLength(3);
    expect(screen.getByRole('alert')).toHaveTextContent('Ollama URL must start with http:// or https://');
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('SettingsPanel choices', () => {
  it('a provider change keeps key and endpoint; ollama starts at the first local model, a cloud provider at mid', async () => {
    config = { name: 'n', defaultModel: 'ollama/llama3.2:3b' };
    await open();
    expect(screen.getByText('Endpoint is editable below.')).toBeInTheDocument();
    expect(screen.getByText("Pulled via 'ollama pull <model>'.")).toBeInTheDocument();
    expect([...select('Local model').options].map((o) => o.text)).toEqual([
      'qwen2.5:0.5b — tiny — Tier 0',
      'qwen2.5:3b — small — Tier 1',
      'gemma3:4b — small — Tier 1+',
      'llama3.2:3b — balanced',
    ]);
    fireEvent.change(screen.getByLabelText('Endpoint'), { target: { value: 'http://box:1' } });
    fireEvent.change(select('Provider'), { target: { value: 'nvidia' } });
    expect(select('Tier').value).toBe('mid');
    expect([...select('Tier').options].map((o) => o.text)).toEqual([
      'Top — nvidia/nemotron-3-super-120b-a12b (120B MoE — NVIDIA flagship)',
      'Mid — meta/llama-3.3-70b-instruct (70B — production stable)',
      'Budget — meta/llama-3.2-3b-instruct (3B — fast & light)',
    ]);
    expect(screen.getByText('Cloud endpoints are hardcoded per provider.')).toBeInTheDocument();
    expect(screen.getByText('API key for NVIDIA NIM (free). Env var: NVIDIA_API_KEY.')).toBeInTheDocument();
    expect(keyField()).toHaveAttribute('placeholder', 'sk-...');
    expect(screen.getByRole('link', { name: 'build.nvidia.com' })).toHaveAttribute('target', '_blank');
    typeKeys(keyField(), 'nv-1');
    fireEvent.change(select('Tier'), { target: { value: 'budget' } });
    fireEvent.change(select('Provider'), { target: { value: 'ollama' } });
    expect(select('Local model').value).toBe('qwen2.5:0.5b');
    expect(screen.getByLabelText('Endpoint')).toHaveValue('http://box:1');
    fireEvent.change(select('Provider'), { target: { value: 'zhipu' } });
    await save();
    expect(configRuns().slice(1, 4)).toEqual([
      ['--set-name', 'n'],
      ['--set-model', 'zhipu/glm-4-plus'],
      ['--set-llm-key', 'nv-1'],
    ]);
    expect(ipc.callsOf('set_ui_settings')[0]).toEqual({
      ollamaUrl: 'http://box:1',
      llmProvider: 'zhipu',
      llmModelSlug: 'zhipu/glm-4-plus',
      llmApiKey: 'nv-1',
    });
  });

  it('a local model outside the list stays the choice and is saved unchanged', async () => {
    config = { name: '', defaultModel: 'ollama/mistral:7b' };
    await open();
    await save();
    expect(configRuns()[1]).toEqual(['--set-model', 'ollama/mistral:7b']);
  });

  it('Reset fields returns to the defaults, keeps the texts, and clears key configured', async () => {
    config.llmKey = NODE_KEY;
    setAnswers['--set-name'] = () => ({ success: false, output: '', error: 'nope' });
    await open();
    await save();
    fireEvent.click(screen.getByRole('button', { name: 'Reset fields' }));
    expect(screen.getByLabelText('Node Name')).toHaveValue('');
    expect(select('Provider').value).toBe('ollama');
    expect(select('Local model').value).toBe('qwen2.5:0.5b');
    expect(screen.getByLabelText('Endpoint')).toHaveValue('');
    expect(screen.getByRole('alert')).toHaveTextContent('Failed to apply CLI config update --set-name: nope');
    fireEvent.change(select('Provider'), { target: { value: 'openai' } });
    expect(keyField().value).toBe('');
    expect(keyField()).toHaveAttribute('placeholder', 'sk-...');
    expect(screen.getByText('API key for OpenAI. Env var: OPENAI_API_KEY.')).toBeInTheDocument();
  });
});
