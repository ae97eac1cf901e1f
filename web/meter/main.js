// The live meter: one row per actor from "dps-update", the target header,
// the target-mode switch, reset, lock and the menu, one actor's skill
// breakdown following the fight, the capture notices, and what the hotkeys
// ask of the pages. The core owns all state; the page shows it and sends the
// user's actions back.
import { Component, html, render, useCallback, useEffect, useMemo, useRef, useState } from '../kit/preact.js';
import { CommandStatus, errorText, invoke, unlessSame, useAction, useCommand, useEvent, useStateEvent } from '../kit/commands.js';
import { formatDuration, formatNumber, formatPercent } from '../kit/format.js';
import { totalScope } from '../kit/names.js';
import { classOf, className } from '../kit/classes.js';
import { useLanguage, useSkillSpecs } from '../kit/language.js';
import { fitColumns, fontOf, repaintPage, textWidth, useElementWidth } from '../kit/layout.js';
import { installTooltips } from '../kit/tooltip.js';
import { ROW_COLUMNS, ROW_HIDE_ORDER, SKILL_COLUMNS, SKILL_HIDE_ORDER, TARGET_MODES, autoModeText } from './columns.js';
import { Menu } from './menu.js';
import { teamDpsText } from './team_text.js';

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const STATUS_MS = 5000;
const CONFIRM_MS = 2000;
const ACTIVITY_MS = 2500;
// The least size the grip resizes to: the main window's least size.
const LEAST = { width: 280, height: 200 };
// The page's own settings: the screenshot folder chosen once, the boss-adds switch.
export const SCREENSHOT_FOLDER_KEY = 'meter.screenshotFolder';
export const BOSS_ADDS_KEY = 'meter.bossAdds';
// Row and header side padding inside a table (margin + padding of a row).
const ROW_INSET = 12;

export const NOTICE_NOT_PERMITTED =
  'Capture is not permitted: the meter needs raw-socket rights (cap_net_raw, cap_net_admin). ' +
  'Start it with scripts/run, which grants them.';
export const NOTICE_LIBRARY_MISSING = 'The capture library (libpcap) is missing: install libpcap0.8 and restart the meter.';

function actorName(row) {
  return row.nickname ? String(row.nickname) : '#' + row.actorId;
}

function sortedRows(snapshot) {
  const map = snapshot && typeof snapshot.map === 'object' && snapshot.map !== null ? snapshot.map : {};
  return Object.values(map).filter((row) => row && typeof row === 'object')
    .sort((a, b) => num(b.amount) - num(a.amount) || num(b.dps) - num(a.dps) || num(a.actorId) - num(b.actorId));
}

function ClassIcon({ job, language }) {
  const info = classOf(job);
  if (!info) return html`<span class="kit-icon cell" data-col="icon"></span>`;
  return html`<img class="kit-icon cell" data-col="icon" src=${info.icon} alt="" data-tip=${className(job, language)} />`;
}

// Fits `columns` to the width of the element in `tableRef`.
function useFittedColumns(tableRef, columns, hideOrder) {
  const width = useElementWidth(tableRef);
  return useMemo(() => {
    const font = fontOf(tableRef.current);
    const available = Math.max(0, width - ROW_INSET);
    const headFont = font.replace(/\d+(\.\d+)?px/, '9px');  // .head in meter.css
    return fitColumns(columns, hideOrder, available, { font, headFont, headUpper: true });
  }, [width, columns, hideOrder]);
}

// The target-mode switch; on Auto it names the mode the automatic step chose
// and why the view shows what it shows.
function ModeSwitch({ snapshot, mode, auto, onMode }) {
  const said = auto ? autoModeText(snapshot) : null;
  return html`<select class="kit-select mode" data-tip=${said?.tip ?? 'Target mode'} value=${mode}
          onChange=${(event) => onMode(event.currentTarget.value)}>
    ${TARGET_MODES.map(([value, label]) => html`<option value=${value}>${value === 'autoTargets' && said ? said.label : label}</option>`)}
  </select>`;
}

