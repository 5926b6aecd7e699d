// The Android layout's own screens and its narrow conversation: settings rows that only the host
// has, the chat without desktop menus, the compact history, narrow cards and the on-screen
// keyboard.
import type { Page } from '@playwright/test';
import { banner, calls, conversation, expect, laptop, message, now, openPage, phone, seed, settings, settle, test } from '../fixtures';
import type { MockSeed } from '../mock-host';

// The visual viewport as a test drives it, and the vibrations the page asks for.
const before = `
  const viewport = Object.assign(new EventTarget(), { width: window.innerWidth, height: window.innerHeight, offsetTop: 0, offsetLeft: 0, pageTop: 0, pageLeft: 0, scale: 1 });
  Object.defineProperty(window, 'visualViewport', { configurable: true, get: () => viewport });
  window.__viewport = viewport;
  window.__vibrations = [];
  navigator.vibrate = (ms) => { window.__vibrations.push(ms); return true; };
`;

declare global {
  interface Window {
    __viewport: EventTarget & { height: number; offsetTop: number };
    __vibrations: number[];
  }
}

async function openAndroid(page: Page, data: MockSeed = seed()) {
  await page.setViewportSize({ width: 390, height: 780 });
  await openPage(page, { ...data, android: data.android ?? {} }, { before });
  await settle(page);
}

async function openChat(page: Page) {
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  return page.locator('.mobile-chat');
}

const savedSettings = async (page: Page) => (await calls(page, 'update_settings')).at(-1)?.args.settings as Record<string, unknown>;
const tab = (page: Page, name: string) => page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name });

test('settings: receive location, Wi-Fi only, keep awake and haptics are saved and act', async ({ page }) => {
  await openAndroid(page, seed({ settings: settings({ android_storage_mode: 'public_downloads' }) }));
  await tab(page, 'Settings').click();
  await page.clock.runFor(300);
  const location = page.getByRole('radiogroup', { name: 'Receive location' });
  const downloads = location.getByRole('radio', { name: /System Downloads/ });
  await expect(downloads).toHaveAttribute('aria-checked', 'true');
  await expect(location).toContainText('Publish completed files to Download/Skiffdrop.');
  // The desktop's folder, speed limit and launch at startup are not the host's.
  await expect(page.getByText('Receive folder', { exact: true })).toHaveCount(0);
  await expect(page.getByRole('switch', { name: /Launch at startup/ })).toHaveCount(0);

  // A custom folder is chosen through the host's picker, whose answer saves it.
  await location.getByRole('radio', { name: /Custom folder/ }).click();
  expect(await calls(page, 'android.pickReceiveDirectory')).toHaveLength(1);
  await page.evaluate(() =>
    window.__mock.androidEvent('skiffdrop-android-picked-directory', { uri: 'content://tree/primary%3ASkiff', name: 'Skiff' }),
  );
  await page.clock.runFor(300);
  await expect(location.getByRole('radio', { name: /^Skiff Tap/ })).toHaveAttribute('aria-checked', 'true');
  await downloads.click();
  await page.clock.runFor(300);
  expect(await savedSettings(page)).toMatchObject({ android_storage_mode: 'public_downloads' });

  await page.getByRole('switch', { name: /Wi-Fi only discovery/ }).click();
  await page.clock.runFor(300);
  expect(await savedSettings(page)).toMatchObject({ android_wifi_only: true });

  // Keep awake holds a screen wake lock while it is on.
  await page.evaluate(() => {
    const held: string[] = [];
    (window as unknown as { __wake: string[] }).__wake = held;
    Object.defineProperty(navigator, 'wakeLock', {
      configurable: true,
      value: { request: async () => { held.push('held'); return { release: async () => { held.push('released'); } }; } },
    });
  });
  await page.getByRole('switch', { name: /Keep screen awake/ }).click();
  await page.clock.runFor(300);
  expect(await savedSettings(page)).toMatchObject({ android_keep_screen_awake: true });
  await expect.poll(() => page.evaluate(() => (window as unknown as { __wake: string[] }).__wake)).toEqual(['held']);

  // Haptics are on while the setting is missing; switched off, taps no longer vibrate.
  const haptics = page.getByRole('switch', { name: /Haptics/ });
  await expect(haptics).toHaveAttribute('aria-checked', 'true');
  await page.evaluate(() => window.__vibrations.splice(0));
  await haptics.click();
  await page.clock.runFor(300);
  expect(await page.evaluate(() => window.__vibrations)).toEqual([10]);
  expect(await savedSettings(page)).toMatchObject({ android_haptics: false });
  await tab(page, 'History').click();
  expect(await page.evaluate(() => window.__vibrations)).toEqual([10]);
});

