// The cloud merchant ("merchant"): the merchant's current stock, one tab per
// category with its refresh time, each offer with its name in the page's
// language, its price and what it means for the character now played. The
// state is asked once and then follows "merchant-state".
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, invoke, useCommand, useEvent } from '../kit/commands.js';
import { formatCount } from '../kit/format.js';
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
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, []);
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
    <td class="offer-name kit-ellipsis" title=${offerName(offer, language)}>${offerName(offer, language)}</td>
    <${Price} good=${offer.good} />
    <td class="offer-status">${STATUS_TEXTS[status] ?? status}${offer.souls !== null && offer.souls !== undefined
      && status === 'progress' ? html` <span class="offer-souls">${offer.souls}/105</span>` : null}</td>
  </tr>`;
}

function Background({ word }) {
  if (typeof word !== 'string') return null;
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

  const tabs = Array.isArray(doc?.tabs) ? doc.tabs : [];
  const tab = tabs.find((t) => t.category === chosen) ?? tabs[0];
  // Refresh times are server times; the page's clock is the local one.
  const offset = typeof doc?.serverOffsetMs === 'number' ? doc.serverOffsetMs : 0;
  return html`<main class="kit-view tool-frame merchant">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${doc === undefined ? html`<${CommandStatus} state=${asked} />` : null}
      ${doc ? html`<${Background} word=${doc.backgroundState} />` : null}
      ${doc && tabs.length === 0 ? html`<p class="merchant-none">No merchant stock seen yet</p>` : null}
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