function Header({ snapshot, mode, auto, onMode, onReset, locked, onLock, onDrag, paused, onResume, onMenu, menuOpen }) {
  const max = num(snapshot?.bossMaxHp);
  const hp = typeof snapshot?.bossHp === 'number' ? snapshot.bossHp : -1;
  const showHp = max > 0 && hp >= 0;
  const part = showHp ? Math.min(100, Math.max(0, (hp / max) * 100)) : 0;
  return html`<header class="header">
    <div class="title-line drag-bar" data-tip="Drag to move the meter"
         onMouseDown=${(event) => { if (event.button === 0) { event.preventDefault(); onDrag(); } }}>
      ${locked ? html`<svg class="lock-mark" role="img" aria-label="Locked" viewBox="0 0 10 12" width="9" height="11">
          <path d="M2.5 5.5V3.8a2.5 2.5 0 0 1 5 0v1.7" fill="none" stroke="currentColor" stroke-width="1.4" />
          <rect x="1" y="5.5" width="8" height="6" rx="1" fill="currentColor" /></svg>` : null}
      <span class="target kit-ellipsis">${snapshot?.targetName ? String(snapshot.targetName) : 'movrix DPS'}</span>
      ${paused ? html`<button type="button" class="paused" data-tip="The display is frozen; the meter goes on counting. Click or press the pause key to resume."
          onMouseDown=${(event) => event.stopPropagation()} onClick=${onResume}>Paused</button>` : null}
      ${snapshot?.targetName && max > 0 ? html`<span class="scope" data-tip="What the totals below count">${
        totalScope(Math.max(0, (snapshot.allTargetIds?.length ?? 1) - 1))}</span>` : null}
      <span class="time">${formatDuration(snapshot?.battleTime)}</span>
    </div>
    <div class="hp">
      <div class="hp-fill" style=${{ transform: `scaleX(${Math.round(part * 10) / 1000})` }}></div>
      <span class="hp-text">${showHp
        ? (snapshot.bossDead ? '☠ ' : '') + formatNumber(hp) + ' / ' + formatNumber(max) + ' (' + part.toFixed(1) + '%)'
        : null}</span>
    </div>
    <div class="controls">
      <${ModeSwitch} snapshot=${snapshot} mode=${mode} auto=${auto} onMode=${onMode} />
      <button type="button" class="kit-button reset" data-tip="Reset the meter" onClick=${onReset}>Reset</button>
      <button type="button" class=${'kit-button lock' + (locked ? ' locked' : '')}
              data-tip="Lock the meter (clicks pass through)" onClick=${onLock}>${locked ? 'Locked' : 'Lock'}</button>
      <button type="button" class=${'kit-button menu-button' + (menuOpen ? ' open' : '')} aria-label="Menu"
              data-tip="Menu: screenshots, copy, tools, quit" onClick=${onMenu}>☰</button>
    </div>
  </header>`;
}

// What a row shows: its texts and its bar, not the raw numbers, so a push
// that moves a value by less than the table prints leaves the row alone.
function rowView(row, top, own, language) {
  return {
    actorId: row.actorId, own, job: row.job, language, name: actorName(row), deaths: num(row.deaths),
    dps: formatNumber(row.dps), rdps: num(row.rdps) > 0 ? formatNumber(row.rdps) : '',
    amount: formatNumber(row.amount), share: formatPercent(row.damageContribution),
    heal: num(row.healing) > 0 ? formatNumber(row.healing) : '',
    // A thousandth of the width: under a pixel in any window the meter takes.
    bar: Math.round(Math.min(1, num(row.amount) / top) * 1000) / 1000,
  };
}

function sameView(a, b) {
  for (const key in a) if (a[key] !== b[key]) return false;
  return true;
}

