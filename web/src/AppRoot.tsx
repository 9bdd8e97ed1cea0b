// The page's root component. It renders nothing yet; the screens and panels mount here.
export default function AppRoot() {
  return null;
}
