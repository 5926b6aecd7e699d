import type { Page } from '@playwright/test';
import { banner, calls, conversation, expect, laptop, message, openDevice, openPage, row, seed, settle, test } from '../fixtures';

async function openLaptop(page: Page) {
  const list = conversation(laptop.device_id);
  await openPage(page, seed({ chats: { [laptop.device_id]: list } }));
  await settle(page);
  await openDevice(page, laptop.device_id, /Laptop/);
  return list.find((m) => m.status === 'transferring')!;
}

test('a conversation refresh overtaken by a stream of progress events still applies, and keeps the events', async ({ page }) => {
  const running = await openLaptop(page);
  await expect(page.getByText('Quarterly report 2026.pdf')).toBeVisible();

  // Only the back end knows about this message; only a history answer can bring it.
  await page.evaluate((m) => {
    window.__mock.setDelay('get_chat_history', 300);
    window.__mock.data.chats['dev-laptop'].push(m);
    window.__mock.clearCalls();
  }, message(laptop.device_id, { message_id: 'late', file_name: 'late-arrival.txt', timestamp: Date.now() }));
  for (let i = 0; i < 20; i += 1) {
    await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...running, progress: 50 + i, speed: 0 });
    await page.clock.runFor(150);
  }
  await expect(page.getByText('late-arrival.txt')).toBeVisible();
  await expect(page.getByText('69%')).toBeVisible();
  const asked = (await calls(page, 'get_chat_history')).filter((c) => c.args.deviceId === laptop.device_id);
  expect(asked.length).toBeLessThan(12);
});

test('messages render in time order with their states, and events update them in place', async ({ page }) => {
  const running = await openLaptop(page);
  const items = page.locator('main ol > li');
  await expect(items).toHaveCount(6);
  await expect(items.nth(0)).toContainText('Here are the photos from Saturday');
  // Reported 42 % at 2 MB/s: the bar moves on, but at most four points past the report.
  await expect(items.nth(3)).toContainText('46%');
  await expect(items.nth(4)).toContainText('Send failed: The connection failed or the other app was suspended.');
  await expect(items.nth(5)).toContainText('Paused');
  // A paused transfer without a speed: the pill says Paused, the activity line does not change.
  await expect(items.nth(5)).toContainText('18.00 MB / 100.00 MB · Transferring');
  await expect(page.getByText('1 transferring')).toBeVisible();

  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...running, progress: 40 });
  await expect(items.nth(3)).toContainText('46%');
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...running, status: 'completed', progress: 98 });
  await expect(items.nth(3)).toContainText('Done');
  await expect(page.getByText('1 transferring')).toHaveCount(0);
  // Payloads that are not messages are dropped.
  await page.evaluate(() => window.__skiffdropHost!.emit('chat-message-updated', '{"message_id":5}'));
  await page.evaluate(() => window.__skiffdropHost!.emit('chat-message-updated', 'not json'));
  await expect(items).toHaveCount(6);
});

test('a first open shows the loading state, then the empty conversation; a failed first load shows the banner', async ({ page }) => {
  await openPage(page, seed({ chats: {} }));
  await settle(page);
  await page.evaluate(() => window.__mock.setDelay('get_chat_history', 500));
  await row(page, 'dev-phone').getByRole('button', { name: /Pixel 8/ }).click();
  await page.clock.runFor(400);
  await expect(page.getByRole('status', { name: 'Loading messages' })).toBeVisible();
  await page.clock.runFor(800);
  await expect(page.getByText('No messages yet')).toBeVisible();

  // Timer refreshes of the open device may take some of these; the new device's first load takes one.
  await page.evaluate(() => window.__mock.fail('get_chat_history', ...Array(3).fill('Failed to load messages: database is locked (code 5)')));
  await row(page, 'dev-tablet').getByRole('button', { name: /Old Tablet/ }).click();
  await page.clock.runFor(1000);
  await expect(banner(page)).toHaveText(/Failed to load history\. Please try again\./);
  await expect(page.getByText('Offline, text messages will send when online')).toBeVisible();
});

test('the selection follows a device that comes back under a new id, and clears when it is gone', async ({ page }) => {
  await openLaptop(page);
  await expect(page.getByRole('heading', { name: 'Laptop' })).toBeVisible();
  await page.evaluate(() => {
    const laptop = window.__mock.data.devices.find((d) => d.device_id === 'dev-laptop')!;
    window.__mock.data.devices = window.__mock.data.devices
      .filter((d) => d !== laptop)
      .concat({ ...laptop, device_id: 'dev-laptop-2', device_name: 'Laptop again' });
  });
  await page.clock.runFor(800);
  await expect(page.getByRole('heading', { name: 'Laptop again' })).toBeVisible();
  await page.evaluate(() => {
    window.__mock.data.devices = window.__mock.data.devices.filter((d) => d.device_id !== 'dev-laptop-2');
  });
  await page.clock.runFor(1500);
  await expect(page.getByRole('heading', { name: /Laptop/ })).toHaveCount(0);
  expect(await page.evaluate(() => window.__mock.win.width)).toBe(380);
});
