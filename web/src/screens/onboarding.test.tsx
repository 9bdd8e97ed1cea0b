import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { advance, FakeIpc, renderStrict, sampleChainInfo } from '../test/fakeIpc';
import { ActivationScreen } from './ActivationScreen';
import { CreateNodeScreen } from './CreateNodeScreen';
import { UnlockScreen } from './UnlockScreen';

let ipc: FakeIpc;
let warn: MockInstance;
let error: MockInstance;

beforeEach(() => {
  vi.useFakeTimers();
  ipc = new FakeIpc();
  ipc.install();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__KELVORANE_IPC__;
});

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

describe('UnlockScreen', () => {
  it('focuses the field; the button waits for text; Enter on an empty field asks for the password', () => {
    const onUnlock = vi.fn();
    renderStrict(<UnlockScreen onUnlock={onUnlock} />);
    const field = screen.getByLabelText('Vault passphrase');
    expect(field).toHaveFocus();
    expect(field).toHaveAttribute('type', 'password');
    expect(field).toHaveAttribute('placeholder', 'Enter the 12+ character vault passphrase');
    expect(screen.getByRole('button', { name: 'Unlock Node' })).toBeDisabled();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('alert')).toHaveTextContent('Please enter your password.');
    expect(ipc.count('unlock_wallet')).toBe(0);
  });

  const passes = ['short123', '  padded pass  '];
  it.each(passes)('sends %j as typed and hands it over, staying busy', async (pass) => {
    const onUnlock = vi.fn();
    renderStrict(<UnlockScreen onUnlock={onUnlock} />);
    type('Vault passphrase', pass);
    fireEvent.keyDown(screen.getByLabelText('Vault passphrase'), { key: 'Enter' });
    fireEvent.keyDown(screen.getByLabelText('Vault passphrase'), { key: 'Enter' });
    await advance();
    expect(ipc.callsOf('unlock_wallet')).toEqual([{ password: pass }]);
    expect(onUnlock).toHaveBeenCalledWith(pass, 'OldWa11et');
    expect(screen.getByRole('button', { name: 'Unlocking…' })).toBeDisabled();
    expect(screen.getByLabelText('Vault passphrase')).toBeDisabled();
  });

  const failures: Array<[string, () => unknown, string]> = [
    ['refused with a message', () => ({ success: false, error_message: 'Wrong passphrase for keystore' }), 'Wrong passphrase for keystore'],
    ['refused without a message', () => ({ success: false, error_message: null }), 'Incorrect password.'],
    ['no wallet address', () => ({ success: true, wallet_address: '' }), 'Unlock returned no wallet address. Please try again.'],
    [
      'rejected',
      () => {
        throw 'node package not found';
      },
      'node package not found',
    ],
  ];
  it.each(failures)('%s: shows the message and leaves the busy state', async (_name, answer, text) => {
    ipc.on('unlock_wallet', answer);
    const onUnlock = vi.fn();
    renderStrict(<UnlockScreen onUnlock={onUnlock} />);
    type('Vault passphrase', 'whatever');
    fireEvent.click(screen.getByRole('button', { name: 'Unlock Node' }));
    await advance();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(screen.getByRole('button', { name: 'Unlock Node' })).toBeEnabled();
    expect(onUnlock).not.toHaveBeenCalled();
  });
});

