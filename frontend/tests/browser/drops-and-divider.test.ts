import type { Page } from '@playwright/test';
import { banner, calls, expect, laptop, openDevice, openPage, phone, row, seed, settle, tablet, test } from '../fixtures';

// The page point at the middle of an element, and the physical position the shell reports for it.
async function middle(page: Page, selector: string) {
  return page.evaluate((sel) => {
    const box = document.querySelector(sel)!.getBoundingClientRect();
    const ratio = window.devicePixelRatio;
    return { x: (box.left + box.width / 2) * ratio, y: (box.top + box.height / 2) * ratio };
  }, selector);
}
const rowAt = (page: Page, id: string) => middle(page, `[data-device-drop-id="${id}"]`);
const drag = (page: Page, kind: 'enter' | 'over' | 'drop' | 'leave', at?: { x: number; y: number }, paths?: string[]) =>
  page.evaluate(([k, a, p]) => window.__mock.drag(k, a, p), [kind, at, paths] as const);
const sentTo = async (page: Page) => (await calls(page, 'send_files')).map((c) => c.args);

test.describe('drops at pixel ratio 2', () => {
  test.use({ deviceScaleFactor: 2 });

  test('a drop on a row sends once to that device; a repeat within a second is ignored', async ({ page }) => {
    await openPage(page, seed({ chats: { [laptop.device_id]: [], [phone.device_id]: [] } }));
    await settle(page);
    expect(await page.evaluate(() => window.devicePixelRatio)).toBe(2);
    const files = ['/home/user/a.txt', ' /home/user/photo.JPG '];

    await drag(page, 'enter', await rowAt(page, phone.device_id), files);
    await expect(row(page, phone.device_id)).toHaveAttribute('data-drag-target', 'true');
    await drag(page, 'over', await rowAt(page, tablet.device_id));
    await expect(row(page, tablet.device_id)).toHaveAttribute('data-drag-target', 'true');
    await expect(row(page, phone.device_id)).not.toHaveAttribute('data-drag-target');
    await drag(page, 'leave');
    await expect(page.locator('[data-drag-target]')).toHaveCount(0);

    await drag(page, 'drop', await rowAt(page, phone.device_id), files);
    await page.clock.runFor(500);
    await expect(page.getByRole('heading', { name: 'Pixel 8' })).toBeVisible();
    await expect(page.locator('[data-drag-target]')).toHaveCount(0);
    expect(await sentTo(page)).toEqual([{ deviceId: phone.device_id, filePaths: ['/home/user/a.txt', '/home/user/photo.JPG'] }]);

    // The same files again within a second: not sent, and no "already in progress" banner either.
    await drag(page, 'drop', await rowAt(page, phone.device_id), files);
    await page.clock.runFor(400);
    expect(await sentTo(page)).toHaveLength(1);
    await expect(banner(page)).toHaveCount(0);
    // The same files on another row are another drop.
    await drag(page, 'drop', await rowAt(page, laptop.device_id), files);
    await page.clock.runFor(1100);
    await drag(page, 'drop', await rowAt(page, laptop.device_id), files);
    await page.clock.runFor(500);
    expect((await sentTo(page)).map((a) => a.deviceId)).toEqual([phone.device_id, laptop.device_id, laptop.device_id]);
  });

  test('over a row the open conversation shows no veil; over the conversation it does', async ({ page }) => {
    await openPage(page, seed());
    await settle(page);
    await openDevice(page, laptop.device_id, /Laptop/);
    // Towards the row's right end: there the undivided position lies inside the conversation.
    const onRow = await row(page, phone.device_id).evaluate((el) => {
      const box = el.getBoundingClientRect();
      return { x: (box.left + box.width * 0.8) * 2, y: (box.top + box.height / 2) * 2 };
    });
    await drag(page, 'enter', onRow, ['/home/user/a.txt']);
    await expect(row(page, phone.device_id)).toHaveAttribute('data-drag-target', 'true');
    await expect(page.getByText('Release to start transfer')).toHaveCount(0);
    await drag(page, 'over', await middle(page, 'main .chat-scroll'));
    await expect(page.getByText('Release to start transfer')).toBeVisible();
    await expect(page.locator('[data-drag-target]')).toHaveCount(0);
  });

  test('an offline row refuses with one banner; a drop outside rows on the history page does nothing', async ({ page }) => {
    await openPage(page, seed());
    await settle(page);
    const files = ['/home/user/a.txt'];
    await drag(page, 'drop', await rowAt(page, tablet.device_id), files);
    await expect(banner(page)).toContainText('This device is offline and cannot receive files.');
    await banner(page).getByRole('button').click();
    await page.clock.runFor(600);
    await drag(page, 'drop', await rowAt(page, tablet.device_id), files);
    await page.clock.runFor(100);
    await expect(banner(page)).toHaveCount(0);
    await page.clock.runFor(1000);
    await drag(page, 'drop', await rowAt(page, tablet.device_id), files);
    await expect(banner(page)).toContainText('This device is offline');
    await banner(page).getByRole('button').click();

    await page.getByRole('button', { name: 'History', exact: true }).click();
    await page.clock.runFor(1000);
    await drag(page, 'enter', await middle(page, 'main'), files);
    await drag(page, 'drop', await middle(page, 'main'), files);
    await drag(page, 'drop', await middle(page, 'aside'), ['/home/user/b.txt']);
    await page.clock.runFor(1000);
    expect(await sentTo(page)).toEqual([]);
    await expect(banner(page)).toHaveCount(0);
    await expect(page.locator('[data-drag-target]')).toHaveCount(0);
  });
});

