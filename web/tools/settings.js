// Settings ("settings"): every setting a player is meant to change, grouped.
// A control writes as soon as it changes (the commands save at once); while
// the call runs it shows the new value, after a refusal the old one with the
// command's error beside it. Changes made elsewhere ("setting-changed",
// "settings-input") show at once.
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, errorText, invoke, useAction, useCommand, useEvent, useStateEvent } from '../kit/commands.js';
import { Check, Choice, ErrorNote, ExternalLink, KeyNote, Row, Section, TextSetting, flag, useSettings, useWriter } from '../kit/setting_row.js';
import { formatCount } from '../kit/format.js';
import { repaintPage } from '../kit/layout.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';
import { HOTKEYS, parseHotkey } from './hotkeys.js';
import { AssistSettings, NotifySettings, ToolLockSettings } from './settings_assist.js';
import { BossNameSettings, MerchantSettings, ServiceSettings } from './settings_services.js';
import { CheckSettings, IdentitySettings, SpeechSettings } from './settings_more.js';
import { TARGET_MODES, autoModeText } from '../meter/columns.js';

const LANGUAGES = [['en', 'English'], ['ko', '한국어'], ['ru', 'Русский'], ['de', 'Deutsch'], ['ja', '日本語'],
  ['es', 'Español'], ['fr', 'Français'], ['pt', 'Português'], ['zh-Hans', '简体中文'], ['zh-Hant', '繁體中文']];
const REGIONS = [['NAE', 'North America East'], ['NAW', 'North America West'], ['EU', 'Europe'], ['AS', 'Asia'],
  ['LA', 'Latin America'], ['KR', 'Korea'], ['TW', 'Taiwan']];
// The features the performance profile switches, with what each one runs.
const FEATURES = [
  ['maps', 'Pet map and mini-map'], ['checklist', 'Checklists'], ['party', 'Dungeon group'],
  ['timers', 'World bosses and activities'], ['notifications', 'Notifications'], ['bossAssist', 'Boss casts'],
  ['playerAssist', 'Cooldown, buff and target panels'], ['merchant', 'Cloud Merchant'], ['cubes', 'Hidden cubes'],
  ['pvp', 'PvP window and panels'], ['replay', 'Replay recording'], ['dock', 'Overlay panel'],
];
const TRACES = ['npc', 'boss', 'damage', 'packets', 'network'];
// The recording switches and the member of the diagnostic status that tells each.
const RECORDING_SWITCHES = { 'vavUzuve.debugLoggingEnabled': 'debugEnabled', 'vavUzuve.saveRawPackets': 'enabled' };
const OBS_DEFAULTS = { mode: 'rdps', stat: 'gs', limit: 8, pinOwn: false, descending: true, rowHeight: 36 };

/** Nothing, or why the servers' offset is not one the program takes: whole minutes from -840 to 840. */
export function offsetProblem(text) {
  const t = text.trim();
  if (t === '' || (/^[+-]?\d{1,3}$/.test(t) && Math.abs(Number(t)) <= 840)) return null;
  return 'Whole minutes from -840 to 840, or empty';
}

function General({ w }) {
  return html`<${Section} title="General">
    <${Choice} w=${w} name="vavUzuve.language" label="Language" options=${LANGUAGES} fallback="en"
      onChange=${(v) => w.write('vavUzuve.language', v, () => invoke('set_language', { language: v }))} />
    <${Choice} w=${w} name="vavUzuve.region" label="Region" options=${REGIONS} fallback=""
      onChange=${(v) => w.write('vavUzuve.region', v, () => invoke('set_region', { region: v }))} />
    <${TextSetting} w=${w} name="vavUzuve.serverUtcOffsetMinutes" label="Server clock" wide=${false}
      hint="minutes ahead of UTC, for the field boss times; empty: the region's" placeholder="region's"
      check=${offsetProblem} onSave=${(v) => w.update('vavUzuve.serverUtcOffsetMinutes', v.trim())} />
  </${Section}>`;
}

