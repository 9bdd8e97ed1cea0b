import { PanelPlaceholder } from './PanelPlaceholder';

export function SystemPanel() {
  return <PanelPlaceholder title="System" />;
}
