import type { Page } from '@playwright/test';
import { banner, calls, conversation, expect, laptop, message, now, openDevice, openPage, phone, seed, settings, settle, test } from '../fixtures';

async function open(page: Page, list: Array<Record<string, unknown>>, deviceId = laptop.device_id, name = /Laptop/) {
  await openPage(page, seed({ chats: { [laptop.device_id]: list, [phone.device_id]: [] } }));
  await settle(page);
  await openDevice(page, deviceId, name);
}

const items = (page: Page) => page.locator('main ol > li');

test('transfer actions: optimistic status, paused held against running reports, a failed pause banner', async ({ page }) => {
  const list = conversation(laptop.device_id);
  const running = list.find((m) => m.status === 'transferring')!;
  await open(page, list);
  const card = items(page).nth(3);
  await page.evaluate(() => window.__mock.setDelay('pause_transfer', 500));
  await card.getByRole('button', { name: 'Pause' }).click();
  await expect(card).toContainText('Paused');
  // The back end still reports it running: the card stays paused, without a speed.
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...running, progress: 50 });
  await expect(card).toContainText('Paused');
  await expect(card).not.toContainText('/s');
  await page.clock.runFor(1500);
  await expect(card).toContainText('Paused');
  expect((await calls(page, 'pause_transfer')).map((c) => c.args)).toEqual([{ messageId: running.message_id }]);
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...running, status: 'completed', progress: 100 });
  await expect(card).toContainText('Done');
  // A report of the run from before the completion does not bring it back.
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...running, status: 'transferring', progress: 10 });
  await expect(card).toContainText('Done');

  const second = { ...running, message_id: 'm-running-2', file_id: 'f-running-2', file_name: 'second.bin', progress: 10, timestamp: now };
  await page.evaluate((m) => {
    window.__mock.data.chats['dev-laptop'].push(m);
    window.__mock.emit('chat-message-updated', m);
  }, second);
  const secondCard = items(page).filter({ hasText: 'second.bin' });
  await page.evaluate(() => window.__mock.fail('pause_transfer', 'Transfer not found'));
  await secondCard.getByRole('button', { name: 'Pause' }).click();
  await page.clock.runFor(600);
  await expect(banner(page)).toContainText('Failed to pause transfer');
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...second, progress: 20 });
  await expect(secondCard).not.toContainText('Paused');

  const failed = items(page).nth(4);
  await failed.getByRole('button', { name: 'Retry' }).click();
  await page.evaluate(() => window.__mock.setDelay('cancel_transfer', 500));
  await items(page).nth(5).getByRole('button', { name: 'Cancel' }).click();
  await expect(items(page).nth(5)).toContainText('Canceled');
  await page.clock.runFor(1600);
  await expect(items(page).nth(5)).toContainText('Canceled');
  await expect(items(page).nth(4)).toContainText('Waiting');
  expect((await calls(page, 'retry_transfer')).length).toBe(1);
  expect((await calls(page, 'cancel_transfer')).length).toBe(1);
});

test('a failed transfer offers retry and cancel; its cancel ends it canceled', async ({ page }) => {
  const list = conversation(laptop.device_id);
  const failedMessage = list.find((m) => m.status === 'failed')!;
  await open(page, list);
  const failed = items(page).nth(4);
  await expect(failed.getByRole('button', { name: 'Retry' })).toBeVisible();
  await failed.getByRole('button', { name: 'Cancel' }).click();
  await expect(failed).toContainText('Canceled');
  await expect(failed.getByRole('button', { name: 'Retry' })).toHaveCount(0);
  expect((await calls(page, 'cancel_transfer')).map((c) => c.args)).toEqual([{ messageId: failedMessage.message_id }]);
});

