// The pet mini-map page (web/pet-map.html) behind a fake bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, pageTests } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__injected = 1">';
const POSITION = {
  identity: { charNo: 77, serverId: 2012, nickname: 'Arin', jobId: 3 },
  pendingIdentity: false,
  position: { mapId: 600010, x: 1234.5, y: -567.25, z: 30, seenAtMs: 1700000000123, source: 'exact' },
};

const pages = pageTests();
let current = null;

async function open(answers = {}) {
  const bridge = new FakeBridge({}, {
    get_settings: { 'petMap.overlay.locked': 'false' },
    pet_map_overlay_ready: null,
    set_pet_map_overlay_lock: null,
    drag_pet_map_overlay: null,
    resize_pet_map_overlay: null,
    expand_pet_map: null,
    set_pet_map_overlay: null,
    ...answers,
  });
  current = await pages.open('pet-map.html', { width: 380, height: 360, bridge });
  return current;
}

const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());

test('reports ready, waits for the character, then shows it on the grid', async () => {
  const { page, bridge, emit, screenshot } = await open();
  await page.waitForSelector('.petmap-empty');
  assert.equal(bridge.callsOf('pet_map_overlay_ready').length, 1);
  assert.equal(await textOf(page, '.petmap-name'), 'Waiting for the character…');
  assert.equal(await textOf(page, '.petmap-map'), 'No map');
  assert.equal(await page.evaluate(() => window.petMiniMap.open()), true);
  await screenshot('petmap-pending');

  await emit('pet-map-position', POSITION);
  await page.waitForSelector('.petmap-marker');
  assert.equal(await textOf(page, '.petmap-name'), 'Arin');
  // The server by its kind: a bare number reads like the character's id.
  assert.equal(await textOf(page, '.petmap-server'), 'Server 2012');
  assert.equal(await textOf(page, '.petmap-map'), 'Map 600010');
  assert.equal(await textOf(page, '.petmap-coords'), '1235, -567');
  await screenshot('petmap-position');

  // A known character without a position, and a non-finite coordinate.
  await emit('pet-map-position', { ...POSITION, position: null });
  await page.waitForSelector('.petmap-empty');
  await emit('pet-map-position', { ...POSITION, position: { ...POSITION.position, x: null } });
  await page.waitForSelector('.petmap-empty');
  assert.equal(await textOf(page, '.petmap-coords'), '—, -567');

  // Texts of the feed are inserted as text.
  await emit('pet-map-position', { ...POSITION, identity: { ...POSITION.identity, nickname: HOSTILE } });
  await page.waitForFunction((t) => document.querySelector('.petmap-name')?.textContent === t, HOSTILE);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
});

test('lock, move, resize, expand and close', async () => {
  const { page, bridge, emit, screenshot } = await open({ expand_pet_map: new Error('Disabled in performance settings') });
  await page.waitForSelector('.petmap-grip');
  await emit('pet-map-position', POSITION);

  const bar = await page.$('.petmap-name');
  const box = await bar.boundingBox();
  await page.mouse.move(box.x + 10, box.y + 5);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(bridge.callsOf('drag_pet_map_overlay').length, 1);
  const grip = await (await page.$('.petmap-grip')).boundingBox();
  await page.mouse.move(grip.x + 10, grip.y + 10);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(bridge.callsOf('resize_pet_map_overlay').length, 1);

  await page.click('.petmap-expand');
  await page.waitForSelector('.petmap-error');
  assert.equal(await textOf(page, '.petmap-error'), 'Disabled in performance settings');
  assert.equal(bridge.callsOf('drag_pet_map_overlay').length, 1, 'buttons do not start a move');

  await page.click('.petmap-lock');
  assert.deepEqual(bridge.callsOf('set_pet_map_overlay_lock'), [{ locked: true }]);
  await emit('pet-map-lock', true);
  await page.waitForFunction(() => document.querySelector('.petmap-lock').textContent === 'Unlock');
  assert.equal(await page.$('.petmap-grip'), null);
  await page.mouse.move(box.x + 10, box.y + 5);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(bridge.callsOf('drag_pet_map_overlay').length, 1, 'a locked map does not move');
  await screenshot('petmap-locked');

  await page.click('.petmap-close');
  assert.deepEqual(bridge.callsOf('set_pet_map_overlay'), [{ enabled: false }]);
});

test('starts locked when the setting says so', async () => {
  const { page } = await open({ get_settings: { 'petMap.overlay.locked': 'true' } });
  await page.waitForFunction(() => document.querySelector('.petmap-lock')?.textContent === 'Unlock');
  assert.equal(await page.$('.petmap-grip'), null);
});
