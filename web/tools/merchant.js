// The cloud merchant ("merchant"): the merchant's current stock, one tab per
// category with its refresh time, each offer with its name in the page's
// language, its price and what it means for the character now played. The
// state is asked once and then follows "merchant-state". While the game shows
// the merchant's cards (get_merchant_card_state), their category's offers show
// as cards, and the page reports them shown (merchant_cards_ready).
import { html, useEffect, useRef, useState } from '../kit/preact.js';
import { CommandStatus, invoke, useCommand, useEvent, useWhileShown } from '../kit/commands.js';
import { formatCount } from '../kit/format.js';
import { GameIcon } from '../kit/icons.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';
import { clockText, countdownText } from './bosses.js';

const TICK_MS = 1000;

const STATUS_TEXTS = {
  purchased: 'Bought',
  unknown: 'Not known',
  owned: 'Owned',
  newSkin: 'New skin',
  newPet: 'New pet',
  progress: 'Progress',
  maxed: 'Maxed',
};

const STATE_TEXTS = {
  preparing: 'Preparing',
  ready: 'Reading the merchant',
  disabled: 'Background reading off',
  'needs-admin': 'Needs administrator rights',
  'requesting-access': 'Asking for access',
  'waiting-game': 'Waiting for the game',
  'waiting-login': 'Waiting for a character',
  'startup-error': 'Helper could not start',
  'capture-error': 'Capture failed',
};
// States after which the helper may be started again on request.
const RETRY_STATES = new Set(['needs-admin', 'startup-error', 'capture-error']);

/** The offer's name in `language`, else in English, else in any language; an item's whole id without a name. */
export function offerName(offer, language) {
  const names = offer?.names && typeof offer.names === 'object' ? offer.names : {};
  const usable = (n) => typeof n === 'string' && n.trim() !== '';
  const name = [names[language], names.en, ...Object.values(names)].find(usable);
  if (name) return name;
  const item = offer?.good?.itemId;
  return Number.isFinite(item) ? `Item ${item}` : String(offer?.key ?? '');
}

// The page's language from the settings, following its changes.
function useLanguage() {
  const [language, setLanguage] = useState('en');
  useEffect(() => {
    invoke('get_settings').then((settings) => {
      const chosen = settings?.['vavUzuve.language'];
      if (typeof chosen === 'string' && chosen !== '') setLanguage(chosen);
    }, () => {});
  }, []);
  useEvent('setting-changed', (change) => {
    if (change?.key === 'vavUzuve.language' && typeof change.value === 'string') setLanguage(change.value || 'en');
  });
  return language;
}

function useNow() {
  const [now, setNow] = useState(Date.now());
  useWhileShown(() => setNow(Date.now()), TICK_MS);
  return now;
}

function Price({ good }) {
  const reduced = typeof good?.normalPrice === 'number' && good.normalPrice > good.price;
  return html`<td class="offer-price">${formatCount(good?.price)}${reduced
    ? html` <s class="offer-normal">${formatCount(good.normalPrice)}</s>` : null}</td>`;
}

function OfferRow({ offer, language }) {
  const status = String(offer.status ?? '');
  return html`<tr class=${'offer status-' + status} data-key=${offer.key}>
    <td class="offer-name kit-ellipsis" title=${offerName(offer, language)}><${GameIcon} name=${offer.icon} />${offerName(offer, language)}</td>
    <${Price} good=${offer.good} />
    <td class="offer-status">${STATUS_TEXTS[status] ?? status}${offer.souls !== null && offer.souls !== undefined
      && status === 'progress' ? html` <span class="offer-souls">${offer.souls}/105</span>` : null}</td>
  </tr>`;
}

// The merchant's card request, asked each second while the window shows.
function useCardRequest() {
  const state = useCommand('get_merchant_card_state', {});
  const { retry } = state;
  useWhileShown(retry, TICK_MS);
  const [card, setCard] = useState(null);
  useEffect(() => { if (!state.loading && state.error === null) setCard(state.data ?? null); }, [state.data, state.loading]);
  // Reported once per request; the program refuses windows other than the card window, which changes nothing here.
  const reported = useRef(0);
  useEffect(() => {
    if (!card || card.token === reported.current) return;
    reported.current = card.token;
    invoke('merchant_cards_ready').catch(() => {});
  }, [card]);
  return card;
}

