// The fight details window on the simulated party fight.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, fixtureAnswer, layoutProblems, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

async function open(answers = {}) {
  const fixtures = loadFixtures('details');
  const bridge = new FakeBridge(fixtures, { tool_window_ready: null, ...answers });
  current = await pages.open('index.html?tool=details', { width: 760, height: 740, bridge });
  return { ...current, fixtures };
}

test('the current target with its actors: totals as the context gives them', async () => {
  const { page, bridge, fixtures, screenshot } = await open();
  const context = fixtureAnswer(fixtures, 'get_details_context', {});
  const target = context.targets.find((t) => t.targetId === context.currentTargetId);
  await page.waitForSelector('.details-actors tbody tr');
  assert.equal(await page.$eval('.details-target', (e) => e.value), String(target.targetId));
  assert.equal(await page.textContent('.details-total'), target.totalDamage.toLocaleString('en-US'));
  const rows = await page.$$eval('.details-actors tbody tr', (list) => list.map((r) => r.dataset.actorId));
  assert.deepEqual(rows.sort(), Object.keys(target.actorDamage).sort());
  // The actor with most damage first, named from the context's actors.
  const [topId, topDamage] = Object.entries(target.actorDamage).sort((a, b) => b[1] - a[1])[0];
  const top = context.actors.find((a) => String(a.actorId) === topId);
  assert.equal(rows.length, Object.keys(target.actorDamage).length);
  assert.equal(await page.textContent('.details-actors tbody tr:first-child .name'), top.nickname);
  const skills = fixtureAnswer(fixtures, 'get_skill_details', { targetId: target.targetId }).skills
    .filter((s) => String(s.actorId) === topId);
  const hits = skills.reduce((sum, s) => sum + s.time, 0);
  assert.equal(await page.textContent('.details-actors tbody tr:first-child [data-col="hits"]'), hits.toLocaleString('en-US'));
  const share = await page.textContent('.details-actors tbody tr:first-child [data-col="share"]');
  assert.equal(share, ((topDamage / target.totalDamage) * 100).toFixed(1) + '%');
  assert.deepEqual(bridge.callsOf('get_skill_details'), [{ targetId: target.targetId }]);
  const layout = { rows: '.details-table tr', cells: 'td, th', clipped: '.name', groups: [] };
  assert.deepEqual(await layoutProblems(page, layout), []);
  await screenshot('tool-details');
  // The window's least width keeps name, damage and DPS.
  await page.setViewportSize({ width: 280, height: 300 });
  assert.deepEqual(await layoutProblems(page, layout), []);
  assert.ok(await page.isVisible('.details-actors tbody tr:first-child [data-col="dps"]'));
  await screenshot('tool-details-narrow');
});

test("an actor's skills keep direct hits and damage over time apart; a skill shows its hit times", async () => {
  const fixtures = loadFixtures('details');
  const context = fixtureAnswer(fixtures, 'get_details_context', {});
  const details = fixtureAnswer(fixtures, 'get_skill_details', { targetId: context.currentTargetId });
  // The same skill code once more as damage over time.
  const direct = details.skills.find((s) => !s.isDot);
  details.skills.push({ ...direct, isDot: true, dmg: 1234, time: 7, hitTimestamps: direct.hitTimestamps.slice(0, 7) });
  const { page, screenshot } = await open({ get_skill_details: details });
  await page.click(`.details-actors tr[data-actor-id="${direct.actorId}"]`);
  const rows = `.details-skills tr[data-skill="${direct.code}"]`;
  await page.waitForSelector(rows);
  const kinds = await page.$$eval(rows, (list) => list.map((r) => [r.dataset.dot, r.querySelector('[data-col="kind"]').textContent,
    r.querySelector('[data-col="hits"]').textContent]));
  assert.deepEqual(kinds.sort(), [['false', 'Direct', String(direct.time)], ['true', 'DoT', '7']]);
  await page.click(`${rows}[data-dot="false"]`);
  await page.waitForSelector('.details-chart canvas');
  assert.match(await page.textContent('.details-chart figcaption'), /hits per second/);
  await page.waitForSelector('.details-timelines');
  await screenshot('tool-details-actor');
});

test('personal scope asks for the own character on the current target', async () => {
  const { page, bridge, fixtures, screenshot } = await open();
  const context = fixtureAnswer(fixtures, 'get_details_context', {});
  const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
  await page.waitForSelector('.details-personal');
  await page.check('.details-personal');
  await page.waitForSelector('.details-actor .details-skills tbody tr');
  const args = { targetIds: [context.currentTargetId], actorId: snapshot.localPlayerId };
  assert.deepEqual(bridge.callsOf('get_personal_skill_details'), [args]);
  const own = fixtureAnswer(fixtures, 'get_personal_skill_details', args);
  assert.equal(await page.$$eval('.details-skills tbody tr', (l) => l.length), own.skills.length);
  await screenshot('tool-details-personal');
});

test('a refused personal scope shows the reason', async () => {
  const { page } = await open({ get_personal_skill_details: new Error('Personal skill scope changed') });
  await page.waitForSelector('.details-personal');
  await page.check('.details-personal');
  await page.waitForSelector('.kit-error-text');
  assert.equal(await page.textContent('.kit-error-text'), 'Personal skill scope changed');
});
