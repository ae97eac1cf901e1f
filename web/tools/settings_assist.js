// Settings: the combat-assist panels with their presets, the notification
// overlay, and the locks and fading of the tool windows.
import { html, useEffect, useState } from '../kit/preact.js';
import { invoke, useAction, useEvent } from '../kit/commands.js';
import { Check, ErrorNote, KeyNote, Row, Section, TextSetting, flag, storeThen } from '../kit/setting_row.js';
import { TOOL_KINDS } from './kinds.js';

// The panels the main switch opens, by kind, as the panels title them.
export const ASSIST_PANELS = [['cooldown', 'Cooldowns'], ['buff', 'Buffs'], ['target', 'Target debuffs'],
  ['targetBuff', 'Target buffs'], ['targetCooldown', 'Target cooldowns'], ['bossCast', 'Boss casts'],
  ['allyCooldown', 'Ally cooldowns']];
export const LOCKABLE_TOOLS = ['bosses', 'miniChecklist', 'activities', 'party', 'merchant', 'cubes', 'pvp'];
export const DISCOVERY_TOOLS = ['cubes', 'merchant'];
const ALLY_BANDS = ['11', '12', '13', '14', '15', '16', '17', '18', '19'];

// A switch the program stores itself (its command writes the key and sends
// no "setting-changed"), so the page keeps the value it was answered for.
const stores = (call, value) => () => call().then(() => value);

function Presets({ w }) {
  const [store, setStore] = useState(null);
  const [name, setName] = useState('');
  const [bind, setBind] = useState(false);
  const [done, setDone] = useState('');
  const action = useAction('combat_assist_presets');
  const run = (args, said) => action.run(args).then((answer) => {
    if (answer && typeof answer === 'object') { setStore(answer); setDone(said); }
  });
  useEffect(() => { run({ action: 'list' }, ''); }, []);
  useEvent('assist-preset-applied', () => invoke('combat_assist_presets', { action: 'list' }).then(setStore, () => {}));
  const names = Object.keys(store?.profiles ?? {}).sort((a, b) => a.localeCompare(b));
  const boundTo = (preset) => Object.entries(store?.bindings ?? {}).filter(([, n]) => n === preset).map(([c]) => c.replace(/^\d+:/, ''));
  return html`
    <${Row} label="Save as preset" hint="the panels' settings under a name">
      <input class="kit-select settings-preset-name" value=${name} maxLength="80" placeholder="Preset name"
             onInput=${(e) => setName(e.currentTarget.value)} />
      <label class="settings-inline"><input type="checkbox" class="settings-preset-bind" checked=${bind}
             onChange=${(e) => setBind(e.currentTarget.checked)} /> for this character</label>
      <button type="button" class="kit-button settings-preset-save" disabled=${action.pending}
              onClick=${() => run({ action: 'save', name, bind }, 'Saved ' + name.trim())}>Save</button>
      <${ErrorNote} text=${action.error} name="assist.presets" />
      ${done ? html`<span class="settings-done">${done}</span>` : null}
    </${Row}>
    ${names.length === 0 ? null : html`<${Row} label="Presets">
      <ul class="settings-presets">${names.map((n) => html`<li key=${n} class="settings-preset" data-name=${n}>
        <span class=${'settings-preset-title' + (store.active === n ? ' active' : '')}>${n}</span>
        ${boundTo(n).length ? html`<small class="settings-preset-bound">${'for ' + boundTo(n).join(', ')}</small>` : null}
        <button type="button" class="kit-button settings-preset-apply" disabled=${action.pending}
                onClick=${() => run({ action: 'apply', name: n, bind: false }, 'Applied ' + n)}>Apply</button>
        <button type="button" class="kit-button settings-preset-bind-here" disabled=${action.pending} title="Apply now and whenever this character is played"
                onClick=${() => run({ action: 'apply', name: n, bind: true }, n + ' follows this character')}>Bind</button>
        <button type="button" class="kit-button settings-preset-delete" disabled=${action.pending}
                onClick=${() => run({ action: 'delete', name: n }, 'Deleted ' + n)}>Delete</button>
      </li>`)}</ul>
    </${Row}>`}`;
}

