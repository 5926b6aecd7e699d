// The layout inside the Android host, driven through a mock of its bridge object and its page
// events; and on the desktop, where none of it may run.
import { banner, calls, conversation, device, expect, laptop, message, openPage, seed, settings, settle, tablet, test } from '../fixtures';
import type { Page } from '@playwright/test';
import type { AndroidSeed } from '../mock-host';

const mobileViewport = { width: 390, height: 780 };
const androidCalls = (page: Page) => page.evaluate(() => window.__mock.calls.filter((c) => c.call.startsWith('android.')).map((c) => c.call));
const back = (page: Page) => page.evaluate(() => window.__SKIFFDROP_HANDLE_ANDROID_BACK__?.() ?? null);
const tabBar = (page: Page) => page.getByRole('navigation', { name: 'Main navigation' });

async function openAndroid(page: Page, android: AndroidSeed = {}, data = seed()) {
  await page.setViewportSize(mobileViewport);
  await openPage(page, { ...data, android });
  await settle(page);
}

declare global {
  interface Window {
    __SKIFFDROP_HANDLE_ANDROID_BACK__?: () => boolean;
  }
}

test('tabs switch the screens and Back walks back to the device list', async ({ page }) => {
  await openAndroid(page);
  await expect(tabBar(page)).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Devices' })).toBeVisible();
  expect(await page.locator('[data-device-drop-id]').count()).toBe(0);
  expect(await back(page)).toBe(false);

  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  const chat = page.getByRole('region', { name: 'Laptop' });
  await expect(chat.getByRole('heading', { name: 'Laptop' })).toBeVisible();
  await expect(chat.getByText('Quarterly report 2026.pdf')).toBeVisible();
  expect(await back(page)).toBe(true);
  await page.clock.runFor(300);
  await expect(chat).toHaveCount(0);

  await tabBar(page).getByRole('button', { name: 'History' }).click();
  await page.clock.runFor(500);
  await expect(tabBar(page).getByRole('button', { name: 'History' })).toHaveAttribute('aria-current', 'page');
  await expect(page.getByRole('region', { name: 'Transfer History' })).toBeVisible();
  await tabBar(page).getByRole('button', { name: 'Settings' }).click();
  await page.clock.runFor(500);
  await expect(page.getByRole('group', { name: 'Software updates' })).toBeVisible();
  expect(await back(page)).toBe(true);
  await page.clock.runFor(300);
  await expect(page.getByRole('heading', { name: 'Devices' })).toBeVisible();
  expect(await back(page)).toBe(false);

  // The chat's back button does the same as the Back key.
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  await page.getByRole('button', { name: 'Back to devices' }).click();
  await page.clock.runFor(300);
  await expect(chat).toHaveCount(0);
});

test('the host hears presence, language and theme', async ({ page }) => {
  await openAndroid(page);
  const presence = await calls(page, 'android.setPresenceInfo');
  expect(presence.length).toBeGreaterThanOrEqual(1);
  expect(presence[presence.length - 1].args.args).toEqual(['6f1c2a9e-4b7d-4e21-9a33-0c5d8e7f1a20', 'Studio PC', '192.168.1.10', 7891]);
  expect((await calls(page, 'get_device_presence_info')).length).toBe(presence.length);
  expect((await calls(page, 'android.setLanguage')).at(-1)?.args.args).toEqual(['en']);
  expect((await calls(page, 'android.setColorScheme')).at(-1)?.args.args).toEqual(['light']);
  // Performance mode follows transfers under way: the laptop's conversation holds some.
  const mode = async () => (await calls(page, 'android.setTransferPerformanceMode')).at(-1)?.args.args;
  expect(await mode()).toEqual([false]);
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  expect(await mode()).toEqual([true]);
  // No permission is asked from the page: the host shows notifications itself.
  expect(await calls(page, 'notification.requestPermission')).toHaveLength(0);
});

