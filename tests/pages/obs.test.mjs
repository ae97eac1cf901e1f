// The streaming page (web/obs/index.html) as its own HTTP server serves it,
// drawing a snapshot made from the party fight's meter answer: every number
// it shows carries its label or unit.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { FakeBridge, fixtureAnswer, launchBrowser, loadFixtures, openPage, startServer, webDir } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// The streaming page's snapshot in the form the native writer gives it, from the meter's answer.
function obsSnapshot() {
  const s = fixtureAnswer(loadFixtures('party'), 'get_dps_snapshot', {});
  const rows = Object.values(s.map).map((r) => ({
    cp: r.cp, damage: r.amount, deaths: r.deaths, dps: r.dps, gs: r.gs, healing: r.healing, hps: r.hps, id: r.actorId,
    job: r.job, nickname: r.nickname, own: r.actorId === s.localPlayerId, percent: r.damageContribution, rdps: r.rdps,
  }));
  return {
    bossDead: s.bossDead, bossHp: s.bossHp, bossMaxHp: s.bossMaxHp, display: {}, durationMs: s.battleTime,
    invasion: { base: 3, bonus: 0, total: 3, cap: 5 }, odyle: { base: 40, bonus: 5, total: 45, cap: 100 }, pingMs: 42,
    rows, target: s.targetName, targetMode: s.targetMode, totalDamage: rows.reduce((a, r) => a + r.damage, 0),
  };
}

test('the streaming page labels its figures: stat, share, resources, ping and target mode', async () => {
  const doc = obsSnapshot();
  // Served as the streaming server serves it: its own page, icons and snapshot, without the program's page policy.
  await browser.context.route('**/obs/index.html', (route) => route.fulfill({
    contentType: 'text/html', body: readFileSync(join(webDir, 'obs/index.html'), 'utf8') }));
  await browser.context.route('**/icons/*.png', (route) => route.fulfill({
    contentType: 'image/png', body: readFileSync(join(webDir, 'obs', new URL(route.request().url()).pathname)) }));
  await browser.context.route('**/snapshot', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(doc) }));
  const current = await openPage(browser, server.origin, 'obs/index.html', { width: 420, height: 300, bridge: new FakeBridge({}) });
  const { page, screenshot, errors } = current;
  await page.waitForSelector('.row');
  const labels = await page.$$eval('#labels span', (all) => all.map((e) => e.textContent));
  assert.deepEqual(labels, ['', '', 'GS', 'SHARE', 'DPS', 'DMG']);
  // Each label stands over its column.
  const columns = await page.evaluate(() => {
    const right = (e) => Math.round(e.getBoundingClientRect().right);
    const row = document.querySelector('.row');
    const cells = ['.stat', '.pct', '.rate', '.amount'].map((c) => right(row.querySelector(c)));
    return { labels: [...document.querySelectorAll('#labels span')].slice(2).map(right), cells };
  });
  assert.deepEqual(columns.labels, columns.cells);
  assert.equal(await page.textContent('#resources'), 'Odyle 40 (+5) · Invasion 3');
  assert.equal(await page.textContent('#ping'), 'Ping 42 ms');
  assert.equal(await page.textContent('#mode'), 'Target: Last hit by me');
  assert.equal(await page.textContent('.row.own .stat'), String(doc.rows.find((r) => r.own).gs));
  await screenshot('obs-page');
  await current.close();
  assert.deepEqual(errors, [], 'the page reported errors');
});
