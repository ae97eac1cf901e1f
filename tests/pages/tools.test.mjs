// The tool-window frame (index.html?tool=<kind>, replay.html) and the dock
// in headless Chromium behind a fake bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { FakeBridge, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

const STATUS = {
  settings: false, history: true, pets: false, checklist: false, bosses: true, party: false, details: false,
  dock: true, miniChecklist: false, activities: false, replay: false, merchant: false, cubes: true, pvp: false,
  minimap: false, meter: true,
};

async function open(path, answers, size) {
  const bridge = new FakeBridge({}, { get_settings: {}, tool_panel_status: STATUS, ...answers });
  current = await pages.open(path, { ...size, bridge });
  return current;
}

describe('tool frame', () => {
  test('reports ready with the kind of its address and shows the payload, then each "tool-open"', async () => {
    const { page, bridge, emit, screenshot } = await open('index.html?tool=minimap',
      { tool_window_ready: { id: 7 } }, { width: 760, height: 640 });
    await page.waitForSelector('.tool-payload');
    assert.deepEqual(bridge.callsOf('tool_window_ready'), [{ kind: 'minimap' }]);
    // A kind without a view of its own shows its name.
    assert.equal(await page.textContent('.tool-placeholder'), 'minimap');
    assert.equal(await page.textContent('.tool-payload'), '{"id":7}');
    await emit('tool-open', { id: 9 });
    await page.waitForFunction(() => document.querySelector('.tool-payload')?.textContent === '{"id":9}');
    await screenshot('tool-frame-placeholder');
    await page.click('.tool-close');
    await page.waitForFunction(() => true);
    assert.deepEqual(bridge.callsOf('close_tool_panel'), [{ kind: 'minimap' }]);
  });

  test('replay.html is the frame of the replay window', async () => {
    const { page, bridge } = await open('replay.html', {
      tool_window_ready: null, get_replay_fights: [], get_character_checklist: null, get_dps_snapshot: null,
    }, { width: 640, height: 480 });
    await page.waitForSelector('.replay-none');
    assert.deepEqual(bridge.callsOf('tool_window_ready'), [{ kind: 'replay' }]);
    assert.equal(await page.textContent('.tool-title'), 'Combat replay');
    assert.equal(await page.$('.tool-payload'), null);
  });
});

describe('tool lock', () => {
  test('a lockable tool shows its lock from its setting, again on "tool-lock" and "lock-unlock"', async () => {
    const settings = { 'tools.party.locked': 'true', 'tools.pets.locked': 'true' };
    const { page, emit, screenshot } = await open('index.html?tool=party',
      { tool_window_ready: null, get_settings: () => settings, get_party_room: null }, { width: 360, height: 300 });
    await page.waitForSelector('.kit-lock-mark');
    assert.equal(await page.textContent('.kit-lock-mark'), 'Locked');
    assert.equal(await page.$eval('body', (b) => b.classList.contains('tool-locked')), true);
    await screenshot('tool-locked');
    settings['tools.party.locked'] = 'false';
    await emit('tool-lock', false);
    await page.waitForSelector('.kit-lock-mark', { state: 'detached' });
    settings['tools.party.locked'] = 'true';
    await emit('lock-unlock', null);
    await page.waitForSelector('.kit-lock-mark');
    await current.close();

    // A window that cannot be locked never shows the mark.
    const pets = await open('index.html?tool=minimap', { tool_window_ready: null, get_settings: () => settings });
    await pets.page.waitForSelector('.tool-placeholder');
    await pets.emit('tool-lock', true);
    await pets.page.waitForTimeout(100);
    assert.equal(await pets.page.$('.kit-lock-mark'), null);
  });
});

describe('dock', () => {
  const lit = (page) => page.$$eval('.dock-button.lit', (list) => list.map((e) => e.dataset.kind));

  test('vertical by default, buttons lit from the status, a click toggles its kind', async () => {
    const { page, bridge, emit, screenshot } = await open('index.html?tool=dock', { tool_window_ready: null },
      { width: 42, height: 466 });
    await page.waitForSelector('.dock-button.lit[data-kind="bosses"]');
    assert.deepEqual((await lit(page)).sort(), ['bosses', 'cubes', 'history', 'meter']);
    assert.ok(await page.$('.tool-dock.vertical'));
    const last = await page.$eval('.dock-button:last-child', (e) => e.getBoundingClientRect().bottom);
    assert.ok(last <= 466, `the last button ends at ${last}`);
    // Every button an icon, no text; its label as tooltip and accessible
    // name; the open tools pressed.
    const buttons = await page.$$eval('.dock-button', (list) => list.map((e) => ({
      kind: e.dataset.kind, text: e.textContent.trim(), title: e.title, name: e.getAttribute('aria-label'),
      pressed: e.getAttribute('aria-pressed'), icon: e.querySelector('svg.dock-icon')?.getBoundingClientRect().width ?? 0,
    })));
    assert.equal(buttons.length, 14);
    for (const b of buttons) {
      assert.equal(b.text, '', b.kind);
      assert.ok(b.icon >= 16, `${b.kind} icon ${b.icon}`);
      assert.ok(b.title.length > 2 && b.name === b.title, b.kind);
      assert.equal(b.pressed, ['bosses', 'cubes', 'history', 'meter'].includes(b.kind) ? 'true' : 'false', b.kind);
    }
    assert.equal(buttons.find((b) => b.kind === 'pets').name, 'Map');
    assert.equal(new Set(await page.$$eval('.dock-icon', (list) => list.map((e) => e.innerHTML))).size, 14);
    await screenshot('tool-dock-vertical');
    await page.click('.dock-button[data-kind="pvp"]');
    await page.click('.dock-button[data-kind="meter"]');
    await page.waitForFunction(() => true);
    assert.deepEqual(bridge.callsOf('toggle_tool_panel'), [{ kind: 'pvp' }]);
    assert.equal(bridge.callsOf('toggle_meter_from_dock').length, 1);
    // The status follows what is pushed.
    await emit('tool-panel-status', { ...STATUS, pvp: true, meter: false, history: false });
    await page.waitForSelector('.dock-button.lit[data-kind="pvp"]');
    assert.deepEqual((await lit(page)).sort(), ['bosses', 'cubes', 'pvp']);
  });

  test('horizontal by setting', async () => {
    const { page, screenshot } = await open('index.html?tool=dock',
      { tool_window_ready: null, get_settings: { 'tools.dock.orientation': 'horizontal' } },
      { width: 466, height: 42 });
    await page.waitForSelector('.tool-dock.horizontal .dock-button.lit');
    const right = await page.$eval('.dock-button:last-child', (e) => e.getBoundingClientRect().right);
    assert.ok(right <= 466, `the last button ends at ${right}`);
    await screenshot('tool-dock-horizontal');
  });
});
