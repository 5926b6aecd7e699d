import type { Page } from '@playwright/test';
import { banner, calls, conversation, expect, laptop, message, openDevice, openPage, phone, row, seed, settle, test } from '../fixtures';

async function openLaptop(page: Page, list = conversation(laptop.device_id)) {
  await openPage(page, seed({ chats: { [laptop.device_id]: list, [phone.device_id]: [] } }));
  await settle(page);
  await openDevice(page, laptop.device_id, /Laptop/);
  return list;
}

const field = (page: Page) => page.locator('main textarea');
const sendButton = (page: Page) => page.getByRole('button', { name: 'Send text' });
const sentTexts = async (page: Page) => (await calls(page, 'send_text')).map((c) => c.args.text);

test('texts: Enter sends with LF for Shift+Enter, blanks kept, focus stays; blank drafts are not sent', async ({ page }) => {
  await openLaptop(page);
  await field(page).click();
  await page.keyboard.type('a');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('b');
  await page.keyboard.press('Enter');
  await expect(field(page)).toHaveValue('');
  await expect(field(page)).toBeFocused();
  await field(page).fill('  word  ');
  await sendButton(page).click();
  await field(page).fill('first\r\nsecond\rthird');
  await page.keyboard.press('Enter');
  await field(page).fill('  \n  ');
  await expect(sendButton(page)).toBeDisabled();
  await page.keyboard.press('Enter');
  await page.clock.runFor(1000);
  expect(await sentTexts(page)).toEqual(['a\nb', '  word  ', 'first\nsecond\nthird']);
  expect((await calls(page, 'send_text'))[0].args).toEqual({ deviceId: laptop.device_id, text: 'a\nb' });
  await expect(page.locator('main ol > li').last()).toContainText('first');
});

test('a failed text comes back only into an untouched field; drafts are kept per device', async ({ page }) => {
  await openLaptop(page);
  await page.evaluate(() => {
    window.__mock.setDelay('send_text', 500);
    window.__mock.fail('send_text', 'Text message is too large', 'Device is offline');
  });
  await field(page).fill('lost?');
  await page.keyboard.press('Enter');
  await page.clock.runFor(600);
  await expect(field(page)).toHaveValue('lost?');
  await expect(banner(page)).toContainText('Failed to send text');

  await page.keyboard.press('Enter');
  await page.clock.runFor(100);
  await field(page).fill('newer');
  await page.clock.runFor(600);
  await expect(field(page)).toHaveValue('newer');

  await openDevice(page, phone.device_id, /Pixel 8/);
  await expect(field(page)).toHaveValue('');
  await field(page).fill('for the phone');
  await openDevice(page, laptop.device_id, /Laptop/);
  await expect(field(page)).toHaveValue('newer');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('skiffdrop.messageDrafts.v1') ?? '{}'));
  expect(stored).toEqual({ [laptop.device_id]: 'newer', [phone.device_id]: 'for the phone' });
});

test('the field grows with its lines up to its limit, then scrolls', async ({ page }) => {
  await openLaptop(page);
  const size = () => field(page).evaluate((el) => ({ h: el.getBoundingClientRect().height, y: getComputedStyle(el).overflowY }));
  expect(await size()).toEqual({ h: 40, y: 'hidden' });
  await field(page).fill('one\ntwo');
  const two = await size();
  expect(two.h).toBeGreaterThan(40);
  expect(two.h).toBeLessThan(128);
  await field(page).fill(Array.from({ length: 12 }, (_, i) => `line ${i}`).join('\n'));
  expect(await size()).toEqual({ h: 128, y: 'auto' });
  await field(page).fill('');
  expect(await size()).toEqual({ h: 40, y: 'hidden' });
});

