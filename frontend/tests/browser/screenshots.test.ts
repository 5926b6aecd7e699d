// Each main view in both themes and both languages, kept under test-results/screenshots for
// review, each checked by axe for critical and serious findings.
import AxeBuilder from '@axe-core/playwright';
import { conversation, expect, laptop, message, now, openPage, phone, seed, settings, tablet, test, settle } from '../fixtures';

const history = Array.from({ length: 12 }, (_, i) =>
  message(i % 2 ? phone.device_id : laptop.device_id, {
    file_type: i % 3 === 0 ? 'text' : i % 3 === 1 ? 'image' : 'archive',
    file_name: i % 3 === 0 ? `Meeting notes ${i}` : i % 3 === 1 ? `photo-${i}.jpg` : `backup-${i}.zip`,
    direction: i % 2 ? 'receive' : 'send',
    status: i === 4 ? 'failed' : 'completed',
    error: i === 4 ? 'Connection refused' : null,
    file_size: 1_000_000 * (i + 1),
    timestamp: now - i * 5 * 3600_000,
  }),
);

for (const theme of ['light', 'dark'] as const) {
  for (const language of ['en', 'zh'] as const) {
    test(`main views, ${theme}, ${language}`, async ({ page }) => {
      test.setTimeout(240_000);
      await openPage(
        page,
        seed({
          settings: settings({ theme, language }),
          chats: { [laptop.device_id]: conversation(laptop.device_id), [phone.device_id]: [] },
          history,
        }),
      );
      const shot = async (name: string, audit = true) => {
        await page.waitForTimeout(400);
        await page.screenshot({ path: `test-results/screenshots/${name}-${theme}-${language}.png` });
        if (!audit) return;
        const axe = await new AxeBuilder({ page }).analyze();
        const bad = axe.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
        expect(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
      };
      await expect(page.getByRole('button', { name: /Laptop/ })).toBeVisible();
      await settle(page);
      // axe waits on real timers, so the clock runs on from here.
      await page.clock.resume();
      await page.setViewportSize({ width: 380, height: 680 });
      await shot('devices');
      await page.setViewportSize({ width: 1100, height: 680 });
      await page.getByRole('button', { name: /Laptop/ }).click();
      await expect(page.getByText('Quarterly report 2026.pdf')).toBeVisible();
      await shot('conversation');
      const running = page.locator('main ol > li').nth(3);
      await running.hover();
      await running.getByRole('button', { name: language === 'zh' ? '暂停' : 'Pause' }).hover();
      await expect(page.getByRole('tooltip')).toBeVisible();
      await shot('conversation-tooltip');
      await page.locator('main textarea').fill(language === 'zh' ? '晚上见\n带上硬盘' : 'See you tonight\nBring the drive');
      await page.locator('main header button[aria-haspopup="menu"]').click();
      await shot('conversation-more-menu');
      await page.keyboard.press('Escape');
      await page.locator('main ol > li').first().locator('p').nth(1).click({ button: 'right' });
      await shot('conversation-message-menu');
      await page.keyboard.press('Escape');
      await page.locator('main .composer-bar button[aria-haspopup="menu"]').click();
      await shot('conversation-attach-menu');
      await page.keyboard.press('Escape');
      const pane = await page.locator('main').boundingBox();
      await page.evaluate((at) => window.__mock.drag('enter', at, ['/home/user/Pictures/beach.jpg']), {
        x: pane!.x + pane!.width / 2,
        y: pane!.y + pane!.height / 2,
      });
      await expect(page.getByText(language === 'zh' ? '释放文件开始传输' : 'Release to start transfer')).toBeVisible();
      await shot('conversation-drop-veil');
      await page.evaluate(() => window.__mock.drag('leave'));
      await page.getByRole('button', { name: language === 'zh' ? '历史' : 'History', exact: true }).click();
      await expect(page.getByText('Meeting notes 0')).toBeVisible();
      await shot('history');
      await page.getByRole('button', { name: language === 'zh' ? '设置' : 'Settings', exact: true }).click();
      await expect(page.getByText('Device Identity').or(page.getByText('本机身份'))).toBeVisible();
      await shot('settings');
      await page.getByLabel(language === 'zh' ? '速度限制（MB/s，0 表示不限速）' : 'Speed limit (MB/s, 0 is unlimited)').fill('2.5');
      await shot('settings-speed-hint');
      await page.locator('main .smooth-scroll').evaluate((el) => el.scrollTo({ top: el.scrollHeight, behavior: 'instant' }));
      await shot('settings-lower', false);
      void tablet;
    });
  }
}