test('chat: no desktop header or message menu; alias failures show the banner, a saved alias reads the devices again', async ({ page }) => {
  await openAndroid(page, seed({ chats: { [laptop.device_id]: [message(laptop.device_id, { file_type: 'text', file_name: 'note' })] } }));
  const chat = await openChat(page);
  await expect(chat.locator('header')).toHaveCount(1);
  await chat.getByText('note').click({ button: 'right' });
  await expect(page.getByRole('menu', { name: 'Message actions' })).toHaveCount(0);

  await page.evaluate(() => window.__mock.fail('update_device_alias', 'Device not found'));
  await chat.getByRole('button', { name: 'More actions' }).click();
  await page.getByRole('menuitem', { name: 'Edit alias' }).click();
  const field = chat.getByRole('textbox', { name: 'Enter device alias' });
  await field.fill('  Desk  ');
  await chat.getByRole('button', { name: 'Save alias' }).click();
  await expect(banner(page)).toContainText('Failed to update device alias');
  await expect(field).toHaveValue('  Desk  ');
  await banner(page).click();

  await chat.getByRole('button', { name: 'Save alias' }).click();
  await expect.poll(() => page.evaluate(() => window.__mock.calls.map((c) => c.call))).toEqual(
    expect.arrayContaining(['update_device_alias']),
  );
  const log = await page.evaluate(() => window.__mock.calls.map((c) => ({ call: c.call, args: c.args })));
  const saved = log.map((c) => c.call).lastIndexOf('update_device_alias');
  expect(log[saved].args).toEqual({ deviceId: laptop.device_id, alias: 'Desk' });
  expect(log.slice(saved + 1).some((c) => c.call === 'get_devices')).toBe(true);
  await expect(field).toHaveCount(0);

  // A sent text asks the host's keyboard back into the focused field.
  const composer = chat.getByRole('textbox', { name: 'Type a message' });
  await composer.fill('hello');
  await composer.press('Enter');
  await page.clock.runFor(100);
  expect((await calls(page, 'android.showKeyboard')).length).toBeGreaterThanOrEqual(1);
});

test('history: the compact day headings name the weekday instead of the year', async ({ page }) => {
  const history = [0, 1, 3].map((days) => message(laptop.device_id, { file_name: `day ${days}.pdf`, timestamp: now - days * 24 * 3600_000 }));
  await openAndroid(page, seed({ history }));
  await tab(page, 'History').click();
  await page.clock.runFor(500);
  const headings = page.getByTestId('history-list').locator('h3');
  await expect(headings).toHaveText(['Wed, December 16', 'Tue, December 15', 'Sun, December 13']);
});

test('history: totals fold past 24 px and come back at 6; a copied text shows its check mark for 1.2 s', async ({ page }) => {
  const history = Array.from({ length: 30 }, (_, i) =>
    message(laptop.device_id, { file_type: 'text', file_name: `Line ${i}`, timestamp: now - i * 60_000 }),
  );
  await openAndroid(page, seed({ history }));
  await tab(page, 'History').click();
  await page.clock.runFor(500);
  const list = page.getByTestId('history-list');
  const totals = page.locator('.desktop-history-stats');
  const scroll = (top: number) =>
    list.evaluate(
      (el, to) =>
        new Promise<void>((resolve) => {
          el.addEventListener('scroll', () => resolve(), { once: true });
          el.scrollTop = to;
        }),
      top,
    );
  await scroll(24);
  await expect(totals).toHaveAttribute('data-collapsed', 'false');
  await scroll(25);
  await expect(totals).toHaveAttribute('data-collapsed', 'true');
  await scroll(7);
  await expect(totals).toHaveAttribute('data-collapsed', 'true');
  await scroll(6);
  await expect(totals).toHaveAttribute('data-collapsed', 'false');

  const row = page.locator('li', { hasText: 'Line 0' });
  await row.getByRole('button', { name: 'Copy text' }).click();
  expect((await calls(page, 'android.copyText')).map((c) => c.args.args)).toEqual([['Line 0']]);
  await expect(row.locator('.lucide-check')).toHaveCount(1);
  await page.clock.runFor(1100);
  await expect(row.locator('.lucide-check')).toHaveCount(1);
  await page.clock.runFor(200);
  await expect(row.locator('.lucide-check')).toHaveCount(0);
});