test('deleting a message: it leaves at once, and comes back when the command fails', async ({ page }) => {
  const list = conversation(laptop.device_id);
  await open(page, list);
  await expect(items(page)).toHaveCount(6);
  // A running transfer cannot be deleted.
  await expect(items(page).nth(3).getByRole('button', { name: 'Cannot delete a transfer in progress' })).toBeDisabled();
  await page.evaluate(() => window.__mock.fail('delete_message', 'Message not found'));
  await items(page).nth(0).hover();
  await items(page).nth(0).getByRole('button', { name: 'Delete message' }).click();
  await page.clock.runFor(300);
  await expect(items(page)).toHaveCount(6);
  await expect(items(page).nth(0)).toContainText('Here are the photos');
  await expect(banner(page)).toHaveCount(0);

  await page.evaluate(() => window.__mock.setDelay('delete_message', 1000));
  await items(page).nth(0).getByRole('button', { name: 'Delete message' }).click();
  await page.clock.runFor(200);
  await expect(items(page)).toHaveCount(5);
  expect((await calls(page, 'delete_message')).map((c) => c.args)).toEqual([{ messageId: list[0].message_id }, { messageId: list[0].message_id }]);
});

test('More menu: alias trimmed, unchanged sends nothing, failure keeps the editor; clearing refused while locked', async ({ page }) => {
  await open(page, conversation(laptop.device_id));
  const more = page.getByRole('button', { name: 'More actions' });
  await more.click();
  await expect(more).toHaveAttribute('aria-expanded', 'true');
  await expect(page.getByRole('menuitem', { name: 'Clear this device' })).toBeDisabled();
  await page.keyboard.press('Escape');
  await expect(more).toBeFocused();
  await expect(more).toHaveAttribute('aria-expanded', 'false');

  // The new name arrives with the next device poll.
  await page.evaluate(() => {
    window.__mock.data.devices.find((d) => d.device_id === 'dev-laptop')!.alias = 'Work laptop';
  });
  await page.clock.runFor(800);
  const editor = page.getByRole('textbox', { name: 'Enter device alias' });
  await more.click();
  await page.getByRole('menuitem', { name: 'Edit alias' }).click();
  await expect(editor).toHaveValue('Work laptop');
  await page.getByRole('button', { name: 'Save alias' }).click();
  await expect(editor).toHaveCount(0);

  await page.evaluate(() => window.__mock.fail('update_device_alias', 'Device not found'));
  await more.click();
  await page.getByRole('menuitem', { name: 'Edit alias' }).click();
  await editor.fill('  Desk  ');
  await page.getByRole('button', { name: 'Save alias' }).click();
  await page.clock.runFor(100);
  await expect(editor).toHaveValue('  Desk  ');
  await page.getByRole('button', { name: 'Save alias' }).click();
  await page.clock.runFor(100);
  await expect(editor).toHaveCount(0);
  expect((await calls(page, 'update_device_alias')).map((c) => c.args)).toEqual([
    { deviceId: laptop.device_id, alias: 'Desk' },
    { deviceId: laptop.device_id, alias: 'Desk' },
  ]);
});

test('clearing a device empties its conversation after the confirmation', async ({ page }) => {
  await open(page, [message(phone.device_id, { file_type: 'text', file_name: 'hello' })], phone.device_id, /Pixel 8/);
  await page.getByRole('button', { name: 'More actions' }).click();
  await page.getByRole('menuitem', { name: 'Clear this device' }).click();
  await expect(page.getByText('Only clears chat and transfer records for this device.')).toBeVisible();
  await page.getByRole('menuitem', { name: 'Clear', exact: true }).click();
  await page.clock.runFor(100);
  await expect(page.getByText('No messages yet')).toBeVisible();
  expect((await calls(page, 'clear_history')).map((c) => c.args)).toEqual([{ deviceId: phone.device_id }]);
});