test('the open conversation shows its veil under a drag and takes a drop outside the rows', async ({ page }) => {
  await openPage(page, seed({ devices: [laptop, phone, { ...tablet, is_online: false }] }));
  await settle(page);
  await openDevice(page, laptop.device_id, /Laptop/);
  const veil = page.getByText('Release to start transfer');
  await drag(page, 'enter', await middle(page, 'main'), ['/home/user/a.txt']);
  await expect(veil).toBeVisible();
  await expect(page.getByText('Files will be sent to Laptop')).toBeVisible();
  // Over a row the row takes the files, not the conversation.
  await drag(page, 'over', await rowAt(page, phone.device_id));
  await expect(veil).toHaveCount(0);
  await drag(page, 'over', await middle(page, 'main .chat-scroll'));
  await expect(veil).toBeVisible();
  await drag(page, 'leave');
  await expect(veil).toHaveCount(0);

  await page.locator('main .composer-bar button[aria-haspopup="menu"]').click();
  await expect(page.getByRole('menuitem', { name: 'Files' })).toBeVisible();
  await drag(page, 'enter', await middle(page, 'main .chat-scroll'), ['/home/user/a.txt']);
  await drag(page, 'drop', await middle(page, 'main .chat-scroll'), ['/home/user/a.txt']);
  await expect(veil).toHaveCount(0);
  await expect(page.getByRole('menuitem', { name: 'Files' })).toHaveCount(0);
  await page.clock.runFor(500);
  expect(await sentTo(page)).toEqual([{ deviceId: laptop.device_id, filePaths: ['/home/user/a.txt'] }]);
  // A drop without paths does nothing.
  await drag(page, 'drop', await middle(page, 'main .chat-scroll'), []);
  await page.clock.runFor(500);
  expect(await sentTo(page)).toHaveLength(1);
});

test('the divider sets the sidebar width from 380 to 420 by pointer and keys; the window waits for the next layout', async ({ page }) => {
  await openPage(page, seed());
  await settle(page);
  await openDevice(page, laptop.device_id, /Laptop/);
  await page.clock.runFor(1000);
  const divider = page.getByRole('separator', { name: 'Resize sidebar' });
  const sidebar = page.getByRole('complementary', { name: 'Device sidebar' });
  const sidebarWidth = () => sidebar.evaluate((el) => Math.round(el.getBoundingClientRect().width));
  await expect(divider).toHaveAttribute('aria-valuenow', '380');
  await expect(divider).toHaveAttribute('aria-valuemin', '380');
  await expect(divider).toHaveAttribute('aria-valuemax', '420');
  const windowWidth = await page.evaluate(() => window.__mock.win.width);

  const pull = async (dx: number) => {
    const box = (await divider.boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx / 2, y);
    await page.mouse.move(x + dx, y);
    await page.clock.runFor(20);
    await expect(page.locator('.desktop-layout')).toHaveAttribute('data-sidebar-resizing', 'true');
    await page.mouse.up();
    await expect(page.locator('.desktop-layout')).not.toHaveAttribute('data-sidebar-resizing');
  };
  await pull(25);
  await expect(divider).toHaveAttribute('aria-valuenow', '405');
  expect(await sidebarWidth()).toBe(405);
  await pull(200);
  await expect(divider).toHaveAttribute('aria-valuenow', '420');
  await pull(-400);
  await expect(divider).toHaveAttribute('aria-valuenow', '380');
  expect(await sidebarWidth()).toBe(380);

  await divider.focus();
  for (const [key, width] of [['ArrowRight', 390], ['ArrowLeft', 380], ['ArrowLeft', 380], ['End', 420], ['ArrowRight', 420], ['Home', 380], ['ArrowRight', 390]] as const) {
    await page.keyboard.press(key);
    await expect(divider).toHaveAttribute('aria-valuenow', String(width));
  }
  expect(await sidebarWidth()).toBe(390);
  expect(await page.evaluate(() => window.__mock.win.width)).toBe(windowWidth);

  // The next layout change uses the new width: the compact window is as wide as the sidebar.
  await page.getByRole('button', { name: 'Collapse chat panel' }).click();
  await page.clock.runFor(1000);
  expect(await page.evaluate(() => [window.__mock.win.width, window.__mock.win.minWidth])).toEqual([390, 390]);
});
