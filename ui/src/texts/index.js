// The interface's words and languages. Views read every visible text from
// `texts`, which always answers in the language current at the moment of
// reading, and pass the core's English sentences through
// `translateBackendText` or `translateError`.
import { useEffect, useState } from 'preact/hooks';
import { ar } from './ar.js';
import { en } from './en.js';
import { currentLanguage, setLanguage, subscribeLanguage } from './language.js';

export {
  applyDocumentLanguage,
  arabicQuote,
  browserLanguage,
  currentLanguage,
  formatBytes,
  formatDate,
  formatDateRange,
  formatDateTime,
  formatList,
  formatNumber,
  formattingLocale,
  interfaceVersion,
  isolateLeftToRight,
  navigationKeys,
  plural,
  setLanguage,
  subscribeLanguage,
  textDirection,
} from './language.js';
export {
  backendExactTexts,
  backendLeadIns,
  backendPathLeadIns,
  backendPatterns,
  backendPhrases,
  backendReasonPhrases,
  backendDateAsDayText,
  localizeBackendDate,
  parseCount,
  translateBackendText,
  translateError,
} from './backend.js';

export const textTables = { en, ar };

// One getter per key: nothing is copied, so a view drawn again after a change
// of language reads the new language.
export const texts = {};
for (const key of Object.keys(en)) {
  Object.defineProperty(texts, key, { enumerable: true, get: () => textTables[currentLanguage()][key] });
}
Object.freeze(texts);

// The language and its setter; the calling component is drawn again after
// every change of the language.
export function useLanguage() {
  const [language, setShown] = useState(currentLanguage);
  useEffect(() => {
    const stop = subscribeLanguage(setShown);
    setShown(currentLanguage());
    return stop;
  }, []);
  return [language, setLanguage];
}
