// The fight details window on the simulated party fight.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, fixtureAnswer, layoutProblems, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

async function open(answers = {}) {
  const fixtures = loadFixtures('details');
  // The skill document comes from a web service the tests do not reach: the program's refusal.
  const bridge = new FakeBridge(fixtures, { tool_window_ready: null, get_skill_specs: new Error('skill specs fetch failed'), ...answers });
  current = await pages.open('index.html?tool=details', { width: 760, height: 740, bridge });
  return { ...current, fixtures };
}

test('the current target with its actors: totals as the context gives them', async () => {
  const { page, bridge, fixtures, screenshot } = await open();
  const context = fixtureAnswer(fixtures, 'get_details_context', {});
  const target = context.targets.find((t) => t.targetId === context.currentTargetId);
  await page.waitForSelector('.details-actors tbody tr');
  assert.equal(await page.$eval('.details-target', (e) => e.value), String(target.targetId));
  // The boss by its name; a target without one by its whole id.
  const options = await page.$$eval('.details-target option', (list) => Object.fromEntries(list.map((o) => [o.value, o.textContent])));
  assert.match(options[target.targetId], /^Vorgath the Ashen · /);
  // The boss's row counts its adds and says so; each add is marked in the picker.
  assert.deepEqual(target.addTargetIds.length, 3);
  assert.equal(await page.textContent('.details-counts'), 'boss + 3 adds');
  for (const id of target.addTargetIds) {
    const add = context.targets.find((t) => t.targetId === id);
    assert.equal(options[id].split(' · ')[0], `${add.targetName || '#' + id} (add)`);
  }
  assert.ok(context.targets.every((t) => t.targetName), 'every target of the party fight has its name');
  // No buff moved damage between players: no empty credit column.
  assert.equal(await page.$('.details-actors [data-col="credit"]'), null);
  assert.equal(await page.textContent('.details-total'), target.totalDamage.toLocaleString('en-US'));
  const rows = await page.$$eval('.details-actors tbody tr', (list) => list.map((r) => r.dataset.actorId));
  assert.deepEqual(rows.sort(), Object.keys(target.actorDamage).sort());
  // The actor with most damage first, named from the context's actors.
  const [topId, topDamage] = Object.entries(target.actorDamage).sort((a, b) => b[1] - a[1])[0];
  const top = context.actors.find((a) => String(a.actorId) === topId);
  assert.equal(rows.length, Object.keys(target.actorDamage).length);
  assert.equal(await page.textContent('.details-actors tbody tr:first-child .name'), top.nickname);
  // The row counts the adds in every column: its hits are those of the boss
  // and its adds, as its damage is, not the boss's alone.
  const hitsOn = (id) => fixtureAnswer(fixtures, 'get_skill_details', { targetId: id }).skills
    .filter((s) => String(s.actorId) === topId).reduce((sum, s) => sum + s.time, 0);
  const bossHits = hitsOn(target.targetId);
  const hits = [target.targetId, ...target.addTargetIds].reduce((sum, id) => sum + hitsOn(id), 0);
  assert.ok(hits > bossHits);
  await page.waitForFunction((text) => document.querySelector('.details-actors tbody tr:first-child [data-col="hits"]')
    ?.textContent === text, hits.toLocaleString('en-US'));
  const share = await page.textContent('.details-actors tbody tr:first-child [data-col="share"]');
  assert.equal(share, ((topDamage / target.totalDamage) * 100).toFixed(1) + '%');
  assert.deepEqual(bridge.callsOf('get_skill_details'), [target.targetId, ...target.addTargetIds].map((id) => ({ targetId: id })));
  // No buff credit: rDPS reads as the DPS in every row and is folded, as on the meter.
  assert.equal(await page.$('.details-actors [data-col="rdps"]'), null);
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
  const { page, screenshot } = await open({ get_skill_details: (args) => (args.targetId === context.currentTargetId
    ? details : { ...fixtureAnswer(fixtures, 'get_skill_details', args), skills: [] }) });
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
  // Heals given and received, each counted by its own word.
  const heals = (details.healTimeline ?? []).filter((h) => h.healerId === direct.actorId || h.targetId === direct.actorId);
  const given = heals.filter((h) => h.healerId === direct.actorId).length;
  assert.match(await page.textContent('.details-heal-counts'), new RegExp(`^${given} given \\(.*\\) · ${heals.length - given} received$`));
  await screenshot('tool-details-actor');
});