describe('CreateNodeScreen', () => {
  const fill = (name: string, pass: string, confirm = pass) => {
    type('Node Name', name);
    type('Wallet Password', pass);
    type('Confirm Password', confirm);
  };
  const submit = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Create Node' }));
    await advance();
  };
  const select = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

  const refusals: Array<[string, () => void, string]> = [
    ['a blank name', () => fill('   ', 'short'), 'Node name is required.'],
    ['a short password', () => fill('Node', '1234567', 'other'), 'Password must be at least 8 characters.'],
    ['a mismatched confirmation', () => fill('Node', '12345678', '12345679'), 'Passwords do not match.'],
    [
      'a bad Ollama endpoint',
      () => {
        fill('Node', '12345678');
        select('Provider', 'ollama');
        type('Endpoint', 'http://localhost:11434/');
      },
      'Invalid Ollama endpoint. Must start with http:// or https:// and have no trailing slash.',
    ],
  ];
  it.each(refusals)('refuses %s first, invoking nothing', async (_name, arrange, text) => {
    renderStrict(<CreateNodeScreen onCreated={vi.fn()} />);
    arrange();
    await submit();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(ipc.calls).toEqual([]);
  });

  it('a cloud choice: create_wallet then the settings write, the key as the empty text', async () => {
    const onCreated = vi.fn();
    renderStrict(<CreateNodeScreen onCreated={onCreated} />);
    // Eight UTF-16 code units, from four characters.
    fill('  Node A  ', '😀😀😀ab');
    await submit();
    expect(ipc.calls).toEqual([
      {
        name: 'create_wallet',
        args: { password: '😀😀😀ab', nodeName: 'Node A', model: 'anthropic/claude-sonnet-4-6', llmUrl: null, llmKey: '' },
      },
      {
        name: 'set_ui_settings',
        args: { ollamaUrl: '', llmProvider: 'anthropic', llmModelSlug: 'anthropic/claude-sonnet-4-6', llmApiKey: '' },
      },
    ]);
    expect(onCreated).toHaveBeenCalledWith('😀😀😀ab', 'NewWa11et');
  });

  it('a cloud choice with a key and another tier', async () => {
    renderStrict(<CreateNodeScreen onCreated={vi.fn()} />);
    fill('N', ' pass word ');
    select('Provider', 'nvidia');
    select('Tier', 'budget');
    type('LLM API Key', '  nvapi-123  ');
    await submit();
    expect(ipc.callsOf('create_wallet')[0]).toEqual({
      password: ' pass word ',
      nodeName: 'N',
      model: 'nvidia/meta/llama-3.2-3b-instruct',
      llmUrl: null,
      llmKey: 'nvapi-123',
    });
    expect(ipc.callsOf('set_ui_settings')).toEqual([
      { ollamaUrl: '', llmProvider: 'nvidia', llmModelSlug: 'nvidia/meta/llama-3.2-3b-instruct', llmApiKey: 'nvapi-123' },
    ]);
  });

  it('an Ollama choice writes its settings first, sends null keys, and ignores both settings failures', async () => {
    ipc.on('set_ui_settings', () => {
      throw 'Invalid Ollama URL';
    });
    const onCreated = vi.fn();
    renderStrict(<CreateNodeScreen onCreated={onCreated} />);
    fill('Node', '12345678');
    select('Provider', 'ollama');
    select('Local model', 'gemma3:4b');
    type('Endpoint', '  HTTP://box:11434  ');
    await submit();
    const ollamaSettings = { ollamaUrl: 'HTTP://box:11434', llmProvider: 'ollama', llmModelSlug: '', llmApiKey: null };
    expect(ipc.calls).toEqual([
      { name: 'set_ui_settings', args: ollamaSettings },
      {
        name: 'create_wallet',
        args: { password: '12345678', nodeName: 'Node', model: 'ollama/gemma3:4b', llmUrl: null, llmKey: null },
      },
      { name: 'set_ui_settings', args: ollamaSettings },
    ]);
    expect(onCreated).toHaveBeenCalledWith('12345678', 'NewWa11et');
  });

  const createFailures: Array<[string, () => unknown, string]> = [
    ['refused without a message', () => ({ success: false }), 'Wallet creation failed.'],
    ['refused with a message', () => ({ success: false, error_message: 'Name taken' }), 'Name taken'],
    ['no address', () => ({ success: true, wallet_address: null, error_message: 'odd' }), 'odd'],
    [
      'rejected',
      () => {
        throw 'Node.js not found';
      },
      'Node.js not found',
    ],
  ];
  it.each(createFailures)('create_wallet %s: the message, no settings write, not busy', async (_name, answer, text) => {
    ipc.on('create_wallet', answer);
    const onCreated = vi.fn();
    renderStrict(<CreateNodeScreen onCreated={onCreated} />);
    fill('Node', '12345678');
    await submit();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(ipc.count('set_ui_settings')).toBe(0);
    expect(screen.getByRole('button', { name: 'Create Node' })).toBeEnabled();
    expect(onCreated).not.toHaveBeenCalled();
  });

  it('is busy while creating: fields disabled, the button says so, Enter does nothing', async () => {
    const held = ipc.hold('create_wallet');
    renderStrict(<CreateNodeScreen onCreated={vi.fn()} />);
    fill('Node', '12345678');
    fireEvent.keyDown(screen.getByLabelText('Confirm Password'), { key: 'Enter' });
    await advance();
    expect(screen.getByRole('button', { name: 'Creating wallet…' })).toBeDisabled();
    for (const label of ['Node Name', 'Wallet Password', 'Confirm Password', 'Provider', 'Tier', 'LLM API Key']) {
      expect(screen.getByLabelText(label)).toBeDisabled();
    }
    fireEvent.keyDown(screen.getByLabelText('Confirm Password'), { key: 'Enter' });
    await advance();
    expect(ipc.count('create_wallet')).toBe(1);
    held.resolve({ success: true, wallet_address: 'A' });
    await advance();
  });

  it('switching providers: Ollama starts at the first local model, a cloud provider at "mid"; typed values stay', () => {
    renderStrict(<CreateNodeScreen onCreated={vi.fn()} />);
    const options = (label: string) =>
      Array.from((screen.getByLabelText(label) as HTMLSelectElement).options).map((o) => o.textContent);
    expect(options('Provider')).toEqual([
      'Ollama (local)',
      'OpenAI',
      'Anthropic',
      'Google (Gemini)',
      'Kimi (Moonshot)',
      'MiniMax',
      'Zhipu (GLM)',
      'NVIDIA NIM (free)',
    ]);
    expect(screen.getByLabelText('Provider')).toHaveValue('anthropic');
    expect(screen.getByLabelText('Tier')).toHaveValue('mid');
    expect(options('Tier')).toEqual([
      'Top — claude-opus-4-7 (deepest reasoning)',
      'Mid — claude-sonnet-4-6 (recommended default)',
      'Budget — claude-haiku-4-5 (fast & cheap)',
    ]);
    select('Tier', 'top');
    type('LLM API Key', 'sk-kept');
    select('Provider', 'ollama');
    expect(screen.getByLabelText('Local model')).toHaveValue('qwen2.5:0.5b');
    expect(options('Local model')).toHaveLength(4);
    expect(screen.queryByLabelText('LLM API Key')).toBeNull();
    type('Endpoint', 'http://kept:1');
    select('Provider', 'anthropic');
    expect(screen.getByLabelText('Tier')).toHaveValue('mid');
    expect(screen.getByLabelText('LLM API Key')).toHaveValue('sk-kept');
    select('Provider', 'ollama');
    expect(screen.getByLabelText('Endpoint')).toHaveValue('http://kept:1');
  });

  it('checks the endpoint on every keystroke', () => {
    renderStrict(<CreateNodeScreen onCreated={vi.fn()} />);
    select('Provider', 'ollama');
    const field = screen.getByLabelText('Endpoint');
    expect(field).toHaveAttribute('placeholder', 'http://localhost:11434');
    expect(screen.getByText(/^Leave blank for the default\. Use this to point at a Docker container or remote host/)).toHaveTextContent(
      'http://localhost:11435).',
    );
    const cases: Array<[string, boolean]> = [
      ['h', false],
      ['http://box', true],
      ['http://box/', false],
      ['   ', true],
    ];
    for (const [value, valid] of cases) {
      type('Endpoint', value);
      expect(field).toHaveAttribute('aria-invalid', String(!valid));
      expect(screen.queryByText('Must start with http:// or https:// and must not end with a trailing slash.') == null).toBe(valid);
    }
  });

  it('the key field: placeholder and hint per provider, and the NVIDIA registration link', () => {
    renderStrict(<CreateNodeScreen onCreated={vi.fn()} />);
    expect(screen.getByLabelText('LLM API Key')).toHaveAttribute('placeholder', 'sk-...');
    expect(screen.getByText('Or set env var ANTHROPIC_API_KEY')).toBeInTheDocument();
    expect(screen.queryByRole('link')).toBeNull();
    select('Provider', 'nvidia');
    expect(screen.getByLabelText('LLM API Key')).toHaveAttribute('placeholder', 'nvapi-...');
    expect(screen.getByText('Or set env var NVIDIA_API_KEY')).toBeInTheDocument();
    const link = screen.getByRole('link', { name: 'build.nvidia.com' });
    expect(link).toHaveAttribute('href', 'https://build.nvidia.com');
    expect(link).toHaveAttribute('target', '_blank');
    expect(link).toHaveAttribute('rel', 'noopener noreferrer');
    expect(link.parentElement).toHaveTextContent(
      'Register free at build.nvidia.com to get your API key (~5,000 free credits/month).',
    );
  });
});

