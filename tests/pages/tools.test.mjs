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
    await bridge.waitForCalls('close_tool_panel', 1);
    assert.deepEqual(bridge.callsOf('close_tool_panel'), [{ kind: 'minimap' }]);
  });

  test('replay.html is the frame of the replay window', async () => {
    const { page, bridge } = await open('replay.html', {
      tool_window_ready: null, get_replay_fights: [], get_character_checklist: null, get_dps_snapshot: null, get_own_character: null,
    }, { width: 640, height: 480 });
    await page.waitForSelector('.replay-none');
    assert.deepEqual(bridge.callsOf('tool_window_ready'), [{ kind: 'replay' }]);
    assert.equal(await page.textContent('.tool-title'), 'Combat replay');
    assert.equal(await page.$('.tool-payload'), null);
  });
});

describe('resize grip', () => {
  test('every tool but the dock draws a grip in its bottom-right corner that starts the resize', async () => {
    const { page, bridge, screenshot } = await open('index.html?tool=party',
      { tool_window_ready: null, get_party_room: null }, { width: 360, height: 300 });
    await page.waitForSelector('.tool-grip');
    const grip = await page.$eval('.tool-grip', (e) => {
      const r = e.getBoundingClientRect();
      return { right: r.right, bottom: r.bottom, width: r.width, top: document.elementFromPoint(r.right - 3, r.bottom - 3) === e };
    });
    assert.deepEqual(grip, { right: 360, bottom: 300, width: 12, top: true });
    await page.mouse.move(357, 297);
    await page.mouse.down();
    await page.mouse.up();
    await bridge.waitForCalls('start_resize', 1);
    assert.equal(bridge.callsOf('start_resize').length, 1);
    // A right press starts nothing.
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    assert.equal(bridge.callsOf('start_resize').length, 1);
    await screenshot('tool-grip');
    await current.close();

    const dock = await open('index.html?tool=dock', { tool_window_ready: null }, { width: 42, height: 466 });
    await dock.page.waitForSelector('.dock-button');
    assert.equal(await dock.page.$('.tool-grip'), null);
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
    await bridge.waitForCalls('toggle_tool_panel', 1);
    await bridge.waitForCalls('toggle_meter_from_dock', 1);
    assert.deepEqual(bridge.callsOf('toggle_tool_panel'), [{ kind: 'pvp' }]);
    assert.equal(bridge.callsOf('toggle_meter_from_dock').length, 1);
    // The status follows what is pushed; the program answers the same from
    // then on (the clicks' own status reads may come back after the push).
    const pushed = { ...STATUS, pvp: true, meter: false, history: false };
    bridge.answers.tool_panel_status = pushed;
    await emit('tool-panel-status', pushed);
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

  // The window sizes are the program's for these settings (dock_window_size).
  test('scale and icon size grow the buttons and icons inside the window', async () => {
    const cases = [
      { settings: {}, size: [42, 466], button: 32, icon: 18 },
      { settings: { 'tools.dock.scale': '200' }, size: [74, 914], button: 64, icon: 36 },
      { settings: { 'tools.dock.scale': '200', 'tools.dock.orientation': 'horizontal' }, size: [914, 74],
        button: 64, icon: 36 },
      { settings: { 'tools.dock.iconSize': '32' }, size: [50, 578], button: 40, icon: 32 },
      { settings: { 'tools.dock.iconSize': '40' }, size: [50, 578], button: 40, icon: 32 },
      { settings: { 'tools.dock.scale': '75', 'tools.dock.iconSize': 'x' }, size: [36, 382], button: 26, icon: 13.5 },
    ];
    for (const c of cases) {
      const { page } = await open('index.html?tool=dock', { tool_window_ready: null, get_settings: c.settings },
        { width: c.size[0], height: c.size[1] });
      await page.waitForSelector('.dock-button.lit');
      await page.waitForFunction((side) => document.querySelector('.dock-button').getBoundingClientRect().width === side,
                                 c.button);
      const boxes = await page.$$eval('.dock-button', (list) => list.map((e) => {
        const r = e.getBoundingClientRect();
        const icon = e.querySelector('.dock-icon').getBoundingClientRect();
        return { width: r.width, height: r.height, right: r.right, bottom: r.bottom, icon: icon.width };
      }));
      const label = JSON.stringify(c.settings);
      for (const b of boxes) {
        assert.deepEqual([b.width, b.height, b.icon], [c.button, c.button, c.icon], label);
        assert.ok(b.right <= c.size[0] && b.bottom <= c.size[1], `${label}: a button ends at ${b.right},${b.bottom}`);
      }
      await current.close();
    }
    // A change while shown acts at once.
    const { page, emit, screenshot } = await open('index.html?tool=dock', { tool_window_ready: null },
      { width: 74, height: 914 });
    await page.waitForSelector('.dock-button.lit');
    await emit('setting-changed', { key: 'tools.dock.scale', value: '200' });
    await page.waitForFunction(() => document.querySelector('.dock-button').getBoundingClientRect().width === 64);
    await screenshot('tool-dock-200');
  });
});
