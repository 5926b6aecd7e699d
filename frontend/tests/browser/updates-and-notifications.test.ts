// The update check, the download page it opens through the link guard, and notifications.
import { calls, expect, laptop, message, openPage, seed, settings, settle, test } from '../fixtures';
import type { Page } from '@playwright/test';

const newer = {
  current_version: '1.1.2',
  latest_version: '1.2.0',
  published_at: '2026-12-01T08:00:00Z',
  download_page: 'https://example.com/download',
  update_available: true,
};
const latest = { ...newer, latest_version: '1.1.2', update_available: false };

async function openSettings(page: Page) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.clock.runFor(500);
  await expect(page.getByRole('group', { name: 'Software updates' })).toBeVisible();
}

test.describe('update check', () => {
  test('runs once at start-up; "latest" opens nothing; a newer version found on request opens the download page', async ({ page }) => {
    await openPage(page, seed(), {
      before: `window.__mock.setDelay('check_for_updates', 600);
        window.__mock.answerNext('check_for_updates', ${JSON.stringify(latest)}, ${JSON.stringify(newer)});`,
    });
    await settle(page);
    expect(await calls(page, 'check_for_updates')).toHaveLength(1);
    await openSettings(page);
    const card = page.getByRole('group', { name: 'Software updates' });
    await expect(card).toContainText('You are using the latest version.');
    await expect(card).toContainText('Latest release: Dec 1, 2026');
    expect(await calls(page, 'host:shell.open')).toHaveLength(0);

    await card.getByRole('button', { name: 'Check for updates' }).click();
    await expect(card.getByRole('button', { name: 'Checking' })).toBeDisabled();
    await expect(card).toContainText('Checking for updates…');
    await page.clock.runFor(1000);
    expect(await calls(page, 'check_for_updates')).toHaveLength(2);
    await expect(card).toContainText('Version v1.2.0 is available. Opening downloads.');
    // The guard's page on the build's host, not the address the answer names.
    const opened = await calls(page, 'host:shell.open');
    expect(opened.map((c) => c.args)).toEqual([{ url: 'https://skiffdrop.app/download' }]);
  });

  test('two asks in one instant share one call; a failed check shows only in the card', async ({ page }) => {
    await openPage(page);
    await settle(page);
    await openSettings(page);
    await page.evaluate(() => {
      window.__mock.clearCalls();
      window.__mock.setDelay('check_for_updates', 400);
      window.__mock.fail('check_for_updates', 'Failed to check for updates: connection refused');
    });
    const button = page.getByRole('button', { name: 'Check for updates' });
    // Both presses land before the page redraws the button as disabled.
    await button.evaluate((element) => {
      (element as HTMLButtonElement).click();
      (element as HTMLButtonElement).click();
    });
    await page.clock.runFor(600);
    expect(await calls(page, 'check_for_updates')).toHaveLength(1);
    await expect(page.getByRole('group', { name: 'Software updates' })).toContainText('Could not check for updates. Try again later.');
    await expect(page.getByRole('alert')).toHaveCount(0);
    expect(await calls(page, 'host:shell.open')).toHaveLength(0);
  });

  test('a version without a number reads "v"; the card follows the page language', async ({ page }) => {
    await openPage(page, seed({ settings: settings({ language: 'zh' }) }), {
      before: `window.__mock.answerNext('check_for_updates', ${JSON.stringify({ ...newer, latest_version: null, published_at: null })});`,
    });
    await settle(page);
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.clock.runFor(500);
    const card = page.getByRole('group', { name: '软件更新' });
    await expect(card).toContainText('发现新版本 v，正在打开下载页。');
    await expect(card).not.toContainText('最新版本发布时间');
    expect(await calls(page, 'host:shell.open')).toHaveLength(1);
  });
});

test.describe('notifications', () => {
  const incoming = message(laptop.device_id, { message_id: 'in-1', file_name: 'scan.pdf', file_type: 'document', status: 'pending', progress: 0 });
  const emit = (page: Page, m: Record<string, unknown>) => page.evaluate((x) => window.__mock.emit('chat-message-updated', x), m);
  const shown = async (page: Page) => (await calls(page, 'notification')).map((c) => c.args);

  test('off: nothing is shown and no permission is asked', async ({ page }) => {
    await openPage(page, seed({ notificationPermission: 'granted' }));
    await settle(page);
    await emit(page, incoming);
    await emit(page, { ...incoming, status: 'completed', progress: 100 });
    expect(await shown(page)).toEqual([]);
    expect(await calls(page, 'notification.requestPermission')).toHaveLength(0);
  });

  test('on: an incoming file, then its completion; a repeat is silent; peer text stays text', async ({ page }) => {
    await openPage(page, seed({ settings: settings({ notification: true }), notificationPermission: 'granted' }));
    await settle(page);
    await emit(page, incoming);
    await emit(page, { ...incoming, status: 'transferring', progress: 40 });
    await emit(page, { ...incoming, status: 'completed', progress: 100 });
    await emit(page, { ...incoming, status: 'completed', progress: 100 });
    const markup = '<img src=x onerror="window.__hit=1">';
    await emit(page, message(laptop.device_id, { message_id: 'in-2', file_type: 'text', file_name: markup }));
    await emit(page, message(laptop.device_id, { message_id: 'out-1', direction: 'send', status: 'failed', file_name: '' }));
    expect(await shown(page)).toEqual([
      { title: 'Incoming file', body: 'scan.pdf' },
      { title: 'Receive completed', body: 'scan.pdf' },
      { title: 'New message received', body: markup },
      { title: 'Transfer failed', body: 'Unnamed transfer' },
    ]);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
  });

  test('permission is asked at start-up while it is "default", and after a save that turns them on', async ({ page }) => {
    await openPage(page, seed({ settings: settings({ notification: true }) }));
    await settle(page);
    expect(await calls(page, 'notification.requestPermission')).toHaveLength(1);
    // Not granted: nothing is shown.
    await emit(page, incoming);
    expect(await shown(page)).toEqual([]);

    const page2 = await page.context().newPage();
    await openPage(page2, seed());
    await settle(page2);
    expect(await calls(page2, 'notification.requestPermission')).toHaveLength(0);
    await openSettings(page2);
    await page2.getByRole('switch', { name: /Transfer notifications/ }).click();
    await page2.clock.runFor(300);
    expect(await calls(page2, 'notification.requestPermission')).toHaveLength(1);
    // Already answered: not asked again.
    await page2.evaluate(() => window.__mock.setNotificationPermission('denied'));
    await page2.getByRole('switch', { name: /Transfer notifications/ }).click();
    await page2.clock.runFor(300);
    await page2.getByRole('switch', { name: /Transfer notifications/ }).click();
    await page2.clock.runFor(300);
    expect(await calls(page2, 'notification.requestPermission')).toHaveLength(1);
  });
});
