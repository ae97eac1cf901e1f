// The checklist ("checklist") and its small form ("miniChecklist"): each
// character's readings against their caps and reset times, the readings
// the characters share, an account label per character, and the merge of a
// renamed character into its new name.
import { html, useEffect, useLayoutEffect, useRef, useState } from '../kit/preact.js';
import { CommandStatus, invoke, useAction, useCommand } from '../kit/commands.js';
import { formatCount, formatDuration } from '../kit/format.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';

const REFRESH_MS = 5000;

// The checklist answer, asked again every few seconds.
function useChecklist() {
  const state = useCommand('get_character_checklist', {});
  const { retry } = state;
  useEffect(() => {
    const timer = setInterval(retry, REFRESH_MS);
    return () => clearInterval(timer);
  }, [retry]);
  const [last, setLast] = useState(null);
  useEffect(() => { if (state.data) setLast(state.data); }, [state.data]);
  return { state, data: state.data ?? last };
}

function readingText(r) {
  const value = formatCount(r?.value);
  return typeof r?.cap === 'number' ? `${value}/${formatCount(r.cap)}` : value;
}

function resetText(r, nowMs) {
  if (typeof r?.resetAtMs !== 'number') return '';
  return 'resets in ' + formatDuration(r.resetAtMs - nowMs);
}

function Readings({ readings, nowMs }) {
  const entries = Object.entries(readings ?? {});
  if (entries.length === 0) return html`<p class="checklist-none">No readings yet</p>`;
  return html`<table class="checklist-readings"><tbody>
    ${entries.map(([key, r]) => html`<tr key=${key} data-reading=${key}
        class=${typeof r.cap === 'number' && r.value >= r.cap ? 'full' : ''}>
      <td class="reading-name">${key}</td>
      <td class="reading-value">${readingText(r)}${r.bonus ? html` <span class="reading-bonus">+${formatCount(r.bonus)}</span>` : null}</td>
      <td class="reading-reset">${resetText(r, nowMs)}</td>
    </tr>`)}
  </tbody></table>`;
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
  const options = characters.map((c) => html`<option key=${c.key} value=${c.key}>${c.key}</option>`);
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

function characterTitle(c) {
  return [c.nickname || c.key, c.className, c.level ? 'Lv ' + c.level : '',
    c.combatPower ? 'CP ' + formatCount(c.combatPower) : ''].filter(Boolean).join(' · ');
}

export function ChecklistView({ kind }) {
  const { state, data } = useChecklist();
  const characters = data?.characters ?? [];
  const nowMs = data?.nowMs ?? Date.now();
  return html`<main class="kit-view tool-frame checklist">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${data ? null : html`<${CommandStatus} state=${state} />`}
      ${data?.storageError ? html`<p class="kit-error storage-error" role="alert">${data.storageError}</p>` : null}
      ${data && characters.length === 0 ? html`<p class="checklist-none">No characters seen yet</p>` : null}
      ${characters.map((c) => html`<article key=${c.key} class=${'checklist-character' + (c.key === data.activeKey ? ' active' : '')}
          data-key=${c.key}>
        <h3 class="character-title kit-ellipsis">${characterTitle(c)}</h3>
        <div class="character-key">${c.key}</div>
        <${AccountLabel} character=${c} onSaved=${state.retry} />
        <${Readings} readings=${c.readings} nowMs=${nowMs} />
      </article>`)}
      ${Object.keys(data?.shared ?? {}).length > 0 ? html`<article class="checklist-shared">
        <h3>Shared</h3>
        ${Object.entries(data.shared).map(([scope, readings]) => html`<div key=${scope} data-scope=${scope}>
          <div class="character-key">${scope}</div><${Readings} readings=${readings} nowMs=${nowMs} /></div>`)}
      </article>` : null}
      ${characters.length > 1 ? html`<${RenameMerge} characters=${characters} onMerged=${state.retry} />` : null}
    </section>
  </main>`;
}

export function MiniChecklistView({ kind }) {
  const { state, data } = useChecklist();
  const root = useRef(null);
  const characters = data?.characters ?? [];
  const nowMs = data?.nowMs ?? Date.now();
  // The window takes the height of what it shows.
  useLayoutEffect(() => {
    const height = root.current?.scrollHeight;
    if (height) invoke('fit_tool_widget', { height }).catch(() => {});
  }, [data]);
  return html`<main class="kit-view tool-frame mini-checklist" ref=${root}>
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="mini-body">
      ${data ? null : html`<${CommandStatus} state=${state} />`}
      ${data?.storageError ? html`<p class="kit-error storage-error" role="alert">${data.storageError}</p>` : null}
      ${data && characters.length === 0 ? html`<p class="checklist-none">No characters seen yet</p>` : null}
      ${characters.map((c) => html`<div key=${c.key} class="mini-character" data-key=${c.key}>
        <div class="mini-name kit-ellipsis">${c.nickname || c.key}${c.account ? html` <span class="mini-account">${c.account}</span>` : null}</div>
        ${Object.entries(c.readings ?? {}).map(([key, r]) => html`<div key=${key} class="mini-reading" data-reading=${key}
            title=${resetText(r, nowMs)}><span class="kit-ellipsis">${key}</span><span>${readingText(r)}</span></div>`)}
      </div>`)}
    </section>
  </main>`;
}
