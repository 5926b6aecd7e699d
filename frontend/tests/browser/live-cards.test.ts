// Transfer cards while transfers live: a pause that the other side undoes, a link that stalls,
// tooltips that go with their buttons, one double click that does one thing, and reports that
// arrive out of their order.
import type { Locator, Page } from '@playwright/test';
import { callCount, conversation, expect, laptop, openDevice, openPage, seed, settle, test } from '../fixtures';

const items = (page: Page) => page.locator('main ol > li');
const tooltip = (page: Page) => page.getByRole('tooltip');
const emit = (page: Page, message: Record<string, unknown>) =>
  page.evaluate((m) => window.__mock.emit('chat-message-updated', m), message);
// What the back end holds of a message: the next history answer reads it.
const store = (page: Page, id: string, fields: Record<string, unknown>) =>
  page.evaluate(
    ([messageId, values]) => {
      const found = window.__mock.data.chats['dev-laptop'].find((m) => (m as { message_id: string }).message_id === messageId);
      Object.assign(found as object, values);
    },
    [id, fields] as const,
  );

// The pane slides in on real time, not on the test's clock; a tooltip rightly goes while its
// button moves, so the tests wait for the pane to come to rest.
const settledMotion = (page: Page) =>
  page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))),
  );

// The pointer comes to rest on an element once the element itself is at rest: a list that
// follows its newest message may still be scrolling, and smooth scrolling runs on real time.
// Its box, where the pointer rests.
async function restOn(page: Page, target: Locator) {
  let box = (await target.boundingBox())!;
  for (let still = 0, tries = 0; still < 3 && tries < 50; tries += 1) {
    await page.clock.runFor(100);
    await settledMotion(page);
    await page.waitForTimeout(50);
    const now = (await target.boundingBox())!;
    still = Math.abs(now.x - box.x) < 0.5 && Math.abs(now.y - box.y) < 0.5 ? still + 1 : 0;
    box = now;
  }
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  return box;
}

async function openLaptop(page: Page) {
  const list = conversation(laptop.device_id);
  await openPage(page, seed({ chats: { [laptop.device_id]: list } }));
  await settle(page);
  await openDevice(page, laptop.device_id, /Laptop/);
  await settledMotion(page);
  return {
    running: list.find((m) => m.status === 'transferring')!,
    failed: list.find((m) => m.status === 'failed')!,
  };
}

test('a pause made here gives way once the back end, having held it, reports the transfer running again', async ({ page }) => {
  const { running } = await openLaptop(page);
  const card = items(page).nth(3);

  // The command answers: the back end holds the pause. Reports from before it change nothing,
  // the resume of the other side shows at once.
  await page.evaluate(() => window.__mock.setDelay('pause_transfer', 400));
  await card.getByRole('button', { name: 'Pause' }).click();
  await expect(card).toContainText('Paused');
  await emit(page, { ...running, progress: 48 });
  await page.clock.runFor(500);
  await expect(card).toContainText('Paused');
  await expect(card).not.toContainText('/s');
  await store(page, running.message_id, { status: 'transferring', progress: 60, speed: 3_145_728 });
  await emit(page, { ...running, progress: 60, speed: 3_145_728 });
  await expect(card).toContainText('3.00 MB/s');
  await expect(card).toContainText('60%');
  await page.clock.runFor(1500);
  await expect(card).not.toContainText('Paused');

  // The back end's own "paused" report holds it before the command has answered.
  await page.evaluate(() => window.__mock.setDelay('pause_transfer', 5000));
  await card.getByRole('button', { name: 'Pause' }).click();
  await emit(page, { ...running, progress: 62, speed: 3_145_728 });
  await expect(card).toContainText('Paused');
  await emit(page, { ...running, status: 'paused', progress: 62, speed: null });
  await expect(card).toContainText('Paused');
  await emit(page, { ...running, progress: 70, speed: 3_145_728 });
  await expect(card).toContainText('70%');
  await expect(card).toContainText('3.00 MB/s');
});

test('a transfer that stops moving shows no speed, and shows it again when its bytes move', async ({ page }) => {
  const { running } = await openLaptop(page);
  const card = items(page).nth(3);
  const activity = card.locator('p', { hasText: /B \/ / }).locator('span');
  await expect(activity).toHaveText('2.00 MB/s');
  // 8 MiB at 2 MiB/s: a round of three 4 MiB chunks takes 6 s, so after 12 s without progress
  // the speed no longer holds. The conversation's refreshes bring the same progress meanwhile.
  await page.clock.runFor(11_000);
  await expect(activity).toHaveText('2.00 MB/s');
  await page.clock.runFor(1500);
  await expect(activity).toHaveText('Transferring');
  const stalledAt = await card.locator('.h-1 > div').evaluate((bar) => bar.style.width);
  await page.clock.runFor(3000);
  expect(await card.locator('.h-1 > div').evaluate((bar) => bar.style.width)).toBe(stalledAt);

  await store(page, running.message_id, { progress: 50 });
  await emit(page, { ...running, progress: 50 });
  await expect(activity).toHaveText('2.00 MB/s');
});

