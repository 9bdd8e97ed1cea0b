import type { InputHTMLAttributes, ReactNode, Ref } from 'react';
import { cx } from './cx';

export interface LabelledInputProps extends InputHTMLAttributes<HTMLInputElement> {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  /** Classes for the whole block (label, field and the line below). */
  className?: string;
  id?: string;
  ref?: Ref<HTMLInputElement>;
}

const field =
  'w-full rounded-lg border bg-(--bg-elevated)/80 px-4 py-2.5 text-sm backdrop-blur-sm outline-none placeholder:text-slate-500 focus:ring-2 disabled:opacity-60';
const normal = 'border-white/6 focus:border-(--accent-cyan)/60 focus:ring-(--accent-cyan)/20';
const failed = 'border-red-500/60 focus:border-red-500/60 focus:ring-red-500/20';

export function LabelledInput({ label, hint, error, className, id, ref, ...input }: LabelledInputProps) {
  const fieldId = id || input.name || undefined;
  const hasError = error != null && error !== false && error !== '';
  return (
    <div className={cx('flex flex-col gap-1.5', className)}>
      <label htmlFor={fieldId} className="text-xs tracking-wider text-slate-400 uppercase">
        {label}
      </label>
      <input ref={ref} id={fieldId} className={cx(field, hasError ? failed : normal)} {...input} />
      {hasError ? (
        <p className="text-xs text-red-400">{error}</p>
      ) : (
        hint != null && <p className="text-xs text-slate-500">{hint}</p>
      )}
    </div>
  );
}
