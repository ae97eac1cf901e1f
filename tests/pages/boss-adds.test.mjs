// "Count boss adds" unticked in Fight details after the party fight, the
// meter on Boss: the meter and the details count the same targets before and
// after, each as the program answers (meterctl's answers before and after the
// switch, and the setting's event it printed).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { join } from 'node:path';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests, webDir } from './harness.mjs';

const { formatNumber } = await import(join(webDir, 'kit/format.js'));

const pages = pageTests();

const on = loadFixtures('adds-on');
const off = loadFixtures('adds-off');

// What both windows read: the scope, the party's total and each player's
// damage (by name, most first).
async function counted(meter, details) {
  const total = Number((await details.textContent('.details-total')).replaceAll(',', ''));
  const rows = (page, row, name, damage) => page.$$eval(row, (list, [n, d]) => list.map((r) =>
    [r.querySelector(n).firstChild.textContent, r.querySelector(d).textContent].join(' ')), [name, damage]);
  return {
    meter: [await meter.textContent('.scope'), await meter.textContent('.footer .total'),
      ...await rows(meter, '.rows-view .row', '[data-col="name"]', '[data-col="amount"]')],
    details: [(await details.$('.details-counts')) ? await details.textContent('.details-counts') : 'boss alone',
      'DMG ' + formatNumber(total), ...await rows(details, '.details-actors tbody tr', '.name', '[data-col="damage"]')],
  };
}

test('adds switched after a fight: the meter and Fight details agree, as the program counts', async () => {
  // One program behind both windows: its answers follow the switch.
  const program = { adds: true };
  const now = () => (program.adds ? on : off);
  const answer = (command) => (args) => fixtureAnswer(now(), command, args);
  const shared = {
    get_dps_snapshot: answer('get_dps_snapshot'), get_details_context: answer('get_details_context'),
    get_skill_details: answer('get_skill_details'), get_target_mode: answer('get_target_mode'),
    set_boss_adds_enabled: (args) => {
      const done = fixtureAnswer(on, 'set_boss_adds_enabled', args);
      program.adds = args.enabled;
      return done;
    },
    update_settings: (args) => fixtureAnswer(on, 'update_settings', args),
    get_skill_specs: new Error('skill specs fetch failed'), tool_window_ready: null,
  };
  const open = (path, set, size) => pages.open(path, { ...size, bridge: new FakeBridge(loadFixtures(set), shared) });
  const meter = await open('index.html', 'party', { width: 400, height: 300 });
  const details = await open('index.html?tool=details', 'details', { width: 760, height: 740 });
  await meter.page.waitForSelector('.scope');
  await details.page.waitForSelector('.details-counts');
  const before = await counted(meter.page, details.page);
  assert.deepEqual(before.meter, before.details);
  assert.equal(before.meter[0], 'boss + 3 adds');

  await details.page.click('.details-boss-adds input');
  await details.bridge.waitForCalls('update_settings', 1);
  // The program tells every window of the stored switch.
  for (const change of fixtureAnswer(off, 'setting-changed', {})) {
    for (const p of [meter, details]) await p.emit('setting-changed', change);
  }
  await details.page.waitForSelector('.details-counts', { state: 'detached' });
  await meter.page.waitForFunction(() => document.querySelector('.scope')?.textContent === 'boss alone');
  const context = fixtureAnswer(off, 'get_details_context', {});
  const boss = context.targets.find((t) => t.targetId === context.currentTargetId);
  await details.page.waitForFunction((text) => document.querySelector('.details-total')?.textContent === text,
    boss.totalDamage.toLocaleString('en-US'));
  const afterSwitch = await counted(meter.page, details.page);
  assert.deepEqual(afterSwitch.meter, afterSwitch.details);
  assert.notDeepEqual(afterSwitch.meter, before.meter);
  assert.equal(await details.page.isChecked('.details-boss-adds input'), false);
  await meter.screenshot('meter-boss-adds-off');
  await details.screenshot('tool-details-boss-adds-off');
});
