// The frame that the unlock, create and activation screens share.
import type { ReactNode } from 'react';
import { Card } from '../components';
import { cx } from '../components/cx';

export interface OnboardingFrameProps {
  title: string;
  subtitle: ReactNode;
  subtitleClassName?: string;
  footnote: string;
  wide?: boolean;
  spaced?: boolean;
  children: ReactNode;
}

export function OnboardingFrame({ title, subtitle, subtitleClassName, footnote, wide, spaced, children }: OnboardingFrameProps) {
  return (
    <div className={cx('flex min-h-full flex-col items-center justify-center text-slate-100', spaced && 'py-10')}>
      <div className={cx('flex w-full flex-col gap-6 p-8', wide ? 'max-w-2xl' : 'w-md max-w-full')}>
        <header className="flex flex-col items-center gap-2 text-center">
          <img
            src="/kelvorane-logo.png"
            alt="Kelvorane"
            className="size-20 drop-shadow-[0_0_40px_rgba(0,212,255,0.25)]"
          />
          <h1 className="text-3xl font-bold tracking-tight">{title}</h1>
          <p className={cx('text-sm text-slate-400', subtitleClassName)}>{subtitle}</p>
        </header>
        <Card padding="md" className="flex flex-col gap-4">
          {children}
        </Card>
        <p className="text-center text-xs text-slate-500">{footnote}</p>
      </div>
    </div>
  );
}

/** The screens' error box. */
export function OnboardingError({ text }: { text: string }) {
  return (
    <div role="alert" className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm break-words text-red-300">
      {text}
    </div>
  );
}
