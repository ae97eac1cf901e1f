// The settings window's sections for the combat assist, notifications, tool
// windows, web services, boss names, speech, the own character and the
// checks: each control sends its command with the arguments a player chose,
// a refusal shows beside it and the control returns, and values changed
// elsewhere show. Answers come from meterctl ("settings-sections").
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
const fixtures = loadFixtures('settings-sections');
const base = loadFixtures('settings');
const answer = (command, args) => fixtureAnswer(fixtures, command, args);
// meterctl prints a refused command as {"error": text}; the bridge rejects with the text.
const asCall = (command) => (args) => {
  const a = answer(command, args);
  return a && typeof a === 'object' && !Array.isArray(a) && typeof a.error === 'string' ? new Error(a.error) : a;
};

async function open(answers = {}) {
  const bridge = new FakeBridge(base, {
    tool_window_ready: null,
    mirror_setting_input: null,
    update_settings: (args) => args.value,
    combat_assist_presets: asCall('combat_assist_presets'),
    boss_names_get: answer('boss_names_get', {}),
    debug_status: answer('debug_status', {}),
    list_sapi_voices: [{ id: 'sapi:gmw/en', name: 'English (Great Britain)' }, { id: 'sapi:roa/fr', name: 'French (France)' }],
    get_fight_history: [],
    ...answers,
  });
  const opened = await pages.open('index.html?tool=settings', { width: 760, height: 900, bridge });
  await opened.page.waitForSelector('.settings-section');
  return opened;
}

const value = (page, key) => page.$eval(`[data-key="${key}"]`, (e) => (e.type === 'checkbox' ? String(e.checked) : e.value));
const scrollTo = (page, selector) => page.locator(selector).first().scrollIntoViewIfNeeded();

