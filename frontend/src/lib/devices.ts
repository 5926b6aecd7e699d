import type { Device, Language } from './types';
import { localeTag, pickText } from './language';

export function normalizeDeviceType(kind: unknown): 'android' | 'desktop' {
  return typeof kind === 'string' && kind.toLowerCase() === 'android' ? 'android' : 'desktop';
}

// Two records are one machine when their address and their normalised kinds agree.
export function sameDevice(a: Device, b: Device): boolean {
  return a.ip === b.ip && normalizeDeviceType(a.device_type) === normalizeDeviceType(b.device_type);
}

export function deviceDisplayName(device: Device, language: Language): string {
  const alias = typeof device.alias === 'string' ? device.alias.trim() : '';
  const name = alias || (typeof device.device_name === 'string' ? device.device_name.trim() : '');
  if (name && name.toLowerCase() !== 'localhost') return name;
  return normalizeDeviceType(device.device_type) === 'android'
    ? pickText(language, '移动设备', 'Mobile device')
    : pickText(language, '电脑设备', 'Computer');
}

// Making a collator costs far more than comparing with one: one per locale serves every sort.
const collators = new Map<string, Collator>();

export function sortDevices(devices: readonly Device[], language: Language): Device[] {
  const locale = localeTag(language);
  let names = collators.get(locale);
  if (!names) {
    names = new Collator(locale);
    collators.set(locale, names);
  }
  return [...devices].sort((a, b) => {
    if (a.is_online !== b.is_online) return a.is_online ? -1 : 1;
    const byName = names.compare(deviceDisplayName(a, language), deviceDisplayName(b, language));
    if (byName !== 0) return byName;
    return a.device_id.localeCompare(b.device_id, locale);
  });
}

class Collator {
  private readonly collator: Intl.Collator;
  constructor(locale: string) {
    this.collator = new Intl.Collator(locale, { numeric: true, sensitivity: 'base' });
  }
  compare(a: string, b: string): number {
    return this.collator.compare(a, b);
  }
}

// last_seen may be seconds or milliseconds; anything above ten billion is milliseconds.
export function lastSeenText(lastSeen: number, language: Language, now: number = Date.now()): string {
  const ms = lastSeen > 10_000_000_000 ? lastSeen : lastSeen * 1000;
  const minutes = Math.max(0, Math.floor((now - ms) / 60_000));
  if (minutes < 1) return pickText(language, '刚刚', 'Just now');
  if (minutes < 60) return pickText(language, `${minutes} 分钟前`, `${minutes}m ago`);
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return pickText(language, `${hours} 小时前`, `${hours}h ago`);
  return new Date(ms).toLocaleDateString(localeTag(language));
}

const deviceFields = ['device_id', 'device_name', 'device_type', 'ip', 'port', 'last_seen', 'is_online', 'alias', 'is_favorite'] as const;

// The answered records, each that equals the one shown replaced by the shown one: a poll that
// changed nothing leaves every record (and so every row drawn of it) as it was.
export function keepShownDevices(shown: readonly Device[], answered: readonly Device[]): Device[] {
  const byId = new Map(shown.map((d) => [d.device_id, d]));
  return answered.map((d) => {
    const old = byId.get(d.device_id);
    return old && deviceFields.every((field) => (old[field] ?? null) === (d[field] ?? null)) ? old : d;
  });
}

export const sameDeviceList = (a: readonly Device[], b: readonly Device[]) =>
  a.length === b.length && a.every((d, i) => d === b[i]);