test('skill names and texts from the skill document; credit where a buff moved damage', async () => {
  const fixtures = loadFixtures('details');
  const context = fixtureAnswer(fixtures, 'get_details_context', {});
  const details = fixtureAnswer(fixtures, 'get_skill_details', { targetId: context.currentTargetId });
  const skill = details.skills.find((s) => !s.isDot && !s.name);
  // The document as get_skill_specs answers it: one JSON string.
  const specs = JSON.stringify({ skills: [{ code: skill.code, name: 'Keen Strike', levels: [
    { level: 1, description: 'Strikes once.' }, { level: 2, description: 'Strikes twice.' }],
  specialities: [{ index: 1, description: 'Faster recovery.' }] }] });
  context.actors = context.actors.map((a) => (a.actorId === skill.actorId ? { ...a, rdpsAdded: 150000 } : a));
  const { page, bridge, screenshot } = await open({ get_skill_specs: specs, get_details_context: context });
  await page.waitForSelector('.details-actors [data-col="credit"]');
  assert.equal(await page.textContent(`.details-actors tr[data-actor-id="${skill.actorId}"] [data-col="credit"]`), '+150k');
  assert.match(await page.getAttribute('.details-actors th[data-col="credit"]', 'title'), /buffs added/);
  await page.click(`.details-actors tr[data-actor-id="${skill.actorId}"]`);
  const cell = `.details-skills tr[data-skill="${skill.code}"][data-dot="false"] .name`;
  await page.waitForFunction((c) => document.querySelector(c)?.textContent === 'Keen Strike', cell);
  assert.equal(await page.getAttribute(cell, 'data-tip'), `Keen Strike (${skill.code})\nStrikes twice.\nFaster recovery.`);
  assert.deepEqual(bridge.callsOf('get_skill_specs'), [{ locale: 'en' }]);
  // With credit rDPS differs from the DPS: its column shows.
  assert.ok(await page.isVisible('.details-actors th[data-col="rdps"]'));
  await screenshot('tool-details-specs');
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

test('it follows the meter: each push asks again, the figures change without a click, a picked target stays', async () => {
  const fixtures = loadFixtures('details');
  const final = fixtureAnswer(fixtures, 'get_details_context', {});
  const boss = final.targets.find((t) => t.targetId === final.currentTargetId);
  const hound = final.targets.find((t) => t.targetName === 'Ashen Hound');
  // Early in the fight: the hound is the current target; the boss not yet hit.
  let context = { ...final, currentTargetId: hound.targetId, targets: [{ ...hound, addTargetIds: [] }] };
  const { page, bridge } = await open({ get_details_context: () => context });
  await page.waitForSelector('.details-actors tbody tr');
  assert.match(await page.textContent('.details-target option:checked'), /^Ashen Hound · /);
  assert.equal(await page.$('.kit-button'), null, 'no Refresh button: the view follows by itself');
  // The meter pushes; the boss is the current target now.
  context = final;
  await current.emit('dps-update', { targetId: boss.targetId, battleTime: boss.battleTime });
  await page.waitForFunction((id) => document.querySelector('.details-target')?.value === String(id), boss.targetId);
  await page.waitForFunction((t) => document.querySelector('.details-total')?.textContent === t,
    boss.totalDamage.toLocaleString('en-US'));
  assert.ok(bridge.callsOf('get_details_context').length >= 2);
  // The player picks the hound: it stays picked through the next pushes.
  await page.selectOption('.details-target', String(hound.targetId));
  const asked = bridge.callsOf('get_details_context').length;
  await current.emit('dps-update', { targetId: boss.targetId, battleTime: boss.battleTime + 500 });
  await bridge.waitForCalls('get_details_context', asked + 1);
  await page.waitForFunction(() => document.querySelector('.details-actors tbody tr') !== null);
  assert.equal(await page.$eval('.details-target', (e) => e.value), String(hound.targetId));
  assert.equal(await page.textContent('.details-total'), hound.totalDamage.toLocaleString('en-US'));
});

test('"Count boss adds" sits in the view it changes, says what it changes and asks again', async () => {
  const { page, bridge } = await open({ set_boss_adds_enabled: null, update_settings: 'false' });
  await page.waitForSelector('.details-boss-adds input');
  assert.equal(await page.isChecked('.details-boss-adds input'), true);
  assert.match(await page.getAttribute('.details-boss-adds', 'data-tip'), /saved fights and the meter while it shows a boss/);
  const asked = bridge.callsOf('get_details_context').length;
  await page.click('.details-boss-adds input');
  await bridge.waitForCalls('get_details_context', asked + 1);
  assert.deepEqual(bridge.callsOf('set_boss_adds_enabled'), [{ enabled: false }]);
  await bridge.waitForCalls('update_settings', 1);
  assert.deepEqual(bridge.callsOf('update_settings'), [{ key: 'meter.bossAdds', value: 'false' }]);
  assert.equal(await page.isChecked('.details-boss-adds input'), false);
});

test('"Count boss adds" is set before a pull too, with no fight in scope', async () => {
  const empty = loadFixtures('empty');
  const { page, bridge, screenshot } = await open({
    get_details_context: fixtureAnswer(empty, 'get_details_context', {}),
    get_target_mode: fixtureAnswer(empty, 'get_target_mode', {}),
    set_boss_adds_enabled: null, update_settings: 'false' });
  await page.waitForSelector('.details-none');
  await page.waitForSelector('.details-boss-adds input');
  assert.equal(await page.isChecked('.details-boss-adds input'), true);
  await page.click('.details-boss-adds input');
  await bridge.waitForCalls('update_settings', 1);
  assert.deepEqual(bridge.callsOf('set_boss_adds_enabled'), [{ enabled: false }]);
  assert.deepEqual(bridge.callsOf('update_settings'), [{ key: 'meter.bossAdds', value: 'false' }]);
  assert.equal(await page.isChecked('.details-boss-adds input'), false);
  await screenshot('tool-details-before-pull');
});

test('names where known: the class in the page\'s language, a heal by its name, never "code (code)"', async () => {
  const fixtures = loadFixtures('details');
  const details = fixtureAnswer(fixtures, 'get_skill_details', { targetId: fixtureAnswer(fixtures, 'get_details_context', {}).currentTargetId });
  const heal = details.healTimeline[0];
  const unnamed = details.skills.find((s) => s.actorId === heal.healerId && !s.isDot);
  const specs = JSON.stringify({ skills: [{ code: heal.skillCode, name: 'Healing Light' }] });
  const { page } = await open({ get_skill_specs: specs });
  await page.waitForSelector(`.details-actors tr[data-actor-id="${heal.healerId}"]`);
  const icon = `.details-actors tr[data-actor-id="${heal.healerId}"] img.kit-icon`;
  assert.match(await page.getAttribute(icon, 'data-tip'), /^[A-Z][a-z]+$/, 'the class in English, not the game\'s Korean');
  await page.click(`.details-actors tr[data-actor-id="${heal.healerId}"]`);
  await page.waitForSelector('.details-heals');
  await page.waitForFunction(() => [...document.querySelectorAll('.details-heals td')].some((c) => c.textContent === 'Healing Light'));
  assert.equal(await page.$$eval('.details-heals td', (cells) => cells.some((c) => /^\d{6,}$/.test(c.textContent))), false);
  const tip = await page.getAttribute(`.details-skills tr[data-skill="${unnamed.code}"][data-dot="false"] .name`, 'data-tip');
  assert.equal(tip, String(unnamed.code), 'a skill without a name shows its code once');
});