describe('settings sections', () => {
  test('combat assist: the panels, their lock and places, and presets saved, applied and refused', async () => {
    const { page, bridge, emit, screenshot } = await open({
      update_settings: (args) => (args.key === 'assist.enabled' ? asCall('update_settings')(args) : args.value),
      set_combat_assist_overlay: answer('set_combat_assist_overlay', { enabled: true }),
      set_combat_assist_lock: null,
      reset_combat_assist_positions: null,
    });
    await page.click('[data-key="assist.enabled"]');
    await bridge.waitForCalls('set_combat_assist_overlay', 1);
    assert.deepEqual(bridge.callsOf('update_settings'), [{ key: 'assist.enabled', value: 'true' }]);
    assert.deepEqual(bridge.callsOf('set_combat_assist_overlay'), [{ enabled: true }]);
    // The other window hears what was stored.
    await bridge.waitForCalls('mirror_setting_input', 1);
    assert.deepEqual(bridge.callsOf('mirror_setting_input'), [{ payload: { key: 'assist.enabled', value: 'true' } }]);

    const cases = [
      ['assist.pvpTeams', 'set_combat_assist_overlay', { enabled: true, pvpTeams: true }],
      ['assist.locked', 'set_combat_assist_lock', { locked: true }],
    ];
    for (const [key, command, args] of cases) {
      await page.click(`[data-key="${key}"]`);
      await bridge.waitForCalls(command, command === 'set_combat_assist_overlay' ? 2 : 1);
      assert.deepEqual(bridge.callsOf(command).at(-1), args, key);
      await page.waitForFunction((k) => document.querySelector(`[data-key="${k}"]`).checked, key);
    }
    await page.click('.settings-assist-reset');
    await bridge.waitForCalls('reset_combat_assist_positions', 1);

    await page.selectOption('[data-key="assist.allyBand"]', '14');
    await page.fill('[data-key="assist.trackedDebuffs"]', '1410001, x');
    await page.press('[data-key="assist.trackedDebuffs"]', 'Enter');
    await page.waitForSelector('.settings-error[data-for="assist.trackedDebuffs"]');
    assert.deepEqual(bridge.callsOf('update_settings').slice(1), [{ key: 'assist.allyBand', value: '14' }]);
    assert.equal(await page.$$eval('.settings-error[data-for="assist.allyBand"]', (l) => l.length), 0);

    // An empty name is refused with the program's words; a good one saved, then applied.
    await page.fill('.settings-preset-name', '');
    await page.click('.settings-preset-save');
    await page.waitForSelector('.settings-error[data-for="assist.presets"]');
    assert.equal(await page.textContent('.settings-error[data-for="assist.presets"]'), 'Preset name must contain 1–80 characters');
    await page.fill('.settings-preset-name', 'Solo');
    await page.check('.settings-preset-bind');
    await page.click('.settings-preset-save');
    await page.waitForFunction(() => document.querySelector('.settings-error[data-for="assist.presets"]')?.textContent
      === 'Enter the game before binding a preset');
    await page.uncheck('.settings-preset-bind');
    await page.fill('.settings-preset-name', 'Raid');
    await page.click('.settings-preset-save');
    await page.waitForSelector('.settings-preset[data-name="Raid"] .settings-preset-title.active');
    await page.click('.settings-preset[data-name="Raid"] .settings-preset-apply');
    await bridge.waitForCalls('combat_assist_presets', 5);
    assert.deepEqual(bridge.callsOf('combat_assist_presets').at(-1), { action: 'apply', name: 'Raid', bind: false });
    // The applied preset's settings arrive whole with its event.
    await emit('assist-preset-applied', { 'assist.enabled': 'true', 'assist.locked': 'false', 'assist.allyBand': '12' });
    await page.waitForFunction(() => !document.querySelector('[data-key="assist.locked"]').checked);
    assert.equal(await value(page, 'assist.allyBand'), '12');
    await scrollTo(page, '.settings-preset-name');
    await screenshot('tool-settings-assist');
  });

  test('notifications and tool windows: test toast, a refused lock returns, fading is stored', async () => {
    const { page, bridge, emit } = await open({
      update_settings: (args) => args.value,
      set_notify_overlay: null,
      push_notify_toast: asCall('push_notify_toast'),
      set_tool_lock: (args) => (args.kind === 'party' ? new Error('Window does not support locking') : asCall('set_tool_lock')(args)),
    });
    await page.click('[data-key="notify.overlay"]');
    await bridge.waitForCalls('set_notify_overlay', 1);
    assert.deepEqual(bridge.callsOf('set_notify_overlay'), [{ enabled: true }]);
    await page.selectOption('.settings-toast-tone', 'warn');
    await page.click('.settings-toast-send');
    await bridge.waitForCalls('push_notify_toast', 1);
    assert.deepEqual(bridge.callsOf('push_notify_toast'), [{ text: 'This is how a notification looks.', tone: 'warn', ttlMs: 5000 }]);

    await page.click('[data-key="tools.cubes.locked"]');
    await bridge.waitForCalls('set_tool_lock', 1);
    assert.deepEqual(bridge.callsOf('set_tool_lock'), [{ kind: 'cubes', locked: true }]);
    await page.waitForFunction(() => document.querySelector('[data-key="tools.cubes.locked"]').checked);
    await page.click('[data-key="tools.party.locked"]');
    await page.waitForSelector('.settings-error[data-for="tools.party.locked"]');
    await page.waitForFunction(() => !document.querySelector('[data-key="tools.party.locked"]').checked);

    await page.click('[data-key="tools.merchant.faded"]');
    await bridge.waitForCalls('update_settings', 2);
    assert.deepEqual(bridge.callsOf('update_settings').at(-1), { key: 'tools.merchant.faded', value: 'true' });
    // An Alt-click elsewhere unlocked the cubes window: the locks are read again.
    bridge.answers.get_settings = { 'tools.cubes.locked': 'false', 'tools.pvp.locked': 'true' };
    await emit('tool-lock', false);
    await page.waitForFunction(() => !document.querySelector('[data-key="tools.cubes.locked"]').checked
      && document.querySelector('[data-key="tools.pvp.locked"]').checked);
    await emit('setting-changed', { key: 'notify.locked', value: 'true' });
    await page.waitForFunction(() => document.querySelector('[data-key="notify.locked"]').checked);
  });

  test('web services: addresses checked, the token only ever masked, the update check answered', async () => {
    const stored = answer('update_settings', { key: 'vavUzuve.uploadToken', value: 'tok-secret' });
    // The merchant's state as the program has it with no helper installed.
    const merchant = fixtureAnswer(loadFixtures('merchant'), 'get_cloud_merchant_offers', {});
    const { page, bridge, emit, screenshot } = await open({
      update_settings: (args) => (args.key === 'vavUzuve.uploadToken' ? stored : args.value),
      check_for_update: asCall('check_for_update'),
      fetch_url: new Error('Could not resolve host: svc.example'),
      open_url: null,
      get_cloud_merchant_offers: { ...merchant, backgroundAvailable: false },
    });
    // The background switch says that it has no helper to run.
    await scrollTo(page, '[data-key="vavUzuve.cloudMerchantBackground"]');
    await page.waitForSelector('.settings-no-helper');
    assert.match(await page.textContent('.settings-no-helper'), /^No helper program installed: background reading needs/);
    await screenshot('tool-settings-merchant-no-helper');
    await emit('merchant-state', { ...merchant, backgroundState: 'waiting-game', backgroundAvailable: true });
    await page.waitForSelector('.settings-no-helper', { state: 'detached' });
    await emit('merchant-state', { ...merchant, backgroundState: 'preparing', backgroundAvailable: false });
    await page.waitForSelector('.settings-no-helper');
    // No address set: nothing is asked, and the row says why.
    await page.click('.settings-update-check');
    await page.waitForSelector('.settings-update-answer');
    assert.equal(await page.textContent('.settings-update-answer'), 'No update address set: set the service or update address above');
    assert.deepEqual(bridge.callsOf('check_for_update'), []);
    await scrollTo(page, '[data-key="vavUzuve.serviceBaseUrl"]');
    await page.fill('[data-key="vavUzuve.serviceBaseUrl"]', 'ftp://svc.example');
    await page.press('[data-key="vavUzuve.serviceBaseUrl"]', 'Enter');
    await page.waitForSelector('.settings-error[data-for="vavUzuve.serviceBaseUrl"]');
    await page.fill('[data-key="vavUzuve.serviceBaseUrl"]', 'https://svc.example');
    await page.press('[data-key="vavUzuve.serviceBaseUrl"]', 'Enter');
    await page.click('.settings-service-test');
    await page.waitForSelector('.settings-error[data-for="service.test"]');
    assert.deepEqual(bridge.callsOf('fetch_url'), [{ url: 'https://svc.example' }]);

    await page.fill('[data-key="vavUzuve.uploadToken"]', 'tok-secret');
    await page.press('[data-key="vavUzuve.uploadToken"]', 'Enter');
    await page.waitForFunction(() => document.querySelector('.settings-secret-state[data-for="vavUzuve.uploadToken"]').textContent === 'Stored');
    assert.equal(await value(page, 'vavUzuve.uploadToken'), '');
    assert.equal(await page.getAttribute('[data-key="vavUzuve.uploadToken"]', 'type'), 'password');
    // Neither the other window nor the page's text ever holds it.
    assert.ok(!bridge.callsOf('mirror_setting_input').some((c) => JSON.stringify(c).includes('tok-secret')));
    assert.ok(!(await page.textContent('body')).includes('tok-secret'));

    // Uploads are on until switched off; the partner switch is off until on.
    assert.equal(await value(page, 'vavUzuve.uploadEnabled'), 'true');
    assert.equal(await value(page, 'vavUzuve.zintUploadEnabled'), 'false');
    await page.click('[data-key="vavUzuve.uploadEnabled"]');
    await page.fill('[data-key="vavUzuve.installerPrefixes"]', 'https://files.example/a/, https://files.example/b/');
    await page.press('[data-key="vavUzuve.installerPrefixes"]', 'Enter');
    await page.click('[data-key="vavUzuve.cloudMerchantBackground"]');
    await bridge.waitForCalls('update_settings', 5);
    assert.deepEqual(bridge.callsOf('update_settings').slice(1), [
      { key: 'vavUzuve.uploadToken', value: 'tok-secret' },
      { key: 'vavUzuve.uploadEnabled', value: 'false' },
      { key: 'vavUzuve.installerPrefixes', value: '["https://files.example/a/","https://files.example/b/"]' },
      { key: 'vavUzuve.cloudMerchantBackground', value: 'true' },
    ]);
    await emit('setting-changed', { key: 'vavUzuve.partnerKey', value: '\u2022'.repeat(8) });
    await page.waitForFunction(() => document.querySelector('.settings-secret-state[data-for="vavUzuve.partnerKey"]').textContent === 'Stored');

    // A link opens in the desktop's browser, never in the program's window.
    await page.fill('[data-key="vavUzuve.siteBaseUrl"]', 'https://site.example/');
    await page.press('[data-key="vavUzuve.siteBaseUrl"]', 'Enter');
    await page.click('text=Open the site');
    await bridge.waitForCalls('open_url', 1);
    assert.deepEqual(bridge.callsOf('open_url'), [{ url: 'https://site.example/' }]);
    assert.ok(page.url().includes('tool=settings'));

    await page.click('.settings-update-check');
    await page.waitForSelector('.settings-update-answer');
    assert.equal(await page.textContent('.settings-update-answer'), 'No newer version found');
    await scrollTo(page, '[data-key="vavUzuve.uploadToken"]');
    await screenshot('tool-settings-services');
  });

  test('boss names follow their event; refresh refused; speech, own character and checks', async () => {
    let bound = false;
    const { page, bridge, emit, screenshot } = await open({
      boss_names_refresh: asCall('boss_names_refresh'),
      speak_sapi: null,
      cancel_sapi: null,
      bind_local_actor_id: (args) => { bound = true; return asCall('bind_local_actor_id')(args); },
      get_capture_status: answer('get_capture_status', {}),
      get_own_character: () => fixtureAnswer(bound ? fixtures : base, 'get_own_character', {}),
      replay_file: asCall('replay_file'),
    });
    await page.click('.settings-boss-names-refresh');
    await page.waitForSelector('.settings-error[data-for="bossNames"]');
    assert.equal(await page.textContent('.settings-error[data-for="bossNames"]'), 'Web service address is not set');
    await emit('boss-names-updated', { updatedAt: null, fetchedMs: 1765800000000,
      names: { 'a/1': { en: 'Ashen Breath', de: 'Aschenatem' }, 'a/2': { en: '<b>Tail Sweep</b>' } } });
    await page.waitForSelector('.settings-boss-names tr[data-move="a/2"]');
    // Service text is text, never markup.
    assert.equal(await page.textContent('.settings-boss-names tr[data-move="a/2"] td:nth-child(2)'), '<b>Tail Sweep</b>');
    await page.fill('.settings-boss-names tr[data-move="a/1"] .settings-boss-name-own', 'Fire breath');
    await page.press('.settings-boss-names tr[data-move="a/1"] .settings-boss-name-own', 'Tab');
    await bridge.waitForCalls('update_settings', 1);
    assert.deepEqual(bridge.callsOf('update_settings').at(-1), { key: 'assist.bossSkillNames', value: '{"a/1":"Fire breath"}' });

    await page.selectOption('[data-key="speech.voice"]', 'sapi:roa/fr');
    await page.click('.settings-speak');
    await bridge.waitForCalls('speak_sapi', 1);
    assert.deepEqual(bridge.callsOf('speak_sapi'), [{ id: 'sapi:roa/fr', text: 'Boss cast incoming in five seconds.', rate: 1, pitch: 1, volume: 1 }]);
    await page.click('.settings-speak-stop');
    await bridge.waitForCalls('cancel_sapi', 1);

    assert.equal(await page.textContent('.settings-own'), 'Not known yet');
    await page.fill('.settings-own-id', '4242');
    await page.click('.settings-own-bind');
    await bridge.waitForCalls('bind_local_actor_id', 1);
    assert.deepEqual(bridge.callsOf('bind_local_actor_id'), [{ actorId: 4242 }]);
    await page.waitForFunction(() => document.querySelector('.settings-own').textContent === '#4242');

    await page.fill('.settings-replay-path', '/nonexistent/packets.log');
    await page.click('.settings-replay-run');
    await page.waitForSelector('.settings-error[data-for="replay"]');
    assert.equal(await page.textContent('.settings-error[data-for="replay"]'), 'Failed to read file: No such file or directory (os error 2)');
    assert.match(await page.textContent('.settings-debug-status'), /Game windownot found/);
    await scrollTo(page, '.settings-debug-status');
    await screenshot('tool-settings-checks');
  });
});

