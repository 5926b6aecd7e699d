import { banner, calls, callCount, device, expect, laptop, message, now, openPage, phone, row, seed, settings, test, settle, openDevice } from '../fixtures';

test.describe('start-up', () => {
  test('settings read on the fourth attempt after 80, 160 and 320 ms, with no banner', async ({ page }) => {
    await openPage(page, seed(), { before: "window.__mock.fail('get_settings', 'busy', 'busy', 'busy')" });
    await expect(page.getByText('Loading...')).toBeVisible();
    await page.clock.runFor(600);
    await expect(row(page, laptop.device_id)).toBeVisible();
    const attempts = (await calls(page, 'get_settings')).map((c) => c.at);
    expect(attempts.map((at) => at - attempts[0])).toEqual([0, 80, 240, 560]);
    await expect(banner(page)).toHaveCount(0);
  });

  test('six failures show the initialization banner; the settings page asks again', async ({ page }) => {
    const failing = Array(6).fill("'Failed to load settings: database is locked (code 5)'").join(',');
    await openPage(page, seed(), { before: `window.__mock.fail('get_settings', ${failing})` });
    await page.clock.runFor(2300);
    await expect(banner(page)).toContainText(
      'Initialization failed: The operation did not complete. Keep both apps open, check the connection, and try again.',
    );
    expect(await callCount(page, 'get_settings')).toBe(6);
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.clock.runFor(1000);
    await expect(page.getByLabel('Device name')).toHaveValue('Studio PC');
  });
});

test.describe('device list requests', () => {
  test('an answer overtaken by a discovery call is dropped', async ({ page }) => {
    await openPage(page);
    await settle(page);
    const stale = [{ ...laptop, device_name: 'Stale name', alias: null }];
    await page.evaluate((list) => {
      window.__mock.setDelay('get_devices', 1000);
      window.__mock.answerNext('get_devices', list);
      window.__mock.data.devices.push({ ...window.__mock.data.devices[0], device_id: 'dev-new', device_name: 'Newcomer', ip: '192.168.1.77' });
    }, stale);
    await page.clock.runFor(700);
    await page.getByRole('button', { name: 'Refresh devices' }).click();
    await expect(row(page, 'dev-new')).toBeVisible();
    // Later discovery ticks stay unanswered, so only the stale answer could change the list.
    await page.evaluate(() => window.__mock.setDelay('trigger_discovery', 5000));
    await page.clock.runFor(1100);
    expect(await callCount(page, 'get_devices')).toBeGreaterThan(0);
    await expect(page.getByText('Stale name')).toHaveCount(0);
    await expect(row(page, 'dev-new')).toBeVisible();
  });

  test('forced refreshes asked during a normal request run once, after it', async ({ page }) => {
    await openPage(page);
    await settle(page);
    await page.evaluate(() => {
      window.__mock.setDelay('get_devices', 1000);
      window.__mock.clearCalls();
    });
    await page.clock.runFor(700);
    await page.evaluate(() => {
      for (let i = 0; i < 3; i += 1) window.__mock.emit('window-focus', null);
    });
    await page.clock.runFor(200);
    expect(await callCount(page, 'refresh_devices_now')).toBe(0);
    await page.clock.runFor(1000);
    const [normal] = await calls(page, 'get_devices');
    const forced = await calls(page, 'refresh_devices_now');
    expect(forced).toHaveLength(1);
    expect(forced[0].at).toBeGreaterThanOrEqual(normal.at + 1000);
  });

  test('the window shell\'s focus and resumed events each refresh from the foreground', async ({ page }) => {
    await openPage(page);
    await settle(page);
    for (const event of ['window-focus', 'window-resumed']) {
      await page.evaluate(() => window.__mock.clearCalls());
      await page.evaluate((name) => window.__mock.emit(name, null), event);
      await page.clock.runFor(300);
      expect(await callCount(page, 'refresh_devices_now'), event).toBe(1);
    }
  });

  test('the start-up burst counts down in whole seconds and ends with a forced refresh', async ({ page }) => {
    await openPage(page);
    const status = page.locator('aside p[aria-live]');
    await expect(status).toHaveText('Searching LAN devices, 10s left');
    await page.clock.runFor(1000);
    await expect(status).toHaveText('Searching LAN devices, 9s left');
    await page.clock.runFor(5000);
    await expect(status).toHaveText('Searching LAN devices, 4s left');
    await page.clock.runFor(4100);
    await expect(status).toHaveText('2 online, 1 offline');
    expect(await callCount(page, 'trigger_discovery')).toBe(12);
    expect(await callCount(page, 'refresh_devices_now')).toBe(1);

    // The refresh button brings forgotten devices back first, then runs a burst of its own.
    await page.evaluate(() => window.__mock.clearCalls());
    await page.getByRole('button', { name: 'Refresh devices' }).click();
    await expect(status).toHaveText('Searching LAN devices, 10s left');
    const order = await page.evaluate(() => window.__mock.calls.map((c) => c.call).filter((c) => c !== 'get_devices'));
    expect(order.slice(0, 2)).toEqual(['restore_forgotten_devices', 'trigger_discovery']);
  });

  test('a slow discovery call skips ticks and keeps searching until it ends', async ({ page }) => {
    await openPage(page, seed(), { before: "window.__mock.setDelay('trigger_discovery', 3000)" });
    const status = page.locator('aside p[aria-live]');
    await page.clock.runFor(10_050);
    expect(await callCount(page, 'trigger_discovery')).toBe(3);
    await expect(status).toHaveText('Searching LAN devices');
    await page.clock.runFor(500);
    await expect(status).toHaveText('2 online, 1 offline');
  });
});

