import { useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import { Button, LabelledInput } from '../components';
import type { WalletResult } from '../lib/types';
import { OnboardingError, OnboardingFrame } from './OnboardingFrame';

export interface UnlockScreenProps {
  onUnlock: (password: string, walletAddress: string) => void;
}

export function UnlockScreen({ onUnlock }: UnlockScreenProps) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const field = useRef<HTMLInputElement>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    field.current?.focus();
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
    if (password === '') {
      setError('Please enter your password.');
      return;
    }
    setBusyBoth(true);
    try {
      const answer = (await invoke('unlock_wallet', { password })) as WalletResult;
      if (!alive.current) return;
      if (!answer.success) {
        setError(answer.error_message || 'Incorrect password.');
        setBusyBoth(false);
        return;
      }
      if (!answer.wallet_address) {
        setError('Unlock returned no wallet address. Please try again.');
        setBusyBoth(false);
        return;
      }
      // Stays busy until the root replaces this screen.
      onUnlock(password, answer.wallet_address);
    } catch (e) {
      if (!alive.current) return;
      setError(errorText(e));
      setBusyBoth(false);
    }
  };

  return (
    <OnboardingFrame
      title="Kelvorane Node"
      subtitle="Unlock your node to begin"
      footnote="The vault passphrase is the 12+ character one you set the first time you ran the node. It never leaves this machine — it decrypts the local wallet keystore."
    >
      <LabelledInput
        ref={field}
        label="Vault passphrase"
        name="password"
        type="password"
        placeholder="Enter the 12+ character vault passphrase"
        autoComplete="current-password"
        value={password}
        disabled={busy}
        onChange={(e) => setPassword(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !busyRef.current) void submit();
        }}
      />
      {error != null && <OnboardingError text={error} />}
      <Button
        variant="primary"
        size="lg"
        className="w-full"
        disabled={busy || password === ''}
        onClick={() => void submit()}
      >
        {busy ? 'Unlocking…' : 'Unlock Node'}
      </Button>
    </OnboardingFrame>
  );
}
