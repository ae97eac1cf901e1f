// The dungeon group tool window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

test('without a party room the window says so', async () => {
  const bridge = new FakeBridge(loadFixtures('empty'), { tool_window_ready: null });
  current = await pages.open('index.html?tool=party', { width: 420, height: 300, bridge });
  const { page, screenshot } = current;
  await page.waitForSelector('.party-none');
  assert.equal(await page.textContent('.tool-title'), 'Dungeon group');
  assert.deepEqual(bridge.callsOf('get_party_room')[0], {});
  assert.match(await page.textContent('.party-none'), /open the group finder in the game/);
  await screenshot('tool-party-empty');
});

// A room as get_party_room answers it: keys as decimal text (past 2^53),
// the dungeon's readable name, one member ready and one away.
const room = {
  dungeonId: 600053, dungeonName: 'Deus Research Base (Transcendence · Hard · Stage 1)', leaderKey: '9007199254740993',
  maxMembers: 4, roomId: 12, state: 1, title: 'Weekly run',
  members: [
    { characterKey: '9007199254740993', classCode: 1, combatPower: 125000, currentServer: 2101, flags: 2,
      gearScore: 3500, homeServer: 2101, level: 50, name: 'Leader', online: 1, ready: true, serverName: 'Siel',
      slot: 0, status: 0 },
    { characterKey: '77', classCode: 99, combatPower: 0, currentServer: null, flags: 0, gearScore: 0,
      homeServer: null, level: 45, name: 'Mate', online: 0, ready: false, serverName: null, slot: 1, status: 0 },
  ],
};

test('a party room lists its dungeon and members', async () => {
  const bridge = new FakeBridge(loadFixtures('empty'), { tool_window_ready: null, get_party_room: room });
  current = await pages.open('index.html?tool=party', { width: 420, height: 300, bridge });
  const { page, screenshot } = current;
  await page.waitForSelector('.party-members');
  assert.equal(await page.textContent('.party-dungeon'), room.dungeonName);
  assert.equal(await page.textContent('.party-count'), '2/4');
  const leader = '[data-key="9007199254740993"]';
  assert.equal(await page.getAttribute(leader, 'class'), 'leader');
  assert.equal(await page.textContent(`${leader} .member-name`), 'Leader Siel');
  assert.equal(await page.textContent(`${leader} .member-level`), '50');
  assert.equal(await page.textContent(`${leader} .member-power`), '125,000');
  assert.equal(await page.textContent(`${leader} .member-ready`), 'Ready');
  assert.equal(await page.textContent(`${leader} .member-online`), 'Yes');
  assert.ok((await page.textContent(`${leader} .member-class`)).length > 0);
  assert.equal(await page.textContent('[data-key="77"] .member-power'), '–');
  assert.equal(await page.textContent('[data-key="77"] .member-ready'), '');
  assert.equal(await page.textContent('[data-key="77"] .member-online'), 'Away');
  await screenshot('tool-party-room');
});