test.describe('deleting a device', () => {
  test('a device with a transfer in progress cannot be deleted', async ({ page }) => {
    await openPage(page);
    await settle(page);
    await openDevice(page, laptop.device_id, /Laptop/);
    const trash = row(page, laptop.device_id).getByRole('button', { name: 'Delete device' });
    await expect(trash).toBeDisabled();
    // A disabled button still tells why, in the page's own tooltip.
    await trash.hover();
    await page.clock.runFor(600);
    await expect(page.getByRole('tooltip')).toHaveText('Transfers in progress cannot be deleted. Cancel them or wait until they finish.');
  });

  test('a refused deletion brings the row back with the banner; a deletion that succeeds stays deleted', async ({ page }) => {
    const busy = message(phone.device_id, { status: 'transferring', file_type: 'video', progress: 5 });
    await openPage(page, seed({ chats: { [phone.device_id]: [busy] } }));
    await settle(page);
    await page.evaluate(() => window.__mock.setDelay('delete_device', 1500));

    const phoneRow = row(page, phone.device_id);
    await phoneRow.getByRole('button', { name: 'Delete device' }).click();
    await row(page, 'dev-tablet').getByRole('button', { name: 'Delete device' }).click();
    await expect(phoneRow.getByRole('button', { name: 'Confirm device deletion' })).toHaveCount(0);
    await row(page, 'dev-tablet').getByRole('button', { name: 'Cancel device deletion' }).click();
    await expect(page.getByText('Laptop')).toBeVisible();

    await phoneRow.getByRole('button', { name: 'Delete device' }).click();
    await phoneRow.getByRole('button', { name: 'Confirm device deletion' }).click();
    await page.clock.runFor(1600);
    await expect(banner(page)).toContainText(
      'Failed to delete device: Files in progress cannot be deleted. Cancel the transfer or wait until it finishes.',
    );
    await expect(phoneRow).toBeVisible();

    const tablet = row(page, 'dev-tablet');
    await tablet.getByRole('button', { name: 'Delete device' }).click();
    await tablet.getByRole('button', { name: 'Confirm device deletion' }).click();
    // Polls during the deletion neither duplicate nor restore the row.
    await page.clock.runFor(1400);
    await expect(tablet).toHaveCount(1);
    await expect(page.locator('.device-delete-shell.is-deleting')).toHaveCount(1);
    await page.clock.runFor(900);
    await expect(tablet).toHaveCount(0);
    await page.clock.runFor(2000);
    await expect(tablet).toHaveCount(0);
  });
});

