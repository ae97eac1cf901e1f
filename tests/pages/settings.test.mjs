// The settings window on a fresh data folder, and the hotkey grammar it
// checks texts with.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests, webDir } from './harness.mjs';

const pages = pageTests();
let current = null;

// meterctl prints a refused command as {"error": text}; the bridge rejects with the text.
const rejected = (answer) => (answer && typeof answer.error === 'string' ? new Error(answer.error) : answer);

async function open(answers = {}, height = 740) {
  const fixtures = loadFixtures('settings');
  const bridge = new FakeBridge(fixtures, {
    tool_window_ready: null,
    update_settings: (args) => fixtureAnswer(fixtures, 'update_settings', args),
    ...answers,
  });
  current = await pages.open('index.html?tool=settings', { width: 760, height, bridge });
  await current.page.waitForSelector('.settings-section');
  return { ...current, fixtures };
}

async function until(check) {
  for (let i = 0; i < 200 && !check(); ++i) await new Promise((r) => setTimeout(r, 25));
  assert.ok(check(), 'timed out');
}

const value = (page, key) => page.$eval(`[data-key="${key}"]`, (e) => (e.type === 'checkbox' ? String(e.checked) : e.value));

describe('settings', () => {
  test('the assist panels and the notifications are switched on from here', async () => {
    const { page, bridge, fixtures } = await open({
      set_combat_assist_overlay: (args) => fixtureAnswer(fixtures, 'set_combat_assist_overlay', args),
      set_notify_overlay: (args) => fixtureAnswer(fixtures, 'set_notify_overlay', args),
    });
    assert.equal(await value(page, 'assist.enabled'), 'false');
    await page.click('[data-key="assist.enabled"]');
    await page.click('[data-key="notify.overlay"]');
    await until(() => bridge.callsOf('set_notify_overlay').length === 1);
    await until(() => bridge.callsOf('set_combat_assist_overlay').length === 1);
    assert.deepEqual(bridge.callsOf('update_settings'), [{ key: 'assist.enabled', value: 'true' },
                                                        { key: 'notify.overlay', value: 'true' }]);
    assert.deepEqual(bridge.callsOf('set_combat_assist_overlay'), [{ enabled: true }]);
    assert.deepEqual(bridge.callsOf('set_notify_overlay'), [{ enabled: true }]);
    assert.equal(await value(page, 'assist.enabled'), 'true');
    assert.equal(await value(page, 'notify.overlay'), 'true');
  });

  test('a change writes exactly its key and value; "setting-changed" from elsewhere shows', async () => {
    const { page, bridge, emit, screenshot } = await open();
    assert.equal(await value(page, 'tools.dock.orientation'), 'vertical');
    await page.selectOption('[data-key="tools.dock.orientation"]', 'horizontal');
    await bridge.waitForCalls('update_settings', 1);
    assert.deepEqual(bridge.callsOf('update_settings'), [{ key: 'tools.dock.orientation', value: 'horizontal' }]);
    assert.equal(await value(page, 'tools.dock.orientation'), 'horizontal');

    await emit('setting-changed', { key: 'vavUzuve.trace.boss', value: 'true' });
    await page.waitForFunction(() => document.querySelector('[data-key="vavUzuve.trace.boss"]').checked);
    await emit('settings-input', { key: 'tools.dock.orientation', value: 'vertical' });
    await page.waitForFunction(() => document.querySelector('[data-key="tools.dock.orientation"]').value === 'vertical');
    // Language and region go through their own commands.
    await page.selectOption('[data-key="vavUzuve.language"]', 'de');
    await bridge.waitForCalls('set_language', 1);
    assert.deepEqual(bridge.callsOf('set_language'), [{ language: 'de' }]);
    assert.equal(await value(page, 'vavUzuve.language'), 'de');
    await screenshot('tool-settings');
  });

  test('a refused value shows its error and the control returns to the old one', async () => {
    const refused = loadFixtures('settings-refused');
    const { page, bridge, screenshot } = await open({
      configure_obs_source: (args) => rejected(fixtureAnswer(refused, 'configure_obs_source', args)),
    });
    await page.click('[data-key="vavUzuve.obsEnabled"]');
    await page.waitForSelector('.settings-error[data-for="vavUzuve.obsEnabled"]');
    assert.equal(await page.textContent('.settings-error[data-for="vavUzuve.obsEnabled"]'),
      'OBS port 18747: Address already in use');
    assert.equal(await value(page, 'vavUzuve.obsEnabled'), 'false');
    assert.deepEqual(bridge.callsOf('configure_obs_source'), [{ enabled: true }]);
    await screenshot('tool-settings-refused');
  });

  test('a change kept while another process holds the settings file shows as set, with a note until written', async () => {
    // The program's answer with the settings lock held elsewhere.
    const kept = () => rejected(fixtureAnswer(loadFixtures('settings-unsaved'), 'update_settings',
      { key: 'assist.enabled', value: 'true' }));
    const { page, bridge, fixtures, screenshot } = await open({
      update_settings: async (args) => {
        // As the program runs it: the event first, then the answer; the
        // first key is told by its answer alone, as the other commands do.
        if (args.key !== 'assist.enabled') await current.emit('setting-changed', { ...args, unsaved: true });
        // Written by the store's worker before the answer arrives.
        if (args.key === 'notify.overlay') await current.emit('setting-changed', args);
        return kept();
      },
      set_combat_assist_overlay: (args) => fixtureAnswer(fixtures, 'set_combat_assist_overlay', args),
      set_notify_overlay: (args) => fixtureAnswer(fixtures, 'set_notify_overlay', args),
    });
    const note = (key) => `.settings-unsaved[data-for="${key}"]`;
    const error = (key) => `.settings-error[data-for="${key}"]`;
    await page.click('[data-key="assist.enabled"]');
    await page.waitForSelector(note('assist.enabled'));
    assert.equal(await value(page, 'assist.enabled'), 'true');
    assert.equal(await page.$(error('assist.enabled')), null);
    assert.match(await page.textContent(note('assist.enabled')), /^Not saved yet/);
    // The panels follow the value the program holds.
    assert.deepEqual(bridge.callsOf('set_combat_assist_overlay'), [{ enabled: true }]);
    await screenshot('tool-settings-unsaved');

    // Written already when its answer came: no note.
    await page.click('[data-key="notify.overlay"]');
    await bridge.waitForCalls('set_notify_overlay', 1);
    await page.selectOption('[data-key="tools.dock.orientation"]', 'horizontal');
    await page.waitForSelector(note('tools.dock.orientation'));
    assert.equal(await value(page, 'tools.dock.orientation'), 'horizontal');
    assert.equal(await value(page, 'notify.overlay'), 'true');
    assert.equal(await page.$(note('notify.overlay')), null);
    assert.equal(await page.$$eval('.settings-error', (l) => l.length), 0);

    // The program writes the kept change: the note goes, the control stays.
    await current.emit('setting-changed', { key: 'assist.enabled', value: 'true' });
    await page.waitForSelector(note('assist.enabled'), { state: 'detached' });
    assert.equal(await value(page, 'assist.enabled'), 'true');
    assert.notEqual(await page.$(note('tools.dock.orientation')), null);
  });

  test('a hotkey text the grammar refuses is not saved; a good one is saved and bound', async () => {
    const { page, bridge, screenshot } = await open({
      update_settings: (args) => args.value,
      set_hotkeys: { reload: true, toggle: true, pause: true, lock: true, copy_dps: true, minimap_lock: true, minimap_toggle: false },
    });
    const box = '[data-key="vavUzuve.pauseHotkey"]';
    await page.fill(box, 'Ctrl+F13');
    await page.press(box, 'Enter');
    await page.waitForSelector('.settings-error[data-for="vavUzuve.pauseHotkey"]');
    assert.equal(await page.textContent('.settings-error[data-for="vavUzuve.pauseHotkey"]'), '"F13" is not a key');
    assert.deepEqual(bridge.callsOf('update_settings'), []);
    await page.fill(box, 'alt + f5');
    await page.press(box, 'Enter');
    await page.waitForFunction(() => !document.querySelector('.settings-error[data-for="vavUzuve.pauseHotkey"]'));
    assert.deepEqual(bridge.callsOf('update_settings'), [{ key: 'vavUzuve.pauseHotkey', value: 'alt + f5' }]);
    // The mini-map hotkey the program could not register says so.
    await page.waitForSelector('.settings-warn');
    assert.equal(await page.$$eval('.settings-warn', (l) => l.length), 1);
    assert.equal(await page.getAttribute('.settings-warn', 'data-for'), 'vavUzuve.minimapHotkey');
    assert.equal(await page.textContent('.settings-warn'), 'already in use by another app');
    // Every row shows its key as a value, the program's own defaults included.
    assert.deepEqual(await page.$$eval('.settings-hotkey', (l) => l.map((e) => e.value)),
      ['Ctrl+R', 'Ctrl+T', 'alt + f5', 'Ctrl+L', 'Ctrl+Z', 'Ctrl+M', 'Ctrl+Shift+M']);
    await page.locator('.settings-warn').scrollIntoViewIfNeeded();
    await screenshot('tool-settings-hotkeys');
    // Back to the default: the row's own key is stored and bound again.
    await page.click('.settings-hotkey-default[data-for="vavUzuve.pauseHotkey"]');
    await bridge.waitForCalls('set_hotkeys', 2);
    assert.deepEqual(bridge.callsOf('update_settings').at(-1), { key: 'vavUzuve.pauseHotkey', value: 'Ctrl+Q' });
    assert.equal(bridge.callsOf('set_hotkeys').at(-1).pause, 'Ctrl+Q');
    await page.waitForFunction(() => document.querySelector('[data-key="vavUzuve.pauseHotkey"]').value === 'Ctrl+Q');
    // Every action is bound by the key its row shows, the program's own included.
    assert.deepEqual(bridge.callsOf('set_hotkeys')[0], { reload: 'Ctrl+R', toggle: 'Ctrl+T', pause: 'alt + f5', lock: 'Ctrl+L',
      copyDps: 'Ctrl+Z', minimapLock: 'Ctrl+M', minimapToggle: 'Ctrl+Shift+M' });
  });

  test('the support report is exported and where it went is shown', async () => {
    const report = loadFixtures('settings-report');
    const { page, bridge, screenshot } = await open({
      export_diagnostic_report: fixtureAnswer(report, 'export_diagnostic_report', {}),
    });
    const path = fixtureAnswer(report, 'export_diagnostic_report', {});
    await page.click('.settings-export');
    await page.waitForSelector('.settings-report');
    assert.equal(await page.textContent('.settings-report'), 'Saved to ' + path);
    assert.equal(bridge.callsOf('export_diagnostic_report').length, 1);
    await page.locator('.settings-report').scrollIntoViewIfNeeded();
    await screenshot('tool-settings-report');
  });

  test('the debug log and packet switches show what the program does, through a diagnostic recording', async () => {
    // The program's answers in the order meterctl was asked: start, stop,
    // the debug log switched on by hand, start, stop.
    const recording = loadFixtures('settings-recording');
    const answers = recording.set_diagnostic_recording.map((e) => e.answer);
    let now = null;
    const { page, bridge, screenshot } = await open({
      // The stored switch says on; the program's status says the log is closed.
      get_settings: { ...fixtureAnswer(loadFixtures('settings'), 'get_settings', {}), 'vavUzuve.debugLoggingEnabled': 'true' },
      get_diagnostic_status: () => now ?? fixtureAnswer(loadFixtures('settings'), 'get_diagnostic_status', {}),
      set_diagnostic_recording: () => { now = answers.shift(); return now; },
      set_debug_logging: (args) => { now = fixtureAnswer(recording, 'get_diagnostic_status', {}); return fixtureAnswer(recording, 'set_debug_logging', args); },
    });
    const until = (want) => page.waitForFunction((w) => ['vavUzuve.debugLoggingEnabled', 'vavUzuve.saveRawPackets']
      .map((k) => String(document.querySelector(`[data-key="${k}"]`).checked)).join() === w.join(), want);
    await page.waitForSelector('.settings-recording:not([disabled])');
    await until(['false', 'false']);
    // The recording opens the debug log; its stop closes it again.
    await page.click('.settings-recording');
    await until(['true', 'true']);
    assert.equal(await page.textContent('.settings-recording'), 'Stop');
    await page.click('.settings-recording');
    await until(['false', 'false']);
    assert.deepEqual(bridge.callsOf('set_diagnostic_recording'), [{ enabled: true }, { enabled: false }]);
    // A debug log switched on by hand outlives the recording.
    await page.check('[data-key="vavUzuve.debugLoggingEnabled"]');
    await until(['true', 'false']);
    await page.click('.settings-recording');
    await until(['true', 'true']);
    await page.click('.settings-recording');
    await until(['true', 'false']);
    assert.equal(answers.length, 0);
    await page.locator('.settings-recording').scrollIntoViewIfNeeded();
    await screenshot('tool-settings-recording');
  });

  test('clearing all settings asks first, then reads them again', async () => {
    const { page, bridge } = await open({ clear_settings: null });
    await page.click('.settings-clear');
    assert.equal(bridge.callsOf('clear_settings').length, 0);
    await page.click('.settings-clear-confirm');
    await until(() => bridge.callsOf('get_settings').length === 2);
    assert.equal(bridge.callsOf('clear_settings').length, 1);
    await page.waitForSelector('.settings-clear');
  });
});

