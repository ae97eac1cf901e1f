// What the pages shown by default (the meter and the dock) cost the web
// process: a push renders and lays out only what it changed, and a page left
// alone runs no animation and no timer. Measured with Chromium's own
// counters (Performance.getMetrics and the layout trace of the DevTools
// protocol), a record of the page's DOM changes and of its pending timers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { FakeBridge, fixtureAnswer, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();

// Runs before the page's scripts: keeps the timers and frame requests still
// to fire, where the DOM changed since the last look (the meter row by its
// actor id, else the changed element's class), and which meter rows were
// rendered (`countRowRenders`).
function watchPage() {
  const pending = new Map();
  const wrap = (set, clear, kind, once) => {
    const setOriginal = window[set];
    const clearOriginal = window[clear];
    window[set] = function (callback, ...rest) {
      let id = null;
      const run = once && typeof callback === 'function'
        ? function (...args) { pending.delete(kind + id); return callback.apply(this, args); } : callback;
      id = setOriginal.call(window, run, ...rest);
      pending.set(kind + id, kind);
      return id;
    };
    window[clear] = function (id) {
      pending.delete(kind + id);
      return clearOriginal.call(window, id);
    };
  };
  wrap('setTimeout', 'clearTimeout', 'timeout', true);
  wrap('setInterval', 'clearInterval', 'interval', false);
  wrap('requestAnimationFrame', 'cancelAnimationFrame', 'frame', true);
  let changed = new Set();
  let rendered = new Set();
  const place = (node) => {
    const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
    const row = element?.closest('[data-actor-id]');
    if (row) return 'row ' + row.dataset.actorId;
    return element ? String(element.className || element.tagName) : 'document';
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((records) => { for (const r of records) changed.add(place(r.target)); })
      .observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  window.__cost = {
    pending: () => [...pending.values()].sort(),
    animations: () => document.getAnimations().length,
    take: () => {
      const taken = { changed: [...changed].sort(), rendered: [...rendered].sort() };
      changed = new Set();
      rendered = new Set();
      return taken;
    },
    // A row's element made by the view library is a render of that row.
    countRowRenders: async () => {
      const { options } = await import('/vendor/preact.mjs');
      const previous = options.vnode;
      options.vnode = (vnode) => {
        const id = vnode.props?.['data-actor-id'];
        if (id !== undefined) rendered.add('row ' + id);
        previous?.(vnode);
      };
    },
    // Two frames: the render of a push, its style, layout and paint are done.
    frames: () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
  };
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

// The page after an action: what it changed and rendered, the style recalculations and
// layouts it took, and for each layout the objects it laid out and where it
// started (the whole document, or an element that lays out on its own).
async function measure(opened, cdp, action) {
  const { page } = opened;
  await page.evaluate(() => window.__cost.frames());
  await page.evaluate(() => window.__cost.take());
  const laidOut = [];
  const collect = ({ value }) => {
    for (const event of value) {
      if (event.name !== 'Layout') continue;
      laidOut.push({ objects: event.args?.beginData?.dirtyObjects,
                     roots: (event.args?.endData?.layoutRoots ?? []).map((root) => root.nodeName) });
    }
  };
  cdp.on('Tracing.dataCollected', collect);
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['devtools.timeline'] } });
  const before = await metrics(cdp);
  await action();
  await page.evaluate(() => window.__cost.frames());
  const after = await metrics(cdp);
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', collect);
  return {
    ...await page.evaluate(() => window.__cost.take()),
    styles: after.RecalcStyleCount - before.RecalcStyleCount,
    layouts: after.LayoutCount - before.LayoutCount,
    laidOut,
  };
}

// Waits until the page has no timer or frame request left to fire (a loop
// never gets there) and answers what is still pending then.
async function quiet(page, allowed = []) {
  let left = [];
  for (let i = 0; i < 100; ++i) {
    left = await page.evaluate(() => window.__cost.pending());
    if (left.join() === allowed.join()) break;
    await page.waitForTimeout(50);
  }
  return left;
}

const sorted = (snapshot) => Object.values(snapshot.map)
  .sort((a, b) => b.amount - a.amount || b.dps - a.dps || a.actorId - b.actorId);

// The party fight as the tick pushes it: every actor's damage and the time
// growing to the fixture's final snapshot in `steps` pushes.
function fightStream(final, steps) {
  return Array.from({ length: steps }, (_, i) => {
    const part = (i + 1) / steps;
    const map = Object.fromEntries(Object.entries(final.map).map(([id, row]) => [id, {
      ...row, amount: Math.round(row.amount * part), dps: row.dps * (0.8 + 0.2 * part),
      damageContribution: row.damageContribution,
    }]));
    return { ...final, map, battleTime: Math.round(final.battleTime * part), bossDead: part === 1,
             bossHp: Math.round(final.bossMaxHp * (1 - part)) };
  });
}

