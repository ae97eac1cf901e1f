// The history of saved fights, the fight page and the replay, on the party
// fight that the fight save task saved (and a copy of it saved without its
// replay), and on the long boss fight's replay.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

const fixtures = loadFixtures('history');
const [saved, plain] = fixtureAnswer(fixtures, 'get_fight_history', {});
const record = fixtureAnswer(fixtures, 'load_fight', { id: saved.id });
// The live meter after the same party fight: its local player is the own character.
const snapshot = fixtureAnswer(loadFixtures('party'), 'get_dps_snapshot', {});

// meterctl answers a failed command with {"error": text}; the program rejects the call with the text.
function asCall(answer) {
  return answer && typeof answer === 'object' && typeof answer.error === 'string' && Object.keys(answer).length === 1
    ? new Error(answer.error) : answer;
}
function bridgeFor(set, answers = {}) {
  const loaded = loadFixtures(set);
  // The skill document comes from a web service the tests do not reach: the program's refusal.
  const bridge = new FakeBridge(loaded, { tool_window_ready: null, get_dps_snapshot: snapshot,
    get_skill_specs: new Error('skill specs fetch failed'), ...answers });
  const handle = bridge.handle.bind(bridge);
  bridge.handle = async (message) => {
    const { cmd, args } = JSON.parse(message);
    if (!Object.hasOwn(bridge.answers, cmd)) {
      bridge.calls.push({ command: cmd, args });
      const answer = asCall(fixtureAnswer(loaded, cmd, args));
      if (answer instanceof Error) throw answer;
      return JSON.stringify(answer ?? null);
    }
    return handle(message);
  };
  return bridge;
}

// Each player's damage in the record: the sum of its skill rows.
function recordTotals(fight) {
  const totals = new Map();
  for (const s of fight.details.skills) totals.set(s.actorId, (totals.get(s.actorId) ?? 0) + s.dmg);
  return totals;
}

