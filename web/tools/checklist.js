// The checklist ("checklist") and its small form ("miniChecklist"): each
// character's readings against their caps and reset times, the readings
// the characters share, an account label per character, and the merge of a
// renamed character into its new name; the account's resources
// (get_account_resources) with the odyle ticket's refill.
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, useAction, useCommand, useStateEvent, useWhileShown } from '../kit/commands.js';
import { formatCount, formatSpan } from '../kit/format.js';
import { GameIcon } from '../kit/icons.js';
import { readingName } from '../kit/names.js';
import { ownNickname, useOwnCharacter } from '../kit/own.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';
import { useFitToContent } from './fit.js';

const REFRESH_MS = 5000;

// A command's answer, asked again every few seconds while the window shows;
// the last answer stays on screen while the next is on its way.
function useRefreshed(command) {
  const state = useCommand(command, {});
  const { retry } = state;
  useWhileShown(retry, REFRESH_MS);
  const [last, setLast] = useState(null);
  useEffect(() => { if (state.data) setLast(state.data); }, [state.data]);
  return { state, data: state.data ?? last };
}

const useChecklist = () => useRefreshed('get_character_checklist');

function readingText(r) {
  const value = formatCount(r?.value);
  return typeof r?.cap === 'number' ? `${value}/${formatCount(r.cap)}` : value;
}

function resetText(r, nowMs) {
  if (typeof r?.resetAtMs !== 'number') return '';
  return 'resets in ' + formatSpan(r.resetAtMs - nowMs);
}

const NO_READINGS = 'No counters read yet: the game sends them at login and whenever one changes.';

function Readings({ readings, nowMs, catalog }) {
  const entries = Object.entries(readings ?? {});
  if (entries.length === 0) return html`<p class="checklist-none">${NO_READINGS}</p>`;
  return html`<table class="checklist-readings"><tbody>
    ${entries.map(([key, r]) => {
      const label = readingName(key, catalog);
      return html`<tr key=${key} data-reading=${key}
        class=${typeof r.cap === 'number' && r.value >= r.cap ? 'full' : ''}>
      <td class="reading-name kit-ellipsis" title=${label.title}><${GameIcon} name=${label.icon} label=${label.name} />${label.name}</td>
      <td class="reading-value">${readingText(r)}${r.bonus ? html` <span class="reading-bonus">+${formatCount(r.bonus)}</span>` : null}</td>
      <td class="reading-reset">${resetText(r, nowMs)}</td>
    </tr>`;
    })}
  </tbody></table>`;
}

function resourceText(r) {
  if (!r || typeof r !== 'object') return '–';
  const total = typeof r.total === 'number' ? r.total : (r.base ?? 0) + (r.bonus ?? 0);
  return typeof r.cap === 'number' && r.cap > 0 ? `${formatCount(total)}/${formatCount(r.cap)}` : formatCount(total);
}

/** The account's wallet, odyle and tickets, with the odyle ticket's refill. */
function AccountResources({ checklist }) {
  const { state, data } = useRefreshed('get_account_resources');
  const seconds = checklist?.odyleRefillSeconds ?? 0;
  const amount = checklist?.odyleRefillAmount ?? 0;
  const refill = seconds > 0 && amount > 0 ? `+${formatCount(amount)} every ${formatSpan(seconds * 1000)}` : '';
  const tickets = Object.entries(data?.tickets ?? {}).sort(([a], [b]) => Number(a) - Number(b));
  const known = data && (data.wallet || data.odyle || tickets.length > 0);
  return html`<article class="checklist-resources">
    <h3>Account resources</h3>
    ${data ? null : html`<${CommandStatus} state=${state} />`}
    ${data && !known ? html`<p class="checklist-none resources-none">Nothing read yet: the wallet and tickets show once the game sends them, at login or when one changes.</p>` : null}
    ${known ? html`<table class="checklist-readings resources"><tbody>
      ${data.wallet ? html`<tr data-resource="kina"><td class="reading-name">Kina</td><td class="reading-value">${data.wallet.kina === null ? '–' : formatCount(data.wallet.kina)}</td><td class="reading-reset"></td></tr>
        <tr data-resource="engravedKina"><td class="reading-name">Engraved kina</td><td class="reading-value">${data.wallet.engravedKina === null ? '–' : formatCount(data.wallet.engravedKina)}</td><td class="reading-reset"></td></tr>` : null}
      ${data.odyle ? html`<tr data-resource="odyle"><td class="reading-name">Odyle</td><td class="reading-value">${resourceText(data.odyle)}${data.odyle.bonus ? html` <span class="reading-bonus">+${formatCount(data.odyle.bonus)}</span>` : null}</td>
        <td class="reading-reset">${refill}</td></tr>` : null}
      ${tickets.map(([key, r]) => html`<tr key=${key} data-resource=${'ticket:' + key}><td class="reading-name">Ticket ${key}</td>
        <td class="reading-value">${resourceText(r)}</td><td class="reading-reset">${key === '60000001' ? refill : ''}</td></tr>`)}
    </tbody></table>` : null}
    ${refill && !data?.odyle ? html`<p class="checklist-none odyle-refill">Odyle refills ${refill}.</p>` : null}
  </article>`;
}

