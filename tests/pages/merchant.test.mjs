// The cloud merchant tool window: meterctl's state document for a fresh data
// folder, then a document with stock (the same document filled the way the
// native writer fills it), and the "merchant-state" event it follows.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeBridge, fixtureAnswer, layoutProblems, loadFixtures, pageTests } from './harness.mjs';

const pages = pageTests();
let current = null;

const fixtures = () => loadFixtures('merchant');
const freshDocument = () => fixtureAnswer(fixtures(), 'get_cloud_merchant_offers', {});

function offer(category, slot, refreshAtMs, fields) {
  const itemId = fields.itemId ?? 500 + slot;
  return {
    key: `1101:Aria:7:${refreshAtMs}:${itemId}`, kind: fields.kind ?? 'skin', targetId: fields.targetId ?? 0,
    names: fields.names ?? {},
    good: { id: slot + 1, itemId, quantity: 1, currency: 1, price: fields.price ?? 500, normalPrice: fields.normalPrice ?? 500,
            priceStage: 0, purchased: fields.status === 'purchased' },
    level: fields.level ?? null, refreshAtMs, icon: fields.icon ?? null, souls: fields.souls ?? null, category, slot,
    status: fields.status,
  };
}

// The fresh document with two categories of stock; refresh times lie in the
// server's clock, 1.5 s ahead of the page's.
function stockedDocument() {
  const doc = freshDocument();
  const offset = 1500;
  const first = Date.now() + offset + 2 * 3_600_000;
  const second = Date.now() + offset + 26 * 3_600_000;
  const entries = [
    offer(101, 0, first, { names: { de: 'Schattenmantel', en: 'Shadow cloak' }, price: 400, normalPrice: 800, status: 'newSkin' }),
    offer(101, 1, first, { names: { en: 'Ember pup' }, kind: 'pet', level: 1, souls: 40, status: 'progress', icon: 'Icon_Pet_Ember_01.webp' }),
    offer(101, 2, first, { names: { de: '<b>fett</b>', en: 'Bold' }, status: 'owned' }),
    offer(101, 3, first, { kind: 'unknown', status: 'unknown', itemId: 999 }),
    offer(101, 4, first, { names: { de: 'Mondlicht' }, status: 'purchased' }),
  ];
  Object.assign(doc, {
    scope: '1101:Aria:7', skinsKnown: true, petsKnown: true, stockKnown: true, offers: [entries[0], entries[1]],
    stockSignature: '0123456789abcdef', revision: 4, nextRefreshAtMs: first, serverOffsetMs: offset,
    tabs: [{ category: 101, refreshAtMs: first, entries },
           { category: 104, refreshAtMs: second, entries: [offer(104, 0, second, { names: { de: 'Sturmfalke' }, kind: 'pet', level: 3, souls: 105, status: 'maxed' })] }],
    uncomparedOffers: [], stockComplete: false, backgroundState: 'ready',
  });
  return doc;
}

// meterctl's answer of a refused command, {"error": text}, as the program's rejection.
const refusal = (answer) => (answer && typeof answer.error === 'string' ? new Error(answer.error) : answer);

async function open(answers) {
  const bridge = new FakeBridge(fixtures(), {
    tool_window_ready: null, merchant_cards_ready: refusal(fixtureAnswer(fixtures(), 'merchant_cards_ready', {})), ...answers,
  });
  current = await pages.open('index.html?tool=merchant', { width: 360, height: 380, bridge });
  return current;
}

const rows = (page) => page.$$eval('.merchant-offers tbody tr', (all) => all.map((r) => [
  r.querySelector('.offer-name').textContent, r.querySelector('.offer-price').textContent,
  r.querySelector('.offer-status').textContent]));

test('a fresh data folder: the runtime is preparing and no stock is seen', async () => {
  const doc = freshDocument();
  assert.equal(doc.backgroundState, 'preparing');
  assert.equal(doc.serverOffsetMs, 0);
  assert.equal('backgroundAvailable' in doc, false);
  const { page, bridge, screenshot } = await open({});
  await page.waitForSelector('.merchant-none');
  assert.equal(await page.textContent('.tool-title'), 'Cloud Merchant');
  assert.equal(await page.textContent('.merchant-state-text'), 'Preparing');
  assert.equal(await page.$('.merchant-retry'), null);
  assert.deepEqual(bridge.callsOf('get_cloud_merchant_offers'), [{}]);
  await screenshot('tool-merchant-fresh');
});

test('with no helper program installed the view says so and what it means, not "Preparing"', async () => {
  // The state the program pushes once its supervisor looked for the helper and found none.
  const doc = { ...freshDocument(), backgroundAvailable: false };
  const { page, emit, screenshot } = await open({});
  await page.waitForSelector('.merchant-state-text');
  await emit('merchant-state', doc);
  await page.waitForSelector('.merchant-state.no-helper');
  const text = await page.textContent('.merchant-state-text');
  assert.match(text, /^No helper program installed/);
  assert.match(text, /stock still shows whenever you open the merchant in the game/);
  assert.doesNotMatch(text, /Preparing/);
  await screenshot('tool-merchant-no-helper');
});

