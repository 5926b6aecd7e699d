import { banner, calls, expect, openPage, seed, settings, test, settle } from '../fixtures';

async function openSettings(page: import('@playwright/test').Page) {
  await settle(page);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.clock.runFor(500);
  await expect(page.getByLabel('Device name')).toBeVisible();
}

test('the port field keeps digits, refuses bad ports and saves good ones', async ({ page }) => {
  await openPage(page);
  await openSettings(page);
  const port = page.getByLabel('Transfer port');
  await port.fill('');
  await port.pressSequentially('78a90');
  await expect(port).toHaveValue('7890');
  await port.press('Enter');
  await expect(port).toHaveAttribute('aria-invalid', 'true');
  const error = page.getByText('Enter 1024–65535 and do not use 7890.');
  await expect(error).toBeVisible();
  await expect(port).toHaveAttribute('aria-errormessage', (await error.getAttribute('id'))!);
  expect(await calls(page, 'update_settings')).toHaveLength(0);

  await port.fill('');
  await expect(port).toHaveAttribute('aria-invalid', 'false');
  await port.blur();
  await expect(error).toBeVisible();

  await port.fill('01024');
  await port.blur();
  await page.clock.runFor(100);
  await expect(port).toHaveValue('1024');
  await expect(port).toHaveAttribute('aria-invalid', 'false');
  const saved = await calls(page, 'update_settings');
  expect(saved).toHaveLength(1);
  expect((saved[0].args.settings as { transfer_port: number }).transfer_port).toBe(1024);

  await port.fill('123456');
  await expect(port).toHaveValue('12345');
});

test('saves run one at a time and the newest edit wins against a slow back end', async ({ page }) => {
  await openPage(page);
  await openSettings(page);
  await page.evaluate(() => window.__mock.setDelay('update_settings', 400));
  const speed = page.getByLabel('Speed limit (MB/s, 0 is unlimited)');
  await speed.fill('');
  await speed.pressSequentially('15');
  await expect(page.getByText('Saving')).toBeVisible();
  await page.clock.runFor(300);
  await expect(speed).toHaveValue('15');
  await page.clock.runFor(2000);
  await expect(speed).toHaveValue('15');
  await expect(page.getByText('Auto saved')).toBeVisible();
  const sent = await calls(page, 'update_settings');
  const values = sent.map((c) => (c.args.settings as { speed_limit: number }).speed_limit);
  expect(values[values.length - 1]).toBe(15);
  for (let i = 1; i < sent.length; i += 1) expect(sent[i].at).toBeGreaterThanOrEqual(sent[i - 1].at + 400);
  expect(await page.evaluate(() => window.__mock.data.settings.speed_limit)).toBe(15);
  // The record sent is the back end's own with one field replaced.
  expect(Object.keys(sent[0].args.settings as object)).toEqual(Object.keys(settings()));
});

test('language and theme switch at once and roll back with the banner when the save fails', async ({ page }) => {
  await openPage(page);
  await openSettings(page);
  await page.evaluate(() => {
    window.__mock.setDelay('update_settings', 300);
    window.__mock.fail('update_settings', '有传输任务正在进行，请在传输完成或取消后修改端口');
  });
  await page.getByRole('button', { name: /简体中文/ }).click();
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN');
  await expect(page.getByText('本机身份')).toBeVisible();
  await page.clock.runFor(400);
  await expect(page.locator('html')).toHaveAttribute('lang', 'en-US');
  await expect(page.getByText('Device Identity')).toBeVisible();
  await expect(banner(page)).toContainText(
    'Failed to save settings: The transfer port cannot change during an active transfer. Finish or cancel it first.',
  );
  expect(await page.evaluate(() => localStorage.getItem('skiffdrop.language.v1'))).toBe('en');

  await page.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('button', { name: 'Dark' }).click();
  await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
  await page.clock.runFor(400);
  await expect(page.locator('html')).toHaveClass(/theme-dark/);
  await expect(page.getByRole('button', { name: 'Dark' })).toHaveAttribute('aria-pressed', 'true');
  await page.getByRole('button', { name: /简体中文/ }).click();
  await page.clock.runFor(400);
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN');
  expect(await page.evaluate(() => localStorage.getItem('skiffdrop.language.v1'))).toBe('zh');
  expect(await page.evaluate(() => window.__mock.data.settings.language)).toBe('zh');
  // Choosing the current language again sends nothing.
  const before = (await calls(page, 'update_settings')).length;
  await page.getByRole('button', { name: /简体中文/ }).click();
  await page.clock.runFor(400);
  expect(await calls(page, 'update_settings')).toHaveLength(before);
});

