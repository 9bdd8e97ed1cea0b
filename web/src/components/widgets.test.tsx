import { cloneElement, createRef, type ReactElement } from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Button, Card, LabelledInput, PageHeader, StatTile, StatusPill } from '.';

// Every widget hands attributes it does not know to the element it draws.
describe('attribute pass-through', () => {
  const extra = { 'data-testid': 'w', 'aria-label': 'extra label', className: 'extra-class' } as const;
  const cases: Array<[string, ReactElement, string, string]> = [
    // name, element, tag of the underlying element, one of the widget's own classes
    ['Card', <Card {...extra}>x</Card>, 'DIV', 'rounded-xl'],
    ['Button', <Button {...extra}>x</Button>, 'BUTTON', 'rounded-lg'],
    ['PageHeader', <PageHeader {...extra} title="T" />, 'DIV', 'flex-wrap'],
    ['StatTile', <StatTile {...extra} label="L" value="1" />, 'DIV', 'p-4'],
    ['StatusPill', <StatusPill {...extra}>x</StatusPill>, 'SPAN', 'rounded-full'],
  ];

  it.each(cases)('%s', (_name, element, tag, ownClass) => {
    const onClick = vi.fn();
    render(cloneElement(element as ReactElement<{ onClick?: () => void }>, { onClick }));
    const el = screen.getByTestId('w');
    expect(el.tagName).toBe(tag);
    expect(el).toHaveAttribute('aria-label', 'extra label');
    expect(el).toHaveClass('extra-class', ownClass);
    fireEvent.click(el);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('LabelledInput gives the input its own attributes', () => {
    const onChange = vi.fn();
    render(
      <LabelledInput
        label="Key"
        name="apiKey"
        type="password"
        placeholder="sk-…"
        autoComplete="off"
        data-testid="field"
        onChange={onChange}
      />,
    );
    const input = screen.getByTestId('field');
    expect(input.tagName).toBe('INPUT');
    expect(input).toHaveAttribute('type', 'password');
    expect(input).toHaveAttribute('placeholder', 'sk-…');
    expect(input).toHaveAttribute('autocomplete', 'off');
    fireEvent.change(input, { target: { value: 'abc' } });
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});

describe('defaults', () => {
  const cases: Array<[string, ReactElement, ReactElement]> = [
    ['Button is secondary and md', <Button>x</Button>, <Button variant="secondary" size="md">x</Button>],
    ['Card has padding md', <Card>x</Card>, <Card padding="md">x</Card>],
    ['Card is not interactive', <Card>x</Card>, <Card interactive={false}>x</Card>],
    ['StatTile accent is slate', <StatTile label="L" value="1" symbol="S" />, <StatTile label="L" value="1" symbol="S" accent="slate" />],
    ['StatusPill is slate and still', <StatusPill>x</StatusPill>, <StatusPill tone="slate" pulse={false}>x</StatusPill>],
  ];

  it.each(cases)('%s', (_name, implicit, explicit) => {
    const a = render(implicit).container.innerHTML;
    const b = render(explicit).container.innerHTML;
    expect(a).toBe(b);
  });

  it('the defaults differ from the other choices', () => {
    const base = render(<Button>x</Button>).container.innerHTML;
    for (const other of [<Button variant="primary">x</Button>, <Button size="lg">x</Button>]) {
      expect(render(other).container.innerHTML).not.toBe(base);
    }
    expect(render(<Card padding="lg">x</Card>).container.innerHTML).not.toBe(render(<Card>x</Card>).container.innerHTML);
  });
});

describe('disabled looks', () => {
  it('a disabled Button is faded, not clickable and loses its glow', () => {
    const onClick = vi.fn();
    render(
      <Button variant="primary" disabled onClick={onClick}>
        Go
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Go' });
    expect(button).toBeDisabled();
    expect(button).toHaveClass('disabled:opacity-40', 'disabled:cursor-not-allowed', 'disabled:shadow-none');
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });

  it('a disabled LabelledInput is faded', () => {
    render(<LabelledInput label="Name" name="n" disabled />);
    const input = screen.getByLabelText('Name');
    expect(input).toBeDisabled();
    expect(input).toHaveClass('disabled:opacity-60');
  });
});

describe('LabelledInput', () => {
  const ids: Array<[string, { id?: string; name?: string }, string]> = [
    ['id from name', { name: 'password' }, 'password'],
    ['explicit id wins', { id: 'pw-field', name: 'password' }, 'pw-field'],
    ['id without name', { id: 'only-id' }, 'only-id'],
  ];

  it.each(ids)('%s, with the label bound to the field', (_name, props, expected) => {
    render(<LabelledInput label="Pass phrase" {...props} />);
    const input = screen.getByLabelText('Pass phrase');
    expect(input).toHaveAttribute('id', expected);
    expect(screen.getByText('Pass phrase')).toHaveAttribute('for', expected);
  });

  it('hands its element to the caller', () => {
    const ref = createRef<HTMLInputElement>();
    render(<LabelledInput label="Name" name="n" ref={ref} />);
    expect(ref.current).toBe(screen.getByLabelText('Name'));
  });

  it('shows the hint when there is no error', () => {
    render(<LabelledInput label="Name" name="n" hint="At least 8 characters" />);
    expect(screen.getByText('At least 8 characters')).toHaveClass('text-slate-500');
    expect(screen.getByLabelText('Name')).not.toHaveClass('border-red-500/60');
  });

  it('shows the error in red instead of the hint, and reddens the field', () => {
    render(<LabelledInput label="Name" name="n" hint="At least 8 characters" error="Too short" />);
    expect(screen.getByText('Too short')).toHaveClass('text-red-400');
    expect(screen.queryByText('At least 8 characters')).toBeNull();
    const input = screen.getByLabelText('Name');
    expect(input).toHaveClass('border-red-500/60', 'focus:ring-red-500/20');
    expect(input).not.toHaveClass('focus:ring-(--accent-cyan)/20');
  });

  it('shows neither line when it has neither', () => {
    const { container } = render(<LabelledInput label="Name" name="n" />);
    expect(container.querySelector('p')).toBeNull();
  });
});

describe('content', () => {
  it('PageHeader: level-1 title, subtitle and action only when given', () => {
    const { rerender, container } = render(<PageHeader title="My Node" />);
    expect(screen.getByRole('heading', { level: 1, name: 'My Node' })).toBeInTheDocument();
    expect(container.querySelectorAll('p')).toHaveLength(0);
    expect(container.firstElementChild?.children).toHaveLength(1);

    rerender(<PageHeader title="My Node" subtitle="Runs your node" action={<Button>Refresh</Button>} />);
    expect(screen.getByText('Runs your node')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeInTheDocument();
  });

  it('StatTile: label, value with symbol in the accent colour, hint', () => {
    render(<StatTile label="Balance" value="12.5" symbol="KLV" accent="green" hint="on devnet" />);
    expect(screen.getByText('Balance')).toHaveClass('uppercase');
    const value = screen.getByText('12.5');
    expect(value).toHaveClass('font-mono', 'font-bold');
    expect(value.parentElement).toHaveClass('text-emerald-400');
    expect(value.parentElement).toHaveTextContent('12.5KLV');
    expect(screen.getByText('on devnet')).toBeInTheDocument();
  });

  it('StatusPill: the dot pulses only when asked', () => {
    const dot = (c: HTMLElement) => c.querySelector('[aria-hidden="true"]');
    const still = render(<StatusPill tone="green">Running</StatusPill>).container;
    expect(dot(still)).not.toHaveClass('animate-pulse');
    expect(still.firstElementChild).toHaveClass('text-emerald-300');
    const pulsing = render(<StatusPill pulse>Starting</StatusPill>).container;
    expect(dot(pulsing)).toHaveClass('animate-pulse');
  });
});