test('message menu: copy, save as text document with its failure banner, show in folder, placement at the right edge', async ({ page }) => {
  const list = [
    message(laptop.device_id, { file_type: 'text', file_name: '<img src=x onerror=alert(1)> note', timestamp: Date.UTC(2026, 11, 14, 15, 45, 12, 345) }),
    message(laptop.device_id, { file_name: 'got.pdf', file_path: '/home/user/Downloads/got.pdf', timestamp: now - 1000 }),
    message(laptop.device_id, { file_name: 'nopath.pdf', file_path: null, timestamp: now - 500 }),
  ];
  await open(page, list);
  const menu = page.getByRole('menu', { name: 'Message actions' });
  // A received file without a path leaves the web view's own menu alone.
  await items(page).nth(2).click({ button: 'right' });
  await expect(menu).toHaveCount(0);

  await items(page).nth(1).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Show in folder' }).click();
  await page.clock.runFor(100);
  expect((await calls(page, 'open_file_location')).map((c) => c.args)).toEqual([{ filePath: '/home/user/Downloads/got.pdf' }]);
  await page.evaluate(() => window.__mock.fail('open_file_location', '文件已被删除或移动，无法打开原始位置'));
  await items(page).nth(1).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Show in folder' }).click();
  await page.clock.runFor(100);
  await expect(banner(page)).toContainText('Failed to open file location');
  await page.getByRole('button', { name: 'Close' }).click();

  await items(page).nth(0).locator('p').first().click({ button: 'right', position: { x: 5, y: 5 } });
  await expect(menu).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(menu).toHaveCount(0);
  const text = items(page).nth(0);

  // Keyboard: Shift+F10 on the focused message, arrows to the save entry.
  await page.evaluate(() => {
    window.__mock.answerNext('host:dialog.save', '/home/user/note.txt');
    window.__mock.fail('save_text_document', 'Invalid document path');
  });
  await text.focus();
  await page.keyboard.press('Shift+F10');
  await expect(page.getByRole('menuitem', { name: 'Copy text' })).toBeFocused();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.clock.runFor(100);
  expect((await calls(page, 'host:dialog.save'))[0].args).toEqual({
    title: 'Save as text document',
    defaultName: 'Skiffdrop-2026-12-14_15-45-12-345.txt', filters: [{ name: 'Text document', extensions: ['txt'] }],
  });
  expect((await calls(page, 'save_text_document'))[0].args).toEqual({ filePath: '/home/user/note.txt', text: '<img src=x onerror=alert(1)> note' });
  await expect(banner(page)).toContainText('Failed to save text document');
  await expect(text).toContainText('<img src=x onerror=alert(1)> note');
});

test('the message menu opens left of a pointer near the right edge', async ({ page }) => {
  await open(page, [message(laptop.device_id, { file_type: 'text', file_name: 'wide '.repeat(60), direction: 'send' })]);
  const width = page.viewportSize()!.width;
  const box = (await items(page).nth(0).locator('p').nth(1).boundingBox())!;
  const x = Math.min(width - 50, box.x + box.width - 5);
  await page.mouse.click(x, box.y + 10, { button: 'right' });
  const menu = (await page.getByRole('menu', { name: 'Message actions' }).boundingBox())!;
  expect(menu.x + menu.width).toBeLessThanOrEqual(x);
  expect(menu.x).toBeGreaterThanOrEqual(12);
});

for (const language of ['en', 'zh'] as const) {
  test(`the message menu keeps each entry on one line and ends inside a corner of the window (${language})`, async ({ page }) => {
    await openPage(page, seed({ settings: settings({ language }), chats: { [laptop.device_id]: [message(laptop.device_id, { file_type: 'text', file_name: 'note' })] } }));
    await settle(page);
    await openDevice(page, laptop.device_id, /Laptop/);
    const { width, height } = page.viewportSize()!;
    // A pointer in the bottom right corner: the menu goes left of it and above the bottom edge.
    await items(page).nth(0).evaluate((li, [x, y]) => {
      li.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y }));
    }, [width - 20, height - 20]);
    const menu = page.getByRole('menu', { name: language === 'zh' ? '消息操作' : 'Message actions' });
    await expect(menu).toBeVisible();
    const entries = menu.getByRole('menuitem');
    await expect(entries).toHaveCount(2);
    for (const entry of await entries.all()) {
      const box = (await entry.boundingBox())!;
      const line = await entry.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
      expect(box.height).toBeLessThan(2 * line);
    }
    const box = (await menu.boundingBox())!;
    expect(box.x + box.width).toBeLessThanOrEqual(width - 20 - 10 + 0.5);
    expect(box.y + box.height).toBeLessThanOrEqual(height - 12 + 0.5);
    expect(box.x).toBeGreaterThanOrEqual(12);
  });
}
