// The meter page (web/index.html) in headless Chromium behind a fake bridge
// answering from meterctl's fixtures of the simulated party fight.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { join } from 'node:path';

import {
  FakeBridge, fixtureAnswer, launchBrowser, layoutProblems, loadFixtures, mainWindow, openPage, startServer, webDir,
} from './harness.mjs';

const { formatDuration, formatNumber, formatPercent } = await import(join(webDir, 'kit/format.js'));
const { teamDpsText } = await import(join(webDir, 'meter/team_text.js'));
const { DOCK_KINDS } = await import(join(webDir, 'tools/kinds.js'));

const HOSTILE = '<img src=x onerror="window.__injected = 1">';
const DEFAULT = mainWindow.initial;  // 400 x 300
const MIN = mainWindow.least;  // 280 x 200

let server;
let browser;
let current = null;  // the open page of the running test

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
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

async function open(name, { set = 'party', answers = {}, size = DEFAULT } = {}) {
  const fixtures = loadFixtures(set);
  const bridge = new FakeBridge(fixtures, answers);
  current = await openPage(browser, server.origin, 'index.html', { ...size, bridge });
  current.fixtures = fixtures;
  current.name = name;
  return current;
}

const texts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent));

// The rows of the party snapshot as the page should order them: most damage first.
function expectedRows(snapshot) {
  return Object.values(snapshot.map).sort((a, b) => b.amount - a.amount || b.dps - a.dps || a.actorId - b.actorId);
}

async function waitForRows(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('.rows-view .row').length === n, count);
}