// An empty text is left out (null), never written as "": the view library
// writes an empty text node again on every render.
function rowCell(key, view) {
  switch (key) {
    case 'icon': return html`<${ClassIcon} job=${view.job} language=${view.language} />`;
    case 'name': return html`<span class="cell name kit-ellipsis" data-col="name" data-tip=${view.name}>${view.name}${view.deaths > 0
      ? html`<span class="deaths">☠${view.deaths}</span>` : null}</span>`;
    case 'dps': case 'rdps': case 'amount': case 'share':
      return html`<span class="cell kit-num" data-col=${key}>${view[key] || null}</span>`;
    case 'heal': return html`<span class="cell kit-num heal" data-col="heal">${view.heal || null}</span>`;
    default: return null;
  }
}

// One actor's row; an update renders it only when what it shows changed, so
// a push that moves one actor touches that actor's row alone.
class Row extends Component {
  shouldComponentUpdate(next) {
    return next.template !== this.props.template || next.keys !== this.props.keys || !sameView(this.props.view, next.view);
  }

  render({ view, keys, template, onOpen }) {
    return html`<div class=${'row grid' + (view.own ? ' own' : '')} data-actor-id=${String(view.actorId)}
        style=${{ gridTemplateColumns: template }} onClick=${() => onOpen(view.actorId)}>
      <div class="bar" style=${{ transform: `scaleX(${view.bar})` }}></div>
      ${keys.split(' ').map((key) => rowCell(key, view))}
    </div>`;
  }
}

function Rows({ snapshot, language, onOpen }) {
  const tableRef = useRef(null);
  const rows = useMemo(() => sortedRows(snapshot), [snapshot]);
  // Columns with nothing to show in any row are left out; rDPS also where it
  // reads as the DPS in every row (no buff credit moved), so the room goes
  // to columns that say something else.
  const rdps = rows.some((r) => num(r.rdps) > 0 && formatNumber(r.rdps) !== formatNumber(r.dps));
  const heal = rows.some((r) => num(r.healing) > 0);
  const columns = useMemo(() => ROW_COLUMNS.filter((c) => (c.key !== 'rdps' || rdps) && (c.key !== 'heal' || heal)),
                          [rdps, heal]);
  const fitted = useFittedColumns(tableRef, columns, ROW_HIDE_ORDER);
  const top = Math.max(1, ...rows.map((r) => num(r.amount)));
  const own = snapshot?.localPlayerId;
  const keys = fitted.columns.map((c) => c.key).join(' ');
  // The row handler stays the same from push to push; it opens the latest row.
  const latest = useRef(rows);
  latest.current = rows;
  const given = useRef(onOpen);
  given.current = onOpen;
  const open = useCallback((actorId) => {
    const row = latest.current.find((r) => r.actorId === actorId);
    if (row) given.current(row);
  }, []);
  return html`<section class="table rows-view" ref=${tableRef}>
    <div class="grid head" style=${{ gridTemplateColumns: fitted.template }}>
      ${fitted.columns.map((c) => html`<span class=${'cell' + (c.flex === undefined && c.key !== 'icon' ? ' kit-num' : '')}
        data-col=${c.key}>${c.label ?? null}</span>`)}
    </div>
    ${rows.length === 0
      ? html`<div class="kit-status empty">Waiting for combat…</div>`
      : rows.map((row) => html`<${Row} key=${row.actorId} view=${rowView(row, top, own !== null && own !== undefined && row.actorId === own, language)}
          keys=${keys} template=${fitted.template} onOpen=${open} />`)}
  </section>`;
}

function skillName(skill) {
  if (skill.name) return String(skill.name);
  return String(skill.code) + (skill.isDot ? ' - DOT' : '');
}

// The skill's name from the skill document where the details have none.
function named(skill, specs) {
  const name = skill.name || specs.get(String(skill.code))?.name;
  return name ? { ...skill, name: skill.isDot && !skill.name ? name + ' - DOT' : name } : skill;
}