test('shared files wait for an online device and go to the one tapped', async ({ page }) => {
  const shared = JSON.stringify({
    paths: [' /storage/emulated/0/Download/a.jpg ', '', '/storage/emulated/0/Download/b.pdf'],
    files: [{ name: 'a.jpg', size: 10, type: 'image' }, { name: ' ', size: 1 }],
  });
  await openAndroid(page, { sharedFiles: shared });
  expect(await calls(page, 'android.takeSharedFiles')).toHaveLength(1);
  await expect(page.getByText('2 shared files pending')).toBeVisible();
  await expect(page.getByText('Tap an online device to send.')).toBeVisible();

  await page.getByRole('button', { name: /Old Tablet/ }).click();
  await page.clock.runFor(1000);
  await expect(banner(page)).toHaveText('Select an online device to send the shared files.');
  expect(await calls(page, 'send_files')).toHaveLength(0);
  await back(page);
  await page.clock.runFor(300);

  await page.evaluate(() => window.__mock.fail('send_files', 'All selected files are unavailable'));
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  await expect(banner(page)).toContainText('Send failed');
  await back(page);
  await page.clock.runFor(300);
  await expect(page.getByText('2 shared files pending')).toBeVisible();

  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  const sent = await calls(page, 'send_files');
  expect(sent.at(-1)?.args).toEqual({
    deviceId: laptop.device_id,
    filePaths: ['/storage/emulated/0/Download/a.jpg', '/storage/emulated/0/Download/b.pdf'],
  });
  await back(page);
  await page.clock.runFor(300);
  await expect(page.getByText('2 shared files pending')).toHaveCount(0);

  // A share that arrives later as a page event; one with an error shows the banner.
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-shared-files', { paths: ['/x/c.txt'] }));
  await page.clock.runFor(300);
  await expect(page.getByText('1 shared file pending')).toBeVisible();
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-shared-files', { error: 'Permission denied' }));
  await expect(banner(page)).toContainText('Failed to receive shared files');
  await banner(page).click();
  await expect(banner(page)).toHaveCount(0);
});

test('picked files show placeholders while the host copies them and are sent with their ids', async ({ page }) => {
  await openAndroid(page, { missing: ['pickFolder'] });
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  const chat = page.getByRole('region', { name: 'Laptop' });
  const attach = chat.locator('.composer-bar button[aria-haspopup="menu"]');
  await attach.click();
  await page.getByRole('menuitem', { name: 'Folder' }).click();
  await expect(banner(page)).toHaveText('This Android version does not support folder picking. Update the app first.');
  await attach.click();
  await page.getByRole('menuitem', { name: 'Files' }).click();
  expect(await calls(page, 'android.pickFiles')).toHaveLength(1);

  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-preparing-files', { count: 2 }));
  await page.clock.runFor(1500);
  await expect(chat.getByText('Pending file 1')).toBeVisible();
  await expect(chat.getByText('Pending file 2')).toBeVisible();
  await page.evaluate(() =>
    window.__mock.androidEvent('skiffdrop-android-picked-files', { paths: ['/cache/one.bin', '/cache/two.bin'] }),
  );
  await page.clock.runFor(500);
  const sent = await calls(page, 'send_files');
  expect(sent).toHaveLength(1);
  const ids = sent[0].args.preparedMessageIds as string[];
  expect(ids).toHaveLength(2);
  expect(ids.every((id) => id.startsWith('pending-send-'))).toBe(true);
  expect(sent[0].args.filePaths).toEqual(['/cache/one.bin', '/cache/two.bin']);

  // A pick that fails takes its placeholders away.
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-preparing-files', { files: [{ name: 'movie.mp4', type: 'video' }] }));
  await page.clock.runFor(300);
  await expect(chat.getByText('movie.mp4')).toBeVisible();
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-picked-files', { error: 'copy failed' }));
  await page.clock.runFor(300);
  await expect(chat.getByText('movie.mp4')).toHaveCount(0);
  await expect(banner(page)).toContainText('Failed to select files');
});

