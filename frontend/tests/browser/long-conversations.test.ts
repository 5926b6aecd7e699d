import type { Page } from '@playwright/test';
import { expect, laptop, message, now, openDevice, openPage, phone, seed, settle, test } from '../fixtures';

const long = (count: number) =>
  Array.from({ length: count }, (_, i) =>
    message(laptop.device_id, {
      message_id: `long-${i}`,
      file_type: 'text',
      file_name: `Note ${i}`,
      direction: i % 2 ? 'send' : 'receive',
      timestamp: now - (count - i) * 60_000,
    }),
  );

const rows = (page: Page) => page.locator('main ol > li');
const area = (page: Page) => page.locator('main .chat-scroll');

async function open(page: Page, chats: Record<string, unknown[]>) {
  await openPage(page, seed({ chats }));
  await settle(page);
  await openDevice(page, laptop.device_id, /Laptop/);
  // Past the guard that hides the view's own scrolling from the reader's.
  await page.clock.runFor(200);
}

// Scrolls as the reader does and waits until the view has seen the scroll.
const scrollTo = (page: Page, top: number | 'bottom') =>
  area(page).evaluate(
    (el, to) =>
      new Promise<number>((resolve) => {
        el.addEventListener('scroll', () => resolve(el.scrollTop), { once: true });
        el.scrollTop = to === 'bottom' ? el.scrollHeight : (to as number);
      }),
    top,
  );

// Where a drawn row stands within the message area, by its text.
const placeOf = (page: Page, text: string) =>
  area(page).evaluate((el, t) => {
    const li = [...el.querySelectorAll('ol > li')].find((item) => item.textContent?.includes(t))!;
    return Math.round(li.getBoundingClientRect().top - el.getBoundingClientRect().top);
  }, text);