/**
 * The own character as the program knows it, as long as the checklist has
 * no record of it yet (the game has not told its server). A pushed meter view
 * naming another local player asks again at once, so a window opened before
 * the fight names the character as soon as the program binds it.
 */
function useOwnUnbound(characters) {
  const [own, ask] = useOwnCharacter();
  useStateEvent('dps-update', (view) => {
    if (own !== null && (view?.localPlayerId ?? null) !== (own?.actorId ?? null)) ask();
  });
  const name = ownNickname(own);
  if (!name || characters.some((c) => String(c.nickname).toLowerCase() === name.toLowerCase())) return null;
  return name;
}

function AccountLabel({ character, onSaved }) {
  const [text, setText] = useState(character.account ?? '');
  const save = useAction('set_checklist_account');
  useEffect(() => setText(character.account ?? ''), [character.account]);
  const submit = (event) => {
    event.preventDefault();
    save.run({ key: character.key, account: text }).then((answer) => { if (answer !== undefined) onSaved(); });
  };
  return html`<form class="checklist-account" onSubmit=${submit}>
    <input class="kit-select account-input" value=${text} maxLength="64" placeholder="Account label"
           onInput=${(event) => setText(event.currentTarget.value)} />
    <button class="kit-button" type="submit" disabled=${save.pending}>Save</button>
    ${save.error ? html`<span class="kit-error">${save.error}</span>` : null}
  </form>`;
}

function RenameMerge({ characters, onMerged }) {
  const [oldKey, setOldKey] = useState('');
  const [newKey, setNewKey] = useState('');
  const merge = useAction('merge_checklist_renamed_character');
  const options = characters.map((c) => html`<option key=${c.key} value=${c.key}>${characterPlace(c)}</option>`);
  const submit = (event) => {
    event.preventDefault();
    merge.run({ oldKey, newKey }).then((answer) => { if (answer !== undefined) onMerged(); });
  };
  return html`<form class="checklist-merge" onSubmit=${submit}>
    <span>Renamed:</span>
    <select class="kit-select merge-old" value=${oldKey} onChange=${(e) => setOldKey(e.currentTarget.value)}>
      <option value="">old name</option>${options}</select>
    <select class="kit-select merge-new" value=${newKey} onChange=${(e) => setNewKey(e.currentTarget.value)}>
      <option value="">new name</option>${options}</select>
    <button class="kit-button" type="submit" disabled=${merge.pending}>Merge</button>
    ${merge.error ? html`<span class="kit-error merge-error">${merge.error}</span>` : null}
  </form>`;
}

// "Leader · NAE · Server 2101": the character by name and where it plays.
function characterPlace(c) {
  return [c.nickname || c.key, c.region, c.serverId ? 'Server ' + c.serverId : ''].filter(Boolean).join(' · ');
}

// A shared scope's key, ["Main","NAE",2101], as "Account Main · NAE · Server 2101".
export function scopeText(scope) {
  try {
    const parts = JSON.parse(scope);
    if (Array.isArray(parts)) {
      const [account, region, server] = parts;
      return [account ? 'Account ' + account : 'No account label', region, server ? 'Server ' + server : '']
        .filter(Boolean).join(' · ');
    }
  } catch {
    // Not a list: the key as it stands.
  }
  return String(scope);
}

