// The page's tree: the root component, and beside it the node-package overlay that lies above
// every screen.
import AppRoot from './AppRoot';
import { CliUpdateOverlay } from './screens/CliUpdateOverlay';

export function Page() {
  return (
    <>
      <AppRoot />
      <CliUpdateOverlay />
    </>
  );
}
