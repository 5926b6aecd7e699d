// Every view of the pane fits the pane at the smallest expanded window, 800 × 500, with the
// sidebar at each end of its range, and where the settings take two columns: nothing cut at
// the right, no sideways scrolling.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from '@playwright/test';
import { conversation, expect, laptop, message, now, openDevice, openPage, phone, seed, settings, settle, test } from '../fixtures';

// Boxes are measured where they come to rest, after the pane's slide-in and the like.
const settled = (page: Page) =>
  page.evaluate(() =>
    Promise.all(
      document.getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );

// What sticks out of the pane or makes anything in it scroll sideways (a text cut with an
// ellipsis on purpose does neither).
const overflow = (page: Page) =>
  page.locator('main').evaluate((pane) => {
    const right = pane.getBoundingClientRect().right;
    const found: string[] = [];
    for (const element of [pane, ...pane.querySelectorAll<HTMLElement>('*')]) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const name = `${element.tagName.toLowerCase()}.${[...element.classList].slice(0, 3).join('.')} "${(element.textContent ?? '').trim().slice(0, 30)}"`;
      if (box.right > right + 0.5) found.push(`${name} ends at ${Math.round(box.right)} past ${Math.round(right)}`);
      const style = getComputedStyle(element);
      if (element.scrollWidth > element.clientWidth + 1 && (style.overflowX === 'auto' || style.overflowX === 'scroll')) {
        found.push(`${name} scrolls sideways (${element.scrollWidth} > ${element.clientWidth})`);
      }
      // Inside a scrolled list, nothing reaches into the list's own margin at the right: an
      // engine with wider letters would scroll it sideways.
      if (style.overflowY === 'auto' && element.firstElementChild instanceof HTMLElement) {
        const content = element.firstElementChild;
        const edge = content.getBoundingClientRect().right - parseFloat(getComputedStyle(content).paddingRight);
        for (const inner of content.querySelectorAll<HTMLElement>('*')) {
          const at = inner.getBoundingClientRect();
          if (at.width > 0 && at.height > 0 && at.right > edge + 0.5) {
            found.push(`${inner.tagName.toLowerCase()}.${[...inner.classList].slice(0, 3).join('.')} "${(inner.textContent ?? '').trim().slice(0, 30)}" ends at ${Math.round(at.right)} past its list's margin at ${Math.round(edge)}`);
          }
        }
      }
    }
    return [...new Set(found)];
  });

const history = Array.from({ length: 6 }, (_, i) =>
  message(i % 2 ? phone.device_id : laptop.device_id, {
    file_name: i % 2 ? `a-very-long-file-name-without-breaks-${'x'.repeat(40)}.zip` : `Meeting notes ${i}`,
    file_type: i % 2 ? 'archive' : 'text',
    direction: i % 2 ? 'receive' : 'send',
    timestamp: now - i * 3600_000,
  }),
);

for (const language of ['en', 'zh'] as const) {
  for (const [width, sidebar] of [[800, 420], [800, 380], [1280, 420]] as const) {
    test(`every view fits ${width} × 500 with a ${sidebar} px sidebar (${language})`, async ({ page }) => {
      await page.setViewportSize({ width, height: 500 });
      await openPage(page, seed({ settings: settings({ language }), chats: { [laptop.device_id]: conversation(laptop.device_id) }, history }));
      await settle(page);
      await openDevice(page, laptop.device_id, /Laptop/);
      await page.clock.runFor(1000);
      const divider = page.getByRole('separator');
      await divider.focus();
      await page.keyboard.press(sidebar === 420 ? 'End' : 'Home');
      await expect(divider).toHaveAttribute('aria-valuenow', String(sidebar));
      const pane = (await page.locator('main').boundingBox())!;
      expect(Math.round(pane.x + pane.width)).toBe(width);

      const views: Array<[string, () => Promise<void>]> = [
        ['conversation', async () => {}],
        ['history', async () => {
          await page.getByRole('button', { name: language === 'zh' ? '历史' : 'History', exact: true }).click();
        }],
        ['settings', async () => {
          await page.getByRole('button', { name: language === 'zh' ? '设置' : 'Settings', exact: true }).click();
        }],
      ];
      for (const [name, open] of views) {
        await open();
        await page.clock.runFor(1000);
        await settled(page);
        expect(await overflow(page), name).toEqual([]);
      }
      // The settings below the fold fit as well, and so does an invalid field's hint.
      await page.getByLabel(language === 'zh' ? '速度限制（MB/s，0 表示不限速）' : 'Speed limit (MB/s, 0 is unlimited)').fill('1.5');
      await page.locator('main .smooth-scroll').evaluate((el) => el.scrollTo({ top: el.scrollHeight, behavior: 'instant' }));
      await page.clock.runFor(500);
      await settled(page);
      expect(await overflow(page), 'settings, scrolled').toEqual([]);
      await page.screenshot({ path: `test-results/screenshots/settings-${width}x500-sidebar-${sidebar}-${language}.png` });
    });
  }
}

for (const theme of ['light', 'dark'] as const) {
  for (const language of ['en', 'zh'] as const) {
    test(`the error banner is opaque over the settings header and passes axe (${theme}, ${language})`, async ({ page }) => {
      await openPage(page, seed({ settings: settings({ theme, language }) }));
      await settle(page);
      await page.getByRole('button', { name: language === 'zh' ? '设置' : 'Settings', exact: true }).click();
      await page.clock.runFor(500);
      await page.evaluate(() => window.__mock.fail('update_settings', 'Failed to save settings: database is locked (code 5)'));
      await page.getByRole('switch').first().click();
      await page.clock.runFor(300);
      const alert = page.getByRole('alert');
      await expect(alert).toBeVisible();
      const colour = await alert.evaluate((el) => getComputedStyle(el).backgroundColor);
      expect(colour).toMatch(/^rgb\(/);
      await page.clock.resume();
      await settled(page);
      await page.screenshot({ path: `test-results/screenshots/error-banner-${theme}-${language}.png` });
      const axe = await new AxeBuilder({ page }).include('[role="alert"]').analyze();
      expect(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
    });
  }
}