test('stock in two tabs, names in the page language, then the pushed state', async () => {
  const doc = stockedDocument();
  const { page, bridge, emit, screenshot } = await open({
    get_cloud_merchant_offers: doc,
    get_settings: { ...fixtureAnswer(fixtures(), 'get_settings', {}), 'vavUzuve.language': 'de' },
    // As the program answers a key never cached.
    read_cached_icon: fixtureAnswer(loadFixtures('empty'), 'read_cached_icon', { key: 'Icon_BMShop_Odenergy_A_001' }),
    retry_cloud_merchant_background: null,
  });
  await page.waitForSelector('.merchant-offers tbody tr');
  assert.deepEqual(await page.$$eval('.merchant-tab .tab-category', (t) => t.map((e) => e.textContent)), ['101', '104']);
  assert.match(await page.textContent('.merchant-tab[data-category="101"] .tab-refresh'), /· in (2 h|1 h 59 min)$/);
  assert.match(await page.textContent('.merchant-tab[data-category="104"] .tab-refresh'), /^\w{3} \d\d:\d\d · in 1 d [12] h$/);
  await page.waitForFunction(() => document.querySelector('.offer-name')?.textContent === 'Schattenmantel');
  assert.deepEqual(await rows(page), [
    ['Schattenmantel', '400 800', 'New skin'],
    // No German name: the English one; no name at all: the item's whole id, never the internal key.
    ['Ember pup', '500', 'Progress 40/105'],
    ['<b>fett</b>', '500', 'Owned'],
    ['Item 999', '500', 'Not known'],
    ['Mondlicht', '500', 'Bought'],
  ]);
  assert.equal(await page.$('.offer-name b'), null, 'a name is text, never markup');
  // The offer's icon is asked of the icon cache by its name; nothing cached: its initials.
  await page.waitForSelector('.offer-name .game-icon[data-icon="Icon_Pet_Ember_01.webp"]');
  assert.deepEqual(bridge.callsOf('read_cached_icon'), [{ key: 'Icon_Pet_Ember_01.webp' }]);
  assert.equal(await page.textContent('.merchant-state-text'), 'Reading the merchant');
  assert.deepEqual(await layoutProblems(page, { rows: '.merchant-offers tr', cells: 'td', clipped: '.kit-ellipsis', groups: ['.merchant-tabs'] }), []);
  await screenshot('tool-merchant');

  await page.click('.merchant-tab[data-category="104"]');
  assert.deepEqual(await rows(page), [['Sturmfalke', '500', 'Maxed']]);

  // The language follows the settings; the state follows the event.
  await emit('setting-changed', { key: 'vavUzuve.language', value: 'en' });
  await page.click('.merchant-tab[data-category="101"]');
  await page.waitForFunction(() => document.querySelector('.offer-name')?.textContent === 'Shadow cloak');
  const pushed = structuredClone(doc);
  pushed.tabs = [pushed.tabs[1]];
  pushed.backgroundState = 'needs-admin';
  await emit('merchant-state', pushed);
  await page.waitForFunction(() => document.querySelectorAll('.merchant-tab').length === 1);
  assert.equal(await page.textContent('.merchant-state-text'), 'Needs administrator rights');
  await page.click('.merchant-retry');
  await bridge.waitForCalls('retry_cloud_merchant_background', 1);
  assert.deepEqual(bridge.callsOf('retry_cloud_merchant_background'), [{}]);
  assert.equal(bridge.callsOf('get_cloud_merchant_offers').length, 1, 'asked once, then it follows the event');
});

test('cards open in the game show their category\'s offers as cards, reported shown once per request', async () => {
  const doc = stockedDocument();
  assert.equal(fixtureAnswer(fixtures(), 'get_merchant_card_state', {}), null, 'no request on a fresh data folder');
  const card = { token: 3, category: 104, uiSize: 4, offsetX: 0, offsetY: 0 };
  const { page, bridge, screenshot } = await open({ get_cloud_merchant_offers: doc, get_merchant_card_state: card });
  await page.waitForSelector('.merchant-cards[data-token="3"] .merchant-card');
  assert.deepEqual(await page.$$eval('.merchant-card', (all) => all.map((c) => [c.querySelector('.card-name').textContent,
    c.querySelector('.card-status').textContent])), [['Sturmfalke', 'Maxed']]);
  // The cards' category is the tab shown.
  assert.equal(await page.getAttribute('.merchant-tab.chosen', 'data-category'), '104');
  await bridge.waitForCalls('get_merchant_card_state', 3);
  assert.deepEqual(bridge.callsOf('merchant_cards_ready'), [{}]);
  await screenshot('tool-merchant-cards');
  // Once the game closes them, the cards go.
  bridge.answers.get_merchant_card_state = null;
  await page.waitForSelector('.merchant-cards', { state: 'detached' });
});
