// The Android layout's screens and the settings page's update card, in both themes and both
// languages, kept under test-results/screenshots for review and checked by axe.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from '@playwright/test';
import { conversation, expect, laptop, message, now, openPage, phone, seed, settings, settle, test } from '../fixtures';

const update = {
  current_version: '1.1.2', latest_version: '1.2.0', published_at: '2026-12-01T08:00:00Z',
  download_page: 'https://skiffdrop.app/download', update_available: true,
};
const history = Array.from({ length: 6 }, (_, i) =>
  message(i % 2 ? phone.device_id : laptop.device_id, {
    file_type: i % 2 ? 'image' : 'text',
    file_name: i % 2 ? `photo-${i}.jpg` : `Shopping list ${i}`,
    direction: i % 2 ? 'receive' : 'send',
    timestamp: now - i * 3 * 3600_000,
  }),
);

async function shot(page: Page, name: string) {
  await page.waitForTimeout(400);
  await page.screenshot({ path: `test-results/screenshots/${name}.png` });
  const axe = await new AxeBuilder({ page }).analyze();
  const bad = axe.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
  expect(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
}

for (const theme of ['light', 'dark'] as const) {
  for (const language of ['en', 'zh'] as const) {
    const t = (zh: string, en: string) => (language === 'zh' ? zh : en);
    test(`Android layout and update card, ${theme}, ${language}`, async ({ page }) => {
      test.setTimeout(240_000);
      await page.setViewportSize({ width: 390, height: 780 });
      await openPage(
        page,
        {
          ...seed({
            settings: settings({ theme, language }),
            chats: { [laptop.device_id]: conversation(laptop.device_id), [phone.device_id]: [] },
            history,
          }),
          android: { sharedFiles: JSON.stringify({ paths: ['/storage/emulated/0/DCIM/a.jpg', '/storage/emulated/0/DCIM/b.jpg'] }) },
        },
        { before: `window.__mock.answerNext('check_for_updates', ${JSON.stringify(update)});` },
      );
      await expect(page.getByRole('heading', { name: t('设备中心', 'Devices') })).toBeVisible();
      await settle(page);
      await page.clock.resume();
      const suffix = `${theme}-${language}`;
      await shot(page, `android-devices-${suffix}`);
      await page.getByRole('button', { name: /Laptop/ }).click();
      await expect(page.getByText('Quarterly report 2026.pdf')).toBeVisible();
      await shot(page, `android-chat-${suffix}`);
      await page.evaluate(() => window.__SKIFFDROP_HANDLE_ANDROID_BACK__?.());
      const tabs = page.getByRole('navigation');
      await tabs.getByRole('button', { name: t('历史', 'History') }).click();
      await expect(page.getByText('Shopping list 0')).toBeVisible();
      await shot(page, `android-history-${suffix}`);
      await tabs.getByRole('button', { name: t('设置', 'Settings') }).click();
      await expect(page.getByRole('radiogroup', { name: t('接收位置', 'Receive location') })).toBeVisible();
      await shot(page, `android-settings-${suffix}`);
      await page.getByRole('switch', { name: t('触感反馈', 'Haptics') }).scrollIntoViewIfNeeded();
      await shot(page, `android-settings-switches-${suffix}`);
      const card = page.getByRole('group', { name: t('软件更新', 'Software updates') });
      await card.scrollIntoViewIfNeeded();
      await shot(page, `android-settings-update-${suffix}`);

      // The desktop settings page with its update card in view.
      const desktop = await page.context().newPage();
      await openPage(desktop, seed({ settings: settings({ theme, language }) }), {
        before: `window.__mock.answerNext('check_for_updates', ${JSON.stringify(update)});`,
      });
      await settle(desktop);
      await desktop.clock.resume();
      await desktop.getByRole('button', { name: t('设置', 'Settings'), exact: true }).click();
      await desktop.getByRole('group', { name: t('软件更新', 'Software updates') }).scrollIntoViewIfNeeded();
      await shot(desktop, `settings-update-card-${suffix}`);
    });
  }
}