describe('the checks of a packet log and a notification', () => {
  test('a packet log is picked with the file chooser, the last recording first; the answer counts the fights and moves nothing', async () => {
    const recording = fixtureAnswer(loadFixtures('settings-recording'), 'get_diagnostic_status', {});
    const replays = loadFixtures('replay-log');
    const chosen = '/home/player/packets.log';
    let run = 0;
    const { page, bridge, screenshot } = await open({
      get_diagnostic_status: recording,
      choose_file: chosen,
      replay_file: () => fixtureAnswer(replays, 'replay_file', { filePath: chosen, replay: ++run }),
    });
    await scrollTo(page, '.settings-replay-path');
    // The recording stopped last is offered.
    await page.waitForFunction((path) => document.querySelector('.settings-replay-path').value === path, recording.path);
    await page.click('.settings-replay-choose');
    await bridge.waitForCalls('choose_file', 1);
    assert.deepEqual(bridge.callsOf('choose_file'), [{ initialFile: recording.path }]);
    await page.waitForFunction((path) => document.querySelector('.settings-replay-path').value === path, chosen);
    const boxes = () => page.$$eval('.settings-replay-path, .settings-replay-choose, .settings-replay-run', (all) => all.map((e) => {
      const r = e.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.width)];
    }));
    const before = await boxes();
    for (const said of [/ 1 fight saved\.$/, / No fight saved, 1 fight already in History\.$/]) {
      await page.click('.settings-replay-run');
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('.settings-replay-answer')?.textContent ?? ''),
        said.source);
      // The answer has a line of its own: the field and the buttons stay where they were.
      assert.deepEqual(await boxes(), before);
    }
    assert.deepEqual(bridge.callsOf('replay_file'), [{ filePath: chosen }, { filePath: chosen }]);
    await screenshot('tool-settings-replay');
  });

  test('the field follows the recording: a recording stopped anywhere is offered the moment it stops', async () => {
    const recorded = loadFixtures('settings-recording');
    const started = fixtureAnswer(recorded, 'set_diagnostic_recording', { enabled: true });
    const stopped = fixtureAnswer(recorded, 'set_diagnostic_recording', { enabled: false });
    let now = fixtureAnswer(base, 'get_diagnostic_status', {});
    const { page, emit, screenshot } = await open({ get_diagnostic_status: () => now });
    await scrollTo(page, '.settings-replay-path');
    await page.waitForFunction(() => document.querySelector('.settings-diagnostic-status')?.textContent === 'Not recording');
    assert.ok(stopped.path && !stopped.enabled && started.enabled, JSON.stringify({ started, stopped }));
    // The program says when a recording starts or stops, wherever it was switched.
    for (const [status, field, said] of [[started, '', 'Recording · '], [stopped, stopped.path, 'Not recording · ']]) {
      now = status;
      await emit('packet-recording-changed', null);
      await page.waitForFunction(([path, text]) => document.querySelector('.settings-replay-path').value === path
        && document.querySelector('.settings-diagnostic-status').textContent.startsWith(text), [field, said]);
    }
    assert.equal(await page.getAttribute('.settings-replay-path', 'title'), 'The packet log recorded last');
    await screenshot('tool-settings-replay-recorded');
  });

  test('"Sent" after the test notification shows whole at the window\'s least width', async () => {
    const { page } = await open({ push_notify_toast: asCall('push_notify_toast') });
    await page.setViewportSize({ width: 360, height: 900 });
    await scrollTo(page, '.settings-toast-send');
    await page.selectOption('.settings-toast-tone', 'warn');
    await page.click('.settings-toast-send');
    const sent = page.locator('.settings-toast-sent');
    await sent.waitFor();
    const [right, edge] = await page.$eval('.settings-toast-sent', (e) => [e.getBoundingClientRect().right,
      e.closest('.tool-body').getBoundingClientRect().right]);
    assert.ok(right <= edge, `"Sent" ends at ${right}, the window's body at ${edge}`);
    assert.equal(await sent.evaluate((e) => e.scrollWidth <= e.clientWidth), true);
  });
});