const distanceFromBottom = (page: Page) => area(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

test('500 messages draw the newest 80; the top pages in 80 more without moving the rows on screen', async ({ page }) => {
  await open(page, { [laptop.device_id]: long(500) });
  await expect(rows(page)).toHaveCount(80);
  await expect(rows(page).first()).toContainText('Note 420');
  expect(await distanceFromBottom(page)).toBeLessThan(2);

  const button = page.getByRole('button', { name: 'Load earlier messages' });
  await expect(button).toBeVisible();
  await expect(button).toHaveText('Earlier messages');
  const before = await area(page).evaluate((el) => {
    el.scrollTop = 0;
    const first = el.querySelector('ol > li')!;
    return Math.round(first.getBoundingClientRect().top - el.getBoundingClientRect().top);
  });
  await expect(rows(page)).toHaveCount(160);
  await expect(rows(page).first()).toContainText('Note 340');
  expect(await placeOf(page, 'Note 420')).toBe(before);

  // The control pages in too (pressed where it is, without scrolling), up to the oldest, and then goes away.
  await page.clock.runFor(200);
  await button.evaluate((b: HTMLButtonElement) => b.click());
  await expect(rows(page)).toHaveCount(240);
  for (const count of [320, 400, 480, 500]) {
    await page.clock.runFor(200);
    await scrollTo(page, 0);
    await expect(rows(page)).toHaveCount(count);
  }
  await expect(button).toHaveCount(0);
});

test('new messages while reading older ones widen the window and move nothing; at the bottom they are followed', async ({ page }) => {
  await open(page, { [laptop.device_id]: long(200) });
  await scrollTo(page, 1500);
  const top = await area(page).evaluate((el) => el.scrollTop);
  const reading = await placeOf(page, 'Note 140');
  await page.clock.runFor(200);

  for (let i = 0; i < 3; i += 1) {
    await page.evaluate(
      (m) => window.__mock.emit('chat-message-updated', m),
      message(laptop.device_id, { message_id: `new-${i}`, file_type: 'text', file_name: `Arrived ${i}`, timestamp: now + i }),
    );
  }
  await expect(rows(page)).toHaveCount(83);
  await expect(rows(page).first()).toContainText('Note 120');
  expect(await area(page).evaluate((el) => el.scrollTop)).toBe(top);
  expect(await placeOf(page, 'Note 140')).toBe(reading);

  await page.clock.runFor(200);
  await scrollTo(page, 'bottom');
  await page.clock.runFor(200);
  await page.evaluate(
    (m) => window.__mock.emit('chat-message-updated', m),
    message(laptop.device_id, { message_id: 'at-bottom', file_type: 'text', file_name: 'Seen at once', timestamp: now + 10 }),
  );
  // Following the bottom, the window keeps its size: the oldest drawn row gives way.
  await expect(rows(page).last()).toContainText('Seen at once');
  await expect(rows(page)).toHaveCount(83);
  await expect(rows(page).first()).toContainText('Note 121');
  expect(await distanceFromBottom(page)).toBeLessThan(2);
  // Only the new row plays the entrance, and only for a moment.
  await expect(page.locator('main li.message-row-enter')).toHaveCount(1);
  await expect(page.locator('main li.message-row-enter')).toContainText('Seen at once');
  await page.clock.runFor(200);
  await expect(page.locator('main li.message-row-enter')).toHaveCount(0);
});

test('a reader a little way up from the newest message is not pulled back by refreshes that bring nothing, only by a new message', async ({ page }) => {
  await open(page, { [laptop.device_id]: long(200) });
  expect(await distanceFromBottom(page)).toBeLessThan(2);
  // Near enough to the bottom that the list still follows what arrives.
  const bottom = await area(page).evaluate((el) => el.scrollTop);
  const top = await scrollTo(page, bottom - 40);
  // Refreshes every second, device polls and an unread pass: the list stays where it was left.
  for (let i = 0; i < 6; i += 1) {
    await page.clock.runFor(1000);
    expect(await area(page).evaluate((el) => el.scrollTop)).toBe(top);
  }

  await page.evaluate(() => {
    const arrived = {
      message_id: 'near-bottom', device_id: 'dev-laptop', file_id: 'near-bottom', file_name: 'Followed', file_size: 0,
      file_type: 'text', direction: 'receive', status: 'completed', timestamp: Date.now(),
    };
    window.__mock.data.chats['dev-laptop'].push(arrived);
    window.__mock.emit('chat-message-updated', arrived);
  });
  await expect(rows(page).last()).toContainText('Followed');
  await expect.poll(() => distanceFromBottom(page)).toBeLessThan(2);
});

test('a conversation opened again shows the place and the window it was left with', async ({ page }) => {
  await open(page, { [laptop.device_id]: long(500), [phone.device_id]: [] });
  await scrollTo(page, 0);
  await expect(rows(page)).toHaveCount(160);
  await page.clock.runFor(200);
  const top = await scrollTo(page, 2400);

  await openDevice(page, phone.device_id, /Pixel 8/);
  await expect(page.getByText('No messages yet')).toBeVisible();
  await openDevice(page, laptop.device_id, /Laptop/);
  await expect(rows(page)).toHaveCount(160);
  expect(await area(page).evaluate((el) => el.scrollTop)).toBe(top);
  await page.clock.runFor(1500);
  expect(await area(page).evaluate((el) => el.scrollTop)).toBe(top);

  // Back at the bottom, the next visit opens at the bottom.
  await page.clock.runFor(200);
  await scrollTo(page, 'bottom');
  await openDevice(page, phone.device_id, /Pixel 8/);
  await openDevice(page, laptop.device_id, /Laptop/);
  await expect(rows(page)).toHaveCount(160);
  expect(await distanceFromBottom(page)).toBeLessThan(2);
});

test('the first list after loading fades in as a whole; later arrivals enter one by one', async ({ page }) => {
  const phoneChat = [0, 1, 2].map((i) =>
    message(phone.device_id, { message_id: `p-${i}`, file_type: 'text', file_name: `Hello ${i}`, timestamp: now - (3 - i) * 60_000 }),
  );
  await open(page, { [laptop.device_id]: long(5), [phone.device_id]: phoneChat });
  await page.evaluate(() => window.__mock.setDelay('get_chat_history', 400));
  await page.getByRole('button', { name: /Pixel 8/ }).click();
  await page.clock.runFor(200);
  await expect(page.getByRole('status', { name: 'Loading messages' })).toBeVisible();
  await page.clock.runFor(300);
  await expect(rows(page)).toHaveCount(3);
  await expect(page.locator('main .message-list-reveal')).toHaveCount(1);
  await expect(page.locator('main li.message-row-enter')).toHaveCount(0);
  await page.clock.runFor(250);
  await expect(page.locator('main .message-list-reveal')).toHaveCount(0);

  await page.evaluate(
    (m) => window.__mock.emit('chat-message-updated', m),
    message(phone.device_id, { message_id: 'p-new', file_type: 'text', file_name: 'Hello again', timestamp: now }),
  );
  await expect(page.locator('main li.message-row-enter')).toHaveCount(1);
  await expect(page.locator('main .message-list-reveal')).toHaveCount(0);
});

test('a conversation cleared while read from the middle forgets its place: what arrives next shows from the end', async ({ page }) => {
  await open(page, { [laptop.device_id]: long(200), [phone.device_id]: [] });
  await scrollTo(page, 1500);
  await page.clock.runFor(200);
  await page.getByRole('button', { name: 'More actions' }).click();
  await page.getByRole('menuitem', { name: 'Clear this device' }).click();
  await page.getByRole('menuitem', { name: 'Clear', exact: true }).click();
  await page.clock.runFor(200);
  await expect(page.getByText('No messages yet')).toBeVisible();

  const arrive = (from: number, count: number) =>
    page.evaluate(
      ([start, n]) => {
        for (let i = start; i < start + n; i += 1) {
          const arrived = {
            message_id: `after-${i}`, device_id: 'dev-laptop', file_id: `after-${i}`, file_name: `After ${i}`, file_size: 0,
            file_type: 'text', direction: 'receive', status: 'completed', timestamp: Date.now() + i,
          };
          (window.__mock.data.chats['dev-laptop'] ??= []).push(arrived);
          window.__mock.emit('chat-message-updated', arrived);
        }
      },
      [from, count],
    );
  await arrive(0, 30);
  await expect(rows(page)).toHaveCount(30);
  await page.clock.runFor(200);
  expect(await distanceFromBottom(page)).toBeLessThan(2);

  // Opened again, it opens at the end as well.
  await openDevice(page, phone.device_id, /Pixel 8/);
  await openDevice(page, laptop.device_id, /Laptop/);
  await expect(rows(page)).toHaveCount(30);
  await page.clock.runFor(200);
  expect(await distanceFromBottom(page)).toBeLessThan(2);
});

// The window program hands the page its events a run at a time, one script each. A page that
// draws a run only at a later task of its own lets a busy window paint in between: the next
// runs then show in the same frame, and the first of them scroll past before any frame held them.
test('texts of a run of events are drawn at the newest place before the task that brought them ends', async ({ page }) => {
  await open(page, { [laptop.device_id]: long(200) });
  for (const run of [['Run 0'], ['Run 1', 'Run 2', 'Run 3']]) {
    const found = await page.evaluate(async (texts) => {
      for (const text of texts) {
        window.__mock.emit('chat-message-updated', {
          message_id: text, device_id: 'dev-laptop', file_id: text, file_name: text, file_size: 0,
          file_type: 'text', direction: 'receive', status: 'completed', timestamp: Date.now(),
        });
      }
      // The run's own microtasks, no later task: what a frame right after it would show.
      await Promise.resolve();
      await Promise.resolve();
      const area = document.querySelector('main .chat-scroll')!.getBoundingClientRect();
      const shown = [...document.querySelectorAll('main ol > li')].filter((li) => {
        const box = li.getBoundingClientRect();
        return box.top >= area.top && box.bottom <= area.bottom;
      });
      return texts.map((text) => shown.some((li) => li.textContent?.includes(text)));
    }, run);
    expect(found).toEqual(run.map(() => true));
    await page.clock.runFor(200);
  }
});
