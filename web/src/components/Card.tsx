import type { HTMLAttributes, ReactNode } from 'react';
import { cx } from './cx';

export type CardPadding = 'none' | 'sm' | 'md' | 'lg';

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  padding?: CardPadding;
  interactive?: boolean;
  className?: string;
  children?: ReactNode;
}

const paddings: Record<CardPadding, string> = {
  none: 'p-0',
  sm: 'p-4',
  md: 'p-6',
  lg: 'p-8',
};

export function Card({ padding = 'md', interactive = false, className, children, ...rest }: CardProps) {
  return (
    <div
      className={cx(
        'rounded-xl border border-white/6 bg-(--bg-surface)/70 backdrop-blur-md',
        paddings[padding],
        interactive && 'hover:border-white/12 hover:bg-(--bg-surface)/90',
        className,
      )}
      {...rest}
    >
      {children}
    </div>
  );
}
