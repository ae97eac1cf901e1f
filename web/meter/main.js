// The live meter: one row per actor from "dps-update", the target header,
// the target-mode switch, reset and lock, one actor's skill breakdown, and the
// capture notices. The core owns all state; the page shows it and sends the
// user's actions back.
import { html, render, useEffect, useMemo, useRef, useState } from '../kit/preact.js';
import { CommandStatus, invoke, unlessSame, useAction, useCommand, useEvent, useStateEvent } from '../kit/commands.js';
import { formatDuration, formatNumber, formatPercent } from '../kit/format.js';
import { classOf } from '../kit/classes.js';
import { fitColumns, fontOf, useElementWidth } from '../kit/layout.js';
import { ROW_COLUMNS, ROW_HIDE_ORDER, SKILL_COLUMNS, SKILL_HIDE_ORDER, TARGET_MODES } from './columns.js';

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const STATUS_MS = 5000;
const ACTIVITY_MS = 2500;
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

function ClassIcon({ job }) {
  const info = classOf(job);
  if (!info) return html`<span class="kit-icon cell" data-col="icon"></span>`;
  return html`<img class="kit-icon cell" data-col="icon" src=${info.icon} alt="" title=${job} />`;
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

function Header({ snapshot, mode, onMode, onReset, locked, onLock, onDrag }) {
  const max = num(snapshot?.bossMaxHp);
  const hp = typeof snapshot?.bossHp === 'number' ? snapshot.bossHp : -1;
  const showHp = max > 0 && hp >= 0;
  const part = showHp ? Math.min(100, Math.max(0, (hp / max) * 100)) : 0;
  return html`<header class="header">
    <div class="title-line drag-bar" title="Drag to move the meter"
         onMouseDown=${(event) => { if (event.button === 0) { event.preventDefault(); onDrag(); } }}>
      <span class="target kit-ellipsis">${snapshot?.targetName ? String(snapshot.targetName) : 'movrix DPS'}</span>
      <span class="time">${formatDuration(snapshot?.battleTime)}</span>
    </div>
    <div class="hp">
      <div class="hp-fill" style=${{ width: part + '%' }}></div>
      <span class="hp-text">${showHp
        ? (snapshot.bossDead ? '☠ ' : '') + formatNumber(hp) + ' / ' + formatNumber(max) + ' (' + part.toFixed(1) + '%)'
        : ''}</span>
    </div>
    <div class="controls">
      <select class="kit-select mode" title="Target mode" value=${mode}
              onChange=${(event) => onMode(event.currentTarget.value)}>
        ${TARGET_MODES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
      </select>
      <button type="button" class="kit-button reset" title="Reset the meter" onClick=${onReset}>Reset</button>
      <button type="button" class=${'kit-button lock' + (locked ? ' locked' : '')}
              title="Lock the meter (clicks pass through)" onClick=${onLock}>${locked ? 'Locked' : 'Lock'}</button>
    </div>
  </header>`;
}

function rowCell(key, row) {
  switch (key) {
    case 'icon': return html`<${ClassIcon} job=${row.job} />`;
    case 'name': return html`<span class="cell name kit-ellipsis" data-col="name" title=${actorName(row)}>${actorName(row)}${num(row.deaths) > 0
      ? html`<span class="deaths">☠${num(row.deaths)}</span>` : null}</span>`;
    case 'dps': return html`<span class="cell kit-num" data-col="dps">${formatNumber(row.dps)}</span>`;
    case 'rdps': return html`<span class="cell kit-num" data-col="rdps">${num(row.rdps) > 0 ? formatNumber(row.rdps) : ''}</span>`;
    case 'amount': return html`<span class="cell kit-num" data-col="amount">${formatNumber(row.amount)}</span>`;
    case 'share': return html`<span class="cell kit-num" data-col="share">${formatPercent(row.damageContribution)}</span>`;
    case 'heal': return html`<span class="cell kit-num heal" data-col="heal">${num(row.healing) > 0 ? formatNumber(row.healing) : ''}</span>`;
    default: return null;
  }
}

function Rows({ snapshot, onOpen }) {
  const tableRef = useRef(null);
  const rows = useMemo(() => sortedRows(snapshot), [snapshot]);
  // Columns with nothing to show in any row are left out.
  const columns = useMemo(() => {
    const rdps = rows.some((r) => num(r.rdps) > 0);
    const heal = rows.some((r) => num(r.healing) > 0);
    return ROW_COLUMNS.filter((c) => (c.key !== 'rdps' || rdps) && (c.key !== 'heal' || heal));
  }, [rows]);
  const fitted = useFittedColumns(tableRef, columns, ROW_HIDE_ORDER);
  const top = Math.max(1, ...rows.map((r) => num(r.amount)));
  const own = snapshot?.localPlayerId;
  const grid = { gridTemplateColumns: fitted.template };
  return html`<section class="table rows-view" ref=${tableRef}>
    <div class="grid head" style=${grid}>
      ${fitted.columns.map((c) => html`<span class=${'cell' + (c.flex === undefined && c.key !== 'icon' ? ' kit-num' : '')}
        data-col=${c.key}>${c.label ?? ''}</span>`)}
    </div>
    ${rows.length === 0
      ? html`<div class="kit-status empty">Waiting for combat…</div>`
      : rows.map((row) => html`<div key=${row.actorId}
          class=${'row grid' + (own !== null && own !== undefined && row.actorId === own ? ' own' : '')}
          data-actor-id=${String(row.actorId)} style=${grid} onClick=${() => onOpen(row)}>
          <div class="bar" style=${{ width: Math.min(100, (num(row.amount) / top) * 100) + '%' }}></div>
          ${fitted.columns.map((c) => rowCell(c.key, row))}
        </div>`)}
  </section>`;
}

function skillName(skill) {
  if (skill.name) return String(skill.name);
  return String(skill.code) + (skill.isDot ? ' - DOT' : '');
}

function skillCell(key, skill, total) {
  const hits = num(skill.time);
  switch (key) {
    case 'name': return html`<span class=${'cell name kit-ellipsis' + (skill.name ? '' : ' code')} data-col="name"
      title=${skill.name ? `${skillName(skill)} (${skill.code})` : skillName(skill)}>${skillName(skill)}</span>`;
    case 'damage': return html`<span class="cell kit-num" data-col="damage">${formatNumber(skill.dmg)}</span>`;
    case 'share': return html`<span class="cell kit-num" data-col="share">${formatPercent(total > 0 ? (num(skill.dmg) / total) * 100 : 0)}</span>`;
    case 'hits': return html`<span class="cell kit-num" data-col="hits">${String(hits)}</span>`;
    case 'crit': return html`<span class="cell kit-num" data-col="crit">${formatPercent(hits > 0 ? (num(skill.crit) / hits) * 100 : 0, 0)}</span>`;
    case 'average': return html`<span class="cell kit-num" data-col="average">${formatNumber(hits > 0 ? num(skill.dmg) / hits : 0)}</span>`;
    case 'max': return html`<span class="cell kit-num" data-col="max">${formatNumber(skill.maxDmg)}</span>`;
    default: return null;
  }
}

function Details({ open, onBack }) {
  const tableRef = useRef(null);
  const { actor, targetId } = open;
  const answer = useCommand('get_skill_details', { targetId, actorIds: [actor.actorId] });
  const skills = useMemo(() => {
    const list = Array.isArray(answer.data?.skills) ? answer.data.skills : [];
    return list.filter((s) => s && s.actorId === actor.actorId).sort((a, b) => num(b.dmg) - num(a.dmg));
  }, [answer.data, actor.actorId]);
  const total = skills.reduce((sum, s) => sum + num(s.dmg), 0);
  const top = Math.max(1, ...skills.map((s) => num(s.dmg)));
  const fitted = useFittedColumns(tableRef, SKILL_COLUMNS, SKILL_HIDE_ORDER);
  const grid = { gridTemplateColumns: fitted.template };
  const info = classOf(actor.job);
  return html`<section class="table details-view" ref=${tableRef}>
    <div class="details-head">
      <button type="button" class="kit-button back" title="Back to the meter" onClick=${onBack}>‹ Back</button>
      ${info ? html`<img class="kit-icon" src=${info.icon} alt="" />` : null}
      <span class="details-name kit-ellipsis">${actorName(actor)}</span>
      <span class="details-total">${total > 0 ? formatNumber(total) : ''}</span>
    </div>
    <div class="grid head" style=${grid}>
      ${fitted.columns.map((c) => html`<span class=${'cell' + (c.flex === undefined ? ' kit-num' : '')}
        data-col=${c.key}>${c.label}</span>`)}
    </div>
    <${CommandStatus} state=${answer} />
    ${!answer.loading && answer.error === null && skills.length === 0
      ? html`<div class="kit-status">No skills recorded for this actor.</div>` : null}
    ${skills.map((s) => html`<div key=${s.code + (s.isDot ? 'd' : '')} class="skill grid" style=${grid}>
      <div class="bar" style=${{ width: Math.min(100, (num(s.dmg) / top) * 100) + '%' }}></div>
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

// Once after start: a newer release opens the update prompt.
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
        },
      });
    }).catch(() => {});
  }, []);
}