describe('meter', () => {
  test('a push renders and lays out only what it changed; an idle meter runs nothing', async () => {
    const fixtures = loadFixtures('party');
    const final = fixtureAnswer(fixtures, 'get_dps_snapshot', {});
    const opened = await pages.open('index.html', { bridge: new FakeBridge(fixtures), initScript: watchPage });
    const { page, emit, screenshot } = opened;
    const rows = sorted(final);
    await page.waitForFunction((n) => document.querySelectorAll('.rows-view .row').length === n, rows.length);
    await page.evaluate(() => window.__cost.countRowRenders());
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const push = (snapshot) => measure(opened, cdp, () => emit('dps-update', snapshot));

    // The fight: each push is one style pass and one layout, never a layout
    // forced in between (a layout read after a style write).
    for (const snapshot of fightStream(final, 6)) {
      const cost = await push(snapshot);
      assert.ok(cost.layouts <= 1 && cost.styles <= 1, `a fight push took ${JSON.stringify(cost)}`);
    }
    const amounts = await page.$$eval('.rows-view .row [data-col=amount]', (list) => list.map((e) => e.textContent));
    assert.equal(amounts.length, rows.length);

    // The same snapshot again: nothing rendered, restyled or laid out.
    assert.deepEqual(await push(final), { changed: [], rendered: [], styles: 0, layouts: 0, laidOut: [] });

    // One actor's DPS moves: that row alone changes, and its layout does
    // not reach the other rows (a row lays out on its own).
    const moved = rows[rows.length - 1];
    const one = structuredClone(final);
    one.map[moved.actorId].dps = moved.dps * 3 + 1000;
    one.map[moved.actorId].rdps = one.map[moved.actorId].dps;
    const cost = await push(one);
    assert.deepEqual(cost.changed, ['row ' + moved.actorId]);
    assert.deepEqual(cost.rendered, ['row ' + moved.actorId]);
    assert.equal(cost.layouts, 1);
    assert.deepEqual(cost.laidOut.map((layout) => layout.roots), [["DIV class='row grid'"]]);
    const rowObjects = await page.$eval(`.row[data-actor-id="${moved.actorId}"]`, (e) => e.querySelectorAll('*').length + 1);
    assert.ok(cost.laidOut[0].objects <= rowObjects, `${cost.laidOut[0].objects} objects laid out, the row has ${rowObjects}`);

    // Only the fight's time moves: the rows are left alone.
    const later = structuredClone(one);
    later.battleTime += 1000;
    const timeOnly = await push(later);
    assert.deepEqual({ changed: timeOnly.changed, rendered: timeOnly.rendered }, { changed: ['time'], rendered: [] });

    // What a push repaints is drawn directly: no blurred shadow on the
    // texts, no filter, no opacity layer on what changes, nothing kept on a
    // layer of its own.
    const costly = await page.$$eval('.meter *', (list) => list.flatMap((e) => {
      const style = getComputedStyle(e);
      const blurs = [...style.textShadow.matchAll(/(-?[\d.]+)px (-?[\d.]+)px ([\d.]+)px/g)].some((m) => Number(m[3]) > 0);
      const found = [];
      if (blurs) found.push('blurred text shadow');
      if (style.filter !== 'none' || style.backdropFilter !== 'none') found.push('filter');
      if (style.willChange !== 'auto') found.push('will-change');
      if (e.matches('.bar, .hp-fill, .row, .row *') && style.opacity !== '1') found.push('opacity');
      return found.map((what) => `${e.className || e.tagName}: ${what}`);
    }));
    assert.deepEqual(costly, []);

    // Idle: no animation and nothing pending (no loop, no poll).
    assert.deepEqual(await quiet(page), []);
    assert.equal(await page.evaluate(() => window.__cost.animations()), 0);
    await screenshot('page-cost-meter');
  });
});

describe('dock', () => {
  const STATUS = {
    settings: false, history: false, pets: false, checklist: false, bosses: true, party: false, details: false,
    dock: true, miniChecklist: false, activities: false, replay: false, merchant: false, cubes: false, pvp: false,
    minimap: false, meter: true,
  };
  const visibility = (page, hidden) => page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

  test('keeps no timer, asks for the tools\' state again when shown, and an unchanged answer renders nothing', async () => {
    const bridge = new FakeBridge({}, { get_settings: {}, tool_panel_status: STATUS, tool_window_ready: null });
    const opened = await pages.open('index.html?tool=dock', { width: 42, height: 466, bridge, initScript: watchPage });
    const { page } = opened;
    await page.waitForSelector('.dock-button.lit[data-kind="bosses"]');
    // Pages are sent only what they listen to: the tick's pushes in a fight
    // never reach the dock.
    const pushes = ['dps-update', 'ping-update', 'world-event'];
    assert.deepEqual((await opened.heard()).filter((name) => pushes.includes(name)), []);
    // Shown: no timer (the status is pushed), no animation.
    assert.deepEqual(await quiet(page), []);
    assert.equal(await page.evaluate(() => window.__cost.animations()), 0);

    // Hidden: no timer at all, so the page never wakes.
    await visibility(page, true);
    assert.deepEqual(await quiet(page), []);

    // Shown again: asked at once; the same answer changes nothing on the page.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const asked = bridge.callsOf('tool_panel_status').length;
    const cost = await measure(opened, cdp, async () => {
      await visibility(page, false);
      await bridge.waitForCalls('tool_panel_status', asked + 1);
    });
    assert.deepEqual({ changed: cost.changed, layouts: cost.layouts }, { changed: [], layouts: 0 });
    assert.deepEqual(await quiet(page), []);
  });
});