function Cards({ card, tab, language }) {
  const entries = Array.isArray(tab?.entries) ? tab.entries : [];
  const size = Math.min(5, Math.max(1, Number(card.uiSize) || 3));
  return html`<section class="merchant-cards" data-token=${String(card.token)} data-category=${String(card.category)}
      style=${{ '--card-width': 70 + size * 18 + 'px' }}>
    <h3 class="merchant-cards-title">Cards open in the game: ${card.category}</h3>
    ${entries.length === 0 ? html`<p class="merchant-none">No stock of this category seen yet.</p>` : html`<div class="merchant-card-list">
      ${entries.map((offer) => html`<div key=${offer.key + ':' + offer.slot} class=${'merchant-card status-' + String(offer.status ?? '')}
          data-key=${offer.key}>
        <span class="card-name"><${GameIcon} name=${offer.icon} />${offerName(offer, language)}</span>
        <span class="card-price">${formatCount(offer.good?.price)}</span>
        <span class="card-status">${STATUS_TEXTS[offer.status] ?? String(offer.status ?? '')}</span>
      </div>`)}</div>`}
  </section>`;
}

export const NO_HELPER = 'No helper program installed: background reading needs the merchant helper, which this ' +
  'installation does not include. The stock still shows whenever you open the merchant in the game with the meter running.';

function Background({ word, available }) {
  if (typeof word !== 'string') return null;
  // The helper was looked for and is not there: waiting would not help.
  if (available === false && word === 'preparing') {
    return html`<p class="merchant-state no-helper"><span class="merchant-state-text">${NO_HELPER}</span></p>`;
  }
  return html`<p class="merchant-state">
    <span class="merchant-state-text">${STATE_TEXTS[word] ?? word}</span>
    ${RETRY_STATES.has(word) ? html`<button type="button" class="kit-button merchant-retry"
        onClick=${() => invoke('retry_cloud_merchant_background').catch(() => {})}>Retry</button>` : null}
  </p>`;
}

export function MerchantView({ kind }) {
  const asked = useCommand('get_cloud_merchant_offers', {});
  const [doc, setDoc] = useState(undefined);
  useEffect(() => { if (!asked.loading && asked.error === null && asked.data) setDoc(asked.data); }, [asked.data, asked.loading]);
  useEvent('merchant-state', (given) => { if (given && typeof given === 'object') setDoc(given); });
  const language = useLanguage();
  const now = useNow();
  const [chosen, setChosen] = useState(null);
  const card = useCardRequest();
  // Cards open in the game choose their category's tab.
  useEffect(() => { if (card) setChosen(card.category); }, [card?.token]);

  const tabs = Array.isArray(doc?.tabs) ? doc.tabs : [];
  const tab = tabs.find((t) => t.category === chosen) ?? tabs[0];
  // Refresh times are server times; the page's clock is the local one.
  const offset = typeof doc?.serverOffsetMs === 'number' ? doc.serverOffsetMs : 0;
  return html`<main class="kit-view tool-frame merchant">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${doc === undefined ? html`<${CommandStatus} state=${asked} />` : null}
      ${doc ? html`<${Background} word=${doc.backgroundState} available=${doc.backgroundAvailable} />` : null}
      ${doc && tabs.length === 0 ? html`<p class="merchant-none">No merchant stock seen yet: it shows once you open the
        merchant in the game with the meter running.</p>` : null}
      ${card ? html`<${Cards} card=${card} tab=${tabs.find((t) => t.category === card.category)} language=${language} />` : null}
      ${tabs.length > 0 ? html`<nav class="merchant-tabs" role="tablist">${tabs.map((t) => html`<button type="button"
          key=${t.category} role="tab" data-category=${t.category} aria-selected=${t === tab ? 'true' : 'false'}
          class=${'merchant-tab' + (t === tab ? ' chosen' : '')} onClick=${() => setChosen(t.category)}>
          <span class="tab-category">${t.category}</span>
          <span class="tab-refresh">${clockText(t.refreshAtMs - offset)} · ${countdownText(t.refreshAtMs, now + offset)}</span>
        </button>`)}</nav>` : null}
      ${tab ? html`<table class="merchant-offers">
        <thead><tr><th>Item</th><th>Price</th><th>Status</th></tr></thead>
        <tbody>${(Array.isArray(tab.entries) ? tab.entries : []).map((offer) => html`<${OfferRow}
          key=${offer.key + ':' + offer.slot} offer=${offer} language=${language} />`)}</tbody>
      </table>` : null}
    </section>
  </main>`;
}
