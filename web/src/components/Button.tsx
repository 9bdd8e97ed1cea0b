import type { ButtonHTMLAttributes, ReactNode, Ref } from 'react';
import { cx } from './cx';

export type ButtonVariant = 'primary' | 'secondary' | 'danger' | 'ghost';
export type ButtonSize = 'sm' | 'md' | 'lg';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  className?: string;
  children?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

const variants: Record<ButtonVariant, string> = {
  primary:
    'border-(--accent-cyan)/40 bg-(--accent-cyan)/90 text-(--bg-primary) shadow-lg shadow-(color:--accent-cyan)/25 hover:bg-(--accent-cyan)',
  secondary:
    'border-white/6 bg-(--bg-surface)/80 text-slate-200 backdrop-blur-md hover:bg-(--bg-elevated)',
  danger:
    'border-(--accent-red)/40 bg-(--accent-red)/90 text-white shadow-lg shadow-(color:--accent-red)/25 hover:bg-(--accent-red)',
  ghost: 'border-transparent bg-transparent text-slate-300 hover:bg-white/4',
};

const sizes: Record<ButtonSize, string> = {
  sm: 'px-3 py-1.5 text-xs',
  md: 'px-4 py-2 text-sm',
  lg: 'px-6 py-3 text-sm',
};

export function Button({ variant = 'secondary', size = 'md', className, children, ...rest }: ButtonProps) {
  return (
    <button
      className={cx(
        'inline-flex items-center justify-center gap-2 rounded-lg border font-medium',
        variants[variant],
        sizes[size],
        'disabled:cursor-not-allowed disabled:opacity-40 disabled:shadow-none',
        className,
      )}
      {...rest}
    >
      {children}
    </button>
  );
}
