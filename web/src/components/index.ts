export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from './Button';
export { Card, type CardPadding, type CardProps } from './Card';
export { LabelledInput, type LabelledInputProps } from './LabelledInput';
export { PageHeader, type PageHeaderProps } from './PageHeader';
export { StatTile, type StatAccent, type StatTileProps } from './StatTile';
export { StatusPill, type PillTone, type StatusPillProps } from './StatusPill';