describe('meter rows', () => {
  test('rows of the snapshot in damage order with their damage, DPS and share', async () => {
    const { page, fixtures, screenshot } = await open('meter-rows');
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    const rows = expectedRows(snapshot);
    await waitForRows(page, rows.length);
    // A member who died in the fight carries the count after the name.
    assert.deepEqual(await texts(page, '.rows-view .row [data-col=name]'),
                     rows.map((r) => r.nickname + (r.deaths > 0 ? '☠' + r.deaths : '')));
    assert.ok(rows.some((r) => r.deaths > 0), 'the party fight has a death');
    assert.deepEqual(await texts(page, '.rows-view .row [data-col=amount]'), rows.map((r) => formatNumber(r.amount)));
    assert.deepEqual(await texts(page, '.rows-view .row [data-col=dps]'), rows.map((r) => formatNumber(r.dps)));
    assert.deepEqual(await texts(page, '.rows-view .row [data-col=share]'),
                     rows.map((r) => formatPercent(r.damageContribution)));
    assert.equal(await page.textContent('.target'), snapshot.targetName);
    // The meter counts the boss it shows, without its adds: it says so.
    assert.equal(await page.textContent('.scope'), 'boss alone');
    assert.equal(await page.textContent('.time'), formatDuration(snapshot.battleTime));
    assert.equal(await page.inputValue('.mode'), snapshot.targetMode);
    const own = await page.$$eval('.rows-view .row.own', (list) => list.map((e) => e.dataset.actorId));
    assert.deepEqual(own, [String(snapshot.localPlayerId)]);
    const total = rows.reduce((sum, r) => sum + r.amount, 0);
    assert.equal(await page.textContent('.footer .total'), 'DMG ' + formatNumber(total));
    await screenshot('meter-rows');
  });

  test('a "dps-update" replaces the rows and the header', async () => {
    const { page, fixtures, emit, screenshot } = await open('meter-update');
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    await waitForRows(page, Object.keys(snapshot.map).length);
    const [first, ...others] = expectedRows(snapshot);
    const next = { ...snapshot, map: { [first.actorId]: { ...first, amount: first.amount * 2 } }, targetName: 'Next',
                   bossHp: 750000, bossMaxHp: 3000000, bossDead: false, battleTime: 95000 };
    assert.ok(others.length > 0);
    await emit('dps-update', next);
    await waitForRows(page, 1);
    assert.equal(await page.textContent('.target'), 'Next');
    assert.equal(await page.textContent('.time'), '01:35');
    assert.equal(await page.textContent('.hp-text'), formatNumber(750000) + ' / 3m (25.0%)');
    assert.deepEqual(await texts(page, '.rows-view .row [data-col=amount]'), [formatNumber(first.amount * 2)]);
    await screenshot('meter-update');
  });

  test('an empty snapshot shows the waiting text', async () => {
    const { page, screenshot } = await open('meter-empty', { set: 'empty' });
    await page.waitForSelector('.rows-view .empty');
    assert.equal(await page.textContent('.rows-view .empty'), 'Waiting for combat…');
    assert.equal(await page.$$eval('.rows-view .row', (list) => list.length), 0);
    await screenshot('meter-empty');
  });

  test('names from the game are inserted as text, never as markup', async () => {
    const { page, fixtures, emit, screenshot } = await open('meter-hostile-name');
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    await waitForRows(page, Object.keys(snapshot.map).length);
    const [first] = expectedRows(snapshot);
    snapshot.map[first.actorId].nickname = HOSTILE;
    snapshot.targetName = HOSTILE;
    await emit('dps-update', snapshot);
    await page.waitForFunction((text) => document.querySelector('.target').textContent === text, HOSTILE);
    assert.equal(await page.textContent(`.row[data-actor-id="${first.actorId}"] [data-col=name]`), HOSTILE);
    assert.equal(await page.$$eval('img', (list) => list.filter((e) => e.getAttribute('src') === 'x').length), 0);
    await page.click(`.row[data-actor-id="${first.actorId}"]`);
    await page.waitForSelector('.details-view .skill');
    assert.equal(await page.textContent('.details-name'), HOSTILE);
    assert.equal(await page.$$eval('img', (list) => list.filter((e) => e.getAttribute('src') === 'x').length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await screenshot('meter-hostile-name');
  });
});

describe('skill breakdown', () => {
  test('a row opens the actor\'s skills with damage, share, hits, crit, average and highest hit; Back returns',
    async () => {
      const { page, fixtures, bridge, screenshot } = await open('meter-details');
      const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
      const rows = expectedRows(snapshot);
      const actor = rows[1];
      await waitForRows(page, rows.length);
      await page.click(`.row[data-actor-id="${actor.actorId}"]`);
      await page.waitForSelector('.details-view .skill');
      assert.deepEqual(bridge.callsOf('get_skill_details'), [{ targetId: snapshot.targetId, actorIds: [actor.actorId] }]);
      const answer = fixtureAnswer(fixtures, 'get_skill_details', { targetId: snapshot.targetId, actorIds: [actor.actorId] });
      const skills = answer.skills.filter((s) => s.actorId === actor.actorId).sort((a, b) => b.dmg - a.dmg);
      assert.ok(skills.length > 1, 'the fixture gives the actor several skills');
      const total = skills.reduce((sum, s) => sum + s.dmg, 0);
      const shown = await page.$$eval('.details-view .skill', (list) => list.map((row) =>
        Object.fromEntries([...row.querySelectorAll('[data-col]')].map((c) => [c.dataset.col, c.textContent]))));
      const columns = Object.keys(shown[0]);
      const expected = (s) => ({
        name: s.name || String(s.code) + (s.isDot ? ' - DOT' : ''),
        damage: formatNumber(s.dmg),
        share: formatPercent((s.dmg / total) * 100),
        hits: String(s.time),
        crit: formatPercent((s.crit / s.time) * 100, 0),
        average: formatNumber(s.dmg / s.time),
        max: formatNumber(s.maxDmg),
      });
      assert.deepEqual(shown, skills.map((s) => Object.fromEntries(columns.map((key) => [key, expected(s)[key]]))));
      assert.ok(['name', 'damage', 'share', 'hits', 'crit', 'max'].every((key) => columns.includes(key)), `${columns}`);
      assert.equal(await page.textContent('.details-name'), actor.nickname);
      assert.equal(await page.textContent('.details-total'), formatNumber(total));
      await screenshot('meter-details');

      await page.click('.details-view .back');
      await waitForRows(page, rows.length);
      assert.equal(await page.$$eval('.details-view', (list) => list.length), 0);
    });

  test('skill names come from the details answer where it has them, the code otherwise', async () => {
    const fixtures = loadFixtures('party');
    const { page, screenshot } = await open('meter-skill-names', {
      answers: {
        get_skill_details: (args) => {
          const answer = fixtureAnswer(fixtures, 'get_skill_details', args);
          const [top] = [...answer.skills].sort((a, b) => b.dmg - a.dmg);
          top.name = 'Sweeping Cut';
          return answer;
        },
      },
    });
    await page.waitForSelector('.rows-view .row');
    await page.click('.rows-view .row');
    await page.waitForSelector('.details-view .skill');
    const names = await texts(page, '.details-view .skill [data-col=name]');
    assert.equal(names[0], 'Sweeping Cut');
    for (const name of names.slice(1)) assert.match(name, /^\d+( - DOT)?$/);
    await screenshot('meter-skill-names');
  });

  test('a failed details call shows its error text and Retry asks again', async () => {
    const fixtures = loadFixtures('party');
    let calls = 0;
    const { page, screenshot } = await open('meter-details-error', {
      answers: {
        get_skill_details: (args) => (++calls === 1 ? new Error('details are not ready')
                                                     : fixtureAnswer(fixtures, 'get_skill_details', args)),
      },
    });
    await page.waitForSelector('.rows-view .row');
    await page.click('.rows-view .row');
    await page.waitForSelector('.details-view .kit-error');
    assert.equal(await page.textContent('.details-view .kit-error-text'), 'details are not ready');
    await screenshot('meter-details-error');
    await page.click('.details-view .kit-error button');
    await page.waitForSelector('.details-view .skill');
    assert.equal(calls, 2);
    assert.equal(await page.$$eval('.details-view .kit-error', (list) => list.length), 0);
  });
});

describe('controls and events', () => {
  test('the target-mode switch and Reset call their commands with the right arguments', async () => {
    const { page, bridge, emit, screenshot } = await open('meter-controls', {
      answers: { set_target_mode: null, reset_combat: null },
    });
    await page.waitForSelector('.rows-view .row');
    await page.selectOption('.mode', 'bossTargets');
    await bridge.waitForCalls('set_target_mode', 1);
    assert.deepEqual(bridge.callsOf('set_target_mode'), [{ mode: 'bossTargets' }]);
    assert.equal(await page.inputValue('.mode'), 'bossTargets');

    await page.click('.rows-view .row');
    await page.waitForSelector('.details-view');
    await page.click('.reset');
    await page.waitForSelector('.rows-view');
    assert.deepEqual(bridge.callsOf('reset_combat'), [{}]);

    // "combat-reset" (the reset hotkey) also leaves the breakdown.
    await page.click('.rows-view .row');
    await page.waitForSelector('.details-view');
    await emit('combat-reset', null);
    await page.waitForSelector('.rows-view');
    await screenshot('meter-controls');
  });

  test('on Auto the switch names the mode it chose; the party shows whole, a player alone sees why one row shows', async () => {
    // The simulated game lists the party's members: Auto knows a party.
    let { page, fixtures, screenshot } = await open('meter-auto', { set: 'party-auto' });
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    assert.equal(snapshot.soloAuto, false);
    assert.equal(Object.keys(snapshot.map).length, 6);
    // The option is drawn before the first snapshot names the chosen mode; wait for both.
    const named = () => page.waitForFunction(() => {
      const option = document.querySelector('.mode option[value="autoTargets"]');
      return option !== null && option.textContent !== 'Auto';
    });
    await named();
    await waitForRows(page, 6);
    assert.equal(await page.inputValue('.mode'), 'autoTargets');
    assert.equal(await page.textContent('.mode option[value="autoTargets"]'), 'Auto · Boss');
    let tip = await page.getAttribute('.mode', 'data-tip');
    assert.match(tip, /^Auto chose Boss/);
    assert.doesNotMatch(tip, /Solo/);
    await screenshot('meter-auto');
    assert.deepEqual(current.errors, [], 'the page reported errors');
    await current.close();

    // The same fight as the solo rule leaves it to a player the meter knows no party of.
    const own = snapshot.map[String(snapshot.localPlayerId)];
    const solo = { ...snapshot, soloAuto: true, map: { [own.actorId]: { ...own, damageContribution: 100 } } };
    ({ page, screenshot } = await open('meter-auto-solo', { set: 'party-auto', answers: { get_dps_snapshot: solo } }));
    await named();
    assert.equal(await page.textContent('.mode option[value="autoTargets"]'), 'Auto · Boss (solo)');
    tip = await page.getAttribute('.mode', 'data-tip');
    assert.match(tip, /^Auto chose Boss/);
    assert.match(tip, /Solo: no party member or other player is known/);
    await screenshot('meter-auto-solo');
  });

  test('a refused command shows its error text in the footer', async () => {
    const { page, screenshot } = await open('meter-refused', {
      answers: { set_click_through: new Error('Not implemented yet') },
    });
    await page.waitForSelector('.rows-view .row');
    await page.click('.lock');
    await page.waitForFunction(() => document.querySelector('.footer .status').textContent !== '');
    assert.equal(await page.textContent('.footer .status'), 'Not implemented yet');
    assert.equal(await page.textContent('.lock'), 'Lock');
    await screenshot('meter-refused');
  });

  test('ping, lock and resize events', async () => {
    const { page, bridge, emit, screenshot } = await open('meter-events');
    await page.waitForSelector('.rows-view .row');
    await emit('ping-update', 42);
    await page.waitForFunction(() => document.querySelector('.footer .ping').textContent === '42ms');
    await emit('ping-update', null);
    await page.waitForFunction(() => document.querySelector('.footer .ping').textContent === '');

    await page.click('.lock');
    await page.waitForFunction(() => document.querySelector('.lock').textContent === 'Locked');
    assert.deepEqual(bridge.callsOf('set_click_through'), [{ enabled: true }]);
    await emit('lock-unlock', null);
    await page.waitForFunction(() => document.querySelector('.lock').textContent === 'Lock');
    await emit('setting-changed', { key: 'vavUzuve.locked', value: 'true' });
    await page.waitForFunction(() => document.querySelector('.lock').textContent === 'Locked');
    await emit('setting-changed', { key: 'vavUzuve.language', value: 'en' });
    assert.equal(await page.textContent('.lock'), 'Locked');

    await page.setViewportSize(MIN);
    await emit('force-resize', null);
    await page.waitForFunction(() => !document.querySelector('.rows-view .row [data-col=rdps]'));
    assert.deepEqual(await layoutProblems(page, LAYOUT), []);
    await screenshot('meter-events');
  });

  test('capture not permitted and a missing capture library are said plainly', async () => {
    const { page, emit, screenshot } = await open('meter-capture-notices', { answers: { is_admin: false } });
    await page.waitForSelector('.notice');
    assert.match(await page.textContent('.notice'), /^Capture is not permitted/);
    await emit('npcap-missing', null);
    await page.waitForFunction(() => document.querySelectorAll('.notice').length === 2);
    assert.match((await texts(page, '.notice'))[1], /capture library \(libpcap\) is missing/);
    assert.deepEqual(await layoutProblems(page, LAYOUT), []);
    await screenshot('meter-capture-notices');
  });

  test('with capture permitted there is no notice', async () => {
    const { page } = await open('meter-no-notice');
    await page.waitForSelector('.rows-view .row');
    assert.equal(await page.$$eval('.notice', (list) => list.length), 0);
  });
});

describe('meter window', () => {
  const idle = (page) => page.$eval('main.meter', (e) => e.classList.contains('idle'));
  const shown = (page, selector) => page.$eval(selector, (e) => getComputedStyle(e).visibility === 'visible');

  test('the bar moves the meter and the corner grip resizes it', async () => {
    const { page, bridge, screenshot } = await open('meter-window', { answers: { resize_window: null } });
    await page.waitForSelector('.rows-view .row');
    const bar = await page.$('.title-line').then((e) => e.boundingBox());
    await page.mouse.move(bar.x + 20, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    // A right press, or a press below the bar, is no drag.
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    await page.click('.hp');
    const grip = await page.$('.grip').then((e) => e.boundingBox());
    // The grip sits in the window's bottom-right corner.
    assert.ok(DEFAULT.width - (grip.x + grip.width) <= 4 && DEFAULT.height - (grip.y + grip.height) <= 4,
              JSON.stringify(grip));
    // Dragging the grip asks for the size under the pointer, never below the least size.
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    await page.mouse.move(grip.x + grip.width / 2 + 50, grip.y + grip.height / 2 + 30, { steps: 4 });
    await page.mouse.up();
    await bridge.waitForCalls('resize_window', 1);
    assert.deepEqual(bridge.callsOf('resize_window').at(-1), { width: DEFAULT.width + 50, height: DEFAULT.height + 30 });
    const before = bridge.callsOf('resize_window').length;
    await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page.mouse.down();
    await page.mouse.move(10, 10, { steps: 2 });
    await page.mouse.up();
    await bridge.waitForCalls('resize_window', before + 1);
    assert.deepEqual(bridge.callsOf('resize_window').at(-1), MIN);
    assert.deepEqual(bridge.callsOf('start_drag'), [{}]);
    assert.equal(await page.textContent('.footer .status'), '');
    assert.deepEqual(await layoutProblems(page, LAYOUT), []);
    await screenshot('meter-window');
  });

  test('locked, the controls show only while the native side notes activity', async () => {
    const { page, bridge, screenshot } = await open('meter-locked');
    await page.waitForSelector('.rows-view .row');
    assert.equal(await idle(page), false);
    await page.click('.lock');
    await page.waitForFunction(() => document.querySelector('main.meter').classList.contains('idle'));
    assert.equal(await shown(page, '.controls'), false);
    assert.equal(await shown(page, '.grip'), false);
    // The lock's mark stays in the title line, and takes no click.
    assert.equal(await shown(page, '.title-line .lock-mark'), true);
    assert.equal(await page.$eval('.lock-mark', (e) => getComputedStyle(e).pointerEvents), 'none');
    await screenshot('meter-locked-idle');

    await page.evaluate(() => window._dpsApp?.noteActivity());
    await page.waitForFunction(() => !document.querySelector('main.meter').classList.contains('idle'));
    assert.equal(await shown(page, '.controls'), true);
    assert.equal(await page.textContent('.lock'), 'Locked');
    await screenshot('meter-locked-active');
    // Without further notes the controls go again.
    await page.waitForFunction(() => document.querySelector('main.meter').classList.contains('idle'), null,
                               { timeout: 5000 });

    // Alt held: the page hears a note and the user unlocks.
    await page.evaluate(() => window._dpsApp?.noteActivity());
    await page.click('.lock');
    await page.waitForFunction(() => document.querySelector('.lock').textContent === 'Lock');
    assert.equal(await page.$('.lock-mark'), null);
    assert.deepEqual(bridge.callsOf('set_click_through'), [{ enabled: true }, { enabled: false }]);
    await page.waitForTimeout(2700);
    assert.equal(await idle(page), false, 'unlocked, the controls stay');
  });
});

const LAYOUT = {
  rows: '.grid',
  cells: '.cell',
  clipped: '[data-col=name]',
  groups: ['.title-line', '.controls', '.footer', '.details-head'],
  inside: ['.header', '.footer'],
};

describe('layout', () => {
  for (const size of [DEFAULT, MIN]) {
    const label = `${size.width}x${size.height}`;
    test(`at ${label} no two cells overlap and nothing runs past the window`, async () => {
      const { page, fixtures, emit, screenshot } = await open(`meter-${label}`, { size });
      const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
      await waitForRows(page, Object.keys(snapshot.map).length);
      // Wide texts in every column, a heal and a death: the worst rows the page meets.
      const [first, second] = expectedRows(snapshot);
      Object.assign(snapshot.map[first.actorId], { amount: 888_800_000, dps: 888_800_000, rdps: 777_700_000,
                                                   healing: 555_500_000, damageContribution: 100, deaths: 3,
                                                   nickname: 'Averyveryverylongname' });
      Object.assign(snapshot.map[second.actorId], { healing: 12_345 });
      await emit('dps-update', snapshot);
      await page.waitForFunction(() => document.querySelector('.rows-view .row [data-col=name]')?.textContent
        .startsWith('Averyvery'));
      assert.deepEqual(await layoutProblems(page, LAYOUT), []);
      const columns = await texts(page, '.rows-view .head .cell');
      if (size === DEFAULT) {
        assert.deepEqual(columns, ['', 'Name', 'DPS', 'rDPS', 'Damage', 'Share', 'Heal']);
      } else {
        assert.ok(columns.includes('DPS') && columns.length < 7, `columns at the minimum size: ${columns}`);
      }
      await screenshot(`meter-${label}`);

      await page.click(`.row[data-actor-id="${second.actorId}"]`);
      await page.waitForSelector('.details-view .skill');
      assert.deepEqual(await layoutProblems(page, LAYOUT), []);
      const skillColumns = await texts(page, '.details-view .head .cell');
      if (size === DEFAULT) {
        assert.deepEqual(skillColumns.filter((c) => c !== 'Avg'), ['Skill', 'Damage', 'Share', 'Hits', 'Crit', 'Max']);
      }
      // A skill code without a name shows whole at every size.
      const cut = await page.$$eval('.details-view .skill .name.code', (list) => list
        .filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
      assert.deepEqual(cut, []);
      assert.ok(await page.$$eval('.details-view .skill .name.code', (list) => list.length) > 0);
      await screenshot(`meter-${label}-details`);
    });
  }
});

describe('update check', () => {
  test('a newer release opens the update prompt once; none does nothing', async () => {
    const manifest = { version: '1.1.56', url: 'https://x/setup.exe', notes: 'Faster start.', sha256: null };
    const { page, bridge } = await open('meter-update', {
      answers: { check_for_update: manifest, get_app_version: '1.1.55', show_update_dialog: null },
    });
    await bridge.waitForCalls('show_update_dialog', 1);
    assert.equal(bridge.callsOf('check_for_update').length, 1);
    assert.deepEqual(bridge.callsOf('show_update_dialog'), [{
      payload: { current: '1.1.55', latest: '1.1.56', url: 'https://x/setup.exe', sha256: '', language: 'en', notes: 'Faster start.' },
    }]);
  });
});

// What the hotkeys ask of the pages, the menu's controls and the footer.
const status = (page) => page.textContent('.footer .status');
const waitStatus = (page, text) => page.waitForFunction((t) => document.querySelector('.footer .status').textContent === t,
                                                         text);

describe('hotkey events', () => {
  test('lock-toggle locks and unlocks as the Lock button does; pause-toggle freezes and resumes the display', async () => {
    const { page, bridge, fixtures, emit, screenshot } = await open('meter-hotkeys');
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    const rows = expectedRows(snapshot);
    await waitForRows(page, rows.length);

    await emit('lock-toggle', null);
    await page.waitForFunction(() => document.querySelector('.lock').textContent === 'Locked');
    await emit('lock-toggle', null);
    await page.waitForFunction(() => document.querySelector('.lock').textContent === 'Lock');
    assert.equal(await page.$('.lock-mark'), null);
    assert.deepEqual(bridge.callsOf('set_click_through'), [{ enabled: true }, { enabled: false }]);

    await emit('pause-toggle', null);
    await page.waitForSelector('.paused');
    assert.equal(await page.textContent('.paused'), 'Paused');
    await emit('dps-update', { ...snapshot, map: { [rows[0].actorId]: rows[0] }, targetName: 'Later' });
    await page.waitForTimeout(100);
    assert.equal(await page.$$eval('.rows-view .row', (list) => list.length), rows.length, 'frozen while paused');
    assert.equal(await page.textContent('.target'), snapshot.targetName);
    await screenshot('meter-paused');
    // Resumed, the view pushed while paused shows and the meter asks for the
    // current snapshot (the tick pushes one only when it changes); pushes show again.
    bridge.answers.get_dps_snapshot = { ...snapshot, map: { [rows[0].actorId]: rows[0] }, targetName: 'Later' };
    await emit('pause-toggle', null);
    await page.waitForFunction(() => !document.querySelector('.paused'));
    await waitForRows(page, 1);
    assert.equal(await page.textContent('.target'), 'Later');
    await emit('dps-update', { ...snapshot, map: { [rows[0].actorId]: rows[0], [rows[1].actorId]: rows[1] },
                               targetName: 'Pushed' });
    await waitForRows(page, 2);

    // The mark itself resumes; a reset ends a pause too, so the fresh count shows.
    for (const resume of [() => page.click('.paused'), () => emit('combat-reset', null)]) {
      await emit('pause-toggle', null);
      await page.waitForSelector('.paused');
      await resume();
      await page.waitForFunction(() => !document.querySelector('.paused'));
    }
  });

  test('copy-team-dps puts the team list on the clipboard with a short confirmation; a refusal is shown', async () => {
    let refuse = false;
    const { page, bridge, fixtures, emit, screenshot } = await open('meter-copy', {
      answers: { copy_dps_text: () => (refuse ? new Error('Clipboard is busy') : null) },
    });
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    const rows = expectedRows(snapshot);
    await waitForRows(page, rows.length);
    await emit('copy-team-dps', null);
    await waitStatus(page, 'Team DPS copied');
    const [{ text }] = bridge.callsOf('copy_dps_text');
    assert.equal(text, teamDpsText(snapshot, rows));
    const lines = text.split('\n');
    assert.equal(lines.length, rows.length + 1);
    assert.equal(lines[0], `${snapshot.targetName} ${formatDuration(snapshot.battleTime)}`);
    assert.equal(lines[1], `1. ${rows[0].nickname} ${formatNumber(rows[0].dps)}/s ${formatNumber(rows[0].amount)} ` +
                           `(${formatPercent(rows[0].damageContribution)})`);
    assert.equal(await page.$eval('.footer .status', (e) => e.classList.contains('good')), true);
    await screenshot('meter-copied');
    await page.waitForFunction(() => document.querySelector('.footer .status').textContent === '', null,
                               { timeout: 5000 });
    refuse = true;
    await emit('copy-team-dps', null);
    await waitStatus(page, 'Clipboard is busy');
  });

  test('"upload-fight" is answered with the outcome through report_upload_result', async () => {
    const { page, bridge, emit } = await open('meter-upload', { answers: { report_upload_result: null } });
    await page.waitForSelector('.rows-view .row');
    await emit('upload-fight', { fightId: 'f1', payloadJson: '{}', token: 'x' });
    await emit('upload-fight', { payloadJson: '{}' });
    await bridge.waitForCalls('report_upload_result', 1);
    await page.waitForTimeout(100);
    assert.deepEqual(bridge.callsOf('report_upload_result'), [{ fightId: 'f1', status: 'failed' }]);
  });
});

describe('menu', () => {
  const FOLDER = '/home/player/shots';
  const openMenu = async (page) => {
    if (!await page.$('.menu')) await page.click('.menu-button');
    await page.waitForSelector('.menu');
  };
  const answers = {
    copy_dps_text: null, capture_screenshot: null, capture_screenshot_to_file: true, choose_folder: FOLDER,
    update_settings: (args) => args.value, open_tool_panel: null, quit_app: null,
  };

  test('each item sends its command and shows what it did', async () => {
    const { page, bridge, screenshot } = await open('meter-menu', { answers });
    await page.waitForSelector('.rows-view .row');
    await openMenu(page);
    assert.match(await page.textContent('.menu-about'), /movrix DPS 1\.1\.55/);
    assert.match(await page.textContent('.menu-about'), /Game window not found/);
    assert.deepEqual(await layoutProblems(page, LAYOUT), []);
    await screenshot('meter-menu');

    const whole = { x: 0, y: 0, width: DEFAULT.width, height: DEFAULT.height };
    const cases = [
      { item: '.copy', command: 'copy_dps_text', status: 'Team DPS copied' },
      { item: '.shot', command: 'capture_screenshot', args: whole, status: 'Screenshot copied' },
      { item: '.restart', command: 'restart_target_only', args: { reason: 'meter menu' }, status: 'Target restarted' },
      { item: '.tool[data-kind=settings]', command: 'open_tool_panel', args: { kind: 'settings' } },
      { item: '.tool[data-kind=history]', command: 'open_tool_panel', args: { kind: 'history' } },
      { item: '.quit', command: 'quit_app', args: {} },
    ];
    for (const c of cases) {
      const before = bridge.callsOf(c.command).length;
      await openMenu(page);
      await page.click(`.menu ${c.item}`);
      await bridge.waitForCalls(c.command, before + 1);
      if (c.args) assert.deepEqual(bridge.callsOf(c.command).at(-1), c.args, c.item);
      if (c.status) await waitStatus(page, c.status);
    }
    // Quit leaves the menu as it is: the program ends.
    assert.equal(await page.$$eval('.menu', (list) => list.length), 1);
  });

  test('a file screenshot asks for its folder once and keeps it', async () => {
    const { page, bridge, screenshot } = await open('meter-menu-file', { answers });
    await page.waitForSelector('.rows-view .row');
    for (let i = 0; i < 2; ++i) {
      await openMenu(page);
      await page.click('.menu .shot-file');
      await bridge.waitForCalls('capture_screenshot_to_file', i + 1);
      await page.waitForFunction(() => document.querySelector('.footer .status').textContent.startsWith('Saved movrix-dps-'));
    }
    assert.deepEqual(bridge.callsOf('choose_folder'), [{ initialDir: '' }]);
    assert.deepEqual(bridge.callsOf('update_settings'), [{ key: 'meter.screenshotFolder', value: FOLDER }]);
    const [first] = bridge.callsOf('capture_screenshot_to_file');
    assert.equal(first.folder, FOLDER);
    assert.match(first.filename, /^movrix-dps-\d{8}-\d{6}\.png$/);
    assert.deepEqual({ x: first.x, y: first.y, width: first.width, height: first.height },
                     { x: 0, y: 0, width: DEFAULT.width, height: DEFAULT.height });
    await screenshot('meter-saved');
  });

  test('the file screenshot says when nothing was written; a cancelled picker writes nothing', async () => {
    const { page, bridge } = await open('meter-menu-file-refused', {
      answers: { ...answers, capture_screenshot_to_file: false, choose_folder: null },
    });
    await page.waitForSelector('.rows-view .row');
    await openMenu(page);
    await page.click('.menu .shot-file');
    await bridge.waitForCalls('choose_folder', 1);
    await page.waitForTimeout(100);
    assert.equal(bridge.callsOf('capture_screenshot_to_file').length, 0);
    await openMenu(page);
    await page.click('.menu .shot-folder');
    await bridge.waitForCalls('choose_folder', 2);
    bridge.answers.choose_folder = FOLDER;
    await openMenu(page);
    await page.click('.menu .shot-file');
    await bridge.waitForCalls('capture_screenshot_to_file', 1);
    await waitStatus(page, 'Could not save the screenshot in ' + FOLDER);
  });

  test('the boss-adds switch kept off is applied at start; it sits in Fight details, not in the menu', async () => {
    const fixtures = loadFixtures('party');
    const settings = { ...fixtureAnswer(fixtures, 'get_settings', {}), 'meter.bossAdds': 'false' };
    const { page, bridge } = await open('meter-boss-adds-kept', { answers: { ...answers, get_settings: settings } });
    await bridge.waitForCalls('set_boss_adds_enabled', 1);
    assert.deepEqual(bridge.callsOf('set_boss_adds_enabled'), [{ enabled: false }]);
    await openMenu(page);
    assert.equal(await page.$('.menu .boss-adds'), null);
  });

  test('below the capture notices the menu starts under the header', async () => {
    const { page, screenshot } = await open('meter-menu-notice', { answers: { ...answers, is_admin: false } });
    await page.waitForSelector('.notice');
    await openMenu(page);
    const header = await page.$eval('.header', (e) => e.getBoundingClientRect().bottom);
    const footer = await page.$eval('.footer', (e) => e.getBoundingClientRect().top);
    const menu = await page.$eval('.menu', (e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; });
    assert.ok(menu[0] >= header && menu[1] <= footer, JSON.stringify({ header, footer, menu }));
    await screenshot('meter-menu-notice');
  });

  // A player reaches every entry: at the first size all show at once; at
  // any size each shows whole, uncovered, once the wheel over the menu has
  // brought it there, and takes its click there.
  for (const [size, scrolls] of [[DEFAULT, false], [MIN, true]]) {
    test(`every entry shows whole and takes its click at ${size.width} x ${size.height}`, async () => {
      const { page, bridge, screenshot } = await open(`meter-menu-entries-${size.height}`, { answers, size });
      await page.waitForSelector('.rows-view .row');
      await openMenu(page);
      const kinds = await page.$$eval('.menu .tool', (list) => list.map((e) => e.dataset.kind));
      assert.equal(kinds.length, DOCK_KINDS.length);
      assert.equal(await page.$eval('.menu', (m) => m.scrollHeight > m.clientHeight + 1), scrolls);
      if (!scrolls) await screenshot(`meter-menu-entries-${size.height}`);
      const count = await page.$$eval('.menu button', (list) => list.length);
      // Where the entry shows whole inside the menu's view and nothing covers it; null where it does not.
      const place = (i) => page.$eval('.menu', (menu, n) => {
        const entry = menu.querySelectorAll('button')[n];
        const r = entry.getBoundingClientRect();
        const view = menu.getBoundingClientRect();
        const inside = r.top >= view.top && r.bottom <= view.top + menu.clientHeight && r.left >= view.left && r.right <= view.right
          && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        const whole = entry.scrollWidth <= entry.clientWidth;
        return inside && whole && entry.contains(document.elementFromPoint(x, y)) ? { x, y, label: entry.textContent } : null;
      }, i);
      const menu = await page.$eval('.menu', (m) => { const r = m.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
      for (let i = 0; i < count; ++i) {
        let shown = await place(i);
        for (let turns = 0; !shown && turns < 30; ++turns) {
          await page.mouse.move(menu.x, menu.y);
          await page.mouse.wheel(0, 30);
          shown = await place(i);
        }
        assert.ok(shown, `entry ${i} never shows whole`);
      }
      // The last tool, clicked where it shows.
      const last = await place(count - 2);
      assert.equal(last.label, 'PvP');
      await page.mouse.click(last.x, last.y);
      await bridge.waitForCalls('open_tool_panel', 1);
      assert.deepEqual(bridge.callsOf('open_tool_panel'), [{ kind: 'pvp' }]);
    });
  }

  test('at the least size the menu fits the window and scrolls', async () => {
    const { page, screenshot } = await open('meter-menu-min', { answers, size: MIN });
    await page.waitForSelector('.rows-view .row');
    await openMenu(page);
    const box = await page.$eval('.menu', (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; });
    assert.ok(box[0] >= 0 && box[1] >= 0 && box[2] <= MIN.width && box[3] <= MIN.height, JSON.stringify(box));
    await page.$eval('.menu', (e) => { e.scrollTop = e.scrollHeight; });
    assert.ok(await page.isVisible('.menu .quit'));
    await screenshot('meter-menu-min');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.menu'));
  });
});

describe('footer, breakdown and hover texts', () => {
  test('the ping shows from the first answer and follows "ping-update"', async () => {
    const { page, emit } = await open('meter-ping', { answers: { get_ping: 37 } });
    await page.waitForFunction(() => document.querySelector('.footer .ping')?.textContent === '37ms');
    await emit('ping-update', 55);
    await page.waitForFunction(() => document.querySelector('.footer .ping').textContent === '55ms');
  });

  test('the open breakdown follows the fight, names a skill once known, and stands still while paused', async () => {
    const fixtures = loadFixtures('party');
    let round = 0;
    const { page, bridge, emit, screenshot } = await open('meter-details-live', {
      answers: {
        get_skill_details: (args) => {
          const answer = fixtureAnswer(fixtures, 'get_skill_details', args);
          const [top] = [...answer.skills].sort((a, b) => b.dmg - a.dmg);
          top.dmg += round * 1_000_000;
          if (round > 0) top.name = 'Sweeping Cut';
          return answer;
        },
      },
    });
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    await waitForRows(page, Object.keys(snapshot.map).length);
    await page.click('.rows-view .row');
    await page.waitForSelector('.details-view .skill');
    const first = await page.textContent('.details-view .skill [data-col=damage]');
    // The same view again asks nothing; a later one does.
    await emit('dps-update', snapshot);
    await page.waitForTimeout(100);
    assert.equal(bridge.callsOf('get_skill_details').length, 1);
    round = 1;
    snapshot.battleTime += 500;
    await emit('dps-update', snapshot);
    await page.waitForFunction(() => document.querySelector('.details-view .skill [data-col=name]').textContent
      === 'Sweeping Cut');
    assert.notEqual(await page.textContent('.details-view .skill [data-col=damage]'), first);
    assert.equal(bridge.callsOf('get_skill_details').length, 2);
    await screenshot('meter-details-live');

    await emit('pause-toggle', null);
    await page.waitForSelector('.paused');
    round = 2;
    snapshot.battleTime += 500;
    await emit('dps-update', snapshot);
    await page.waitForTimeout(100);
    assert.equal(bridge.callsOf('get_skill_details').length, 2, 'no new call while paused');
  });

  test('rDPS shows only where it differs from DPS; hover texts go with the pointer', async () => {
    const { page, fixtures, emit, screenshot } = await open('meter-columns');
    const snapshot = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    const rows = expectedRows(snapshot);
    await waitForRows(page, rows.length);
    // The party fight moves no buff credit: rDPS reads as DPS in every row.
    assert.ok(rows.every((r) => formatNumber(r.rdps) === formatNumber(r.dps)));
    assert.deepEqual(await texts(page, '.rows-view .head .cell'), ['', 'Name', 'DPS', 'Damage', 'Share']);
    snapshot.map[rows[0].actorId].rdps = rows[0].dps * 1.5;
    await emit('dps-update', snapshot);
    await page.waitForFunction(() => document.querySelector('.rows-view .head [data-col=rdps]'));

    assert.equal(await page.$$eval('[title]', (list) => list.length), 0, 'no desktop tooltips');
    await page.hover(`.row[data-actor-id="${rows[0].actorId}"] [data-col=name]`);
    await page.waitForSelector('.kit-tip:not([hidden])');
    assert.equal(await page.textContent('.kit-tip'), rows[0].nickname);
    await screenshot('meter-tooltip');
    await page.mouse.move(DEFAULT.width / 2, DEFAULT.height + 50);
    await page.mouse.move(-10, -10);
    await page.waitForSelector('.kit-tip', { state: 'hidden' });
  });
});
