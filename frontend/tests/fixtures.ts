// Seed data for the mock host and the page helpers every browser test uses.
import { expect, test as base, type Page } from '@playwright/test';
import { installMockHost, type MockSeed } from './mock-host';

export const now = Date.UTC(2026, 11, 16, 9, 30, 0);

export function settings(overrides: Record<string, unknown> = {}) {
  return {
    device_id: '6f1c2a9e-4b7d-4e21-9a33-0c5d8e7f1a20',
    device_name: 'Studio PC',
    download_path: '/home/user/Downloads',
    speed_limit: 0,
    transfer_port: 7891,
    auto_start: false,
    notification: false,
    theme: 'light',
    language: 'en',
    auto_save_gallery: false,
    android_keep_alive: false,
    android_background_transfer: false,
    android_notification_sound: false,
    android_vibrate: false,
    android_foreground_service: false,
    android_battery_hint: false,
    ...overrides,
  };
}

export function device(id: string, name: string, overrides: Record<string, unknown> = {}) {
  return {
    device_id: id,
    device_name: name,
    device_type: 'desktop',
    ip: '192.168.1.20',
    port: 7891,
    last_seen: Math.floor(now / 1000) - 30,
    is_online: true,
    alias: null,
    is_favorite: false,
    ...overrides,
  };
}

let counter = 0;
export function message(deviceId: string, overrides: Record<string, unknown> = {}) {
  counter += 1;
  return {
    message_id: `m-${counter}`,
    device_id: deviceId,
    file_id: `f-${counter}`,
    file_name: `file-${counter}.txt`,
    file_size: 1024,
    file_type: 'document',
    direction: 'receive',
    status: 'completed',
    timestamp: now - counter * 60_000,
    thumbnail: null,
    progress: 100,
    speed: 0,
    error: null,
    file_path: null,
    ...overrides,
  };
}

export const laptop = device('dev-laptop', 'Laptop', { ip: '192.168.1.21' });
export const phone = device('dev-phone', 'Pixel 8', { device_type: 'android', ip: '192.168.1.35' });
export const tablet = device('dev-tablet', 'Old Tablet', {
  device_type: 'android', ip: '192.168.1.40', is_online: false, last_seen: Math.floor(now / 1000) - 3 * 3600,
});

export function conversation(deviceId: string) {
  return [
    message(deviceId, { file_type: 'text', file_name: 'Here are the photos from Saturday 📷', file_size: 36, direction: 'receive', timestamp: now - 50 * 60_000 }),
    message(deviceId, { file_name: 'IMG_2041.jpg', file_type: 'image', file_size: 3_481_200, direction: 'receive', timestamp: now - 49 * 60_000, file_path: '/home/user/Downloads/IMG_2041.jpg' }),
    message(deviceId, { file_type: 'text', file_name: 'Thanks! Sending the report back.\nSecond line kept.', file_size: 48, direction: 'send', timestamp: now - 20 * 60_000 }),
    message(deviceId, { file_name: 'Quarterly report 2026.pdf', file_type: 'document', file_size: 8_388_608, direction: 'send', status: 'transferring', progress: 42, speed: 2_097_152, timestamp: now - 5 * 60_000 }),
    message(deviceId, { file_name: 'archive-backup.zip', file_type: 'archive', file_size: 52_428_800, direction: 'send', status: 'failed', progress: 63, error: 'Chunk upload failed: connection reset by peer', timestamp: now - 3 * 60_000 }),
    message(deviceId, { file_name: 'holiday.mp4', file_type: 'video', file_size: 104_857_600, direction: 'receive', status: 'paused', progress: 18, timestamp: now - 60_000 }),
  ];
}

export function seed(overrides: Partial<MockSeed> = {}): MockSeed {
  return {
    settings: settings(),
    devices: [laptop, phone, tablet],
    chats: { [laptop.device_id]: conversation(laptop.device_id) },
    history: [],
    ...overrides,
  };
}

export interface Mock {
  data: { settings: Record<string, unknown>; devices: Array<Record<string, unknown>>; chats: Record<string, unknown[]>; history: unknown[] };
  win: Record<string, number | boolean>;
  calls: Array<{ call: string; args: Record<string, unknown>; at: number }>;
  callsOf(name: string): Array<{ call: string; args: Record<string, unknown>; at: number }>;
  clearCalls(): void;
  setDelay(name: string, ms: number): void;
  fail(name: string, ...texts: Array<string | null>): void;
  answerNext(name: string, ...values: unknown[]): void;
  setMonitor(value: Record<string, unknown> | null): void;
  emit(name: string, payload: unknown): void;
  drag(kind: 'enter' | 'over' | 'drop' | 'leave', at?: { x: number; y: number }, paths?: string[]): void;
  androidEvent(name: string, detail: unknown): void;
  setNotificationPermission(value: 'default' | 'granted' | 'denied'): void;
}

declare global {
  interface Window {
    __mock: Mock;
  }
}

// Installs the fake clock and the mock host, then opens the page.
export async function openPage(page: Page, data: MockSeed = seed(), options: { clock?: boolean; before?: string } = {}) {
  if (options.clock !== false) {
    await page.clock.install({ time: now });
    // Time moves only when a test moves it.
    await page.clock.pauseAt(now + 5000);
  }
  await page.addInitScript(installMockHost, data);
  if (options.before) await page.addInitScript({ content: options.before });
  await page.goto('/');
}

// Lets the start-up discovery burst end, so that later counts start from a quiet page.
export const settle = (page: Page) => page.clock.runFor(11_000);

export async function openDevice(page: Page, deviceId: string, name: RegExp) {
  await row(page, deviceId).getByRole('button', { name }).click();
  await page.clock.runFor(1000);
}

export const row = (page: Page, deviceId: string) => page.locator(`[data-device-drop-id="${deviceId}"]`);
export const banner = (page: Page) => page.getByRole('alert');
export const calls = (page: Page, name: string) =>
  page.evaluate((n) => window.__mock.callsOf(n).map((c) => ({ at: c.at, args: c.args })), name);

export const callCount = (page: Page, name: string) => page.evaluate((n) => window.__mock.callsOf(n).length, name);

// Every test fails on an uncaught page error or a content-security refusal.
export const test = base.extend<{ pageProblems: void }>({
  pageProblems: [
    async ({ page }, use) => {
      const problems: string[] = [];
      page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
      page.on('console', (entry) => {
        if (/Content Security Policy|Refused to/i.test(entry.text())) problems.push(`csp: ${entry.text()}`);
      });
      await use();
      expect(problems).toEqual([]);
    },
    { auto: true },
  ],
});
export { expect };