function skillCell(key, skill, total) {
  const hits = num(skill.time);
  switch (key) {
    // A code without a name is never cut: its column is as wide as the widest code.
    case 'name': return html`<span class=${'cell name' + (skill.name ? ' kit-ellipsis' : ' code')} data-col="name"
      data-tip=${skill.name ? `${skillName(skill)} (${skill.code})` : ''}>${skillName(skill)}</span>`;
    case 'damage': return html`<span class="cell kit-num" data-col="damage">${formatNumber(skill.dmg)}</span>`;
    case 'share': return html`<span class="cell kit-num" data-col="share">${formatPercent(total > 0 ? (num(skill.dmg) / total) * 100 : 0)}</span>`;
    case 'hits': return html`<span class="cell kit-num" data-col="hits">${String(hits)}</span>`;
    case 'crit': return html`<span class="cell kit-num" data-col="crit">${formatPercent(hits > 0 ? (num(skill.crit) / hits) * 100 : 0, 0)}</span>`;
    case 'average': return html`<span class="cell kit-num" data-col="average">${formatNumber(hits > 0 ? num(skill.dmg) / hits : 0)}</span>`;
    case 'max': return html`<span class="cell kit-num" data-col="max">${formatNumber(skill.maxDmg)}</span>`;
    default: return null;
  }
}

// One actor's skills on the current target, asked again whenever a shown
// meter view moves the actor's damage or the fight's time (`stamp`), so the
// breakdown follows the fight and an idle meter asks nothing; the last
// answer stays while the next is on its way.
function useLiveSkills(targetId, actorId, stamp) {
  const [state, setState] = useState({ loading: true, error: null, data: undefined });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let current = true;
    invoke('get_skill_details', { targetId, actorIds: [actorId] }).then(
      (data) => { if (current) setState({ loading: false, error: null, data }); },
      (error) => {
        if (current) setState((s) => (s.data !== undefined ? s : { loading: false, error, data: undefined }));
      });
    return () => { current = false; };
  }, [targetId, actorId, stamp, attempt]);
  return { ...state, retry: () => { setState({ loading: true, error: null, data: undefined }); setAttempt((n) => n + 1); } };
}

function Details({ actor, targetId, battleTime, onBack }) {
  const tableRef = useRef(null);
  const answer = useLiveSkills(targetId, actor.actorId, num(actor.amount) + ':' + num(battleTime));
  const specs = useSkillSpecs();
  const skills = useMemo(() => {
    const list = Array.isArray(answer.data?.skills) ? answer.data.skills : [];
    return list.filter((s) => s && s.actorId === actor.actorId).map((s) => named(s, specs))
      .sort((a, b) => num(b.dmg) - num(a.dmg));
  }, [answer.data, actor.actorId, specs]);
  const total = skills.reduce((sum, s) => sum + num(s.dmg), 0);
  const top = Math.max(1, ...skills.map((s) => num(s.dmg)));
  const width = useElementWidth(tableRef);
  // The table's font is read once per width, not on every answer: a style
  // read in the middle of a render makes the browser restyle at once.
  const font = useMemo(() => fontOf(tableRef.current), [width]);
  const fitted = useMemo(() => {
    const codes = skills.filter((s) => !s.name).map((s) => textWidth(skillName(s), font) + 3);
    const columns = SKILL_COLUMNS.map((c) => (c.key === 'name' ? { ...c, flex: Math.max(c.flex, ...codes) } : c));
    const headFont = font.replace(/\d+(\.\d+)?px/, '9px');
    return fitColumns(columns, SKILL_HIDE_ORDER, Math.max(0, width - ROW_INSET), { font, headFont, headUpper: true });
  }, [font, width, skills]);
  const grid = { gridTemplateColumns: fitted.template };
  const info = classOf(actor.job);
  return html`<section class="table details-view" ref=${tableRef}>
    <div class="details-head">
      <button type="button" class="kit-button back" data-tip="Back to the meter" onClick=${onBack}>‹ Back</button>
      ${info ? html`<img class="kit-icon" src=${info.icon} alt="" />` : null}
      <span class="details-name kit-ellipsis">${actorName(actor)}</span>
      <span class="details-total">${total > 0 ? formatNumber(total) : null}</span>
    </div>
    <div class="grid head" style=${grid}>
      ${fitted.columns.map((c) => html`<span class=${'cell' + (c.flex === undefined ? ' kit-num' : '')}
        data-col=${c.key}>${c.label}</span>`)}
    </div>
    <${CommandStatus} state=${answer} />
    ${!answer.loading && answer.error === null && skills.length === 0
      ? html`<div class="kit-status">No skills recorded for this actor.</div>` : null}
    ${skills.map((s) => html`<div key=${s.code + (s.isDot ? 'd' : '')} class="skill grid" style=${grid}>
      <div class="bar" style=${{ transform: `scaleX(${Math.round(Math.min(1, num(s.dmg) / top) * 1000) / 1000})` }}></div>
      ${fitted.columns.map((c) => skillCell(c.key, s, total))}
    </div>`)}
  </section>`;
}