describe('ActivationScreen', () => {
  const chain = (sol: number, tokenAccountExists = false) => () => ({ ...sampleChainInfo, sol, tokenAccountExists });

  it('polls every 10 s from opening, none at once; 0.001 is not enough; more hands over 1,200 ms later, once', async () => {
    const onActivated = vi.fn();
    ipc.on('fetch_chain_info', chain(0.001));
    renderStrict(<ActivationScreen walletAddress="Addr1" onActivated={onActivated} />);
    await advance();
    expect(ipc.count('fetch_chain_info')).toBe(0);
    expect(screen.getByText('Send SOL to activate your wallet')).toBeInTheDocument();
    expect(screen.getByText('Waiting for deposit…')).toBeInTheDocument();
    await advance(9_999);
    expect(ipc.count('fetch_chain_info')).toBe(0);
    await advance(1);
    expect(ipc.count('fetch_chain_info')).toBe(1);
    ipc.once('fetch_chain_info', () => {
      throw 'chain-info timed out after 30s';
    });
    await advance(10_000);
    expect(warn).toHaveBeenCalledWith('Activation check failed:', 'chain-info timed out after 30s');
    // A slow query overtaken by a faster one that sees the deposit.
    const slow = ipc.hold('fetch_chain_info');
    await advance(10_000);
    ipc.on('fetch_chain_info', chain(0.0011));
    await advance(10_000);
    expect(screen.getByText('Deposit detected — activating…')).toBeInTheDocument();
    expect(screen.getByText('Deposit detected')).toBeInTheDocument();
    slow.resolve(chain(1)());
    await advance(1_199);
    expect(onActivated).not.toHaveBeenCalled();
    await advance(1);
    expect(onActivated).toHaveBeenCalledTimes(1);
    await advance(30_000);
    expect(onActivated).toHaveBeenCalledTimes(1);
  });

  it('answers after the screen has gone change nothing, and the poll ends', async () => {
    const onActivated = vi.fn();
    const held = ipc.hold('fetch_chain_info');
    const view = render(<ActivationScreen walletAddress="Addr1" onActivated={onActivated} />);
    await advance(10_000);
    view.unmount();
    held.resolve(chain(5)());
    await advance(60_000);
    expect(onActivated).not.toHaveBeenCalled();
    expect(ipc.count('fetch_chain_info')).toBe(1);
  });

  it('copies the address, shows "Copied" for 2,000 ms, and logs a failed copy', async () => {
    const writeText = vi.fn(async (_text: string) => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    renderStrict(<ActivationScreen walletAddress="Addr1" onActivated={vi.fn()} />);
    expect(screen.getByLabelText('Your Wallet Address')).toHaveValue('Addr1');
    expect(screen.getByLabelText('Your Wallet Address')).toHaveAttribute('readonly');
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await advance();
    expect(writeText).toHaveBeenCalledWith('Addr1');
    expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    await advance(1_999);
    expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
    await advance(1);
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();

    writeText.mockRejectedValueOnce(new Error('denied'));
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await advance();
    expect(error).toHaveBeenCalledWith('Failed to copy:', expect.any(Error));
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();
    await act(async () => {});
  });
});
