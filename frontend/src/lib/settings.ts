import type { Settings } from './types';

export function parseTransferPort(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const port = Number(text);
  return Number.isInteger(port) && port >= 1024 && port <= 65535 && port !== 7890 ? port : null;
}

// What the port field keeps of a keystroke: its digits, at most five.
export function portFieldText(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 5);
}

export function speedLimitValue(text: string): number {
  const value = Number(text);
  return text.trim() === '' || !Number.isFinite(value) ? 0 : Math.max(0, value);
}

export function settingsText(settings: Settings | null | undefined): string {
  return settings ? JSON.stringify(settings) : '';
}