test('tooltips go with their buttons: pressed, replaced, moved or under an open menu', async ({ page }) => {
  const { running } = await openLaptop(page);
  const failedCard = items(page).nth(4);
  const retry = failedCard.getByRole('button', { name: 'Retry' });
  await failedCard.hover();
  const button = await restOn(page, retry);
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveText('Retry');
  const tip = (await tooltip(page).boundingBox())!;
  expect(tip.y).toBeGreaterThanOrEqual(button.y + button.height);

  // Retry, then the second press of a double click at the same place: whatever the card now
  // shows there does not take it, and the old tooltip is gone.
  await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
  await expect(tooltip(page)).toHaveCount(0);
  const cancel = failedCard.getByRole('button', { name: 'Cancel' });
  await expect(cancel).toBeVisible();
  await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
  expect(await callCount(page, 'retry_transfer')).toBe(1);
  expect(await callCount(page, 'cancel_transfer')).toBe(0);
  expect(await callCount(page, 'pause_transfer')).toBe(0);
  await page.clock.runFor(600);
  await expect(page.locator('[role="tooltip"]', { hasText: 'Retry' })).toHaveCount(0);
  // Once the moment has passed, the press is the user's own.
  await cancel.click();
  expect(await callCount(page, 'cancel_transfer')).toBe(1);
  // The canceled card is lower: the list settles first.
  await page.clock.runFor(1000);
  await settledMotion(page);

  // A tooltip whose button moves goes: the list scrolls under the resting pointer.
  const runningCard = items(page).nth(3);
  await runningCard.hover();
  await restOn(page, runningCard.getByRole('button', { name: 'Pause' }));
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveText('Pause');
  await page.locator('main .chat-scroll').evaluate((list) => list.scrollBy({ top: -40, behavior: 'instant' }));
  await page.clock.runFor(100);
  await expect(tooltip(page)).toHaveCount(0);
  void running;

  // Pause, and Resume in its place under the pointer: one double click pauses and no more.
  const pause = runningCard.getByRole('button', { name: 'Pause' });
  const pauseBox = (await pause.boundingBox())!;
  await page.mouse.dblclick(pauseBox.x + pauseBox.width / 2, pauseBox.y + pauseBox.height / 2);
  const resume = runningCard.getByRole('button', { name: 'Resume' });
  await expect(resume).toBeVisible();
  const resumeBox = (await resume.boundingBox())!;
  expect(Math.abs(resumeBox.x - pauseBox.x)).toBeLessThan(1);
  expect(await callCount(page, 'pause_transfer')).toBe(1);
  expect(await callCount(page, 'resume_transfer')).toBe(0);

  // More actions: its tooltip never covers its menu.
  const more = page.getByRole('button', { name: 'More actions' });
  await more.hover();
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveText('More actions');
  await more.click();
  await expect(page.getByRole('menu', { name: 'More actions' })).toBeVisible();
  await expect(tooltip(page)).toHaveCount(0);
  await page.clock.runFor(1500);
  await expect(tooltip(page)).toHaveCount(0);
  // An entry of the open menu still tells why it is disabled.
  await page.getByRole('menuitem', { name: 'Clear this device' }).hover();
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveText('Transfers in progress cannot be cleared. Cancel them or wait until they finish.');
  await page.getByRole('menuitem', { name: 'Edit alias' }).click();

  // Save alias: gone with its button.
  const save = page.getByRole('button', { name: 'Save alias' });
  await save.hover();
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveText('Save alias');
  await save.click();
  await expect(save).toHaveCount(0);
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveCount(0);
});

test('a device row\'s drop hint leaves with the pointer\'s press and with the row\'s change', async ({ page }) => {
  await openPage(page, seed());
  await settle(page);
  await settledMotion(page);
  const laptopRow = page.locator(`[data-device-drop-id="${laptop.device_id}"]`);
  await laptopRow.getByRole('button', { name: /Laptop/ }).hover();
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveText('Drop files here to send');
  await laptopRow.getByRole('button', { name: /Laptop/ }).click();
  await expect(tooltip(page)).toHaveCount(0);
  // Resting on the row after the press shows nothing over the conversation.
  await page.clock.runFor(2000);
  await expect(tooltip(page)).toHaveCount(0);

  await page.mouse.move(5, 5);
  await laptopRow.getByRole('button', { name: /Laptop/ }).hover();
  await page.clock.runFor(600);
  await expect(tooltip(page)).toHaveText('Drop files here to send');
  // The device goes offline with the next poll: the row no longer takes files.
  await page.evaluate(() => {
    window.__mock.data.devices.find((d) => d.device_id === 'dev-laptop')!.is_online = false;
  });
  await page.clock.runFor(800);
  await expect(tooltip(page)).toHaveCount(0);
});

test('an older report replayed over an overtaken answer never moves a finished transfer back', async ({ page }) => {
  const { running } = await openLaptop(page);
  const card = items(page).nth(3);
  // Each history answer is overtaken by a progress event, three rounds and the last one too:
  // the last answer is applied and the events of its round are replayed over it.
  await page.evaluate(() => window.__mock.setDelay('get_chat_history', 300));
  await page.clock.runFor(1000);
  for (let round = 0; round < 4; round += 1) {
    if (round === 3) await store(page, running.message_id, { status: 'completed', progress: 100, speed: null });
    await emit(page, { ...running, progress: 50 + round });
    await page.clock.runFor(300);
  }
  await page.clock.runFor(50);
  await expect(card).toContainText('Done');
  await expect(card).not.toContainText('100%');
  await page.clock.runFor(1000);
  await expect(card).toContainText('Done');
});