describe('history list', () => {
  test('lists the saved fights newest first with boss, duration and result; a boss chosen shows its runs', async () => {
    const bridge = bridgeFor('history');
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page, screenshot } = current;
    await page.waitForSelector('.history-fights');
    assert.equal(await page.textContent('.tool-title'), 'History');
    const rows = await page.$$eval('.fight-row', (list) => list.map((r) => ({
      id: r.dataset.id, boss: r.querySelector('.fight-boss').textContent, time: r.querySelector('.fight-duration').textContent,
      result: r.querySelector('.fight-result').textContent })));
    assert.deepEqual(rows.map((r) => r.id), [saved.id, plain.id]);
    assert.equal(rows[0].boss, 'Vorgath the Ashen');
    assert.equal(rows[0].time, '01:19');
    assert.equal(rows[0].result, 'Killed');
    // The own character's DPS, read from each record: the program names "Leader" (stored by the last session).
    await page.waitForFunction(() => [...document.querySelectorAll('.fight-own')].every((c) => c.textContent !== '…'));
    const leader = record.actors.find((a) => a.nickname === 'Leader');
    const own = recordTotals(record).get(leader.actorId) / (record.durationMs / 1000);
    const ownText = await page.textContent(`.fight-row[data-id="${saved.id}"] .fight-own`);
    assert.equal(ownText, `${(own / 1000).toFixed(1)}k`.replace('.0k', 'k'));
    // A row whose totals count the adds says so, in the fight page's words;
    // one with the boss's damage alone says nothing.
    assert.ok(record.totalDamage > record.details.totalTargetDamage);
    assert.equal(await page.textContent(`.fight-row[data-id="${saved.id}"] .fight-damage-scope`), 'boss + adds');
    const plainRecord = fixtureAnswer(fixtures, 'load_fight', { id: plain.id });
    assert.equal(await page.$(`.fight-row[data-id="${plain.id}"] .fight-damage-scope`) !== null,
      plainRecord.totalDamage > (plainRecord.details?.totalTargetDamage ?? Infinity));

    await page.selectOption('.filter-boss', 'Vorgath the Ashen');
    await page.waitForFunction(() => {
      const deaths = document.querySelector('.run-fact.deaths b');
      return deaths !== null && deaths.textContent !== '…';
    });
    assert.deepEqual(bridge.callsOf('get_fight_run_stats'), [{ ids: [saved.id, plain.id] }]);
    assert.equal(await page.textContent('.run-fact.runs b'), '2');
    assert.equal(await page.textContent('.run-fact.kills b'), '2');
    assert.equal(await page.textContent('.run-fact.best-time b'), '01:19');
    assert.equal(await page.textContent('.run-fact.deaths b'), '2');
    await screenshot('tool-history');
  });

  test('own DPS names the program\'s own character through a reset, a mode whose meter is empty and a restart', async () => {
    const leader = record.actors.find((a) => a.nickname === 'Leader');
    const dps = recordTotals(record).get(leader.actorId) / (record.durationMs / 1000);
    // The checklist has no record of the character and the meter shows nobody.
    const noCharacters = fixtureAnswer(loadFixtures('empty'), 'get_character_checklist', {});
    for (const set of ['own-reset', 'own-empty-mode', 'own-restart']) {
      const own = loadFixtures(set);
      const view = fixtureAnswer(own, 'get_dps_snapshot', {});
      assert.deepEqual(view.map, {}, set);
      const bridge = bridgeFor('history', { get_character_checklist: noCharacters, get_dps_snapshot: view,
        get_own_character: fixtureAnswer(own, 'get_own_character', {}) });
      const opened = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
      await opened.page.waitForSelector(`.fight-row[data-id="${saved.id}"] .fight-own`);
      await opened.page.waitForFunction(() => [...document.querySelectorAll('.fight-own')].every((c) => c.textContent !== '…'));
      assert.equal(await opened.page.textContent(`.fight-row[data-id="${saved.id}"] .fight-own`),
        `${(dps / 1000).toFixed(1)}k`.replace('.0k', 'k'), set);
      assert.deepEqual(opened.errors, [], 'the page reported errors');
      await opened.close();
    }
  });

  test('delete asks first, then calls delete_fight with the id and lists again; delete all likewise', async () => {
    let listed = 0;
    const bridge = bridgeFor('history', {
      get_fight_history: () => (listed++ === 0 ? [saved, plain] : [saved]),
    });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page } = current;
    await page.waitForSelector(`.fight-row[data-id="${plain.id}"]`);
    await page.click(`.fight-row[data-id="${plain.id}"] .fight-delete`);
    await page.waitForSelector('.history-confirm');
    assert.deepEqual(bridge.callsOf('delete_fight'), [], 'nothing is deleted before the confirmation');
    await page.click('.history-confirm .confirm-no');
    assert.equal(await page.$('.history-confirm'), null);
    assert.deepEqual(bridge.callsOf('delete_fight'), []);

    await page.click(`.fight-row[data-id="${plain.id}"] .fight-delete`);
    await page.click('.history-confirm .confirm-yes');
    await page.waitForFunction((id) => !document.querySelector(`.fight-row[data-id="${id}"]`), plain.id);
    assert.deepEqual(bridge.callsOf('delete_fight'), [{ id: plain.id }]);
    assert.equal(bridge.callsOf('get_fight_history').length, 2);

    await page.click('.delete-all');
    await page.waitForSelector('.history-confirm');
    assert.deepEqual(bridge.callsOf('delete_all_fights'), []);
    await page.click('.history-confirm .confirm-yes');
    await page.waitForFunction(() => !document.querySelector('.history-confirm'));
    assert.deepEqual(bridge.callsOf('delete_all_fights'), [{}]);
    await bridge.waitForCalls('get_fight_history', 3);
    assert.equal(bridge.callsOf('get_fight_history').length, 3);
  });

  test('a failed delete shows its error and keeps the fight', async () => {
    const bridge = bridgeFor('history', { delete_fight: new Error('Delete failed: permission denied') });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page } = current;
    await page.waitForSelector(`.fight-row[data-id="${plain.id}"]`);
    await page.click(`.fight-row[data-id="${plain.id}"] .fight-delete`);
    await page.click('.history-confirm .confirm-yes');
    await page.waitForSelector('.history-error');
    assert.equal(await page.textContent('.history-error'), 'Delete failed: permission denied');
    assert.ok(await page.$(`.fight-row[data-id="${plain.id}"]`));
    assert.equal(bridge.callsOf('get_fight_history').length, 1);
  });

  test('export has the program write the file and says where, or why not', async () => {
    const path = `/home/player/Downloads/${saved.id}.json`;
    let answer = path;
    const bridge = bridgeFor('history', {
      export_fight_file: () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)),
    });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page } = current;
    await page.waitForSelector(`.fight-row[data-id="${saved.id}"]`);
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-export`);
    await page.waitForSelector('.history-note');
    assert.equal(await page.textContent('.history-note'), `Exported ${path}`);
    assert.deepEqual(bridge.callsOf('export_fight_file'), [{ id: saved.id, dialog: true }]);

    // Cancelled in the dialog: nothing said.
    answer = null;
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-export`);
    await page.waitForFunction(() => !document.querySelector('.history-note'));

    answer = new Error('Not exported: Permission denied (/home/player/Downloads)');
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-export`);
    await page.waitForSelector('.history-note.kit-error');
    assert.match(await page.textContent('.history-note'), /Not exported: Permission denied/);
    assert.doesNotMatch(await page.textContent('.history'), /Exported/);
  });

  test('the replay picker tells alike fights apart; an error names the file and looks like one; notes stay on their page', async () => {
    // Six pulls of one boss, a few minutes apart and of different lengths.
    const [replay] = fixtureAnswer(fixtures, 'get_replay_fights', {});
    const pulls = [0, 1, 2, 3, 4, 5].map((i) => ({ ...replay, id: `${replay.id}_${i}`,
      startTimeMs: replay.startTimeMs - i * 600_000, durationMs: 245_000 + i * 61_000 }));
    const file = '/home/player/Downloads/Vorgath_the_Ashen_2023-11-14_22-13_4m05s.json';
    let answer = new Error(`Not exported: ${file}: Permission denied (/home/player/Downloads)`);
    const bridge = bridgeFor('history', {
      get_replay_fights: pulls, open_tool_panel: null,
      export_fight_file: () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)),
      export_fight_replay_file: (args) => Promise.resolve(`/home/player/Downloads/${args.id}.replay.json`),
    });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page, screenshot } = current;
    await page.waitForSelector('.fight-replay-choice option:nth-child(6)', { state: 'attached' });
    const labels = await page.$$eval('.fight-replay-choice option', (l) => l.map((o) => o.textContent));
    assert.equal(new Set(labels).size, 6, String(labels));
    const clock = (ms) => `${String(Math.floor(ms / 60000)).padStart(2, '0')}:${String(Math.floor(ms / 1000) % 60).padStart(2, '0')}`;
    labels.forEach((label, i) => assert.match(label,
      new RegExp(`^${replay.bossName} · \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d · ${clock(pulls[i].durationMs)}$`), label));

    // A refusal says which file, in the kit's error colour, not the note's.
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-export`);
    await page.waitForSelector('.history-note.kit-error');
    assert.equal(await page.textContent('.history-note'), answer.message);
    const colour = (selector) => page.$eval(selector, (e) => getComputedStyle(e).color);
    const errorColour = await page.evaluate(() => {
      const probe = document.body.appendChild(Object.assign(document.createElement('span'), { className: 'kit-error' }));
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    });
    assert.equal(await colour('.history-note'), errorColour);
    assert.equal(await page.getAttribute('.history-note', 'role'), 'alert');
    await screenshot('tool-history-export-error');
    answer = `/home/player/Downloads/${saved.id}.json`;
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-export`);
    await page.waitForFunction(() => document.querySelector('.history-note')?.textContent.startsWith('Exported'));
    assert.notEqual(await colour('.history-note'), errorColour);
    await page.click('.fight-replay-export');
    await page.waitForFunction(() => document.querySelector('.history-note')?.textContent.endsWith('.replay.json'));

    // Opening a fight leaves the list's notes behind; one made there stays there.
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-boss`);
    await page.waitForSelector('.fight-page .fight-actors');
    assert.equal(await page.$('.history-note'), null);
    await page.click('.fight-page .fight-export');
    await page.waitForSelector('.history-note');
    await page.click('.fight-page .fight-head .kit-button');
    await page.waitForSelector(`.fight-row[data-id="${saved.id}"]`);
    assert.equal(await page.$('.history-note'), null);
  });

  test('a boss name holding markup shows as text', async () => {
    const name = 'Boss <img src=x onerror=window.__pwned=1>';
    const bridge = bridgeFor('history', { get_fight_history: [{ ...saved, bossName: name }] });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page } = current;
    await page.waitForSelector('.fight-row');
    assert.equal(await page.textContent('.fight-row .fight-boss'), name);
    assert.equal(await page.$('.history img[src="x"]'), null);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('an empty history says so', async () => {
    const bridge = bridgeFor('history', { get_fight_history: [] });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    await current.page.waitForSelector('.history-empty');
  });

  test('fights the program holds unwritten are told with why, as the program tells it, until written', async () => {
    const unsaved = loadFixtures('history-unsaved');
    const none = fixtureAnswer(unsaved, 'get_history_unsaved', { after: 'start' });
    const waiting = fixtureAnswer(unsaved, 'get_history_unsaved', { after: 'replay_file' });
    const [pushed] = fixtureAnswer(unsaved, 'history-unsaved', { after: 'replay_file' });
    assert.deepEqual(pushed, waiting);
    assert.equal(waiting.waiting, 1);
    assert.match(waiting.reason, /^History folder .* cannot be locked against other processes \(Not a directory\); nothing saved$/);
    const said = `1 fight waits unsaved: ${waiting.reason}`;

    // Opened while the fight waits: the program's answer says so.
    const bridge = bridgeFor('history', { get_history_unsaved: waiting });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page, emit, screenshot } = current;
    await page.waitForSelector('.history-unsaved');
    assert.equal(await page.textContent('.history-unsaved'), said);
    await page.waitForSelector('.history-fights');
    await screenshot('tool-history-unsaved');
    // Written: the program's event takes the note away, and no command is asked again.
    await emit('history-unsaved', none);
    await page.waitForSelector('.history-unsaved', { state: 'detached' });
    assert.equal(bridge.callsOf('get_history_unsaved').length, 1);

    assert.deepEqual(current.errors, [], 'the page reported errors');
    await current.close();

    // Opened with nothing waiting, the page says it once the program does.
    const quiet = bridgeFor('history', { get_history_unsaved: none });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge: quiet });
    await current.page.waitForSelector('.history-fights');
    assert.equal(await current.page.$('.history-unsaved'), null);
    await current.emit('history-unsaved', pushed);
    await current.page.waitForSelector('.history-unsaved');
    assert.equal(await current.page.textContent('.history-unsaved'), said);
  });
});

