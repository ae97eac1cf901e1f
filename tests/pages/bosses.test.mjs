// The world bosses and upcoming activities tool windows, on meterctl's
// answers for a fresh data folder and after the encoder's Verteron
// field-boss timer session.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { FakeBridge, fixtureAnswer, layoutProblems, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

// The rows a player sees: a boss the catalogue lists under several codes
// (one name, zone and time) is one row, under its first code.
function oneRowEach(roster) {
  const seen = new Set();
  return roster.filter((r) => {
    if (!r.name || /^#?\d+$/.test(r.name)) return true;
    const key = JSON.stringify([r.name, r.regionName ?? '', r.isSpawned ? 'up' : r.spawnAtMs]);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// The roster's spawn times by boss code, from a fixture set.
function spawnTimes(set) {
  const roster = fixtureAnswer(loadFixtures(set), 'get_field_boss_roster', {});
  return new Map(roster.filter((r) => r.spawnAtMs !== null).map((r) => [r.code, r.spawnAtMs]));
}

async function open(kind, set, answers = {}, size = { width: 620, height: 560 }) {
  const bridge = new FakeBridge(loadFixtures(set), { tool_window_ready: null, fit_tool_widget: null, ...answers });
  current = await pages.open(`index.html?tool=${kind}`, { ...size, bridge });
  return current;
}

const rosterCodes = (page) => page.$$eval('.boss-roster tbody tr[data-code]', (rows) => rows.map((r) => Number(r.dataset.code)));
const COUNTDOWN = /^in (\d+ s|\d+ min|\d+ h( \d+ min)?|\d+ d( \d+ h)?)$/;

describe('bosses', () => {
  test('a fresh folder: bosses by zone, next spawn first, the ones without a time folded', async () => {
    const { page, bridge, screenshot } = await open('bosses', 'bosses-fresh');
    await page.waitForSelector('.boss-roster tbody tr[data-code]');
    const roster = fixtureAnswer(loadFixtures('bosses-fresh'), 'get_field_boss_roster', {});
    assert.equal(roster.length, 85);
    assert.equal(await page.textContent('.tool-title'), 'World bosses');
    // Only the bosses with a time show at first, each zone's soonest first, the zone due first on top.
    const timed = oneRowEach(roster).filter((r) => r.spawnAtMs !== null || r.isSpawned);
    const shown = await rosterCodes(page);
    assert.deepEqual([...shown].sort(), timed.map((r) => r.code).sort());
    const spawnOf = new Map(roster.map((r) => [r.code, r.spawnAtMs]));
    const zoneOf = new Map(roster.map((r) => [r.code, r.regionName]));
    const firstOfZone = shown.filter((code, i) => i === 0 || zoneOf.get(shown[i - 1]) !== zoneOf.get(code));
    assert.deepEqual(firstOfZone.map((c) => spawnOf.get(c)), firstOfZone.map((c) => spawnOf.get(c)).sort((a, b) => a - b));
    for (const code of shown) {
      // A spawn the fixtures gave may have gone by since they were made (at
      // midnight, say): the page says so.
      const countdown = spawnOf.get(code) > Date.now() ? COUNTDOWN : /^(passed|in \d+ s)$/;
      assert.match(await page.textContent(`.boss-roster tr[data-code="${code}"] .boss-countdown`), countdown, String(code));
      assert.equal(await page.textContent(`.boss-roster tr[data-code="${code}"] .boss-source`), '–');
    }
    // Unfolding every zone shows every boss, the unknown ones with no countdown.
    for (const button of await page.$$('.boss-fold-button')) await button.click();
    assert.deepEqual([...await rosterCodes(page)].sort(), oneRowEach(roster).map((r) => r.code).sort());
    for (const row of roster.filter((r) => r.spawnAtMs === null && !r.isSpawned)) {
      assert.equal(await page.textContent(`.boss-roster tr[data-code="${row.code}"] .boss-countdown`), '–', String(row.code));
    }
    for (const button of await page.$$('.boss-fold-button')) await button.click();
    // The roster is the one list: no second list of the same spawns below it.
    assert.equal(await page.$('.boss-upcoming'), null);
    assert.deepEqual(bridge.callsOf('get_field_boss_roster')[0], {});
    assert.deepEqual(await layoutProblems(page, { rows: '.boss-table tr', cells: 'td', clipped: '.kit-ellipsis', groups: [] }), []);
    await screenshot('tool-bosses-fresh');
  });

  test('the simulated Verteron session: the boss that is up, timers, sources and zones', async () => {
    const { page, screenshot } = await open('bosses', 'bosses');
    await page.waitForSelector('.boss-roster tr.up');
    const row = (code) => `.boss-roster tr[data-code="${code}"]`;
    // Up now, seen by this program, in the zone the player is in and their home zone.
    assert.equal(await page.getAttribute(row(2100003), 'class'), 'boss-row up here home');
    assert.equal(await page.textContent(`${row(2100003)} .boss-countdown`), 'Up now');
    assert.equal(await page.textContent(`${row(2100003)} .boss-source`), 'Seen');
    assert.match(await page.textContent(`${row(2100003)} .boss-zone`), /here home$/);
    // Due in about 39 minutes and in about 3 hours of the fixture's making
    // (a loaded run opens the page minutes later): minutes, or hours and
    // minutes, within a minute of the time left.
    const spawnAt = spawnTimes('bosses');
    for (const [code, unit] of [[2100040, /^in (\d+) min$/], [2100050, /^in (\d+) h(?: (\d+) min)?$/]]) {
      const text = await page.textContent(`${row(code)} .boss-countdown`);
      const found = text.match(unit);
      assert.ok(found, `${code}: ${text}`);
      const minutes = found.length > 2 ? Number(found[1]) * 60 + Number(found[2] ?? 0) : Number(found[1]);
      assert.ok(Math.abs(minutes - (spawnAt.get(code) - Date.now()) / 60000) <= 1.5, `${code}: ${text}`);
    }
    // A timer without a time: folded with its zone's unknown bosses; unfolded, the source and no countdown.
    assert.equal(await page.$(row(2100076)), null);
    await page.click(`.boss-group[data-zone="${await page.$eval(row(2100003), (r) => r.closest('tbody').dataset.zone)}"] .boss-fold-button`);
    assert.equal(await page.textContent(`${row(2100076)} .boss-countdown`), '–');
    assert.equal(await page.textContent(`${row(2100076)} .boss-source`), 'Seen');
    // An Altgard boss: neither flag.
    for (const button of await page.$$('.boss-fold-button[aria-expanded="false"]')) await button.click();
    assert.equal(await page.getAttribute(row(2400017), 'class'), 'boss-row');
    // The zone the player is in, with the boss that is up, comes first.
    assert.equal(await page.$eval('.boss-roster tbody tr[data-code]', (r) => r.dataset.code), '2100003');
    await page.$eval('.boss-roster tr.up', (e) => e.scrollIntoView({ block: 'center' }));
    await screenshot('tool-bosses');
  });

  test('a boss the catalogue lists under several codes is one row per spawn', async () => {
    const fixtures = loadFixtures('bosses');
    const roster = fixtureAnswer(fixtures, 'get_field_boss_roster', {});
    const timed = roster.filter((r) => r.spawnAtMs !== null && !r.isSpawned);
    const [first, second, third] = timed;
    // Three codes of one boss with the same zone and time, as a named catalogue gives them.
    const named = roster.map((r) => ([first.code, second.code, third.code].includes(r.code)
      ? { ...r, name: 'Guardian Lord Nahma', regionName: first.regionName, spawnAtMs: first.spawnAtMs } : r));
    const schedule = fixtureAnswer(fixtures, 'get_field_boss_schedule', {}).map((r) => ([first.code, second.code, third.code]
      .includes(r.code) ? { ...r, name: 'Guardian Lord Nahma', regionName: first.regionName, spawnAtMs: first.spawnAtMs } : r));
    const { page, screenshot } = await open('bosses', 'bosses', { get_field_boss_roster: named });
    await page.waitForSelector('.boss-roster tbody tr[data-code]');
    const codes = new Set(await rosterCodes(page));
    assert.equal([first.code, second.code, third.code].filter((c) => codes.has(c)).length, 1);
    await screenshot('tool-bosses-one-row');
    await current.close();

    const activities = await open('activities', 'bosses', { get_field_boss_schedule: schedule }, { width: 240, height: 400 });
    await activities.page.waitForSelector('.activity-boss');
    const listed = await activities.page.$$eval('.activity-boss', (rows) => rows.map((r) => Number(r.dataset.code)));
    assert.ok([first.code, second.code, third.code].filter((c) => listed.includes(c)).length <= 1, listed.join(', '));
    // In a narrow window a time stays on one line; a long name wraps, not cut.
    const lines = await activities.page.$$eval('.activity-countdown, .activity-time', (cells) => cells.map((c) =>
      Math.round(c.getBoundingClientRect().height / parseFloat(getComputedStyle(c).lineHeight))));
    assert.ok(lines.every((n) => n === 1), JSON.stringify(lines));
    assert.equal(await activities.page.$('.activity-name.kit-ellipsis'), null);
    await activities.screenshot('tool-activities-narrow');
  });

  test('names are shown as text, and the answers are asked again', async () => {
    const name = '<img src=x onerror=window.__hit=1>';
    const fixtures = loadFixtures('bosses');
    const { page, bridge } = await open('bosses', 'bosses', {
      get_field_boss_roster: () => fixtureAnswer(fixtures, 'get_field_boss_roster', {})
        .map((r) => (r.code === 2100003 ? { ...r, name, regionName: '<b>zone</b>' } : r)),
    });
    await page.waitForSelector('.boss-roster tr[data-code="2100003"]');
    assert.equal(await page.textContent('.boss-roster tr[data-code="2100003"] .boss-name'), name);
    assert.match(await page.textContent('.boss-roster tr[data-code="2100003"] .boss-zone'), /^<b>zone<\/b>/);
    assert.equal(await page.$('.boss-name img, .boss-zone b'), null);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    const asked = (command) => bridge.callsOf(command).length;
    for (let i = 0; i < 400 && asked('get_field_boss_roster') < 2; ++i) await new Promise((r) => setTimeout(r, 25));
    assert.ok(bridge.callsOf('get_field_boss_roster').length >= 2, 'the roster is asked again');
  });
});

describe('activities', () => {
  test('lists the next world events and field-boss spawns, and fits the window to them', async () => {
    // The fixture's times are the next ones after it was made: one may have
    // started since (on the hour, say), so the schedule is moved to lie ahead.
    const made = fixtureAnswer(loadFixtures('bosses'), 'get_world_event_schedule', {});
    const shift = Math.max(0, Date.now() + 600_000 - Math.min(...made.map((e) => e.startsAtMs)));
    const events = made.map((e) => ({ ...e, startsAtMs: e.startsAtMs + shift }));
    const { page, bridge, screenshot } = await open('activities', 'bosses', { get_world_event_schedule: events },
      { width: 300, height: 340 });
    await page.waitForSelector('.activity-boss');
    const kinds = await page.$$eval('.activity-event', (rows) => rows.map((r) => r.dataset.kind));
    assert.deepEqual(kinds, events.filter((e) => e.startsAtMs > Date.now()).map((e) => e.kind));
    assert.ok(kinds.includes('blackCloudMerchant'));
    assert.equal(await page.textContent('.activity-event[data-kind="blackCloudMerchant"] .activity-name'),
      'Black Cloud merchant');
    for (const text of await page.$$eval('.activity-countdown', (c) => c.map((e) => e.textContent))) {
      assert.match(text, COUNTDOWN);
    }
    const bosses = await page.$$eval('.activity-boss', (rows) => rows.map((r) => Number(r.dataset.code)));
    assert.equal(bosses.length, 5);
    // The five soonest spawns of the roster, soonest first, a boss listed
    // under several codes once (which five depends on the time of day).
    const spawnOf = spawnTimes('bosses');
    const schedule = fixtureAnswer(loadFixtures('bosses'), 'get_field_boss_schedule', {});
    const soonest = oneRowEach(schedule.filter((r) => r.spawnAtMs > Date.now()))
      .map((r) => r.spawnAtMs).sort((a, b) => a - b);
    assert.deepEqual(bosses.map((code) => spawnOf.get(code)), soonest.slice(0, 5));
    const fits = bridge.callsOf('fit_tool_widget');
    assert.ok(fits.length >= 1);
    const height = await page.$eval('.activities', (e) => e.scrollHeight);
    assert.deepEqual(fits.at(-1), { height });
    assert.ok(height < 340, `the content (${height} px) is shorter than the window`);
    await page.setViewportSize({ width: 300, height });
    await screenshot('tool-activities');
  });

  test('a list taller than its window scrolls inside it, and a name that wraps asks for the height again', async () => {
    const start = Date.now() + 600_000;
    const events = Array.from({ length: 14 }, (_, i) => ({ kind: i === 0 ? 'a rift portal with a name long enough to wrap'
      : 'invasion', startsAtMs: start + i * 3_600_000 }));
    const { page, bridge, screenshot } = await open('activities', 'bosses', { get_world_event_schedule: events },
      { width: 300, height: 200 });
    await page.waitForSelector('.activity-boss');
    // Asked for all of it; the screen's limit is the program's to apply.
    await page.waitForFunction(() => document.querySelectorAll('.activity').length === 19);
    const whole = await page.$eval('.mini-content', (e) => e.offsetHeight);
    await bridge.waitForCalls('fit_tool_widget', 1);
    assert.ok(bridge.callsOf('fit_tool_widget').at(-1).height > whole, JSON.stringify(bridge.callsOf('fit_tool_widget')));
    // The window stays 200 px: the frame ends at its bottom and the list scrolls.
    const box = await page.$eval('.activities', (e) => e.getBoundingClientRect().bottom);
    assert.ok(box <= 200, `the view ends at ${box}`);
    const body = await page.$eval('.mini-body', (e) => ({ overflow: getComputedStyle(e).overflowY, scroll: e.scrollHeight,
      client: e.clientHeight }));
    assert.equal(body.overflow, 'auto');
    assert.ok(body.scroll > body.client, JSON.stringify(body));
    await page.$eval('.mini-body', (e) => { e.scrollTop = e.scrollHeight; });
    const last = await page.$eval('.activity:last-child', (e) => e.getBoundingClientRect().bottom);
    assert.ok(last <= 200, `the last row ends at ${last}`);
    await screenshot('tool-activities-scrolled');
    // Narrower, the long name takes another line: the content is taller, the height asked again.
    const asked = bridge.callsOf('fit_tool_widget').length;
    await page.setViewportSize({ width: 220, height: 200 });
    await bridge.waitForCalls('fit_tool_widget', asked + 1);
    assert.ok(bridge.callsOf('fit_tool_widget').at(-1).height > bridge.callsOf('fit_tool_widget')[asked - 1].height);
  });

  test('an event that starts keeps its row until its next start comes: the window keeps its height', async () => {
    const startsAt = Date.now() + 1500;
    const later = Date.now() + 600_000;
    const events = () => [{ kind: 'invasion', startsAtMs: Date.now() < startsAt ? startsAt : startsAt + 3_600_000 },
      { kind: 'abyssRift', startsAtMs: later }].sort((a, b) => a.startsAtMs - b.startsAtMs);
    const { page, bridge } = await open('activities', 'bosses', { get_world_event_schedule: events },
      { width: 300, height: 340 });
    await page.waitForSelector('.activity-boss');
    const fitted = await page.$eval('.activities', (e) => e.scrollHeight);
    await page.evaluate(() => {
      window.fewestEvents = document.querySelectorAll('.activity-event').length;
      new MutationObserver(() => {
        window.fewestEvents = Math.min(window.fewestEvents, document.querySelectorAll('.activity-event').length);
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.waitForFunction(() => [...document.querySelectorAll('.activity-event')].map((r) => r.dataset.kind).join()
      === 'abyssRift,invasion', null, { timeout: 15_000 });
    assert.equal(await page.evaluate(() => window.fewestEvents), 2);
    assert.equal(bridge.callsOf('fit_tool_widget').at(-1).height, fitted);
    assert.equal(await page.$eval('.activities', (e) => e.scrollHeight), fitted);
  });

  test('an unknown kind is shown by its name, as text', async () => {
    const { page } = await open('activities', 'bosses-fresh', {
      get_world_event_schedule: [{ kind: '<i>newEvent</i>', startsAtMs: Date.now() + 600_000 }],
    }, { width: 300, height: 340 });
    await page.waitForSelector('.activity-event');
    assert.equal(await page.textContent('.activity-event .activity-name'), '<i>newEvent</i>');
    assert.equal(await page.$('.activity-event i'), null);
  });
});