test('unread counts start from what is stored and count new arrivals', async ({ page }) => {
  const stored = Array.from({ length: 10 }, () => message(phone.device_id));
  await openPage(page, seed({ chats: { [phone.device_id]: stored, [laptop.device_id]: [] } }));
  await settle(page);
  const badge = row(page, phone.device_id).getByLabel(/unread/);
  await expect(badge).toHaveCount(0);

  await row(page, laptop.device_id).getByRole('button', { name: /Laptop/ }).click();
  await page.clock.runFor(500);
  await page.evaluate((m) => window.__mock.emit('chat-message-updated', m), message(phone.device_id, { message_id: 'live-1' }));
  await expect(badge).toHaveText('1');

  await page.evaluate((m) => window.__mock.data.chats['dev-phone'].push(m), message(phone.device_id, { message_id: 'stored-later' }));
  await page.clock.runFor(5000);
  await expect(badge).toHaveText('2');

  await row(page, phone.device_id).getByRole('button', { name: /Pixel 8/ }).click();
  await expect(badge).toHaveCount(0);
  void device;
  void now;
});

test('coming back from settings to the open conversation clears the count of what arrived meanwhile', async ({ page }) => {
  await openPage(page);
  await settle(page);
  const badge = row(page, laptop.device_id).getByLabel(/unread/);
  await openDevice(page, laptop.device_id, /Laptop/);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.clock.runFor(500);
  // The back end stores the text and tells of it.
  await page.evaluate((m) => {
    window.__mock.data.chats['dev-laptop'].push(m);
    window.__mock.emit('chat-message-updated', m);
  }, message(laptop.device_id, { message_id: 'while-away', file_type: 'text', file_name: 'sent while settings showed', timestamp: now }));
  await page.clock.runFor(500);

  // Back through the sidebar's Devices tab: the same device is still selected and its conversation shows.
  await page.getByRole('button', { name: 'Devices', exact: true }).click();
  await page.clock.runFor(1000);
  await expect(page.getByText('sent while settings showed')).toBeVisible();
  await expect(badge).toHaveCount(0);
  // The unread pass does not bring it back while the conversation is open.
  await page.clock.runFor(5000);
  await expect(badge).toHaveCount(0);
});

test('a page that the window starts dark stays dark while it loads', async ({ page }) => {
  // What the window does before the page's scripts run when the stored theme is dark.
  // (Here the script may run before the root element exists.)
  const darkWindow = `
    const mark = () => {
      document.documentElement.dataset.theme = 'dark';
      document.documentElement.classList.add('theme-dark', 'dark');
    };
    if (document.documentElement) mark();
    else new MutationObserver((_, seen) => { if (document.documentElement) { seen.disconnect(); mark(); } }).observe(document, { childList: true });
    window.__mock.setDelay('get_settings', 800);`;
  await openPage(page, seed({ settings: settings({ theme: 'dark' }) }), { before: darkWindow });
  const loading = page.getByRole('status').filter({ hasText: 'Loading...' });
  await expect(loading).toBeVisible();
  const looks = () =>
    page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      dark: document.documentElement.classList.contains('theme-dark') && document.body.classList.contains('theme-dark'),
      background: getComputedStyle(document.body).backgroundColor,
    }));
  expect(await looks()).toEqual({ theme: 'dark', dark: true, background: 'rgb(2, 6, 23)' });
  await page.clock.runFor(1000);
  await expect(loading).toHaveCount(0);
  expect(await looks()).toEqual({ theme: 'dark', dark: true, background: 'rgb(2, 6, 23)' });
});