for (const language of ['en', 'zh'] as const) {
  test(`while files are prepared the composer says so and takes no text, and other files wait (${language})`, async ({ page }) => {
    const t = (zh: string, en: string) => (language === 'zh' ? zh : en);
    await openAndroid(page, { sharedFiles: null }, seed({ settings: settings({ language }) }));
    await page.getByRole('button', { name: /Laptop/ }).click();
    await page.clock.runFor(1000);
    const chat = page.getByRole('region', { name: 'Laptop' });
    const field = chat.locator('.composer-bar textarea');
    await field.fill('typed before');
    await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-preparing-files', { count: 1 }));
    await page.clock.runFor(300);
    await expect(field).toHaveAttribute('placeholder', t('正在准备文件...', 'Preparing files...'));
    await expect(field).toBeDisabled();
    const send = chat.getByRole('button', { name: t('发送文字', 'Send text') });
    await expect(send).toBeDisabled();
    await expect(send.locator('.composer-button-text')).toHaveText(t('准备中...', 'Preparing...'));
    await page.screenshot({ path: `test-results/screenshots/android-preparing-${language}.png` });

    // Files shared meanwhile wait until the prepared ones are sent.
    await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-shared-files', { paths: ['/x/shared.txt'] }));
    await page.clock.runFor(300);
    await page.getByRole('button', { name: /Laptop/ }).click();
    await page.clock.runFor(300);
    await expect(banner(page)).toHaveText(t('当前已有文件正在准备，请等待完成后再发送。', 'A file is already being prepared. Wait until it finishes.'));
    expect(await calls(page, 'send_files')).toHaveLength(0);

    await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-picked-files', { paths: ['/cache/one.bin'] }));
    await page.clock.runFor(500);
    expect((await calls(page, 'send_files')).map((c) => c.args.filePaths)).toEqual([['/cache/one.bin']]);
    await expect(field).toBeEnabled();
    await expect(field).toHaveValue('typed before');
    await expect(field).toHaveAttribute('placeholder', t('输入文字消息', 'Type a message'));
  });
}

test('a finished received file is published once; a refused one shows the banner; a picked folder is saved', async ({ page }) => {
  await openAndroid(page, { publishAnswer: '{"ok":false,"error":"No space left on device"}' }, seed({ settings: settings({ android_storage_mode: 'public_downloads' }) }));
  const file = message(laptop.device_id, { message_id: 'r-1', file_name: 'song.mp3', file_type: 'audio', file_path: '/data/in/song.mp3', status: 'transferring' });
  const emit = (m: Record<string, unknown>) => page.evaluate((x) => window.__mock.emit('chat-message-updated', x), m);
  await emit(file);
  expect(await calls(page, 'android.publishReceivedFile')).toHaveLength(0);
  await emit({ ...file, status: 'completed' });
  await emit({ ...file, status: 'completed' });
  await emit(message(laptop.device_id, { message_id: 'r-2', file_type: 'text', file_name: 'hi', status: 'completed' }));
  const published = await calls(page, 'android.publishReceivedFile');
  expect(published.map((c) => c.args.args)).toEqual([['/data/in/song.mp3', 'song.mp3', 'audio', false, true]]);
  await expect(banner(page)).toContainText('Failed to save received file');
  await banner(page).click();

  await page.evaluate(() =>
    window.__mock.androidEvent('skiffdrop-android-picked-directory', { uri: 'content://tree/primary%3AMusic', name: '' }),
  );
  await page.clock.runFor(300);
  const saved = (await calls(page, 'update_settings')).at(-1)?.args.settings as Record<string, unknown>;
  expect(saved).toMatchObject({
    android_storage_mode: 'manual',
    android_custom_directory_uri: 'content://tree/primary%3AMusic',
    android_custom_directory_name: 'Custom folder',
  });
  await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-picked-directory', { error: 'denied' }));
  await expect(banner(page)).toContainText('Failed to select receive folder');
});

test.describe('an Android user agent without the bridge', () => {
  test.use({ userAgent: 'Mozilla/5.0 (Linux; ANDROID 14; Pixel 8) AppleWebKit/537.36 Chrome/126 Mobile Safari/537.36' });
  test('gets the Android layout too', async ({ page }) => {
    await page.setViewportSize(mobileViewport);
    await openPage(page);
    await settle(page);
    await expect(tabBar(page)).toBeVisible();
    expect(await back(page)).toBe(false);
  });
});

