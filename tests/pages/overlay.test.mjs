// The combat-assist panels (web/overlay.html) behind a fake bridge, one
// window per kind as the program opens them. Answers come from meterctl
// after the simulated party fight: only the own cooldowns are still running
// then, so the lists of the other kinds are made from those real items.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { FakeBridge, fixtureAnswer, launchBrowser, loadFixtures, openPage, startServer } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__injected = 1">';

let server;
let browser;
let fixtures;
let current = null;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  // The program's initialisation script names the panel; here the query does.
  await browser.context.addInitScript(() => {
    const panel = new URLSearchParams(window.location.search).get('panel');
    if (panel !== null) window.__ASSIST_PANEL = panel;
  });
  fixtures = loadFixtures('assist');
});
after(async () => {
  await browser?.close();
  await server?.close();
});
afterEach(async () => {
  if (!current) return;
  const { errors } = current;
  await current.close();
  current = null;
  assert.deepEqual(errors, [], 'the page reported errors');
});

const snapshot = (panel) => fixtureAnswer(fixtures, 'get_combat_assist', { panel });
const ownCooldowns = () => snapshot('cooldown').cooldowns;

async function open(panel, answers = {}) {
  const bridge = new FakeBridge(fixtures, { set_combat_assist_size: null, combat_assist_start_drag: null, ...answers });
  current = await openPage(browser, server.origin, `overlay.html?panel=${panel}`, { width: 340, height: 220, bridge });
  return current;
}

const texts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent.trim()));

// The last size the panel reported, once it reports `hasContent`.
async function reported(page, bridge, hasContent) {
  // A loaded machine may take a while over the first layout.
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const sizes = bridge.callsOf('set_combat_assist_size');
    const last = sizes[sizes.length - 1];
    if (last && last.hasContent === hasContent) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`no size report with hasContent=${hasContent}: ${JSON.stringify(bridge.callsOf('set_combat_assist_size'))}`);
}

test('the cooldown panel draws the own cooldowns by code and reports its size', async () => {
  const { page, bridge, screenshot } = await open('cooldown');
  const items = ownCooldowns();
  assert.ok(items.length >= 2, 'the party fight leaves running cooldowns');
  await page.waitForSelector('.assist-item');
  assert.deepEqual(await texts(page, '.assist-item .assist-name'), items.map((i) => String(i.skillCode)));
  assert.equal(await page.$eval('.assist-title', (e) => e.textContent), 'Cooldowns');
  const size = await reported(page, bridge, true);
  const box = await page.$eval('.assist-panel', (e) => e.getBoundingClientRect().toJSON());
  assert.equal(size.panel, 'cooldown');
  assert.equal(size.width, Math.ceil(box.width));
  assert.equal(size.height, Math.ceil(box.height));
  // It asks again a few times a second.
  await bridge.waitForCalls('get_combat_assist', 3);
  assert.ok(bridge.callsOf('get_combat_assist').every((args) => args.panel === 'cooldown'));
  await screenshot('overlay-cooldown');

  await page.hover('.assist-grip');
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(bridge.callsOf('combat_assist_start_drag'), [{ panel: 'cooldown' }]);
});

test('charges, stacks and ready cooldowns', async () => {
  const [first, second] = ownCooldowns();
  const answer = snapshot('cooldown');
  answer.cooldowns = [
    { ...first, charges: 1, maxCharges: 3, remainingMs: 3400 },
    { ...second, remainingMs: 0 },
  ];
  const { page, screenshot } = await open('cooldown', { get_combat_assist: answer });
  await page.waitForSelector('.assist-charges');
  assert.equal(await page.$eval('.assist-charges', (e) => e.textContent), '1/3');
  assert.deepEqual(await texts(page, '.assist-time'), ['3.4', 'ready']);
  await screenshot('overlay-cooldown-charges');
});