// True for a while after the native side notes activity over the meter
// (window._dpsApp.noteActivity(), evaluated while the meter is locked).
function useActivity() {
  const [active, setActive] = useState(false);
  useEffect(() => {
    let timer = null;
    const app = window._dpsApp ?? (window._dpsApp = {});
    app.noteActivity = () => {
      setActive(true);
      clearTimeout(timer);
      timer = setTimeout(() => setActive(false), ACTIVITY_MS);
    };
    return () => { clearTimeout(timer); delete app.noteActivity; };
  }, []);
  return active;
}

// The release notes the prompt takes (the program refuses longer ones).
const NOTES_LIMIT = 4000;

// Once after start: a newer release opens the update prompt with its notes.
function useUpdateCheck() {
  useEffect(() => {
    const text = (v) => (typeof v === 'string' ? v : '');
    invoke('check_for_update').then(async (manifest) => {
      if (!manifest || typeof manifest !== 'object') return;
      const current = await invoke('get_app_version');
      await invoke('show_update_dialog', {
        payload: {
          current: text(current), latest: text(manifest.version), url: text(manifest.url),
          sha256: text(manifest.sha256), language: document.documentElement.lang || 'en',
          notes: text(manifest.notes).slice(0, NOTES_LIMIT),
        },
      });
    }).catch(() => {});
  }, []);
}

// The corner grip: while the left button is held, the window's size follows
// the pointer through `resize_window` (at most one request per frame).
function useResizeGrip(onError) {
  const drag = useRef(null);
  const send = () => {
    const d = drag.current;
    if (!d) return;
    d.frame = 0;
    if (!d.next || (d.next.width === d.sent?.width && d.next.height === d.sent?.height)) return;
    d.sent = d.next;
    invoke('resize_window', d.next).catch(onError);
  };
  return {
    onPointerDown: (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      event.currentTarget.setPointerCapture?.(event.pointerId);
      drag.current = { x: event.screenX, y: event.screenY, width: window.innerWidth, height: window.innerHeight,
                       frame: 0, next: null, sent: null };
    },
    onPointerMove: (event) => {
      const d = drag.current;
      if (!d) return;
      d.next = { width: Math.max(LEAST.width, Math.round(d.width + event.screenX - d.x)),
                 height: Math.max(LEAST.height, Math.round(d.height + event.screenY - d.y)) };
      if (!d.frame) d.frame = requestAnimationFrame(send);
    },
    onPointerUp: (event) => {
      const d = drag.current;
      if (!d) return;
      if (d.frame) cancelAnimationFrame(d.frame);
      send();
      drag.current = null;
      event.currentTarget.releasePointerCapture?.(event.pointerId);
    },
  };
}