// The mode the player chose (Auto with what it chose and why), not only the
// mode in force.
function Meter({ w }) {
  const snapshot = useCommand('get_dps_snapshot', {});
  const [view, setView] = useState(null);
  const [mode, setMode] = useState(null);
  const choose = useAction('set_target_mode');
  const ask = () => invoke('get_target_mode').then((m) => { if (typeof m?.chosen === 'string') setMode(m.chosen); }, () => {});
  useEffect(() => { if (snapshot.data) setView(snapshot.data); }, [snapshot.data]);
  useEffect(() => { ask(); }, [view?.targetMode]);
  useEvent('dps-update', (d) => { if (typeof d?.targetMode === 'string') setView(d); });
  // Without an answer about the choice, the mode in force.
  const shown = mode ?? (typeof view?.targetMode === 'string' ? view.targetMode : null);
  const said = shown === 'autoTargets' ? autoModeText(view) : null;
  return html`<${Section} title="Meter">
    <${Row} label="Target mode">
      <select class="kit-select settings-target-mode" value=${shown ?? ''}
              onChange=${(e) => { const v = e.currentTarget.value; const old = mode; setMode(v);
                choose.run({ mode: v }).then((a) => { if (a === undefined) setMode(old); }); }}>
        ${shown === null ? html`<option value="">—</option>` : null}
        ${TARGET_MODES.map(([v, text]) => html`<option key=${v} value=${v}>${v === 'autoTargets' && said ? said.label : text}</option>`)}
      </select>
      ${said ? html`<span class="settings-mode-why">${said.tip}</span>` : null}
      <${ErrorNote} text=${choose.error} name="targetMode" />
    </${Row}>
    <${Check} w=${w} name="vavUzuve.showPhantomEntities" label="Show entities without a name"
      onChange=${(v) => w.write('vavUzuve.showPhantomEntities', v,
        () => invoke('set_show_phantom_entities', { enabled: v === 'true' }).then(() => v))} />
    <${Check} w=${w} name="vavUzuve.followGameWindow" label="Hide the meter while the game is in the background" />
  </${Section}>`;
}

// The key an action answers to: the stored text, or the program's own when
// none is stored (the three keys that are empty until changed included).
export function activeHotkey(hotkey, stored) {
  const text = stored ?? hotkey.absent;
  return text.trim() === '' ? hotkey.fallback : text;
}
const defaultHotkey = (hotkey) => hotkey.absent || hotkey.fallback;
// The names of the set_hotkeys answer's members.
const REGISTERED = { copyDps: 'copy_dps', minimapLock: 'minimap_lock', minimapToggle: 'minimap_toggle' };

function HotkeyRow({ w, hotkey, registered, onSaved }) {
  const active = activeHotkey(hotkey, w.shown(hotkey.key, null));
  const [text, setText] = useState(active);
  const [grammar, setGrammar] = useState(null);
  useEffect(() => setText(active), [active]);
  const save = (value) => {
    const parsed = parseHotkey(value);
    if (parsed && parsed.error) { setGrammar(parsed.error); return; }
    setGrammar(null);
    const saved = value.trim();
    w.update(hotkey.key, saved).then((ok) => { if (ok) onSaved({ [hotkey.key]: saved }); else setText(active); });
  };
  const commit = () => { if (text !== active) save(text); };
  const taken = registered && registered[REGISTERED[hotkey.arg] ?? hotkey.arg] === false && active.trim() !== '';
  const fallback = defaultHotkey(hotkey);
  return html`<${Row} label=${hotkey.label}>
    <input class=${'kit-select settings-hotkey' + (grammar ? ' invalid' : '') + (taken ? ' taken' : '')} data-key=${hotkey.key}
           value=${text} placeholder="none" spellcheck=${false}
           onInput=${(e) => { setText(e.currentTarget.value); setGrammar(null); }}
           onBlur=${commit} onKeyDown=${(e) => { if (e.key === 'Enter') commit(); if (e.key === 'Escape') { setText(active); setGrammar(null); } }} />
    <button type="button" class="kit-button settings-hotkey-default" data-for=${hotkey.key} title=${'Back to ' + fallback}
            disabled=${active.trim() === fallback} onClick=${() => save(fallback)}>Default</button>
    <${KeyNote} w=${w} name=${hotkey.key} text=${grammar ?? w.errorOf(hotkey.key)} />
    ${taken && !grammar ? html`<span class="settings-warn" data-for=${hotkey.key}>already in use by another app</span>` : null}
  </${Row}>`;
}

