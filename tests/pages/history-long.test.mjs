// The replay of the long boss fight: ten minutes, 24 players, 300,000 hits.
// The harness hands so long an answer to the page through its server (the
// driver's connection took tens of seconds for it); the program's bridge
// hands the text to the page, which parses it. The load time (that parse
// plus the page's own work from the answer to the painted view) is printed
// for reading, not asserted: it depends on how busy the machine is.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { FakeBridge, launchBrowser, loadFixtures, openPage, startServer } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const damageShown = (page) => page.$$eval('.replay-damage tbody tr', (rows) => Object.fromEntries(
  rows.map((r) => [r.dataset.actor, Number(r.querySelector('[data-col="damage"]').dataset.value)])));
const cursorAt = (page, fraction) => page.$eval('.replay-cursor', (input, f) => {
  const started = performance.now();
  input.value = String(Math.round(Number(input.max) * f));
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return new Promise((resolve) => requestAnimationFrame(() => resolve(Math.round(performance.now() - started))));
}, fraction);

test('ten minutes of 24 players and 300,000 hits load and scrub', async () => {
  const fixtures = loadFixtures('history-long');
  const bridge = new FakeBridge(fixtures, { tool_window_ready: null, get_character_checklist: null, get_dps_snapshot: null,
    get_own_character: null });
  // Times the bridge's parse of the long answer.
  await browser.context.addInitScript(() => {
    const parse = JSON.parse;
    window.__bigParseMs = 0;
    JSON.parse = function timedParse(text, reviver) {
      const started = performance.now();
      const value = parse(text, reviver);
      if (typeof text === 'string' && text.length > 1e6) window.__bigParseMs += performance.now() - started;
      return value;
    };
  });
  const current = await openPage(browser, server.origin, 'replay.html', { width: 1120, height: 760, bridge });
  const { page, screenshot, errors } = current;
  await page.waitForFunction(() => document.body.dataset.replayLoadMs !== undefined, null, { timeout: 240_000 });
  const times = await page.evaluate(() => ({ ...document.body.dataset, parseMs: Math.round(window.__bigParseMs) }));
  const [{ answer: view }] = fixtures.load_replay_view;
  const pageMs = Number(times.replayLoadMs) - Number(times.replayAnsweredMs) + times.parseMs;
  console.log(`long replay (${view.damage.hits.length} hits, ${view.data.events.length} events): ` +
    `parse ${times.parseMs} ms + build ${times.replayBuildMs} ms, painted ${pageMs} ms after the answer's text ` +
    `arrived (${times.replayLoadMs} ms after the call through the test's bridge)`);
  assert.equal(await page.$$eval('.replay-damage tbody tr', (r) => r.length), 24);
  // The recorder's rings hold the last part of so long a fight: the page says from when.
  const from = view.data.availableFromMs - view.data.fightStartMs;
  assert.ok(!view.data.complete && from > 0, 'the long fight outgrows the recorder');
  assert.match(await page.textContent('.replay-incomplete'), new RegExp(`from ${String(Math.floor(from / 60000)).padStart(2, '0')}:\\d\\d on\\.$`));

  await cursorAt(page, 0.25);
  const quarter = await damageShown(page);
  const moved = await cursorAt(page, 0.75);
  const later = await damageShown(page);
  console.log(`long replay: a cursor move painted in ${moved} ms`);
  assert.notDeepEqual(later, quarter, 'a cursor move changes the values at the cursor');
  for (const id of Object.keys(quarter)) assert.ok(later[id] > quarter[id], `actor ${id}`);
  await cursorAt(page, 0.5);
  await screenshot('tool-replay-long');
  await current.close();
  assert.deepEqual(errors, [], 'the page reported errors');
});
