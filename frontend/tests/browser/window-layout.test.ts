import { calls, expect, laptop, openPage, row, seed, test, settle } from '../fixtures';

const monitor = (width: number, scale = 1) => ({
  position: { x: 0, y: 0 },
  size: { width, height: 1080 * scale },
  work_area: { position: { x: 0, y: 0 }, size: { width, height: 1040 * scale } },
  scale_factor: scale,
});

const win = (page: import('@playwright/test').Page) => page.evaluate(() => ({ ...window.__mock.win }));

test.describe('window layout', () => {
  for (const [name, area, width, x] of [
    ['a wide work area takes the sidebar and pane', 1920, 1100, 410],
    ['a narrower work area keeps inside its margins', 1000, 952, 24],
    ['room below 800 keeps the full width', 820, 1100, 24],
  ] as const) {
    test(name, async ({ page }) => {
      await openPage(page, seed({ monitor: monitor(area), window: { x: 100, y: 100, width: 380, height: 680, scale: 1 } }));
      await settle(page);
      expect(await calls(page, 'host:window.set_size')).toHaveLength(0);
      await row(page, laptop.device_id).getByRole('button', { name: /Laptop/ }).click();
      await page.clock.runFor(600);
      expect(await win(page)).toMatchObject({ width, height: 680, x, y: 100, minWidth: 800, minHeight: 500 });
      await expect(page.getByText('Quarterly report 2026.pdf')).toBeVisible();

      // The same device again collapses back to where the window was.
      await row(page, laptop.device_id).getByRole('button', { name: /Laptop/ }).click();
      await page.clock.runFor(600);
      expect(await win(page)).toMatchObject({ width: 380, x: 100, y: 100, minWidth: 380 });
      await expect(page.getByText('Quarterly report 2026.pdf')).toHaveCount(0);
    });
  }

  test('widths grow smoothly and the window moves up to stay inside the work area', async ({ page }) => {
    await openPage(page, seed({ monitor: monitor(1920), window: { x: 100, y: 600, width: 380, height: 680, scale: 1 } }));
    await settle(page);
    await row(page, laptop.device_id).getByRole('button', { name: /Laptop/ }).click();
    await page.clock.runFor(600);
    const widths = (await calls(page, 'host:window.set_size')).map((c) => c.args.width as number);
    expect(widths.length).toBeGreaterThan(5);
    expect([...widths].sort((a, b) => a - b)).toEqual(widths);
    expect(await win(page)).toMatchObject({ width: 1100, y: 1040 - 24 - 680 });
  });

  test('a maximised window is never resized and shows the empty pane', async ({ page }) => {
    await openPage(page, seed(), { before: 'window.__mock.win.maximized = true' });
    await settle(page);
    await expect(page.getByText('Select a device')).toBeVisible();
    await row(page, laptop.device_id).getByRole('button', { name: /Laptop/ }).click();
    await page.clock.runFor(600);
    await expect(page.getByText('Quarterly report 2026.pdf')).toBeVisible();
    await page.getByRole('button', { name: 'Collapse chat panel' }).click();
    await page.clock.runFor(600);
    await expect(page.getByText('Select a device')).toBeVisible();
    expect(await calls(page, 'host:window.set_size')).toHaveLength(0);
  });

  test('pressing another device during a collapse cancels it and expands again', async ({ page }) => {
    await openPage(page, seed({ monitor: monitor(1920) }));
    await settle(page);
    await row(page, laptop.device_id).getByRole('button', { name: /Laptop/ }).click();
    await page.clock.runFor(600);
    await row(page, laptop.device_id).getByRole('button', { name: /Laptop/ }).click();
    await page.clock.runFor(100);
    await row(page, 'dev-phone').getByRole('button', { name: /Pixel 8/ }).click();
    await page.clock.runFor(1000);
    expect(await win(page)).toMatchObject({ width: 1100 });
    await expect(page.getByRole('heading', { name: 'Pixel 8' })).toBeVisible();
  });
});