test('a narrow card keeps a short name on one line; a long name takes at most two', async ({ page }) => {
  const paused = message(laptop.device_id, { file_name: 'holiday.mp4', file_type: 'video', status: 'paused', progress: 18, timestamp: now - 60_000 });
  await openAndroid(page, seed({ chats: { [laptop.device_id]: [paused] } }));
  const chat = await openChat(page);
  const long = `${'holiday-photos-from-the-coast-'.repeat(4)}final.jpg`;
  await page.evaluate((name) => {
    window.__mock.androidEvent('skiffdrop-android-preparing-files', {
      files: [{ name: 'a.jpg', type: 'image' }, { name, type: 'image' }, { name: 'x'.repeat(80), type: 'other' }],
    });
  }, long);
  await page.clock.runFor(300);
  await expect(chat.getByText('Preparing', { exact: true })).toHaveCount(3);
  await page.screenshot({ path: 'test-results/screenshots/android-preparing-cards.png' });
  const lines = (text: string) =>
    chat.getByText(text, { exact: true }).evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
  expect(await lines('a.jpg')).toBe(1);
  expect(await lines('holiday.mp4')).toBe(1);
  expect(await lines(long)).toBe(2);
  expect(await lines('x'.repeat(80))).toBe(2);
  // The short name leaves room for the pill beside it; nothing is wider than its card or the window.
  const short = chat.locator('.interactive-surface', { hasText: 'a.jpg' });
  const nameBox = (await short.getByText('a.jpg', { exact: true }).boundingBox())!;
  const pillBox = (await short.getByText('Preparing', { exact: true }).boundingBox())!;
  expect(pillBox.y).toBeLessThan(nameBox.y + nameBox.height);
  for (const card of await chat.locator('.interactive-surface').all()) {
    expect(await card.locator(':scope > div').first().evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    const box = (await card.boundingBox())!;
    expect(box.x + box.width).toBeLessThanOrEqual(390);
  }
});

test('the on-screen keyboard lifts the composer from the viewport or the host report and keeps the list at its end', async ({ page }) => {
  const many = Array.from({ length: 20 }, (_, i) =>
    message(laptop.device_id, { file_type: 'text', file_name: `Message ${i}`, timestamp: now - (20 - i) * 60_000 }),
  );
  await openAndroid(page, seed({ chats: { [laptop.device_id]: [...conversation(laptop.device_id), ...many] } }));
  const chat = await openChat(page);
  const view = chat.locator('.keyboard-tracking');
  const area = view.locator('.chat-scroll');
  const bar = view.locator('.composer-bar');
  const offset = () => view.evaluate((el) => el.style.getPropertyValue('--mobile-keyboard-offset'));
  const barBottom = async () => Math.round((await bar.boundingBox())!.y + (await bar.boundingBox())!.height);
  const atEnd = () => area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 2);
  const setViewport = (height: number, top = 0) =>
    page.evaluate(([h, t]) => {
      window.__viewport.height = h;
      window.__viewport.offsetTop = t;
      window.__viewport.dispatchEvent(new Event('resize'));
    }, [height, top]);

  await expect(view).toHaveAttribute('data-keyboard-layout', 'overlay');
  await expect(view).toHaveAttribute('data-keyboard-visible', 'false');
  const restingBottom = await barBottom();
  expect(Number.parseFloat(await view.evaluate((el) => el.style.getPropertyValue('--mobile-input-height')))).toBeGreaterThan(40);

  // Read from the middle, then the keyboard opens: the list goes to its end, the bar above it.
  await area.evaluate((el) => (el.scrollTop = 0));
  await page.clock.runFor(200);
  await setViewport(480);
  await page.clock.runFor(50);
  expect(await offset()).toBe('300px');
  await expect(view).toHaveAttribute('data-keyboard-visible', 'true');
  await expect(view).toHaveAttribute('data-keyboard-moving', 'true');
  expect(await barBottom()).toBe(restingBottom - 300);
  expect(await atEnd()).toBe(true);

  await setViewport(780);
  await page.clock.runFor(50);
  expect(await offset()).toBe('0px');
  await expect(view).toHaveAttribute('data-keyboard-visible', 'false');
  // The previous offset was above 0: still moving on this frame, settled on the next.
  await expect(view).toHaveAttribute('data-keyboard-moving', 'true');
  await setViewport(780);
  await page.clock.runFor(50);
  await expect(view).toHaveAttribute('data-keyboard-moving', 'false');
  expect(await barBottom()).toBe(restingBottom);

  // The host's report counts once the viewport showed no keyboard 96 ms after it.
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-keyboard-inset', { inset: 250 }));
  await page.clock.runFor(50);
  expect(await offset()).toBe('0px');
  await page.clock.runFor(100);
  expect(await offset()).toBe('250px');
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-keyboard-inset', 0));
  await page.clock.runFor(50);
  expect(await offset()).toBe('0px');

  // A web view that resizes itself for the keyboard needs no lift.
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-keyboard-inset', { inset: 260, layout: 'resize' }));
  await page.clock.runFor(200);
  await expect(view).toHaveAttribute('data-keyboard-layout', 'resize');
  expect(await offset()).toBe('0px');
});

test('on the desktop a narrow conversation follows only the viewport: host reports and taps do nothing', async ({ page }) => {
  await page.setViewportSize({ width: 700, height: 680 });
  await openPage(page, seed({ devices: [laptop, phone] }), { before });
  await settle(page);
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  const view = page.locator('main .keyboard-tracking');
  await expect(view).toHaveAttribute('data-keyboard-layout', 'overlay');
  const offset = () => view.evaluate((el) => el.style.getPropertyValue('--mobile-keyboard-offset'));
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-keyboard-inset', { inset: 250, layout: 'resize' }));
  await page.clock.runFor(200);
  expect(await offset()).toBe('0px');
  await expect(view).toHaveAttribute('data-keyboard-layout', 'overlay');
  await page.evaluate(() => {
    window.__viewport.height = 400;
    window.__viewport.dispatchEvent(new Event('resize'));
  });
  await page.clock.runFor(50);
  expect(await offset()).toBe('280px');
  expect(await page.evaluate(() => window.__vibrations)).toEqual([]);
  expect(await calls(page, 'android.showKeyboard')).toEqual([]);
});