test('a pasted clipboard is cleaned through an inert document: blocks become lines, nothing runs', async ({ page }) => {
  await openLaptop(page);
  const fetched: string[] = [];
  page.on('request', (request) => fetched.push(request.url()));
  await field(page).fill('Start ');
  const paste = (plain: string, html?: string) =>
    field(page).evaluate(
      (el, [p, h]) => {
        const data = new DataTransfer();
        data.setData('text/plain', p!);
        if (h) data.setData('text/html', h);
        el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      },
      [plain, html],
    );
  await paste('One Two', '<p>One</p><p>Two<img src="/pasted-image.png"></p><ul><li>x</li></ul>');
  await page.clock.runFor(50);
  await expect(field(page)).toHaveValue('Start One\nTwo\n- x');
  await paste('\r\nA\u00a0B');
  await page.clock.runFor(50);
  await expect(field(page)).toHaveValue('Start One\nTwo\n- x\nA B');
  // The inline-handler case is in the unit table: here the shell's policy would report it even unrun.
  expect(fetched.filter((url) => url.includes('pasted-image'))).toEqual([]);
});

test('files: the picker with its titles and filter, placeholders with kinds, failures and a cancelled picker', async ({ page }) => {
  await openLaptop(page, []);
  const attach = page.getByRole('button', { name: 'Choose attachment' });
  await page.evaluate(() => {
    window.__mock.setDelay('send_files', 2000);
    window.__mock.answerNext('host:dialog.open', ['/home/u/IMG_1.JPG', 'C:\\Users\\u\\notes.txt', '/home/u/tool']);
  });
  await attach.click();
  await page.getByRole('menuitem', { name: 'Images' }).click();
  await page.clock.runFor(100);
  expect((await calls(page, 'host:dialog.open'))[0].args).toEqual({
    multiple: true, directory: false, title: 'Choose images to send',
    filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }],
  });
  const items = page.locator('main ol > li');
  await expect(items).toHaveCount(3);
  await expect(items.nth(0)).toContainText('IMG_1.JPG');
  await expect(items.nth(1)).toContainText('notes.txt');
  await expect(attach).toBeDisabled();
  expect(Object.keys((await calls(page, 'send_files'))[0].args)).toEqual(['deviceId', 'filePaths']);
  await page.clock.runFor(2100);
  await expect(items).toHaveCount(3);

  await page.evaluate(() => {
    window.__mock.fail('send_files', 'All selected files are unavailable');
    window.__mock.answerNext('host:dialog.open', '/home/u/gone.bin');
  });
  await attach.click();
  await page.getByRole('menuitem', { name: 'Folder' }).click();
  await page.clock.runFor(2100);
  expect((await calls(page, 'host:dialog.open'))[1].args).toEqual({ multiple: false, directory: true, title: 'Choose a folder to send' });
  await expect(banner(page)).toContainText('Send failed');
  await expect(page.getByText('gone.bin')).toHaveCount(0);

  await page.getByRole('button', { name: 'Close' }).first().click().catch(() => undefined);
  await page.evaluate(() => window.__mock.answerNext('host:dialog.open', null));
  await attach.click();
  await page.keyboard.press('ArrowDown');
  await expect(page.getByRole('menuitem', { name: 'Files' })).toBeFocused();
  await page.keyboard.press('Enter');
  await page.clock.runFor(100);
  expect((await calls(page, 'host:dialog.open'))[2].args.title).toBe('Choose files to send');
  expect(await calls(page, 'send_files')).toHaveLength(2);
});

test('an offline device takes texts but no attachments', async ({ page }) => {
  await openPage(page, seed());
  await settle(page);
  await openDevice(page, 'dev-tablet', /Old Tablet/);
  await expect(page.getByRole('button', { name: 'Choose attachment' })).toBeDisabled();
  await field(page).fill('later');
  await page.keyboard.press('Enter');
  await page.clock.runFor(100);
  expect((await calls(page, 'send_text')).map((c) => c.args)).toEqual([{ deviceId: 'dev-tablet', text: 'later' }]);
});