describe('hotkey grammar', () => {
  test('texts as the program binds them', async () => {
    const { parseHotkey } = await import(pathToFileURL(join(webDir, 'tools/hotkeys.js')).href);
    const cases = [
      [' ctrl + shift + m ', { modifiers: 6, key: 0x4d }],
      ['Alt+F5', { modifiers: 1, key: 116 }],
      ['Ctrl+', { modifiers: 2, key: 187 }],
      ['Ctrl++', { modifiers: 2, key: 187 }],
      ['Ctrl+NUM+', { modifiers: 2, key: 107 }],
      ['Ctrl++A', { modifiers: 2, key: 0x41 }],
      ['Ctrl+A+B', { modifiers: 2, key: 0x42 }],
      ['Alt+Win+Z', { modifiers: 9, key: 0x5a }],
      ['Super+1', { modifiers: 8, key: 0x31 }],
      ['', null],
      ['Shift+Ctrl', { error: 'A key is missing after the modifiers' }],
      ['F5', { error: 'Needs Ctrl, Alt, Shift or Win with the key' }],
      ['+', { error: 'Needs Ctrl, Alt, Shift or Win with the key' }],
      ['Ctrl+A+', { error: '"A+" is not a key' }],
      ['Ctrl+F13', { error: '"F13" is not a key' }],
      ['Ctrl+DEL', { error: '"DEL" is not a key' }],
    ];
    for (const [text, expected] of cases) assert.deepEqual(parseHotkey(text), expected, text);
  });
});