function Overlays({ w }) {
  const [registered, setRegistered] = useState(null);
  const [error, setError] = useState(null);
  // Every action's key, then the program binds all seven again.
  const rebind = (changed) => {
    const args = {};
    for (const h of HOTKEYS) args[h.arg] = activeHotkey(h, changed[h.key] ?? w.shown(h.key, null));
    invoke('set_hotkeys', args).then((answer) => { setRegistered(answer); setError(null); },
                                      (e) => setError(errorText(e)));
  };
  return html`<${Section} title="Overlays and hotkeys">
    <${Choice} w=${w} name="tools.dock.orientation" label="Overlay panel" fallback="vertical"
      options=${[['vertical', 'Vertical'], ['horizontal', 'Horizontal']]} />
    <${Choice} w=${w} name="tools.dock.scale" label="Overlay panel scale" fallback="100"
      options=${['75', '90', '100', '125', '150', '200'].map((v) => [v, v + '%'])} />
    <${Choice} w=${w} name="tools.dock.iconSize" label="Overlay panel icons" fallback="18"
      options=${['14', '16', '18', '22', '26', '32'].map((v) => [v, v + ' px'])} />
    ${HOTKEYS.map((h) => html`<${HotkeyRow} key=${h.key} w=${w} hotkey=${h} registered=${registered} onSaved=${rebind} />`)}
    ${error ? html`<${ErrorNote} text=${error} name="hotkeys" />` : null}
  </${Section}>`;
}

function Capture() {
  const status = useCommand('get_capture_status', {});
  const devices = useCommand('get_available_devices', {});
  const [device, setDevice] = useState('');
  const manual = useAction('set_manual_device');
  const reset = useAction('reset_auto_detection');
  const [done, setDone] = useState('');
  const s = status.data;
  const use = (value) => manual.run({ device: value }).then((a) => {
    if (a !== undefined) { setDone(value.trim() ? 'Capturing on ' + value.trim() : 'Automatic device choice'); status.retry(); }
  });
  return html`<${Section} title="Capture">
    <${Row} label="Status">
      ${s ? html`<span class="settings-capture-status">${s.locked ? `Game found on port ${s.port}` : 'Looking for the game'}${s.device ? ' · ' + s.device : ''}</span>`
        : html`<${CommandStatus} state=${status} />`}
      <button type="button" class="kit-button" onClick=${status.retry}>Refresh</button>
    </${Row}>
    <${Row} label="Device" hint="the game's network interface">
      <select class="kit-select settings-device" value=${device} onChange=${(e) => setDevice(e.currentTarget.value)}>
        <option value="">Automatic</option>
        ${(devices.data ?? []).map((d) => html`<option key=${d} value=${d}>${d}</option>`)}
      </select>
      <input class="kit-select settings-manual-device" value=${device} placeholder="or a device name"
             onInput=${(e) => setDevice(e.currentTarget.value)} />
      <button type="button" class="kit-button settings-use-device" disabled=${manual.pending} onClick=${() => use(device)}>Use</button>
      <${ErrorNote} text=${manual.error} name="device" />
    </${Row}>
    <${Row} label="Automatic detection">
      <button type="button" class="kit-button settings-reset-detection" disabled=${reset.pending}
              onClick=${() => reset.run({}).then((a) => { if (a !== undefined) { setDone('Detection starts again'); status.retry(); } })}>Reset</button>
      <${ErrorNote} text=${reset.error} name="reset" />
      ${done ? html`<span class="settings-done">${done}</span>` : null}
    </${Row}>
  </${Section}>`;
}