test('buff and debuff panels show stacks and remaining time; empty ones draw nothing', async () => {
  for (const [panel, list, title] of [['buff', 'buffs', 'Buffs'], ['target', 'targetDebuffs', 'Target debuffs'],
    ['targetBuff', 'targetBuffs', 'Target buffs'], ['targetCooldown', 'targetCooldowns', 'Target cooldowns']]) {
    // The fight's own answer for this panel: nothing running.
    let opened = await open(panel);
    assert.deepEqual(snapshot(panel)[list], [], `${panel} is empty after the fight`);
    await reported(opened.page, opened.bridge, false);
    assert.equal(await opened.page.$('.assist-item'), null);
    await current.close();
    assert.deepEqual(current.errors, []);

    const kind = panel === 'buff' ? 'buff' : panel;
    const answer = snapshot(panel);
    answer[list] = ownCooldowns().map((item, i) => ({ ...item, kind, stackCount: i === 0 ? 4 : null,
      remainingMs: 12000 + i * 1000 }));
    opened = await open(panel, { get_combat_assist: answer });
    await opened.page.waitForSelector('.assist-item');
    assert.equal(await opened.page.$eval('.assist-title', (e) => e.textContent), title);
    assert.deepEqual(await texts(opened.page, '.assist-stacks'), ['×4']);
    assert.equal((await texts(opened.page, '.assist-time'))[0], '12');
    await reported(opened.page, opened.bridge, true);
    await opened.screenshot(`overlay-${panel}`);
    if (panel !== 'targetCooldown') {
      await current.close();
      assert.deepEqual(current.errors, []);
    }
  }
});

test('boss casts show their progress and whether they are on the player', async () => {
  const [item] = ownCooldowns();
  const answer = snapshot('bossCast');
  assert.deepEqual(answer.bossCasts, []);
  answer.bossCasts = [
    { casterId: 9001, mobCode: 2100, skillCode: item.skillCode, targetId: answer.localId, targetIsMe: true,
      startedMs: answer.nowMs - 1000, castMs: 4000, remainingMs: 3000 },
    { casterId: 9001, mobCode: 2100, skillCode: item.skillCode + 5, targetId: 7, targetIsMe: false,
      startedMs: answer.nowMs - 3000, castMs: 4000, remainingMs: 1000 },
  ];
  const { page, bridge, screenshot } = await open('bossCast', { get_combat_assist: answer });
  await page.waitForSelector('.assist-cast');
  assert.equal(await page.$$eval('.assist-cast.on-me', (l) => l.length), 1);
  assert.equal(await page.$eval('.assist-cast.on-me .assist-on-me', (e) => e.textContent), 'on you');
  const widths = await page.$$eval('.assist-cast .assist-fill', (l) => l.map((e) => e.style.width));
  assert.deepEqual(widths, ['25%', '75%']);
  await reported(page, bridge, true);
  await screenshot('overlay-bossCast');
});

test('target stats and the ally cooldowns with the ally name, inserted as text', async () => {
  const stats = snapshot('targetStats');
  assert.equal(stats.targetStats, null);
  stats.targetStats = { nickname: HOSTILE, gearScore: 3210, combatPower: null, entityId: 5005 };
  let opened = await open('targetStats', { get_combat_assist: stats });
  await opened.page.waitForSelector('.assist-stats');
  assert.equal(await opened.page.$eval('.assist-stats-name', (e) => e.textContent), HOSTILE);
  assert.deepEqual(await texts(opened.page, '.assist-stats-value'), ['GS 3,210', 'CP –']);
  assert.equal(await opened.page.$('.assist-panel img'), null);
  await opened.screenshot('overlay-targetStats');
  await current.close();
  assert.deepEqual(current.errors, []);

  const ally = snapshot('allyCooldown');
  ally.allyName = 'Healbot';
  ally.allyCooldowns = ownCooldowns().map((item) => ({ ...item, kind: 'allyCooldown', casterId: 1003 }));
  opened = await open('allyCooldown', { get_combat_assist: ally });
  await opened.page.waitForSelector('.assist-ally');
  assert.equal(await opened.page.$eval('.assist-ally', (e) => e.textContent), 'Healbot');
  assert.equal(await opened.page.$$eval('.assist-item', (l) => l.length), ally.allyCooldowns.length);
  assert.equal(await opened.page.evaluate(() => window.__injected), undefined);
  await opened.screenshot('overlay-allyCooldown');
});

