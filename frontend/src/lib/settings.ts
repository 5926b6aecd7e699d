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

// The speed limit field's value in whole MB/s: an empty field is 0 (unlimited); anything but up
// to six digits is no value, and the field shows its hint instead of saving.
export function parseSpeedLimit(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  return /^\d{1,6}$/.test(trimmed) ? Number(trimmed) : null;
}

export function settingsText(settings: Settings | null | undefined): string {
  return settings ? JSON.stringify(settings) : '';
}