describe('keys a player sets by hand', () => {
  test('the servers\' clock and the share-page addresses are stored as typed, a wrong offset refused', async () => {
    const { page, bridge } = await open();
    const offset = '[data-key="vavUzuve.serverUtcOffsetMinutes"]';
    for (const [typed, stored] of [['900', null], [' -420 ', '-420'], ['', '']]) {
      await page.fill(offset, typed);
      await page.press(offset, 'Enter');
      if (stored === null) {
        await page.waitForSelector('.settings-error[data-for="vavUzuve.serverUtcOffsetMinutes"]');
        assert.equal(bridge.callsOf('update_settings').length, 0, typed);
      } else {
        await bridge.waitForCalls('update_settings', stored === '-420' ? 1 : 2);
        assert.deepEqual(bridge.callsOf('update_settings').at(-1), { key: 'vavUzuve.serverUtcOffsetMinutes', value: stored });
      }
    }
    const share = '[data-key="vavUzuve.sharePagePrefixes"]';
    await scrollTo(page, share);
    await page.fill(share, 'https://share.example/s/, https://files.example/view/');
    await page.press(share, 'Enter');
    await bridge.waitForCalls('update_settings', 3);
    assert.deepEqual(bridge.callsOf('update_settings').at(-1),
      { key: 'vavUzuve.sharePagePrefixes', value: '["https://share.example/s/","https://files.example/view/"]' });
  });
});

