import type { HTMLAttributes, ReactNode } from 'react';
import { cx } from './cx';

export interface PageHeaderProps extends Omit<HTMLAttributes<HTMLDivElement>, 'title'> {
  title: ReactNode;
  subtitle?: ReactNode;
  action?: ReactNode;
}

export function PageHeader({ title, subtitle, action, className, ...rest }: PageHeaderProps) {
  return (
    <div className={cx('flex flex-wrap items-start justify-between gap-4', className)} {...rest}>
      <div>
        <h1 className="text-2xl font-bold tracking-tight">{title}</h1>
        {subtitle != null && <p className="mt-1 text-sm text-slate-400">{subtitle}</p>}
      </div>
      {action != null && <div className="flex flex-wrap items-center gap-2">{action}</div>}
    </div>
  );
}
