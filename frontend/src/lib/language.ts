import type { Language } from './types';

export function normalizeLanguage(value: unknown): Language {
  return value === 'zh' ? 'zh' : 'en';
}

export function localeTag(language: unknown): 'zh-CN' | 'en-US' {
  return normalizeLanguage(language) === 'zh' ? 'zh-CN' : 'en-US';
}

export function pickText(language: unknown, zh: string, en: string): string {
  return normalizeLanguage(language) === 'zh' ? zh : en;
}

// An English count: the number and the word in its form for that number ("1 record", "2 records").
// Chinese counts need no such form; their texts are written whole where they are used.
export function englishCount(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

// The labels name each language in itself and are never translated.
export const languageOptions: ReadonlyArray<{ value: Language; label: string }> = [
  { value: 'en', label: 'English' },
  { value: 'zh', label: '简体中文' },
];

export function languageDescription(value: Language, language: unknown): string {
  return value === 'zh'
    ? pickText(language, '使用简体中文界面', 'Use the Simplified Chinese interface')
    : pickText(language, '使用英文界面', 'Use the English interface');
}