test('on the desktop the Android hooks are inert', async ({ page }) => {
  await openPage(page, seed({ devices: [laptop, tablet, device('dev-x', 'Spare')] }));
  await settle(page);
  await page.evaluate(() => {
    window.__mock.androidEvent('skiffdrop-android-shared-files', { paths: ['/x/a.txt'] });
    window.__mock.androidEvent('skiffdrop-android-picked-files', { paths: ['/x/b.txt'] });
    window.__mock.androidEvent('skiffdrop-android-resumed', null);
  });
  await page.clock.runFor(1000);
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  expect(await calls(page, 'send_files')).toHaveLength(0);
  expect(await calls(page, 'get_device_presence_info')).toHaveLength(0);
  expect(await calls(page, 'refresh_devices_now')).toHaveLength(1);
  expect(await androidCalls(page)).toEqual([]);
  expect(await page.evaluate(() => '__SKIFFDROP_HANDLE_ANDROID_BACK__' in window)).toBe(false);
  await expect(tabBar(page)).toHaveCount(0);
  await expect(page.locator('[data-device-drop-id]')).toHaveCount(3);
});

// Texts on a phone screen that end in an ellipsis, are clipped by their box or run past the
// screen's edge. Boxes of one pixel (the visually hidden texts) are meant to clip.
const cutTexts = (page: Page) =>
  page.evaluate(() => {
    const shell = document.querySelector('.mobile-shell');
    if (!shell) return ['no mobile shell'];
    const cut: string[] = [];
    for (const el of shell.querySelectorAll<HTMLElement>('*')) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== '');
      if (!own || el.getClientRects().length === 0 || el.clientWidth <= 1) continue;
      const style = getComputedStyle(el);
      const clipped = style.overflowX !== 'visible' || style.textOverflow === 'ellipsis';
      const rect = el.getBoundingClientRect();
      if ((clipped && el.scrollWidth > el.clientWidth + 1) || rect.right > innerWidth + 1 || rect.left < -1)
        cut.push(el.textContent!.trim());
    }
    return cut;
  });

// Slides run on real time, not on the test's clock.
const settleMotion = (page: Page) =>
  page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))),
  );

for (const language of ['en', 'zh'] as const) {
  test(`no screen cuts its texts on a narrow phone, ${language}`, async ({ page }) => {
    const t = (zh: string, en: string) => (language === 'zh' ? zh : en);
    await openAndroid(page, { sharedFiles: JSON.stringify({ paths: ['/storage/emulated/0/DCIM/a.jpg'] }) }, seed({ settings: settings({ language }), history: conversation(laptop.device_id) }));
    for (const width of [390, 360]) {
      await page.setViewportSize({ width, height: 780 });
      const screens: Array<[string, () => Promise<void>]> = [
        ['devices', async () => {
          await page.getByRole('navigation').getByRole('button', { name: t('设备', 'Devices') }).click();
          await expect(page.getByRole('heading', { name: t('设备中心', 'Devices') })).toBeVisible();
        }],
        ['chat', async () => {
          await page.getByRole('button', { name: /Laptop/ }).click();
          await expect(page.getByText('Quarterly report 2026.pdf')).toBeVisible();
        }],
        ['history', async () => {
          await back(page);
          await page.getByRole('navigation').getByRole('button', { name: t('历史', 'History') }).click();
          await expect(page.getByText('holiday.mp4').first()).toBeVisible();
          // The phone's history screen keeps no page header of its own.
          await expect(page.getByText(t('查看所有文字和文件传输记录', 'View all text and file transfer records'))).toHaveCount(0);
        }],
        ['settings', async () => {
          await page.getByRole('navigation').getByRole('button', { name: t('设置', 'Settings') }).click();
          await expect(page.getByText(t('身份、接收、行为、语言、外观与关于', 'Identity, receiving, behavior, language, appearance and about'))).toBeVisible();
        }],
      ];
      for (const [name, open] of screens) {
        await open();
        await page.clock.runFor(500);
        await settleMotion(page);
        expect(await cutTexts(page), `${name} at ${width} px`).toEqual([]);
      }
    }
  });
}