function Streaming({ w }) {
  const [address, setAddress] = useState(null);
  const [display, setDisplay] = useState(OBS_DEFAULTS);
  const shape = useAction('set_obs_display');
  const on = w.shown('vavUzuve.obsEnabled') === 'true';
  const toggle = (v) => w.write('vavUzuve.obsEnabled', v, () => invoke('configure_obs_source', { enabled: v === 'true' })
    .then((url) => { if (typeof url === 'string') setAddress(url); return v; }));
  // The options live in the program's memory only: every change sends all six.
  const change = (field, value) => {
    const next = { ...display, [field]: value };
    const old = display;
    setDisplay(next);
    shape.run({ display: next }).then((a) => { if (a === undefined) setDisplay(old); });
  };
  const copy = () => {
    const box = document.querySelector('.settings-obs-address');
    box?.select();
    navigator.clipboard?.writeText(box?.value ?? '').catch(() => document.execCommand('copy'));
  };
  return html`<${Section} title="Streaming page">
    <${Check} w=${w} name="vavUzuve.obsEnabled" label="Serve the meter as a browser source" onChange=${toggle} />
    ${on ? html`<${Row} label="Address">
      <input class="kit-select settings-obs-address" readonly value=${address ?? 'http://127.0.0.1:18747/'}
             onFocus=${(e) => e.currentTarget.select()} />
      <button type="button" class="kit-button" onClick=${copy}>Copy</button>
      <${ExternalLink} url=${address ?? 'http://127.0.0.1:18747/'}>Open in the browser</${ExternalLink}>
    </${Row}>
    <${Row} label="Rate">
      <select class="kit-select" value=${display.mode} onChange=${(e) => change('mode', e.currentTarget.value)}>
        ${[['rdps', 'rDPS'], ['dps', 'DPS'], ['hps', 'HPS']].map(([v, t]) => html`<option value=${v}>${t}</option>`)}</select>
      <select class="kit-select" value=${display.stat} onChange=${(e) => change('stat', e.currentTarget.value)}>
        ${[['gs', 'Gear score'], ['cp', 'Combat power'], ['none', 'No figure']].map(([v, t]) => html`<option value=${v}>${t}</option>`)}</select>
    </${Row}>
    <${Row} label="Rows">
      <label class="settings-inline">Shown
        <input type="number" class="kit-select settings-number settings-obs-limit" min="5" max="30" value=${display.limit}
               onChange=${(e) => change('limit', Math.max(5, Math.min(30, Math.round(Number(e.currentTarget.value) || 8))))} /></label>
      <label class="settings-inline">Height (px)
        <input type="number" class="kit-select settings-number settings-obs-row-height" min="20" max="60" value=${display.rowHeight}
               onChange=${(e) => change('rowHeight', Math.max(20, Math.min(60, Math.round(Number(e.currentTarget.value) || 36))))} /></label>
      <label><input type="checkbox" checked=${display.pinOwn} onChange=${(e) => change('pinOwn', e.currentTarget.checked)} /> Own row first</label>
      <label><input type="checkbox" checked=${display.descending} onChange=${(e) => change('descending', e.currentTarget.checked)} /> Highest first</label>
      <${ErrorNote} text=${shape.error} name="obsDisplay" />
    </${Row}>` : null}
  </${Section}>`;
}

function Performance({ w }) {
  const first = useCommand('get_performance_profile', {});
  const [profile, setProfile] = useState(null);
  useEffect(() => { if (first.data) setProfile(first.data); }, [first.data]);
  useEvent('performance-profile', (p) => { if (p && typeof p === 'object') setProfile(p); });
  const write = (key, v) => w.update(key, v).then(() => invoke('get_performance_profile').then(setProfile, () => {}));
  const minimal = w.shown('vavUzuve.minimalMode') === 'true';
  const custom = !minimal && w.shown('vavUzuve.performance.custom') === 'true';
  return html`<${Section} title="Performance">
    <${Check} w=${w} name="vavUzuve.minimalMode" label="Minimal mode" hint="only the meter and the PvP window"
      onChange=${(v) => write('vavUzuve.minimalMode', v)} />
    <${Check} w=${w} name="vavUzuve.performance.custom" label="Choose features" disabled=${minimal}
      onChange=${(v) => write('vavUzuve.performance.custom', v)} />
    <div class="settings-features">
      ${FEATURES.map(([label, text]) => {
        const key = 'vavUzuve.performance.' + label;
        const enabled = w.busy(key) ? w.shown(key) !== 'false' : profile?.features?.[label] ?? w.shown(key) !== 'false';
        return html`<label key=${label} class=${'settings-feature' + (custom ? '' : ' off')}>
          <input type="checkbox" data-key=${key} checked=${enabled} disabled=${!custom}
                 onChange=${(e) => write(key, flag(e.currentTarget.checked))} /> ${text}
          <${KeyNote} w=${w} name=${key} /></label>`;
      })}
    </div>
  </${Section}>`;
}

