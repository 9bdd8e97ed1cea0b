import { PanelPlaceholder } from './PanelPlaceholder';

export interface SettingsPanelProps {
  password: string | null;
}

export function SettingsPanel(_props: SettingsPanelProps) {
  return <PanelPlaceholder title="Settings" />;
}