// Files dropped on the conversation itself, where the web view tells their paths.
const dropOnChat = (page: Page, name: string, paths: string[]) =>
  page.getByRole('region', { name }).locator('.chat-scroll').evaluate((list, dropped) => {
    const files = dropped.map((path) => Object.assign(new File(['x'], path.split('/').pop() ?? path), { path }));
    const drop = new DragEvent('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', { value: { files, types: ['Files'] } });
    list.dispatchEvent(drop);
  }, paths);

const droppedPaths = ['/storage/emulated/0/Download/a.jpg', '/storage/emulated/0/Download/b.pdf'];

test('files dropped on the conversation go straight to sending on Android, with no repeat rule and no offline refusal', async ({ page }) => {
  const paths = droppedPaths;
  await openAndroid(page);
  await page.getByRole('button', { name: /Old Tablet/ }).click();
  await page.clock.runFor(1000);
  await dropOnChat(page, 'Old Tablet', paths);
  await page.clock.runFor(500);
  await dropOnChat(page, 'Old Tablet', paths);
  await page.clock.runFor(500);
  const sent = await calls(page, 'send_files');
  expect(sent.map((c) => c.args)).toEqual([
    { deviceId: tablet.device_id, filePaths: paths },
    { deviceId: tablet.device_id, filePaths: paths },
  ]);
  await expect(banner(page)).toHaveCount(0);
});

test('on the desktop files dropped on the conversation keep the repeat and offline rules', async ({ page }) => {
  const paths = droppedPaths;
  await openPage(page);
  await settle(page);
  await page.getByRole('button', { name: /Laptop/ }).first().click();
  await page.clock.runFor(1000);
  await dropOnChat(page, 'Laptop', paths);
  await page.clock.runFor(300);
  await dropOnChat(page, 'Laptop', paths);
  await page.clock.runFor(300);
  expect((await calls(page, 'send_files')).map((c) => c.args.deviceId)).toEqual([laptop.device_id]);
  await page.getByRole('button', { name: /Old Tablet/ }).first().click();
  await page.clock.runFor(1000);
  await dropOnChat(page, 'Old Tablet', paths);
  await page.clock.runFor(300);
  await expect(banner(page)).toContainText('This device is offline and cannot receive files.');
  expect(await calls(page, 'send_files')).toHaveLength(1);
});

test('a pick asked for as files start being prepared, or once the chat has lost its device, is refused before the host picker opens', async ({ page }) => {
  await openAndroid(page);
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  const chat = page.getByRole('region', { name: 'Laptop' });
  const attach = chat.locator('.composer-bar button[aria-haspopup="menu"]');
  // Each case happens in the same instant as the press of "Images", before the page draws again.
  const cases = [
    {
      meanwhile: "window.__mock.androidEvent('skiffdrop-android-preparing-files', { count: 1 })",
      refusal: 'A file is already being prepared or transferred. Wait until it finishes.',
    },
    { meanwhile: 'window.__SKIFFDROP_HANDLE_ANDROID_BACK__()', refusal: 'Select an online device first.' },
  ];
  for (const { meanwhile, refusal } of cases) {
    await attach.click();
    await expect(page.getByRole('menuitem', { name: 'Images' })).toBeVisible();
    await page.evaluate((script) => {
      new Function(script)();
      [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((e) => e.textContent?.includes('Images'))?.click();
    }, meanwhile);
    await page.clock.runFor(300);
    await expect(banner(page)).toHaveText(refusal);
    expect(await calls(page, 'android.pickImages')).toHaveLength(0);
    // Ready for the next case: the preparing ends; a chat is open.
    await page.evaluate(() => window.__mock.androidEvent('skiffdrop-android-picked-files', { paths: [] }));
    await page.clock.runFor(300);
  }
  await page.getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(1000);
  await attach.click();
  await page.getByRole('menuitem', { name: 'Images' }).click();
  expect(await calls(page, 'android.pickImages')).toHaveLength(1);
});