// Between the header (below any notice) and the footer.
function menuPlace() {
  const header = document.querySelector('.meter .header')?.getBoundingClientRect();
  const footer = document.querySelector('.meter .footer')?.getBoundingClientRect();
  return { top: Math.round(header ? header.bottom + 1 : 0),
           bottom: Math.round(footer ? window.innerHeight - footer.top + 1 : 0) };
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

function fileStamp(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}${two(date.getMonth() + 1)}${two(date.getDate())}-` +
         `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`;
}

// The footer's status line: a text for a while (longer for a failure), and
// `fail` for a rejected call.
function useStatus() {
  const [status, setStatus] = useState(null);  // {text, good}
  const timer = useRef(null);
  const say = (text, good = false) => {
    clearTimeout(timer.current);
    setStatus({ text, good });
    timer.current = setTimeout(() => setStatus(null), good ? CONFIRM_MS : STATUS_MS);
  };
  const fail = (error) => say(errorText(error));
  return { status, say, fail };
}

// The view on screen: the first answer, then every push, none of them while
// the display is paused. Views are pushed only when they change: a resumed
// display shows the last one at once, then the current one (an answer
// overtaken by a push is dropped).
function useMeterView(paused, pausedRef) {
  const initial = useCommand('get_dps_snapshot', {});
  const [snapshot, setSnapshot] = useState(null);
  const heard = useRef(false);  // a pushed snapshot is newer than the first answer
  const show = (d) => {
    if (!d || typeof d !== 'object' || pausedRef.current) return;
    setSnapshot((old) => unlessSame(old, d));
  };
  useEffect(() => { if (initial.data && !heard.current) show(initial.data); }, [initial.data]);
  const pushes = useRef(0);
  const lastPush = useRef(null);
  useStateEvent('dps-update', (d) => { heard.current = true; pushes.current += 1; lastPush.current = d; show(d); });
  // "Count boss adds" changed, from any window: the view is asked for at
  // once, counted as the program counts now (a push after it is newer).
  useEvent('setting-changed', (change) => {
    if (change?.key !== BOSS_ADDS_KEY) return;
    const asked = pushes.current;
    invoke('get_dps_snapshot').then((d) => { if (pushes.current === asked) show(d); }, () => {});
  });
  const wasPaused = useRef(false);
  useEffect(() => {
    if (wasPaused.current && !paused) {
      if (lastPush.current) show(lastPush.current);
      const asked = pushes.current;
      invoke('get_dps_snapshot').then((d) => { if (pushes.current === asked) show(d); }, () => {});
    }
    wasPaused.current = paused;
  }, [paused]);
  return { initial, snapshot };
}

// The target mode the player chose ("autoTargets" while the automatic mode
// decides; the view names the mode in force), asked again when the mode in
// force changes, since another window may have chosen.
function useTargetMode(snapshot) {
  const [chosen, setChosen] = useState(null);
  const [asked, setAsked] = useState(null);  // what the switch shows until the next answer
  const setMode = useAction('set_target_mode');
  const inForce = typeof snapshot?.targetMode === 'string' ? snapshot.targetMode : null;
  useEffect(() => {
    invoke('get_target_mode').then((m) => { if (typeof m?.chosen === 'string') setChosen(m.chosen); }, () => {});
  }, [inForce]);
  useEffect(() => setAsked(null), [snapshot]);
  const choose = (value) => {
    setAsked(value);
    setMode.run({ mode: value }).then((answer) => { if (answer !== undefined) setChosen(value); });
  };
  const auto = chosen === 'autoTargets' || snapshot?.soloAuto === true;
  return { mode: asked ?? (auto ? 'autoTargets' : inForce ?? chosen ?? 'autoTargets'), auto, choose, error: setMode.error };
}

// The page's settings: the screenshot folder, and the boss-adds switch as the
// player left it (its control lives in Fight details and Settings).
function usePageSettings(fail) {
  const [folder, setFolder] = useState('');
  const [ping, setPing] = useState(null);
  useEffect(() => {
    invoke('get_settings').then((settings) => {
      if (!settings || typeof settings !== 'object') return;
      if (typeof settings[SCREENSHOT_FOLDER_KEY] === 'string') setFolder(settings[SCREENSHOT_FOLDER_KEY]);
      if (settings[BOSS_ADDS_KEY] === 'false') invoke('set_boss_adds_enabled', { enabled: false }).catch(fail);
    }, () => {});
    invoke('get_ping').then((value) => { if (typeof value === 'number') setPing(value); }, () => {});
  }, []);
  useEvent('ping-update', (value) => setPing(typeof value === 'number' ? value : null));
  return { folder, setFolder, ping };
}

// Lock, pause and what the hotkeys and other windows ask of them.
function useLockAndPause(setMenu, setFolder) {
  const [locked, setLocked] = useState(false);
  const [paused, setPaused] = useState(false);
  const pausedRef = useRef(false);
  pausedRef.current = paused;
  const lock = useAction('set_click_through');
  const toggleLock = () => {
    const next = !locked;
    if (next) setMenu(false);  // a locked meter takes no clicks
    lock.run({ enabled: next }).then((answer) => { if (answer !== undefined) setLocked(next); });
  };
  const togglePause = () => setPaused((p) => !p);
  useEvent('lock-toggle', toggleLock);
  useEvent('pause-toggle', togglePause);
  useEvent('lock-unlock', () => setLocked(false));
  // The settings window mirrors what it stored ("settings-input") as well.
  const settingHeard = (change) => {
    if (change && change.key === 'vavUzuve.locked') setLocked(change.value === 'true');
    if (change && change.key === SCREENSHOT_FOLDER_KEY && typeof change.value === 'string') setFolder(change.value);
  };
  useEvent('setting-changed', settingHeard);
  useEvent('settings-input', settingHeard);
  return { locked, paused, pausedRef, setPaused, toggleLock, togglePause, lockError: lock.error };
}

// The menu's actions: screenshots (the whole meter, in the physical pixels
// the capture takes, with the menu gone), the folder, restart and the tools.
function menuActions({ setMenu, folder, setFolder, copyTeam, togglePause, setOpen, say, fail }) {
  const region = () => ({ x: 0, y: 0, width: Math.max(1, Math.round(window.innerWidth * window.devicePixelRatio)),
                          height: Math.max(1, Math.round(window.innerHeight * window.devicePixelRatio)) });
  const chooseFolder = async () => {
    const chosen = await invoke('choose_folder', { initialDir: folder }).catch((e) => { fail(e); return null; });
    repaintPage();
    if (typeof chosen !== 'string' || !chosen) return '';
    setFolder(chosen);
    invoke('update_settings', { key: SCREENSHOT_FOLDER_KEY, value: chosen }).catch(fail);
    return chosen;
  };
  return {
    close: () => setMenu(false),
    copy: () => { setMenu(false); copyTeam(); },
    shot: async () => {
      setMenu(false);
      await nextFrame();
      invoke('capture_screenshot', region()).then(() => say('Screenshot copied', true), fail);
    },
    shotFile: async () => {
      setMenu(false);
      const target = folder || await chooseFolder();
      if (!target) return;
      await nextFrame();
      const name = `movrix-dps-${fileStamp(new Date())}.png`;
      invoke('capture_screenshot_to_file', { ...region(), folder: target, filename: name }).then(
        (written) => (written === true ? say('Saved ' + name, true) : say('Could not save the screenshot in ' + target)),
        fail);
    },
    chooseFolder: () => { setMenu(false); chooseFolder(); },
    pause: () => { setMenu(false); togglePause(); },
    restart: () => {
      setMenu(false);
      invoke('restart_target_only', { reason: 'meter menu' }).then(() => { setOpen(null); say('Target restarted', true); },
                                                                 fail);
    },
    tool: (kind) => { setMenu(false); invoke('open_tool_panel', { kind }).catch(fail); },
    quit: () => invoke('quit_app').catch(fail),
  };
}

// A fight the native upload could not send: nothing here can reach the
// service either (the page may talk to the program only), so the fight is
// marked failed; the background retry and the next start try it again.
function useUploadAnswers() {
  useEvent('upload-fight', (given) => {
    if (given && typeof given.fightId === 'string' && given.fightId) {
      invoke('report_upload_result', { fightId: given.fightId, status: 'failed' }).catch(() => {});
    }
  });
}

function Notices({ elevated, libraryMissing }) {
  const notices = [];
  if (elevated.data === false) notices.push(NOTICE_NOT_PERMITTED);
  if (libraryMissing) notices.push(NOTICE_LIBRARY_MISSING);
  return notices.map((text) => html`<div class="kit-notice notice" role="alert">${text}</div>`);
}

function Footer({ total, status, ping, grip }) {
  return html`<footer class="footer">
    <span class="total">${total > 0 ? 'DMG ' + formatNumber(total) : null}</span>
    <span class=${'status kit-ellipsis' + (status?.good ? ' good' : '')} role="status">${status?.text ?? null}</span>
    <span class="ping" data-tip="Round trip to the game server">${ping !== null ? ping + 'ms' : null}</span>
    <span class="grip" data-tip="Drag to resize the meter" ...${grip}></span>
  </footer>`;
}

function Meter() {
  useUpdateCheck();
  useUploadAnswers();
  const [open, setOpen] = useState(null);  // the actor row while its breakdown is shown
  const [menu, setMenu] = useState(false);  // false, or where the menu lies: {top, bottom}
  const [libraryMissing, setLibraryMissing] = useState(false);
  const { status, say, fail } = useStatus();
  const { folder, setFolder, ping } = usePageSettings(fail);
  const { locked, paused, pausedRef, setPaused, toggleLock, togglePause, lockError } = useLockAndPause(setMenu, setFolder);
  const { initial, snapshot } = useMeterView(paused, pausedRef);
  const target = useTargetMode(snapshot);
  const elevated = useCommand('is_admin', {});
  const reset = useAction('reset_combat');
  const drag = useAction('start_drag');
  const active = useActivity();
  const grip = useResizeGrip(fail);
  const language = useLanguage();
  useEvent('npcap-missing', () => setLibraryMissing(true));

  // A reset (the button or the hotkey) leaves the breakdown and ends a pause,
  // so the fresh count shows.
  const cleared = () => {
    setOpen(null);
    pausedRef.current = false;  // the empty view sent right after the event shows
    setPaused(false);
  };
  const doReset = () => reset.run({}).then((answer) => { if (answer !== undefined) cleared(); });
  useEvent('combat-reset', cleared);

  const rows = sortedRows(snapshot);
  const total = rows.reduce((sum, r) => sum + num(r.amount), 0);
  const copyTeam = () => invoke('copy_dps_text', { text: teamDpsText(snapshot, rows) })
    .then(() => say('Team DPS copied', true), fail);
  useEvent('copy-team-dps', copyTeam);
  const actions = menuActions({ setMenu, folder, setFolder, copyTeam, togglePause, setOpen, say, fail });

  // An action's failure shows in the footer for a while.
  const failure = target.error ?? reset.error ?? lockError ?? drag.error;
  useEffect(() => { if (failure) say(failure); }, [failure]);

  const actor = open ? (rows.find((r) => r.actorId === open.actorId) ?? open) : null;

  // Locked, the meter lets clicks pass to the game: its controls show only
  // while the pointer moves over it or Alt is held.
  return html`<main class=${'kit-view meter' + (locked && !active ? ' idle' : '') + (paused ? ' paused-view' : '')}>
    <${Notices} elevated=${elevated} libraryMissing=${libraryMissing} />
    <${Header} snapshot=${snapshot} mode=${target.mode} auto=${target.auto} locked=${locked} paused=${paused} menuOpen=${menu}
      onMode=${target.choose} onReset=${doReset} onLock=${toggleLock} onResume=${() => setPaused(false)}
      onMenu=${() => setMenu((m) => (m ? false : menuPlace()))} onDrag=${() => drag.run({})} />
    ${actor
      ? html`<${Details} actor=${actor} targetId=${num(snapshot?.targetId)} battleTime=${snapshot?.battleTime} onBack=${() => setOpen(null)} />`
      : snapshot === null && initial.error !== null
        ? html`<section class="table"><${CommandStatus} state=${initial} /></section>`
        : html`<${Rows} snapshot=${snapshot} language=${language} onOpen=${(row) => setOpen(row)} />`}
    ${menu ? html`<${Menu} place=${menu} paused=${paused} folder=${folder} on=${actions} />` : null}
    <${Footer} total=${total} status=${status} ping=${ping} grip=${grip} />
  </main>`;
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') document.querySelector('.details-view .back')?.click();
});

installTooltips();
render(html`<${Meter} />`, document.getElementById('app'));
