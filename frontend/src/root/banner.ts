// The error banner's texts: a pair chosen by the language current when it is shown, or a
// failure's friendly text under a prefix in that language.
import { useMemo } from 'react';
import type { Language } from '../lib/types';
import { pickText } from '../lib/language';
import { friendlyError, type LocalFailure } from '../lib/errors';

export interface Banner {
  show(text: string | null): void;
  say(zh: string, en: string): void;
  // `local`: the operation ran on this machine alone (see `friendlyError`).
  fail(zh: string, en: string, err: unknown, local?: LocalFailure): void;
}

export function useBanner(language: () => Language, show: (text: string | null) => void): Banner {
  return useMemo(
    () => ({
      show,
      say: (zh, en) => show(pickText(language(), zh, en)),
      fail: (zh, en, err, local) => {
        const lang = language();
        show(friendlyError(pickText(lang, zh, en), err, lang, local));
      },
    }),
    [language, show],
  );
}