export function AssistSettings({ w }) {
  const on = w.shown('assist.enabled') === 'true';
  const place = useAction('place_target_stats');
  const reset = useAction('reset_combat_assist_positions');
  const overlay = (key, v, extra) => w.write(key, v, stores(() => invoke('set_combat_assist_overlay', { enabled: on, ...extra }), v));
  return html`<${Section} title="Combat assist">
    <${Check} w=${w} name="assist.enabled" label="Combat-assist panels"
      hint=${ASSIST_PANELS.map(([, title]) => title).join(', ')}
      onChange=${(v) => w.write('assist.enabled', v, () => storeThen('assist.enabled', v,
        (stored) => invoke('set_combat_assist_overlay', { enabled: stored === 'true' }).then(() => stored)))} />
    <${Check} w=${w} name="assist.targetStats" label="Target stats panel" hint="with the PvP window switched on"
      onChange=${(v) => overlay('assist.targetStats', v, { targetStats: v === 'true' })} />
    <${Check} w=${w} name="assist.pvpTeams" label="PvP teams panel" hint="shown in the PvP target mode"
      onChange=${(v) => overlay('assist.pvpTeams', v, { pvpTeams: v === 'true' })} />
    <${Check} w=${w} name="assist.locked" label="Lock the panels" hint="clicks pass through to the game"
      onChange=${(v) => w.write('assist.locked', v, stores(() => invoke('set_combat_assist_lock', { locked: v === 'true' }), v))} />
    <${Row} label="Panel places">
      <button type="button" class="kit-button settings-assist-reset" disabled=${reset.pending}
              onClick=${() => reset.run({})}>Put back below the meter</button>
      <button type="button" class="kit-button settings-target-stats-place" disabled=${place.pending}
              onClick=${() => place.run({})}>Place target stats</button>
      <${ErrorNote} text=${reset.error ?? place.error} name="assist.places" />
    </${Row}>
    <${TextSetting} w=${w} name="assist.trackedDebuffs" label="Tracked debuffs" hint="skill codes, separated by commas"
      placeholder="all" check=${(t) => (/^[\d\s,]*$/.test(t) ? null : 'Only skill codes and commas')} />
    <${Row} label="Ally cooldowns" hint="the class band (first two digits of its skill codes) to follow">
      <select class="kit-select" data-key="assist.allyBand" value=${ALLY_BANDS.includes(w.shown('assist.allyBand').trim().replace(/^\+/, ''))
        ? w.shown('assist.allyBand').trim().replace(/^\+/, '') : ''}
              onChange=${(e) => w.update('assist.allyBand', e.currentTarget.value)}>
        <option value="">No ally</option>
        ${ALLY_BANDS.map((b) => html`<option key=${b} value=${b}>${'Band ' + b}</option>`)}
      </select>
      <${KeyNote} w=${w} name="assist.allyBand" />
    </${Row}>
    <${Presets} w=${w} />
  </${Section}>`;
}

const TONES = [['info', 'Information'], ['warn', 'Warning'], ['error', 'Error'], ['good', 'Success']];

export function NotifySettings({ w }) {
  const reset = useAction('reset_notify_position');
  const toast = useAction('push_notify_toast');
  const [text, setText] = useState('This is how a notification looks.');
  const [tone, setTone] = useState('info');
  const [sent, setSent] = useState(false);
  return html`<${Section} title="Notifications">
    <${Check} w=${w} name="notify.overlay" label="Notification overlay"
      onChange=${(v) => w.write('notify.overlay', v, () => storeThen('notify.overlay', v,
        (stored) => invoke('set_notify_overlay', { enabled: stored === 'true' }).then(() => stored)))} />
    <${Check} w=${w} name="notify.locked" label="Lock the overlay"
      onChange=${(v) => w.write('notify.locked', v, stores(() => invoke('set_notify_lock', { locked: v === 'true' }), v))} />
    <${Row} label="Overlay place">
      <button type="button" class="kit-button settings-notify-reset" disabled=${reset.pending}
              onClick=${() => reset.run({})}>Put back below the meter</button>
      <${ErrorNote} text=${reset.error} name="notify.place" />
    </${Row}>
    <${Row} label="Test notification">
      <input class="kit-select settings-toast-text" value=${text} maxLength="200" onInput=${(e) => setText(e.currentTarget.value)} />
      <select class="kit-select settings-toast-tone" value=${tone} onChange=${(e) => setTone(e.currentTarget.value)}>
        ${TONES.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}</select>
      <button type="button" class="kit-button settings-toast-send" disabled=${toast.pending}
              onClick=${() => { setSent(false); toast.run({ text, tone, ttlMs: 5000 }).then((a) => setSent(a !== undefined)); }}>Show</button>
      <${ErrorNote} text=${toast.error} name="notify.toast" />
      ${sent ? html`<span class="settings-done">Sent${w.shown('notify.overlay') === 'true' ? '' : ' (the overlay is off)'}</span>` : null}
    </${Row}>
  </${Section}>`;
}

export function ToolLockSettings({ w }) {
  // A lock changed elsewhere (the lock hotkey, an Alt-click) says only its
  // new value, not whose: the stored locks are read again.
  useEvent('tool-lock', () => invoke('get_settings', {}).then((all) => {
    for (const kind of LOCKABLE_TOOLS) w.put(`tools.${kind}.locked`, all?.[`tools.${kind}.locked`]);
  }, () => {}));
  const lock = (kind, v) => w.write(`tools.${kind}.locked`, v,
    stores(() => invoke('set_tool_lock', { kind, locked: v === 'true' }), v));
  return html`<${Section} title="Tool windows">
    <${Row} label="Locked" hint="a locked window lets clicks through; Alt-click unlocks it">
      <span class="settings-locks">${LOCKABLE_TOOLS.map((kind) => {
        const key = `tools.${kind}.locked`;
        return html`<label key=${kind} class="settings-inline"><input type="checkbox" data-key=${key}
          checked=${w.shown(key) === 'true'} onChange=${(e) => lock(kind, flag(e.currentTarget.checked))} /> ${TOOL_KINDS[kind].title}</label>`;
      })}</span>
      ${LOCKABLE_TOOLS.map((kind) => html`<${KeyNote} key=${kind} w=${w} name=${`tools.${kind}.locked`} />`)}
    </${Row}>
    <${Row} label="Faded" hint="see-through, and clicks always pass through">
      <span class="settings-locks">${DISCOVERY_TOOLS.map((kind) => {
        const key = `tools.${kind}.faded`;
        return html`<label key=${kind} class="settings-inline"><input type="checkbox" data-key=${key}
          checked=${w.shown(key) === 'true'} onChange=${(e) => w.update(key, flag(e.currentTarget.checked))} /> ${TOOL_KINDS[kind].title}</label>`;
      })}</span>
      ${DISCOVERY_TOOLS.map((kind) => html`<${KeyNote} key=${kind} w=${w} name=${`tools.${kind}.faded`} />`)}
    </${Row}>
  </${Section}>`;
}
