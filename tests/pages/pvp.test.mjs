// The PvP window after the encoder's arena fight.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, fixtureAnswer, layoutProblems, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

async function open(answers = {}) {
  const fixtures = loadFixtures('pvp');
  const bridge = new FakeBridge(fixtures, { tool_window_ready: null, ...answers });
  current = await pages.open('index.html?tool=pvp', { width: 420, height: 520, bridge });
  return { ...current, fixtures };
}

test('both sides with their totals, opponents and the kill', async () => {
  const { page, fixtures, screenshot } = await open();
  const summary = fixtureAnswer(fixtures, 'get_pvp_snapshot', {});
  await page.waitForSelector('.pvp-side[data-side="dealt"] .pvp-opponents');
  for (const side of ['dealt', 'taken']) {
    assert.equal(await page.textContent(`.pvp-side[data-side="${side}"] .pvp-side-total`),
      summary[side].total.toLocaleString('en-US'));
    const ids = await page.$$eval(`.pvp-side[data-side="${side}"] .pvp-opponents tr`, (l) => l.map((r) => r.dataset.id));
    assert.deepEqual(ids, summary[side].opponents.map((o) => String(o.id)));
  }
  assert.ok(summary.dealt.total > 0 && summary.taken.total > 0);
  assert.equal(await page.textContent('.pvp-kills'), summary.kills === 1 ? '1 kill' : `${summary.kills} kills`);
  const dead = summary.dealt.opponents.find((o) => o.dead);
  assert.match(await page.textContent(`.pvp-side[data-side="dealt"] tr[data-id="${dead.id}"]`), /☠.*1 kill/);
  // The own team from `get_pvp_teams`, with its members' HP.
  const teams = fixtureAnswer(fixtures, 'get_pvp_teams', {});
  const me = teams.own.members[0];
  assert.match(await page.textContent(`.pvp-team[data-team="own"] .pvp-member[data-name="${me.name}"] .pvp-hp-text`), /40k \/ 40k/);
  const layout = { rows: '.pvp-table tr, .pvp-member-line', cells: 'td, .pvp-member-line > *', clipped: '.name, .pvp-gear',
    groups: [] };
  assert.deepEqual(await layoutProblems(page, layout), []);
  await page.setViewportSize({ width: 280, height: 520 });
  assert.deepEqual(await layoutProblems(page, layout), []);
  await page.setViewportSize({ width: 420, height: 520 });
  await screenshot('tool-pvp');
});

test('"pvp-snapshot" and "pvp-team-snapshot" replace what is shown', async () => {
  const { page, emit, fixtures, screenshot } = await open();
  await page.waitForSelector('.pvp-side[data-side="dealt"] .pvp-opponents');
  const summary = fixtureAnswer(fixtures, 'get_pvp_snapshot', {});
  summary.dealt.total = 99999;
  summary.kills = 3;
  await emit('pvp-snapshot', summary);
  await page.waitForFunction(() => document.querySelector('.pvp-kills')?.textContent === '3 kills');
  assert.equal(await page.textContent('.pvp-side[data-side="dealt"] .pvp-side-total'), '99,999');
  const teams = fixtureAnswer(fixtures, 'get_pvp_teams', {});
  teams.opponents.members.push({ id: 2001, name: 'Rook', job: '궁성', cp: 51000, gs: null, hp: 10000, maxHp: 40000, dead: false,
    total: 7200, perSecond: 1440, buffs: [{ skillCode: 14010000, startedMs: 0, durationMs: 8000, abnormalId: 140101,
      remainingMs: 5200, stackCount: null }], debuffs: [] });
  await emit('pvp-team-snapshot', teams);
  await page.waitForSelector('.pvp-team[data-team="opponents"] .pvp-member[data-name="Rook"] .pvp-buff');
  assert.match(await page.textContent('.pvp-team[data-team="opponents"] .pvp-member[data-name="Rook"]'), /CP 51,000/);
  await screenshot('tool-pvp-events');
});

test('after a restart, before any fight, the own team names the own character as the program knows it', async () => {
  const restart = loadFixtures('own-restart');
  const own = fixtureAnswer(restart, 'get_own_character', {});
  assert.ok(own.nickname, 'the program names the character stored by the last session');
  const { page, screenshot } = await open({
    get_pvp_snapshot: fixtureAnswer(restart, 'get_pvp_snapshot', {}),
    get_pvp_teams: fixtureAnswer(restart, 'get_pvp_teams', {}),
    get_own_character: own,
  });
  await page.waitForSelector(`.pvp-team[data-team="own"] .pvp-member[data-name="${own.nickname}"]`);
  assert.equal(await page.$('.pvp-team[data-team="own"] .pvp-none'), null);
  assert.equal(await page.textContent('.pvp-team[data-team="opponents"] .pvp-none'), 'No members');
  await screenshot('tool-pvp-restart');
});