describe('fight page', () => {
  test('per-player damage equals the record, a click shows the skills, the chart sums to each player', async () => {
    // The details still know the adds of this fight by their own names.
    const context = fixtureAnswer(loadFixtures('details'), 'get_details_context', {});
    const bridge = bridgeFor('history', { open_tool_panel: null, get_details_context: context });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page, screenshot } = current;
    await page.waitForSelector(`.fight-row[data-id="${saved.id}"]`);
    await page.click(`.fight-row[data-id="${saved.id}"] .fight-boss`);
    await page.waitForSelector('.fight-actors');
    assert.deepEqual(bridge.callsOf('load_fight').at(-1), { id: saved.id });
    assert.equal(await page.textContent('.fight-page .fight-boss'), 'Vorgath the Ashen');
    assert.equal(await page.textContent('.fight-page .fight-duration'), '01:19');
    assert.equal(await page.textContent('.fight-page .fight-result'), 'Killed');

    const totals = recordTotals(record);
    const shown = await page.$$eval('.fight-actors tbody tr', (rows) => rows.map((r) => [Number(r.dataset.actor),
      Number(r.querySelector('[data-col="damage"]').dataset.value), r.querySelector('.actor-name').textContent]));
    assert.equal(shown.length, record.actors.length);
    for (const [id, damage] of shown) assert.equal(damage, totals.get(id) ?? 0, `damage of ${id}`);
    assert.ok(await page.$('.fight-actors tr.own'), 'the own character is marked');
    // The saved fight counts its adds with the boss, and says which.
    await page.waitForFunction(() => /Smoke Wisp/.test(document.querySelector('.fight-adds')?.textContent ?? ''));
    assert.equal(await page.textContent('.fight-scope'), 'boss + 3 adds');
    assert.equal(await page.textContent('.fight-adds'), 'Ashen Hound, Cinder Imp, Smoke Wisp');
    // The record carries no damage received: no column of zeros.
    assert.equal(await page.$('.fight-actors [data-col="received"]'), null);

    const [firstId, , firstName] = shown[0];
    await page.click(`.fight-actors tr[data-actor="${firstId}"]`);
    await page.waitForSelector(`.fight-skills[data-actor="${firstId}"]`);
    const skillRows = record.details.skills.filter((s) => s.actorId === firstId);
    assert.equal(await page.$$eval('.fight-skills tbody tr', (r) => r.length), skillRows.length);
    assert.match(await page.textContent('.fight-skills caption'), new RegExp(firstName));

    await page.waitForFunction(() => document.querySelector('.fight-chart')?.uplot);
    const chart = await page.evaluate(() => {
      const u = document.querySelector('.fight-chart').uplot;
      return { labels: u.series.slice(1).map((s) => s.label), sums: u.data.slice(1).map((ys) => [...ys].reduce((a, b) => a + b, 0)) };
    });
    const players = record.actors.filter((a) => /[^0-9]/.test(a.nickname));
    assert.deepEqual([...chart.labels].filter((l) => l !== 'Boss HP').sort(), players.map((p) => p.nickname).sort(),
      'one series per player, and the boss HP');
    for (const p of players) {
      const i = chart.labels.indexOf(p.nickname);
      assert.equal(chart.sums[i], totals.get(p.actorId), `chart points of ${p.nickname}`);
    }
    await screenshot('tool-history-fight');

    await page.click('.fight-replay');
    assert.deepEqual(bridge.callsOf('open_tool_panel'), [{ kind: 'replay', payload: { id: saved.id } }]);

    // A narrower window resizes the plot it has; the plot is not made again.
    const plotWidth = await page.evaluate(() => {
      window.__plot = document.querySelector('.fight-chart').uplot;
      return window.__plot.width;
    });
    const viewport = page.viewportSize();
    await page.setViewportSize({ width: viewport.width - 120, height: viewport.height });
    await page.waitForFunction((w) => document.querySelector('.fight-chart').uplot.width < w, plotWidth);
    assert.equal(await page.evaluate(() => document.querySelector('.fight-chart').uplot === window.__plot), true);
  });

  test('a fight without a replay says there is no chart; damage received shows when the record carries it', async () => {
    const plainRecord = fixtureAnswer(fixtures, 'load_fight', { id: plain.id });
    const actors = plainRecord.actors.map((a, i) => (i === 1 ? { ...a, damageReceived: 12_345, hitsReceived: 3 } : a));
    // The own character's bonuses as a record keeps them.
    const ownBonuses = { identity: { charNo: 1, serverId: 1001, nickname: 'Leader', jobId: 7 },
      genus: [{ genusType: 'Fera', slot: 0, grade: 3, optid: 12, value: 40, stat: 'HPMax', name: 'Max HP' }],
      petCount: 12, ownedPets: [{ petId: 1001, level: 3 }], petEffects: { HPMax: 120, Attack: 0 },
      wings: [{ wingId: 5, name: 'Azure Wing', grade: 'Rare', level: 4, equipped: true, equipStats: { Speed: 3 }, ownedEffects: {} }],
      equippedWingId: 5 };
    const bridge = bridgeFor('history', { tool_window_ready: { id: plain.id }, load_fight: { ...plainRecord, actors, ownBonuses } });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    const { page } = current;
    await page.waitForSelector('.fight-chart-none');
    assert.match(await page.textContent('.fight-chart-none'), /No replay was captured/);
    assert.deepEqual(bridge.callsOf('load_replay_view'), []);
    assert.equal(await page.$('.fight-replay'), null);
    assert.equal(await page.textContent('.fight-scope'), 'boss + adds');
    assert.equal(await page.$('.fight-adds'), null);
    const received = await page.$$eval('.fight-actors tbody tr', (rows) => rows.map((r) => r.querySelector('[data-col="received"]').textContent));
    assert.deepEqual(received.filter((t) => t !== '0'), ['12.3k']);
    // The bonuses in words, never as raw data.
    assert.deepEqual(await page.$$eval('.fight-bonuses dd', (all) => all.map((d) => d.textContent)),
      ['Leader · Server 1001', 'Max HP +40', '12 owned: HPMax +120', 'Azure Wing (Rare, level 4): Speed +3']);
  });
});

