import { calls, expect, message, now, openPage, seed, test, settle } from '../fixtures';

const many = (count: number) =>
  Array.from({ length: count }, (_, i) =>
    message(i % 2 ? 'dev-phone' : 'dev-laptop', {
      message_id: `h-${i}`,
      file_name: i % 5 === 0 ? `weekly report ${i}.pdf` : `photo-${i}.jpg`,
      file_type: i % 5 === 0 ? 'document' : 'image',
      direction: i % 2 ? 'receive' : 'send',
      file_size: 1000,
      timestamp: now - i * 3600_000,
    }),
  );

async function openHistory(page: import('@playwright/test').Page, history = many(250)) {
  await openPage(page, seed({ chats: {}, history }));
  await settle(page);
  await page.getByRole('button', { name: 'History', exact: true }).click();
  await page.clock.runFor(500);
}

const rows = (page: import('@playwright/test').Page) => page.locator('[data-testid="history-list"] li');
const stat = (page: import('@playwright/test').Page, label: string) =>
  page.locator('.desktop-history-stats div.rounded-xl', { hasText: label }).locator('p').nth(1);

test('pages of 100 until the back end has no more', async ({ page }) => {
  await openHistory(page);
  await expect(rows(page)).toHaveCount(100);
  await expect(stat(page, 'Total')).toHaveText('250');
  await page.getByRole('button', { name: 'Load more' }).click();
  await expect(rows(page)).toHaveCount(200);
  await page.getByRole('button', { name: 'Load more' }).click();
  await expect(rows(page)).toHaveCount(250);
  await expect(page.getByRole('button', { name: 'Load more' })).toHaveCount(0);
  const asked = (await calls(page, 'get_history_page')).map((c) => c.args);
  expect(asked).toEqual([
    { offset: 0, limit: 100, query: null },
    { offset: 100, limit: 100, query: null },
    { offset: 200, limit: 100, query: null },
  ]);
});

test('a search typed while the first page loads shows its own answer, not the late first page; a day of one reads "1 record"', async ({ page }) => {
  const list = [...many(3), message('dev-laptop', { message_id: 'alone', file_name: 'old report.pdf', timestamp: now - 5 * 24 * 3600_000 })];
  await openPage(page, seed({ chats: {}, history: list }));
  await settle(page);
  await page.evaluate(() => window.__mock.setDelay('get_history_page', 800));
  await page.getByRole('button', { name: 'History', exact: true }).click();
  const field = page.getByPlaceholder('Search file names or text');
  for (let waited = 0; waited < 600 && (await field.count()) === 0; waited += 50) await page.clock.runFor(50);
  expect(await calls(page, 'get_history_page')).toHaveLength(1);
  await page.evaluate(() => window.__mock.setDelay('get_history_page', 100));
  await field.fill('report');
  await field.press('Enter');
  await page.clock.runFor(1000);
  await expect(rows(page)).toHaveCount(2);
  await expect(rows(page).filter({ hasText: 'photo' })).toHaveCount(0);
  await expect(stat(page, 'Total')).toHaveText('2');
  await expect(page.getByText('1 record', { exact: true })).toHaveCount(2);
  await expect(page.getByText(/1 records/)).toHaveCount(0);
});

test('a search sends the trimmed word; events outside it change nothing, a listed status change keeps the totals', async ({ page }) => {
  await openHistory(page);
  await page.getByPlaceholder('Search file names or text').fill('  report  ');
  await page.getByPlaceholder('Search file names or text').press('Enter');
  await page.clock.runFor(200);
  await expect(rows(page)).toHaveCount(50);
  await expect(stat(page, 'Total')).toHaveText('50');
  expect((await calls(page, 'get_history_page')).at(-1)!.args.query).toBe('report');

  const outside = message('dev-laptop', { message_id: 'x-1', file_name: 'holiday.jpg', timestamp: now });
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), outside);
  const listed = many(250)[0];
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), { ...listed, status: 'failed', error: 'Connection refused' });
  await expect(page.getByText('Transfer failed: The connection failed')).toBeVisible();
  await expect(stat(page, 'Total')).toHaveText('50');
  await expect(page.getByText('holiday.jpg')).toHaveCount(0);

  await page.evaluate((m) => window.__mock.emit('chat-message-deleted', m), listed);
  await expect(stat(page, 'Total')).toHaveText('49');

  await page.getByPlaceholder('Search file names or text').fill('');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.clock.runFor(200);
  expect((await calls(page, 'get_history_page')).at(-1)!.args.query).toBeNull();
});

test('date filters act on loaded rows; totals fold while scrolled and unfold only near the top', async ({ page }) => {
  await openHistory(page);
  // "now" is 09:30 local (UTC): today holds the rows of the last 9.5 hours.
  await page.getByRole('button', { name: 'Today', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Today', exact: true })).toHaveAttribute('aria-pressed', 'true');
  await expect(rows(page)).toHaveCount(10);
  await page.getByRole('button', { name: '7 days' }).click();
  await expect(rows(page)).toHaveCount(100);
  await page.getByRole('button', { name: 'Received', exact: true }).click();
  await expect(rows(page)).toHaveCount(50);
  await expect(stat(page, 'Total')).toHaveText('250');
  await page.getByRole('button', { name: 'All', exact: true }).click();
  await page.getByRole('button', { name: 'All dates' }).click();

  const list = page.getByTestId('history-list');
  const stats = page.locator('.desktop-history-stats');
  for (const [top, folded] of [[40, 'true'], [20, 'true'], [8, 'false'], [30, 'false']] as const) {
    await list.evaluate((el, y) => {
      el.style.scrollBehavior = 'auto';
      el.scrollTop = y;
      el.dispatchEvent(new Event('scroll'));
    }, top);
    await expect(stats).toHaveAttribute('data-collapsed', folded);
  }
});

test('history rows name unknown devices by the start of their id; clearing waits for confirmation', async ({ page }) => {
  const history = [message('0a1b2c3d4e5f', { file_type: 'text', file_name: 'hello there' })];
  await openHistory(page, history);
  await expect(page.getByText('Device: Device 0a1b2c3d')).toBeVisible();
  await page.getByRole('button', { name: 'Clear History' }).click();
  await page.getByRole('button', { name: 'Cancel clearing' }).click();
  expect(await calls(page, 'clear_all_history')).toHaveLength(0);
  await page.getByRole('button', { name: 'Clear History' }).click();
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await page.clock.runFor(100);
  await expect(page.getByText('No transfer records')).toBeVisible();
  await expect(stat(page, 'Total')).toHaveText('0');
});

test('an earlier search answered late never replaces the list of the search after it', async ({ page }) => {
  await openHistory(page);
  const field = page.getByPlaceholder('Search file names or text');
  await page.evaluate(() => window.__mock.setDelay('get_history_page', 800));
  await field.fill('report');
  await field.press('Enter');
  await page.evaluate(() => window.__mock.setDelay('get_history_page', 50));
  await field.fill('photo-1');
  await field.press('Enter');
  await page.clock.runFor(1000);
  await expect(field).toHaveValue('photo-1');
  await expect(rows(page).first()).toContainText('photo-1');
  await expect(rows(page).filter({ hasText: 'report' })).toHaveCount(0);
});
