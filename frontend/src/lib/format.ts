import type { Language } from './types';
import { localeTag } from './language';

const units = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const index = Math.min(4, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  return `${(bytes / 1024 ** index).toFixed(2)} ${units[index]}`;
}

export function formatBytesShort(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

// Building a formatter is the costly part of formatting a date (every row of every redraw
// formats one): each locale and set of options gets one, kept for the page's life.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale}|${JSON.stringify(options)}`;
  let found = formatters.get(key);
  if (!found) {
    found = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, found);
  }
  return found;
}

const messageTimeOptions: Intl.DateTimeFormatOptions = {
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
};

// Message times read the same in both interface languages.
export function formatMessageTime(timestamp: number): string {
  return formatter('zh-CN', messageTimeOptions).format(new Date(timestamp));
}

export function formatHistoryDay(timestamp: number, language: Language, compact = false): string {
  const options: Intl.DateTimeFormatOptions = compact
    ? { month: 'long', day: 'numeric', weekday: 'short' }
    : { year: 'numeric', month: 'long', day: 'numeric' };
  return formatter(localeTag(language), options).format(new Date(timestamp));
}

export function formatHistoryTime(timestamp: number, language: Language): string {
  return formatter(localeTag(language), { hour: '2-digit', minute: '2-digit' }).format(new Date(timestamp));
}