function Meter() {
  useUpdateCheck();
  const initial = useCommand('get_dps_snapshot', {});
  const [snapshot, setSnapshot] = useState(null);
  const [open, setOpen] = useState(null);  // {actor, targetId} while a breakdown is shown
  const [chosenMode, setChosenMode] = useState(null);
  const [locked, setLocked] = useState(false);
  const [ping, setPing] = useState(null);
  const [libraryMissing, setLibraryMissing] = useState(false);
  const [status, setStatus] = useState('');
  const elevated = useCommand('is_admin', {});
  const setMode = useAction('set_target_mode');
  const reset = useAction('reset_combat');
  const lock = useAction('set_click_through');
  const drag = useAction('start_drag');
  const resize = useAction('start_resize');
  const active = useActivity();

  const heard = useRef(false);  // a pushed snapshot is newer than the first answer
  const show = (d) => {
    if (!d || typeof d !== 'object') return;
    setSnapshot((old) => unlessSame(old, d));
    setChosenMode(null);
  };
  useEffect(() => { if (initial.data && !heard.current) show(initial.data); }, [initial.data]);
  useStateEvent('dps-update', (d) => { heard.current = true; show(d); });
  useEvent('ping-update', (value) => setPing(typeof value === 'number' ? value : null));
  useEvent('npcap-missing', () => setLibraryMissing(true));
  useEvent('combat-reset', () => setOpen(null));
  useEvent('lock-unlock', () => setLocked(false));
  useEvent('setting-changed', (change) => {
    if (change && change.key === 'vavUzuve.locked') setLocked(change.value === 'true');
  });

  // An action's failure shows in the footer for a while.
  const failure = setMode.error ?? reset.error ?? lock.error ?? drag.error ?? resize.error;
  useEffect(() => {
    if (!failure) return undefined;
    setStatus(failure);
    const timer = setTimeout(() => setStatus(''), STATUS_MS);
    return () => clearTimeout(timer);
  }, [failure]);

  const rows = sortedRows(snapshot);
  const total = rows.reduce((sum, r) => sum + num(r.amount), 0);
  const mode = chosenMode ?? (typeof snapshot?.targetMode === 'string' ? snapshot.targetMode : 'autoTargets');
  const notices = [];
  if (elevated.data === false) notices.push(NOTICE_NOT_PERMITTED);
  if (libraryMissing) notices.push(NOTICE_LIBRARY_MISSING);

  // Locked, the meter lets clicks pass to the game: its controls show only
  // while the pointer moves over it or Alt is held.
  return html`<main class=${'kit-view meter' + (locked && !active ? ' idle' : '')}>
    ${notices.map((text) => html`<div class="kit-notice notice" role="alert">${text}</div>`)}
    <${Header} snapshot=${snapshot} mode=${mode} locked=${locked}
      onMode=${(value) => { setChosenMode(value); setMode.run({ mode: value }); }}
      onReset=${() => reset.run({}).then((answer) => { if (answer !== undefined) setOpen(null); })}
      onLock=${() => { const next = !locked; lock.run({ enabled: next }).then((answer) => { if (answer !== undefined) setLocked(next); }); }}
      onDrag=${() => drag.run({})} />
    ${open
      ? html`<${Details} open=${open} onBack=${() => setOpen(null)} />`
      : snapshot === null && initial.error !== null
        ? html`<section class="table"><${CommandStatus} state=${initial} /></section>`
        : html`<${Rows} snapshot=${snapshot} onOpen=${(actor) => setOpen({ actor, targetId: num(snapshot?.targetId) })} />`}
    <footer class="footer">
      <span class="total">${total > 0 ? 'DMG ' + formatNumber(total) : ''}</span>
      <span class="status kit-ellipsis">${status}</span>
      <span class="ping">${ping !== null ? ping + 'ms' : ''}</span>
      <span class="grip" title="Drag to resize the meter"
            onMouseDown=${(event) => { if (event.button === 0) { event.preventDefault(); resize.run({}); } }}></span>
    </footer>
  </main>`;
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') document.querySelector('.details-view .back')?.click();
});

render(html`<${Meter} />`, document.getElementById('app'));
