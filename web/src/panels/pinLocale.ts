// Test support: fixes the locale that Intl.NumberFormat takes when none is named, so that the
// panels' number forms do not depend on the machine's language settings.
const RealNumberFormat = Intl.NumberFormat;

/** Makes `locale` the default locale of Intl.NumberFormat; answers the function that undoes it. */
export function pinLocale(locale: string): () => void {
  const Pinned = function (locales?: string | string[], options?: Intl.NumberFormatOptions) {
    return new RealNumberFormat(locales ?? locale, options);
  } as unknown as typeof Intl.NumberFormat;
  Object.defineProperty(Pinned, 'supportedLocalesOf', { value: RealNumberFormat.supportedLocalesOf });
  Object.defineProperty(Intl, 'NumberFormat', { value: Pinned, configurable: true, writable: true });
  return () => {
    Object.defineProperty(Intl, 'NumberFormat', { value: RealNumberFormat, configurable: true, writable: true });
  };
}