function Diagnostics({ w }) {
  const first = useCommand('get_diagnostic_status', {});
  const defaultDir = useCommand('get_default_log_dir', {});
  const [status, setStatus] = useState(null);
  const [dir, setDir] = useState(null);
  const [report, setReport] = useState(null);
  const recording = useAction('set_diagnostic_recording');
  const exporting = useAction('export_diagnostic_report');
  const reveal = useAction('reveal_diagnostic_report');
  const choose = useAction('choose_folder');
  useEffect(() => { if (first.data) setStatus(first.data); }, [first.data]);
  const stored = w.shown('vavUzuve.debugLogDir');
  useEffect(() => setDir(null), [stored]);
  const refresh = () => invoke('get_diagnostic_status').then(setStatus, () => {});
  // A recording started or stopped anywhere (a support export stops it).
  useStateEvent('packet-recording-changed', refresh);
  const folder = dir ?? stored;
  const saveDir = (value) => w.write('vavUzuve.debugLogDir', value, () => invoke('set_debug_log_dir', { dir: value }));
  const s = status;
  // The two switches show what the program does, as its status says (a
  // recording's stop closes the debug log it opened), not the last click.
  const live = { ...w, shown: (key, fallback) => (s && key in RECORDING_SWITCHES && !w.busy(key)
    ? flag(s[RECORDING_SWITCHES[key]]) : w.shown(key, fallback)) };
  return html`<${Section} title="Logging and diagnostics">
    <${Check} w=${live} name="vavUzuve.debugLoggingEnabled" label="Debug log file"
      onChange=${(v) => w.write('vavUzuve.debugLoggingEnabled', v, () => invoke('set_debug_logging', { enabled: v === 'true' })
        .then((used) => { if (v === 'true' && typeof used === 'string') w.put('vavUzuve.debugLogDir', used); return refresh().then(() => v); }))} />
    <${Row} label="Log folder" hint=${defaultDir.data ? 'default ' + defaultDir.data : ''}>
      <input class="kit-select settings-log-dir" value=${folder} placeholder=${defaultDir.data ?? ''}
             onInput=${(e) => setDir(e.currentTarget.value)}
             onKeyDown=${(e) => { if (e.key === 'Enter') saveDir(folder); }} />
      <button type="button" class="kit-button" disabled=${folder === stored} onClick=${() => saveDir(folder)}>Set</button>
      <button type="button" class="kit-button" onClick=${() => choose.run({ initialDir: folder || defaultDir.data || '' })
        .then((picked) => { repaintPage(); if (typeof picked === 'string' && picked) saveDir(picked); })}>Choose…</button>
      <${KeyNote} w=${w} name="vavUzuve.debugLogDir" text=${w.errorOf('vavUzuve.debugLogDir') ?? choose.error} />
    </${Row}>
    <${Row} label="Trace">
      ${TRACES.map((c) => {
        const key = 'vavUzuve.trace.' + c;
        return html`<label key=${c} class="settings-trace"><input type="checkbox" data-key=${key} checked=${w.shown(key) === 'true'}
          onChange=${(e) => { const on = e.currentTarget.checked; w.write(key, flag(on), () => invoke('set_trace_category', { category: c, enabled: on })); }} /> ${c}</label>`;
      })}
      ${TRACES.map((c) => html`<${KeyNote} key=${c} w=${w} name=${'vavUzuve.trace.' + c} />`)}
    </${Row}>
    <${Check} w=${live} name="vavUzuve.saveRawPackets" label="Record raw packets"
      onChange=${(v) => w.write('vavUzuve.saveRawPackets', v, () => invoke('set_packet_logging', { enabled: v === 'true' })
        .then(() => refresh().then(() => v)))} />
    <${Row} label="Diagnostic recording" hint="debug log and raw packets together">
      <button type="button" class="kit-button settings-recording" disabled=${recording.pending || !s}
              onClick=${() => recording.run({ enabled: !s?.enabled }).then((answer) => {
                if (answer && typeof answer === 'object') {
                  setStatus(answer);
                  w.put('vavUzuve.saveRawPackets', flag(answer.enabled));
                  w.put('vavUzuve.debugLoggingEnabled', flag(answer.debugEnabled));
                }
              })}>${s?.enabled ? 'Stop' : 'Start'}</button>
      <span class="settings-diagnostic-status">${s ? (s.enabled ? 'Recording' : 'Not recording')
        + (s.path ? ` · ${s.path} (${formatCount(s.packets)} packets, ${formatCount(s.bytes)} bytes)` : '')
        + (s.exporting ? ' · exporting' : '') : ''}</span>
      <${ErrorNote} text=${recording.error} name="recording" />
    </${Row}>
    <${Row} label="Support report">
      <button type="button" class="kit-button settings-export" disabled=${exporting.pending}
              onClick=${() => exporting.run({}).then((path) => { if (typeof path === 'string') { setReport(path); refresh(); } })}>
        ${exporting.pending ? 'Exporting…' : 'Export'}</button>
      <button type="button" class="kit-button settings-reveal" disabled=${!(report ?? s?.lastReport)}
              onClick=${() => reveal.run({})}>Show in folder</button>
      ${report ?? s?.lastReport ? html`<span class="settings-report" title=${report ?? s.lastReport}>Saved to ${report ?? s.lastReport}</span>` : null}
      <${ErrorNote} text=${exporting.error ?? reveal.error} name="report" />
    </${Row}>
  </${Section}>`;
}