describe('faded discovery overlays', () => {
  test('a discovery window follows its fade switch, from the start and when it changes; others never fade', async () => {
    const cases = [
      ['cubes', { 'tools.cubes.faded': 'true' }, [{ faded: true }]],
      ['cubes', {}, []],
      ['bosses', { 'tools.bosses.faded': 'true' }, []],
    ];
    for (const [kind, settings, atStart] of cases) {
      const bridge = new FakeBridge(loadFixtures('empty'), {
        tool_window_ready: null, get_settings: settings, set_discovery_faded: null,
      });
      const { page, emit, close } = await pages.open(`index.html?tool=${kind}`, { width: 360, height: 240, bridge });
      await page.waitForSelector('.tool-bar');
      await bridge.waitForCalls('get_settings', kind === 'bosses' ? 0 : 1);
      if (atStart.length) await bridge.waitForCalls('set_discovery_faded', atStart.length);
      assert.deepEqual(bridge.callsOf('set_discovery_faded'), atStart, kind);
      assert.equal(await page.$eval('body', (b) => b.classList.contains('tool-faded')), atStart.length > 0, kind);
      await emit('setting-changed', { key: `tools.${kind}.faded`, value: atStart.length ? 'false' : 'true' });
      if (kind !== 'bosses') {
        await bridge.waitForCalls('set_discovery_faded', atStart.length + 1);
        assert.deepEqual(bridge.callsOf('set_discovery_faded').at(-1), { faded: !atStart.length }, kind);
      } else {
        assert.deepEqual(bridge.callsOf('set_discovery_faded'), [], kind);
      }
      await close();
    }
  });

  test('the own character by its name, not its entity id; the voice before any choice speaks the chosen language', async () => {
    const party = loadFixtures('party');
    const snapshot = fixtureAnswer(party, 'get_dps_snapshot', {});
    const own = snapshot.map[snapshot.localPlayerId];
    const { page, screenshot } = await open({
      get_dps_snapshot: snapshot,
      get_own_character: fixtureAnswer(party, 'get_own_character', {}),
      get_capture_status: { ...fixtureAnswer(base, 'get_capture_status', {}), localPlayerId: snapshot.localPlayerId },
      get_settings: { ...fixtureAnswer(base, 'get_settings', {}), 'vavUzuve.language': 'de' },
      list_sapi_voices: [{ id: 'sapi:gmw/af', name: 'Afrikaans' }, { id: 'sapi:gmw/en', name: 'English (Great Britain)' },
        { id: 'sapi:gmw/de', name: 'German' }],
      get_skill_specs: new Error('skill specs fetch failed'),
    });
    await page.waitForFunction((name) => document.querySelector('.settings-own')?.textContent === name, own.nickname);
    assert.doesNotMatch(await page.textContent('.settings-own'), /#\d/);
    assert.equal(await value(page, 'speech.voice'), 'sapi:gmw/de');
    await scrollTo(page, '.settings-own');
    await screenshot('tool-settings-own-name');
  });

  test('the own character stays named through a reset, a mode whose meter is empty and a restart', async () => {
    for (const set of ['own-reset', 'own-empty-mode', 'own-restart']) {
      const own = loadFixtures(set);
      const view = fixtureAnswer(own, 'get_dps_snapshot', {});
      assert.deepEqual(view.map, {}, set);
      const opened = await open({
        get_dps_snapshot: view,
        get_own_character: fixtureAnswer(own, 'get_own_character', {}),
        get_capture_status: own.get_capture_status ? fixtureAnswer(own, 'get_capture_status', {}) : fixtureAnswer(base, 'get_capture_status', {}),
      });
      const { page, emit, screenshot } = opened;
      await page.waitForFunction(() => document.querySelector('.settings-own')?.textContent === 'Leader');
      await emit('dps-update', view);
      assert.equal(await page.textContent('.settings-own'), 'Leader', set);
      // After a restart the name is the stored one, and says so.
      assert.equal(await page.getAttribute('.settings-own', 'title') === 'Remembered from the last session', set === 'own-restart', set);
      if (set === 'own-restart') {
        await scrollTo(page, '.settings-own');
        await screenshot('tool-settings-own-restart');
      }
      assert.deepEqual(opened.errors, [], 'the page reported errors');
      await opened.close();
    }
  });

  test('a refused installer address goes back to the stored list; a found release shows its notes', async () => {
    const { page, bridge, screenshot } = await open({
      get_settings: { ...fixtureAnswer(base, 'get_settings', {}), 'vavUzuve.updateMirrorUrl': 'https://updates.example/latest.json',
        'vavUzuve.installerPrefixes': '["https://files.example/"]' },
      check_for_update: { version: '9.9.9', url: 'https://files.example/movrix-9.9.9.exe', sha256: null,
        notes: 'Faster start.\nThe tray menu <b>remembers</b> its place.' },
    });
    const field = '[data-key="vavUzuve.installerPrefixes"]';
    await scrollTo(page, field);
    assert.equal(await value(page, 'vavUzuve.installerPrefixes'), 'https://files.example/');
    await page.fill(field, 'http://plain.example/');
    await page.press(field, 'Enter');
    await page.waitForSelector('.settings-error[data-for="vavUzuve.installerPrefixes"]');
    assert.match(await page.textContent('.settings-error[data-for="vavUzuve.installerPrefixes"]'), /does not start with https/);
    assert.equal(await value(page, 'vavUzuve.installerPrefixes'), 'https://files.example/');
    assert.deepEqual(bridge.callsOf('update_settings'), []);

    await page.click('.settings-update-check');
    await page.waitForSelector('.settings-release-notes');
    assert.equal(await page.textContent('.settings-update-answer'), 'Version 9.9.9 is available');
    assert.equal(await page.textContent('.settings-release-notes'), 'Faster start.\nThe tray menu <b>remembers</b> its place.');
    await screenshot('tool-settings-update-notes');
  });

  test('the target mode on Auto names what it chose and why, as the meter does', async () => {
    const auto = loadFixtures('party-auto');
    const { page } = await open({
      get_dps_snapshot: fixtureAnswer(auto, 'get_dps_snapshot', {}),
      get_target_mode: fixtureAnswer(auto, 'get_target_mode', {}),
    });
    await page.waitForSelector('.settings-mode-why');
    assert.equal(await page.inputValue('.settings-target-mode'), 'autoTargets');
    assert.equal(await page.textContent('.settings-target-mode option[value="autoTargets"]'), 'Auto · Boss');
    assert.match(await page.textContent('.settings-mode-why'), /^Auto chose Boss/);
    assert.doesNotMatch(await page.textContent('.settings-mode-why'), /Solo/);
  });
});
