import { banner, device, expect, laptop, message, openPage, row, seed, settings, test, settle } from '../fixtures';

test('the device list, tabs and settings work from the keyboard', async ({ page }) => {
  await openPage(page);
  await settle(page);
  await page.locator('body').focus();
  let found = false;
  for (let i = 0; i < 12 && !found; i += 1) {
    await page.keyboard.press('Tab');
    found = await page.evaluate(() => document.activeElement?.textContent?.includes('Laptop') ?? false);
  }
  expect(found).toBe(true);
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle);
  expect(outline).toBe('solid');
  await page.keyboard.press('Enter');
  await page.clock.runFor(1000);
  await expect(page.getByRole('heading', { name: 'Laptop' })).toBeVisible();

  await row(page, 'dev-phone').getByRole('button', { name: /Pixel 8/ }).focus();
  await page.keyboard.press(' ');
  await page.clock.runFor(1000);
  await expect(page.getByRole('heading', { name: 'Pixel 8' })).toBeVisible();

  const history = page.getByRole('button', { name: 'History', exact: true });
  await history.focus();
  await page.keyboard.press('Enter');
  await expect(history).toHaveAttribute('aria-pressed', 'true');
  await page.getByRole('button', { name: 'Settings', exact: true }).focus();
  await page.keyboard.press('Enter');
  await page.clock.runFor(500);
  const toggle = page.getByRole('switch', { name: /Launch at startup/ });
  await toggle.focus();
  await page.keyboard.press('Space');
  await page.clock.runFor(200);
  await expect(toggle).toHaveAttribute('aria-checked', 'true');
  expect(await page.evaluate(() => window.__mock.data.settings.auto_start)).toBe(true);
});

test('a press on a row button never opens the device', async ({ page }) => {
  await openPage(page);
  await settle(page);
  await row(page, 'dev-phone').getByRole('button', { name: 'Delete device' }).click();
  await row(page, 'dev-phone').getByRole('button', { name: 'Cancel device deletion' }).click();
  await page.clock.runFor(600);
  await expect(page.getByRole('heading', { name: 'Pixel 8' })).toHaveCount(0);
});

test('names, texts and error texts from peers are shown as text and run nothing', async ({ page }) => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const peer = device('dev-evil', hostile, { ip: '192.168.1.66' });
  const texts = [
    message('dev-evil', { file_type: 'text', file_name: '<script>window.__pwned=2</script><b>bold</b> https://evil.example', direction: 'receive' }),
    message('dev-evil', { file_name: '<img src=x onerror=window.__pwned=3>.png', file_type: 'image', status: 'failed', error: '<img src=x onerror=window.__pwned=4>' }),
  ];
  await openPage(page, seed({ devices: [peer, laptop], chats: { 'dev-evil': texts }, history: [], settings: settings() }));
  await settle(page);
  await expect(row(page, 'dev-evil')).toContainText(hostile);
  await row(page, 'dev-evil').getByRole('button').first().click();
  await page.clock.runFor(1000);
  await expect(page.getByRole('heading', { name: hostile })).toBeVisible();
  await expect(page.getByText('<script>window.__pwned=2</script><b>bold</b> https://evil.example')).toBeVisible();
  await expect(page.getByText('Receive failed: <img src=x onerror=window.__pwned=4>')).toBeVisible();
  await page.evaluate((text) => window.__mock.fail('delete_device', text), '<img src=x onerror=window.__pwned=5>');
  await row(page, laptop.device_id).getByRole('button', { name: 'Delete device' }).click();
  await row(page, laptop.device_id).getByRole('button', { name: 'Confirm device deletion' }).click();
  await page.clock.runFor(300);
  await expect(banner(page)).toContainText('Failed to delete device: <img src=x onerror=window.__pwned=5>');
  await page.getByRole('button', { name: 'History', exact: true }).click();
  await page.clock.runFor(500);
  await expect(page.getByText(`Device: ${hostile}`).first()).toBeVisible();

  expect(await page.locator('img, script:not([src]), a, b').count()).toBe(0);
  expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
});