function ClearAll({ onCleared }) {
  const [asking, setAsking] = useState(false);
  const clear = useAction('clear_settings');
  return html`<${Section} title="Reset">
    <${Row} label="All settings">
      ${asking ? html`<span class="settings-confirm">Clear every setting? Windows, hotkeys and switches return to their defaults.</span>
          <button type="button" class="kit-button settings-clear-confirm" disabled=${clear.pending}
                  onClick=${() => clear.run({}).then((a) => { setAsking(false); if (a !== undefined) onCleared(); })}>Clear</button>
          <button type="button" class="kit-button" onClick=${() => setAsking(false)}>Cancel</button>`
        : html`<button type="button" class="kit-button settings-clear" onClick=${() => setAsking(true)}>Clear all settings…</button>`}
      <${ErrorNote} text=${clear.error} name="clear" />
    </${Row}>
  </${Section}>`;
}

export function SettingsView({ kind }) {
  const { initial, values, put, kept } = useSettings();
  const w = { ...useWriter(values, put, kept), put };
  return html`<main class="kit-view tool-frame settings">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${values === null ? html`<${CommandStatus} state=${initial} />` : html`
        <${General} w=${w} />
        <${Meter} w=${w} />
        <${Overlays} w=${w} />
        <${AssistSettings} w=${w} />
        <${NotifySettings} w=${w} />
        <${ToolLockSettings} w=${w} />
        <${Capture} />
        <${Streaming} w=${w} />
        <${ServiceSettings} w=${w} />
        <${MerchantSettings} w=${w} />
        <${BossNameSettings} w=${w} />
        <${SpeechSettings} w=${w} />
        <${IdentitySettings} />
        <${Performance} w=${w} />
        <${Diagnostics} w=${w} />
        <${CheckSettings} />
        <${ClearAll} onCleared=${initial.retry} />`}
    </section>
  </main>`;
}