test('the notify panel draws the live toasts with their tone', async () => {
  const toasts = fixtureAnswer(fixtures, 'get_notify_toasts', {});
  assert.deepEqual(toasts.map((t) => t.tone), ['warn', 'info']);
  const { page, bridge, screenshot } = await open('notify');
  await page.waitForSelector('.assist-toast');
  assert.deepEqual(await texts(page, '.assist-toast'), ['Boss enrage in 30 s', 'Fight saved <b>now</b>']);
  assert.deepEqual(await page.$$eval('.assist-toast', (l) => l.map((e) => e.dataset.tone)), ['warn', 'info']);
  assert.equal(await page.$('.assist-toast b'), null);
  assert.equal(bridge.callsOf('get_combat_assist').length, 0);
  await reported(page, bridge, true);
  await screenshot('overlay-notify');
});

test('a pushed toast shows at once, before the timer asks again, and reports content', async () => {
  const toasts = fixtureAnswer(fixtures, 'get_notify_toasts', {});
  // The timer's first call, made before the push, is answered (empty) only
  // after it: the toast shows from the push, and stays through that answer.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let answered = 0;
  const { page, bridge, emit } = await open('notify', {
    get_notify_toasts: () => (++answered === 1 ? held.then(() => []) : toasts.slice(0, 1)),
  });
  await reported(page, bridge, false);
  await emit('notify-toasts', toasts.slice(0, 1));
  await page.waitForSelector('.assist-toast');
  assert.equal(answered, 1, 'shown before the timer asked again');
  // A call is made only after the one before it answered: the second call
  // means the held, empty answer is in.
  release();
  await bridge.waitForCalls('get_notify_toasts', 2);
  assert.deepEqual(await texts(page, '.assist-toast'), ['Boss enrage in 30 s'], 'the older empty answer does not hide it');
  await reported(page, bridge, true);
});

test('the PvP teams panel follows the team snapshot event', async () => {
  const { page, bridge, emit, screenshot } = await open('pvpTeams');
  await reported(page, bridge, false);
  const member = (id, name, hp, dead = false) => ({ buffs: [], cp: null, dead, debuffs: [], gs: null, hp, id,
    job: 'Cleric', maxHp: 10000, name, perSecond: 0, total: 0 });
  await emit('pvp-team-snapshot', {
    teams: { activeMs: 0, localId: 1, matchKey: null, nowMs: 0, ownPartyGroups: [], rosterConfirmed: true,
      truncated: false,
      own: { members: [member(1, 'Me', 10000), member(2, 'Friend', 2500)], perSecond: 0, total: 0 },
      opponents: { members: [member(3, HOSTILE, 0, true)], perSecond: 0, total: 0 } },
    viewportHeight: 900,
  });
  await page.waitForSelector('.assist-member');
  assert.deepEqual(await texts(page, '.assist-side.own .assist-time'), ['100%', '25%']);
  assert.equal(await page.$eval('.assist-side.opponents .assist-name', (e) => e.textContent), HOSTILE);
  assert.equal(await page.$$eval('.assist-member.dead', (l) => l.length), 1);
  await reported(page, bridge, true);
  assert.equal(bridge.callsOf('get_combat_assist').length, 0);
  await screenshot('overlay-pvpTeams');
});

test('an unknown or missing kind draws nothing and asks for nothing', async () => {
  const { page, bridge } = await open('nope');
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(await page.$('.assist-panel'), null);
  assert.deepEqual(bridge.calls, []);
});