function characterTitle(c) {
  return [c.nickname || c.key, c.className, c.level ? 'Lv ' + c.level : '',
    c.combatPower ? 'CP ' + formatCount(c.combatPower) : ''].filter(Boolean).join(' · ');
}

export function ChecklistView({ kind }) {
  const { state, data } = useChecklist();
  const characters = data?.characters ?? [];
  const nowMs = data?.nowMs ?? Date.now();
  const own = useOwnUnbound(characters);
  return html`<main class="kit-view tool-frame checklist">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${data ? null : html`<${CommandStatus} state=${state} />`}
      ${data?.storageError ? html`<p class="kit-error storage-error" role="alert">${data.storageError}</p>` : null}
      ${own ? html`<article class="checklist-character active own-unbound">
        <h3 class="character-title kit-ellipsis">${own}</h3>
        <p class="checklist-none">${NO_READINGS}</p>
      </article>` : null}
      ${data && characters.length === 0 && !own ? html`<p class="checklist-none">No characters seen yet: a character shows here once you log in to it with the meter running.</p>` : null}
      ${characters.map((c) => html`<article key=${c.key} class=${'checklist-character' + (c.key === data.activeKey ? ' active' : '')}
          data-key=${c.key}>
        <h3 class="character-title kit-ellipsis">${characterTitle(c)}</h3>
        <div class="character-key" title=${c.key}>${characterPlace(c)}</div>
        <${AccountLabel} character=${c} onSaved=${state.retry} />
        <${Readings} readings=${c.readings} nowMs=${nowMs} catalog=${data.catalog} />
      </article>`)}
      ${Object.keys(data?.shared ?? {}).length > 0 ? html`<article class="checklist-shared">
        <h3>Shared</h3>
        ${Object.entries(data.shared).map(([scope, readings]) => html`<div key=${scope} data-scope=${scope}>
          <div class="character-key" title=${scope}>${scopeText(scope)}</div><${Readings} readings=${readings} nowMs=${nowMs} catalog=${data.catalog} /></div>`)}
      </article>` : null}
      ${data ? html`<${AccountResources} checklist=${data} />` : null}
      ${characters.length > 1 ? html`<${RenameMerge} characters=${characters} onMerged=${state.retry} />` : null}
    </section>
  </main>`;
}

export function MiniChecklistView({ kind }) {
  const { state, data } = useChecklist();
  const characters = data?.characters ?? [];
  const own = useOwnUnbound(characters);
  const nowMs = data?.nowMs ?? Date.now();
  // The window takes the height of what it shows; beyond the screen's, it scrolls.
  const fitted = useFitToContent();
  return html`<main class="kit-view tool-frame mini-checklist" ref=${fitted.root}>
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="mini-body" ref=${fitted.body}><div class="mini-content" ref=${fitted.content}>
      ${data ? null : html`<${CommandStatus} state=${state} />`}
      ${data?.storageError ? html`<p class="kit-error storage-error" role="alert">${data.storageError}</p>` : null}
      ${own ? html`<div class="mini-character own-unbound">
        <div class="mini-name kit-ellipsis">${own}</div>
        <div class="checklist-none mini-none">No counters read yet</div>
      </div>` : null}
      ${data && characters.length === 0 && !own ? html`<p class="checklist-none">No characters seen yet: they show once you log in with the meter running.</p>` : null}
      ${characters.map((c) => html`<div key=${c.key} class="mini-character" data-key=${c.key}>
        <div class="mini-name kit-ellipsis">${c.nickname || c.key}${c.account ? html` <span class="mini-account">${c.account}</span>` : null}</div>
        ${Object.keys(c.readings ?? {}).length === 0 ? html`<div class="checklist-none mini-none">No counters read yet</div>` : null}
        ${Object.entries(c.readings ?? {}).map(([key, r]) => html`<div key=${key} class="mini-reading" data-reading=${key}
            title=${[key, resetText(r, nowMs)].filter(Boolean).join(' · ')}><span class="kit-ellipsis">${readingName(key, data.catalog).name}</span><span>${readingText(r)}</span></div>`)}
      </div>`)}
    </div></section>
  </main>`;
}
