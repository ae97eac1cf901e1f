// The update prompt page (web/update.html) behind a fake bridge.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, pageTests } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__injected = 1">';
const PROMPT = { current: '1.1.55', latest: '1.1.56', url: 'https://x/setup.exe', sha256: 'ab', language: 'en' };

const pages = pageTests();
let current = null;

async function open(answers) {
  const bridge = new FakeBridge({}, { close_update_dialog: null, drag_update_dialog: null, ...answers });
  current = await pages.open('update.html', { width: 460, height: 340, bridge });
  return current;
}

const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());

test('shows the versions of the prompt and saves the installer', async () => {
  let finish;
  const { page, bridge, screenshot } = await open({
    update_dialog_ready: PROMPT,
    install_update_dialog: () => new Promise((resolve) => { finish = resolve; }),
  });
  await page.waitForFunction(() => document.querySelector('.update-latest')?.textContent === '1.1.56');
  assert.equal(await textOf(page, '.update-current'), '1.1.55');
  await screenshot('update-prompt');

  await page.click('.update-install');
  await page.waitForFunction(() => document.querySelector('.update-install').textContent.includes('Downloading'));
  assert.equal(await page.$eval('.update-later', (e) => e.disabled), true);
  finish('/tmp/movrix-dps-meter-1000/setup.exe');
  await page.waitForSelector('.update-result.ok');
  assert.equal(await textOf(page, '.update-result'), 'Installer saved to /tmp/movrix-dps-meter-1000/setup.exe');
  await screenshot('update-saved');
  assert.equal(bridge.callsOf('install_update_dialog').length, 1);

  await page.click('.update-later');
  await page.click('.update-close');
  assert.equal(bridge.callsOf('close_update_dialog').length, 2);
  await page.mouse.move(100, 15);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(bridge.callsOf('drag_update_dialog').length, 1);
});

test('errors and later prompts are shown as text', async () => {
  const { page, emit, screenshot } = await open({
    update_dialog_ready: null,
    install_update_dialog: new Error('the download does not match the checksum in the manifest'),
  });
  await page.waitForSelector('.update-install');
  assert.equal(await page.$eval('.update-install', (e) => e.disabled), true);
  await emit('update-available', { ...PROMPT, latest: HOSTILE });
  await page.waitForFunction((t) => document.querySelector('.update-latest')?.textContent === t, HOSTILE);
  await page.click('.update-install');
  await page.waitForSelector('.update-result.kit-error');
  assert.equal(await textOf(page, '.update-result'), 'the download does not match the checksum in the manifest');
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.$('.update img'), null);
  await screenshot('update-error');
});

test('the manifest\'s release notes show as text in the prompt', async () => {
  const { page, screenshot } = await open({
    update_dialog_ready: { ...PROMPT, notes: `Faster start.\nThe tray keeps its place. ${HOSTILE}` },
    install_update_dialog: null,
  });
  await page.waitForSelector('.update-notes-text');
  assert.equal(await page.textContent('.update-notes-text'), `Faster start.\nThe tray keeps its place. ${HOSTILE}`);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await screenshot('update-notes');
});