function bridge() { return current.bridge; }
const cursorAt = (page, fraction) => page.$eval('.replay-cursor', (input, f) => {
  input.value = String(Math.round(Number(input.max) * f));
  input.dispatchEvent(new Event('input', { bubbles: true }));
}, fraction);
const damageShown = (page) => page.$$eval('.replay-damage tbody tr', (rows) => Object.fromEntries(
  rows.map((r) => [r.dataset.actor, Number(r.querySelector('[data-col="damage"]').dataset.value)])));

describe('replay', () => {
  async function openReplay(answers = {}, size = { width: 1120, height: 760 }) {
    const bridge = bridgeFor('history', answers);
    current = await pages.open('replay.html', { ...size, bridge });
    await current.page.waitForSelector('.replay-damage');
    return current;
  }

  test('the cursor at the end shows each player\'s damage of the fight; mid-fight less', async () => {
    const { page, screenshot } = await openReplay();
    assert.equal(await page.textContent('.tool-title'), 'Combat replay');
    assert.deepEqual(bridge().callsOf('load_replay_view'), [{ id: saved.id }]);
    await cursorAt(page, 1);
    const totals = recordTotals(record);
    const atEnd = await damageShown(page);
    for (const a of record.actors) assert.equal(atEnd[a.actorId], totals.get(a.actorId), `${a.nickname} at the end`);
    await cursorAt(page, 0.5);
    const mid = await damageShown(page);
    for (const a of record.actors) assert.ok(mid[a.actorId] < atEnd[a.actorId], `${a.nickname} mid-fight`);
    assert.equal(await page.textContent('.replay-time'), '00:39 / 01:19');
    assert.match(await page.textContent('.replay-hp-text'), /\//);
    assert.equal(await page.$('.replay-notices'), null, 'a clean, complete fight opens with no warning');
    // The totals count the adds, and say so as the fight page does.
    assert.equal(await page.textContent('.replay-scope'), 'Totals boss + 3 adds');
    // The slider's track shows whole before and while it plays: the played
    // part in one colour, the rest in another, both not clear.
    const track = await page.$eval('.replay-cursor', (input) => ({ played: input.style.getPropertyValue('--played'),
      image: getComputedStyle(input).backgroundImage, height: input.getBoundingClientRect().height }));
    assert.equal(track.played, '50%');
    assert.match(track.image, /linear-gradient/);
    assert.ok(track.height >= 6, `track ${track.height} px high`);
    // Each figure's heading stands over its figure.
    for (const width of [1120, 760]) {
      await page.setViewportSize({ width, height: 760 });
      // The right end of each figure column's heading text and of its first figure.
      const ends = await page.$$eval('.replay-damage thead tr, .replay-damage tbody tr:first-child', (rows) => rows.map((r) =>
        [...r.children].slice(1).map((cell) => {
          const range = document.createRange();
          range.selectNodeContents(cell);
          return Math.round(range.getBoundingClientRect().right);
        })));
      assert.deepEqual(ends[0], ends[1], `headings over their figures at ${width} px`);
    }
    await page.setViewportSize({ width: 1120, height: 760 });
    await screenshot('tool-replay');
  });

  test('the party fight saved without reference data for its boss and adds opens with no warning too', async () => {
    const bridge = bridgeFor('replay-default', { get_character_checklist: null });
    current = await pages.open('replay.html', { width: 1120, height: 760, bridge });
    await current.page.waitForSelector('.replay-damage');
    assert.equal(await current.page.$('.replay-notices'), null);
  });

  test('a fight without a replay, a replay with capture loss and one that differs from the record each say so', async () => {
    const view = fixtureAnswer(fixtures, 'load_replay_view', { id: saved.id });
    let { page } = await openReplay({
      load_replay_view: { ...view, data: { ...view.data, complete: false, captureLossCount: 3, captureMissingBytes: 4096 },
        damage: { ...view.damage, matchesHistory: false, unassignedDamage: 1234 } },
    });
    assert.match(await page.textContent('.replay-loss'), /3 gaps, 4,096 bytes missing/);
    assert.ok(await page.$('.replay-incomplete'), 'an incomplete recording is named');
    assert.match(await page.textContent('.replay-mismatch'), /1,234/);
    await current.close();
    current = null;

    // A difference with nothing unassigned names no zero figure.
    ({ page } = await openReplay({ load_replay_view: { ...view, damage: { ...view.damage, matchesHistory: false, unassignedDamage: 0 } } }));
    assert.equal(await page.textContent('.replay-mismatch'), 'The damage rebuilt from the replay differs from the saved record.');
    assert.equal(await page.$('.replay-incomplete'), null);
    await current.close();
    current = null;

    const bridge = bridgeFor('history', { tool_window_ready: { id: plain.id } });
    current = await pages.open('replay.html', { width: 1120, height: 760, bridge });
    ({ page } = current);
    await page.waitForSelector('.replay-error');
    assert.equal(await page.textContent('.replay-error .kit-error-text'), 'No replay was captured for this fight');
    assert.deepEqual(bridge.callsOf('load_replay_view'), [{ id: plain.id }]);
  });

  test('play moves the cursor and stops at the end', async () => {
    const { page } = await openReplay();
    await page.selectOption('.replay-speed', '16');
    await cursorAt(page, 0.97);
    await page.click('.replay-play');
    await page.waitForFunction(() => document.querySelector('.replay-play').textContent === 'Play', null, { timeout: 5000 });
    assert.equal(await page.textContent('.replay-time'), '01:19 / 01:19');
  });
});

describe('a fight saved with "Count boss adds" off', () => {
  const off = loadFixtures('history-adds-off');
  const [first, second] = fixtureAnswer(off, 'get_fight_history', {}).sort((a, b) => a.startTimeMs - b.startTimeMs);
  const offRecord = (id) => fixtureAnswer(off, 'load_fight', { id });
  const offAnswers = (id) => ({
    tool_window_ready: { id },
    get_fight_history: [first, second],
    get_replay_fights: fixtureAnswer(off, 'get_replay_fights', {}),
    load_fight: (args) => offRecord(args.id),
    load_replay_view: (args) => fixtureAnswer(off, 'load_replay_view', args),
  });

  test('its page, its row and its replay all show the boss alone, and the replay matches the record', async () => {
    const fight = offRecord(first.id);
    assert.equal(fight.bossAdds, false);
    assert.equal([...recordTotals(fight).values()].reduce((a, b) => a + b, 0), fight.totalDamage);
    const bridge = bridgeFor('history', { ...offAnswers(first.id), open_tool_panel: null,
      get_details_context: fixtureAnswer(loadFixtures('details'), 'get_details_context', {}) });
    current = await pages.open('index.html?tool=history', { width: 800, height: 660, bridge });
    let { page } = current;
    await page.waitForSelector('.fight-actors');
    await page.waitForFunction(() => document.querySelector('.fight-chart')?.uplot);
    assert.equal(await page.textContent('.fight-scope'), 'boss alone');
    assert.equal(await page.getAttribute('.fight-scope', 'title'), 'The damage of this page counts the boss alone');
    assert.equal(await page.$('.fight-adds'), null);
    const totals = recordTotals(fight);
    const shown = await page.$$eval('.fight-actors tbody tr', (rows) => rows.map((r) => [Number(r.dataset.actor),
      Number(r.querySelector('[data-col="damage"]').dataset.value)]));
    for (const [id, damage] of shown) assert.equal(damage, totals.get(id) ?? 0, `damage of ${id}`);
    await current.screenshot('tool-history-fight-adds-off');
    await page.click('.fight-page .kit-button');
    await page.waitForSelector(`.fight-row[data-id="${first.id}"]`);
    await page.waitForFunction(() => [...document.querySelectorAll('.fight-own')].every((c) => c.textContent !== '…'));
    assert.equal(await page.$(`.fight-row[data-id="${first.id}"] .fight-damage-scope`), null);
    await current.close();

    current = await pages.open('replay.html', { width: 1120, height: 760, bridge: bridgeFor('history', offAnswers(first.id)) });
    ({ page } = current);
    await page.waitForSelector('.replay-damage');
    assert.equal(await page.$('.replay-notices'), null, 'nothing differs, nothing is said');
    assert.equal(await page.textContent('.replay-scope'), 'Totals boss alone');
    await cursorAt(page, 1);
    const atEnd = await damageShown(page);
    for (const a of fight.actors) assert.equal(atEnd[a.actorId], totals.get(a.actorId), `${a.nickname} at the end`);
  });

  test('the slider fully right and the end of Play are the fight\'s end', async () => {
    const fight = offRecord(second.id);
    // A length the slider's steps do not divide.
    assert.notEqual(fight.durationMs % 100, 0);
    current = await pages.open('replay.html', { width: 1120, height: 760, bridge: bridgeFor('history', offAnswers(second.id)) });
    const { page } = current;
    await page.waitForSelector('.replay-damage');
    const totals = recordTotals(fight);
    const atTheEnd = async (how) => {
      assert.equal(await page.textContent('.replay-time'), '01:09 / 01:09', how);
      const damage = await damageShown(page);
      for (const a of fight.actors) assert.equal(damage[a.actorId], totals.get(a.actorId), `${a.nickname}, ${how}`);
      // The boss was killed: no HP left.
      assert.match(await page.textContent('.replay-hp-text'), /^0 \//, how);
    };
    // Dragged past its right end with the pointer.
    const box = await (await page.$('.replay-cursor')).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width + 40, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    await atTheEnd('slider fully right');

    await page.selectOption('.replay-speed', '16');
    await cursorAt(page, 0.97);
    await page.click('.replay-play');
    await page.waitForFunction(() => document.querySelector('.replay-play').textContent === 'Play', null, { timeout: 5000 });
    await atTheEnd('after Play');
  });
});