test('the speed limit takes whole MB/s only, with its hint; a failure on this machine is not called a connection problem', async ({ page }) => {
  await openPage(page, seed({ settings: settings({ speed_limit: 5 }) }));
  await openSettings(page);
  const speed = page.getByLabel('Speed limit (MB/s, 0 is unlimited)');
  const hint = page.getByText('Enter whole MB/s from 0 to 999999 (0 is unlimited).');
  for (const typed of ['2.5', '-1', '3 MB']) {
    await speed.fill(typed);
    await page.clock.runFor(200);
    await expect(speed).toHaveValue(typed);
    await expect(speed).toHaveAttribute('aria-invalid', 'true');
    await expect(hint).toBeVisible();
    await expect(speed).toHaveAttribute('aria-errormessage', (await hint.getAttribute('id'))!);
  }
  expect(await calls(page, 'update_settings')).toHaveLength(0);
  await speed.fill('12');
  await page.clock.runFor(200);
  await expect(hint).toHaveCount(0);
  await expect(speed).toHaveAttribute('aria-invalid', 'false');
  expect((await calls(page, 'update_settings')).map((c) => (c.args.settings as { speed_limit: number }).speed_limit)).toEqual([12]);

  // Refusals and files of this machine: the friendly row that fits, or what could not be saved.
  const connection = 'check the connection';
  const failures: Array<[string, string]> = [
    ['invalid args `settings` for command `update_settings`: invalid type: floating point `2.5`, expected u64 at line 1 column 141', 'The settings could not be saved; the previous settings are back. Check them and try again.'],
    ['Failed to write the startup entry /home/user/.config/autostart/skiffdrop.desktop: Read-only file system (os error 30)', 'The settings could not be saved; the previous settings are back. Check them and try again.'],
    ['Failed to write the startup entry /home/user/.config/autostart/skiffdrop.desktop: Permission denied (os error 13)', 'Permission was denied. Check file, storage, and network permissions, then try again.'],
  ];
  const startup = page.getByRole('switch', { name: /Launch at startup/ });
  for (const [text, shown] of failures) {
    await page.evaluate((t) => window.__mock.fail('update_settings', t), text);
    await startup.click();
    await page.clock.runFor(200);
    await expect(banner(page)).toHaveText(new RegExp(`Failed to save settings: ${shown.replace(/[.()?]/g, '\\$&')}`));
    await expect(banner(page)).not.toContainText(connection);
    await expect(startup).toHaveAttribute('aria-checked', 'false');
    await page.getByRole('button', { name: 'Close' }).click();
  }
});

test('the receive folder comes from the folder picker; a cancelled picker changes nothing', async ({ page }) => {
  await openPage(page);
  await openSettings(page);
  await page.evaluate(() => window.__mock.answerNext('host:dialog.open', null));
  await page.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.clock.runFor(200);
  expect(await calls(page, 'update_settings')).toHaveLength(0);
  await page.getByRole('button', { name: 'Choose', exact: true }).click();
  await page.clock.runFor(200);
  await expect(page.getByLabel('Receive folder')).toHaveValue('/home/user/Received');
  const picker = await calls(page, 'host:dialog.open');
  expect(picker[1].args).toEqual({ directory: true, multiple: false, title: 'Choose receive folder' });
  expect(await page.evaluate(() => window.__mock.data.settings.download_path)).toBe('/home/user/Received');
});

// WebKit tells a field that the window lost the keyboard or hid with "blur" alone, without the
// "focusout" that a move inside the page also sends.
const windowLeft = (field: import('@playwright/test').Locator) =>
  field.evaluate((element) => element.dispatchEvent(new FocusEvent('blur')));

test('a typed name and port are saved when the window loses the keyboard or hides', async ({ page }) => {
  await openPage(page);
  await openSettings(page);
  const name = page.getByLabel('Device name');
  await name.fill('Harbor Desk');
  await windowLeft(name);
  await page.clock.runFor(100);
  const port = page.getByLabel('Transfer port');
  await port.fill('7900');
  await windowLeft(port);
  await page.clock.runFor(100);
  const sent = (await calls(page, 'update_settings')).map((c) => c.args.settings as { device_name: string; transfer_port: number });
  expect(sent.map((s) => [s.device_name, s.transfer_port])).toEqual([['Harbor Desk', 7891], ['Harbor Desk', 7900]]);
  await expect(page.getByText('Auto saved')).toBeVisible();
});

test('before the window quits, a name still in its field is saved and the quit waits for it', async ({ page }) => {
  await openPage(page);
  await openSettings(page);
  await page.evaluate(() => window.__mock.setDelay('update_settings', 400));
  await page.getByLabel('Device name').fill('Harbor Desk');
  await page.evaluate(() => {
    const done = window as unknown as { __edits: string };
    done.__edits = 'pending';
    void window.__skiffdropHost!.finishEdits().then(() => {
      done.__edits = 'finished';
    });
  });
  const edits = () => page.evaluate(() => (window as unknown as { __edits: string }).__edits);
  await page.clock.runFor(200);
  expect(await edits()).toBe('pending');
  expect((await calls(page, 'update_settings')).map((c) => (c.args.settings as { device_name: string }).device_name)).toEqual(['Harbor Desk']);
  await page.clock.runFor(1000);
  expect(await edits()).toBe('finished');
  expect(await page.evaluate(() => window.__mock.data.settings.device_name)).toBe('Harbor Desk');
  // Nothing pending: the page answers at once and sends nothing.
  await page.evaluate(() => window.__skiffdropHost!.finishEdits());
  expect(await calls(page, 'update_settings')).toHaveLength(1);
});
