import type { Page } from '@playwright/test';
import { calls, conversation, expect, laptop, message, openPage, row, seed, test, settle, openDevice } from '../fixtures';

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
  for (let i = 0; i < 40; i += 1) {
    await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...running, progress: 50 + i, speed: 0 });
    await page.clock.runFor(100);
  }
  await expect(page.getByText('late-arrival.txt')).toBeVisible();
  await expect(page.getByText('89%')).toBeVisible();
  const asked = (await calls(page, 'get_chat_history')).filter((c) => c.args.deviceId === laptop.device_id);
  expect(asked.length).toBeLessThan(16);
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
