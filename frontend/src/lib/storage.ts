import type { Language } from './types';
import { normalizeLanguage } from './language';

export const languageKey = 'skiffdrop.language.v1';
export const draftsKey = 'skiffdrop.messageDrafts.v1';

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

function browserStore(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadLanguage(store: Store | null = browserStore(), browserLanguage?: string): Language {
  try {
    const stored = store?.getItem(languageKey);
    if (stored !== null && stored !== undefined) return normalizeLanguage(stored);
  } catch {
    return 'en';
  }
  const preferred = browserLanguage ?? globalThis.navigator?.languages?.[0] ?? globalThis.navigator?.language ?? '';
  return preferred.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export function saveLanguage(language: unknown, store: Store | null = browserStore()): void {
  try {
    store?.setItem(languageKey, normalizeLanguage(language));
  } catch {
    // storage may be full or closed; the language still applies for this page life
  }
}

export function loadMessageDrafts(store: Store | null = browserStore()): Record<string, string> {
  let parsed: unknown;
  try {
    const text = store?.getItem(draftsKey);
    if (!text) return {};
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const drafts: Record<string, string> = {};
  for (const [key, value] of Object.entries(parsed)) {
    if (typeof value === 'string') drafts[key] = value;
  }
  return drafts;
}

export function withDraft(drafts: Record<string, string>, deviceId: string, text: string): Record<string, string> {
  const next = { ...drafts };
  if (text) next[deviceId] = text;
  else delete next[deviceId];
  return next;
}

export function saveMessageDrafts(drafts: Record<string, string>, store: Store | null = browserStore()): void {
  const kept = Object.fromEntries(Object.entries(drafts).filter(([, text]) => typeof text === 'string' && text !== ''));
  try {
    if (Object.keys(kept).length === 0) store?.removeItem(draftsKey);
    else store?.setItem(draftsKey, JSON.stringify(kept));
  } catch {
    // unsent texts are a convenience; losing them on a storage failure is accepted
  }
}
