// The world bosses ("bosses"): every field boss with its best known spawn
// time, a countdown, where that time came from and whether it is up, with
// the player's zone and home zone marked, grouped by zone (the zone with the
// next spawn first) and the bosses without a known time folded away; one row
// per boss and spawn. The upcoming activities ("activities"): the next world
// events and field-boss spawns, in a window as tall as its content.
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, useCommand, useWhileShown } from '../kit/commands.js';
import { formatSpan } from '../kit/format.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';
import { useFitToContent } from './fit.js';

const REFRESH_MS = 5000;
const TICK_MS = 1000;
const ACTIVITY_BOSSES = 5;

const EVENT_NAMES = {
  invasion: 'Invasion',
  abyssRift: 'Abyss rift',
  artifactWar: 'Artifact war',
  riftPortal: 'Rift portal',
  shugoFesta: 'Shugo festival',
  blackCloudMerchant: 'Black Cloud merchant',
};

const SOURCE_NAMES = { local: 'Seen', shared: 'Shared' };

// A command asked again every few seconds while the window is shown; the
// last answer stays on screen while the next one is on its way.
function useRefreshed(name) {
  const state = useCommand(name, {});
  const { retry } = state;
  useWhileShown(retry, REFRESH_MS);
  const [last, setLast] = useState(undefined);
  useEffect(() => { if (Array.isArray(state.data)) setLast(state.data); }, [state.data]);
  return { state, rows: Array.isArray(state.data) ? state.data : last };
}

// The clock the countdowns run on, one tick a second while the window shows.
function useNow() {
  const [now, setNow] = useState(Date.now());
  useWhileShown(() => setNow(Date.now()), TICK_MS);
  return now;
}

/** Time left with its units: "in 18 min", "in 2 h 10 min", "in 1 d 4 h"; "passed" once it has gone by. */
export function countdownText(atMs, nowMs) {
  const left = atMs - nowMs;
  if (!(left > 0)) return 'passed';
  return 'in ' + formatSpan(left);
}

const clockFormat = new Intl.DateTimeFormat('en-GB', { weekday: 'short', hour: '2-digit', minute: '2-digit' });

/** A spawn or start time on the local clock: "Sat 22:00". */
export function clockText(atMs) {
  return typeof atMs === 'number' ? clockFormat.format(new Date(atMs)) : '';
}

function ZoneCell({ row }) {
  return html`<td class="boss-zone kit-ellipsis">${row.regionName}${row.currentLocation
    ? html` <span class="zone-flag zone-here" title="The zone you are in">here</span>` : null}${row.homeLocation
    ? html` <span class="zone-flag zone-home" title="Your server's home zone">home</span>` : null}</td>`;
}

function rowClass(row) {
  return ['boss-row', row.isSpawned ? 'up' : '', row.currentLocation ? 'here' : '', row.homeLocation ? 'home' : '']
    .filter(Boolean).join(' ');
}

const known = (row) => row.isSpawned || typeof row.spawnAtMs === 'number';
// Up first, then by spawn time; -Infinity puts a boss that is up before any time.
const dueAt = (row) => (row.isSpawned ? -Infinity : typeof row.spawnAtMs === 'number' ? row.spawnAtMs : Infinity);

/**
 * One row per boss and spawn: the catalogue lists some bosses under several
 * codes, which then share name, zone and time; the first code stands for
 * them. Bosses known only by their code are never merged.
 */
export function oneRowPerSpawn(rows) {
  const seen = new Set();
  return rows.filter((row) => {
    const name = String(row.name ?? '');
    if (!name || /^#?\d+$/.test(name)) return true;
    const key = JSON.stringify([name, row.regionName ?? '', row.isSpawned ? 'up' : row.spawnAtMs ?? null]);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/**
 * The roster by zone: each zone's bosses with a known time (up first, then
 * the soonest), the zone with the next spawn first; the bosses without a
 * time apart. Zones keep the roster's order where neither has a time.
 */
export function groupRoster(rows) {
  const zones = new Map();
  oneRowPerSpawn(rows).forEach((row, i) => {
    const name = String(row.regionName ?? '');
    if (!zones.has(name)) zones.set(name, { name, order: i, rows: [], unknown: [], here: false, home: false });
    const zone = zones.get(name);
    (known(row) ? zone.rows : zone.unknown).push(row);
    zone.here ||= Boolean(row.currentLocation);
    zone.home ||= Boolean(row.homeLocation);
  });
  for (const zone of zones.values()) zone.rows.sort((a, b) => dueAt(a) - dueAt(b));
  const first = (zone) => (zone.rows.length ? dueAt(zone.rows[0]) : Infinity);
  return [...zones.values()].sort((a, b) => first(a) - first(b) || a.order - b.order);
}

function BossRow({ row, now }) {
  return html`<tr key=${row.code} data-code=${row.code} class=${rowClass(row)}>
    <td class="boss-name kit-ellipsis">${row.name}</td>
    <${ZoneCell} row=${row} />
    <td class="boss-time">${clockText(row.spawnAtMs)}</td>
    <td class="boss-countdown">${row.isSpawned ? html`<span class="boss-up">Up now</span>`
      : typeof row.spawnAtMs === 'number' ? countdownText(row.spawnAtMs, now) : '–'}</td>
    <td class="boss-source">${SOURCE_NAMES[row.source] ?? '–'}</td>
  </tr>`;
}

function Roster({ rows, now }) {
  const [unfolded, setUnfolded] = useState(() => new Set());
  if (rows.length === 0) return html`<p class="bosses-none">No field bosses on this server</p>`;
  const zones = groupRoster(rows);
  const toggle = (name) => setUnfolded((old) => {
    const next = new Set(old);
    if (!next.delete(name)) next.add(name);
    return next;
  });
  return html`<table class="boss-table boss-roster">
    <thead><tr><th class="boss-name">Boss</th><th class="boss-zone">Zone</th><th class="boss-time">Spawn</th>
      <th class="boss-countdown">Time left</th><th class="boss-source">Source</th></tr></thead>
    ${zones.map((zone) => html`<tbody key=${zone.name} class="boss-group" data-zone=${zone.name}>
      <tr class="boss-group-head"><th colSpan="5" class="kit-ellipsis">${zone.name}${zone.here ? ' · here' : ''}${zone.home ? ' · home' : ''}</th></tr>
      ${zone.rows.map((row) => html`<${BossRow} key=${row.code} row=${row} now=${now} />`)}
      ${zone.unknown.length > 0 ? html`<tr class="boss-fold"><td colSpan="5">
        <button type="button" class="kit-button boss-fold-button" aria-expanded=${unfolded.has(zone.name) ? 'true' : 'false'}
          onClick=${() => toggle(zone.name)}>${unfolded.has(zone.name) ? 'Hide' : 'Show'} ${zone.unknown.length} without a known time</button>
        <span class="boss-fold-hint">A time shows once the boss is seen here or a shared timer names it.</span></td></tr>` : null}
      ${unfolded.has(zone.name) ? zone.unknown.map((row) => html`<${BossRow} key=${row.code} row=${row} now=${now} />`) : null}
    </tbody>`)}
  </table>`;
}

// The roster alone: it lists every boss with its time, the zone due first on
// top; the spawns in time order across zones are the activities window's.
export function BossesView({ kind }) {
  const roster = useRefreshed('get_field_boss_roster');
  const now = useNow();
  return html`<main class="kit-view tool-frame bosses">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${roster.rows ? html`<${Roster} rows=${roster.rows} now=${now} />` : html`<${CommandStatus} state=${roster.state} />`}
    </section>
  </main>`;
}

export function ActivitiesView({ kind }) {
  const events = useRefreshed('get_world_event_schedule');
  const bosses = useRefreshed('get_field_boss_schedule');
  const now = useNow();
  // The window takes the height of what it shows; beyond the screen's, it scrolls.
  const fitted = useFitToContent();
  // A row whose time has just gone by stays (saying "passed") until both
  // schedules, asked again at once, bring the next start: the window keeps
  // its height instead of losing a row until the next refresh.
  const recent = (atMs) => atMs > now - REFRESH_MS;
  const eventRows = (events.rows ?? []).filter((e) => recent(e.startsAtMs));
  const bossRows = oneRowPerSpawn((bosses.rows ?? []).filter((b) => recent(b.spawnAtMs))).slice(0, ACTIVITY_BOSSES);
  const passed = Math.max(0, ...[...eventRows.map((e) => e.startsAtMs), ...bossRows.map((b) => b.spawnAtMs)]
    .filter((atMs) => atMs <= now));
  const { refresh: refreshEvents } = events.state;
  const { refresh: refreshBosses } = bosses.state;
  useEffect(() => {
    if (passed > 0) {
      refreshEvents();
      refreshBosses();
    }
  }, [passed, refreshEvents, refreshBosses]);
  return html`<main class="kit-view tool-frame activities" ref=${fitted.root}>
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="mini-body" ref=${fitted.body}><div class="mini-content" ref=${fitted.content}>
      ${events.rows ? null : html`<${CommandStatus} state=${events.state} />`}
      ${events.rows && eventRows.length === 0 ? html`<p class="bosses-none">No world events known ahead: they show once their schedule is known.</p>` : null}
      ${eventRows.map((e, i) => html`<div key=${e.kind + i} class="activity activity-event" data-kind=${e.kind}>
        <span class="activity-name">${EVENT_NAMES[e.kind] ?? e.kind}</span>
        <span class="activity-time">${clockText(e.startsAtMs)}</span>
        <span class="activity-countdown">${countdownText(e.startsAtMs, now)}</span>
      </div>`)}
      ${bossRows.length > 0 ? html`<div class="activity-heading">Field bosses</div>` : null}
      ${bossRows.map((b) => html`<div key=${b.code} class="activity activity-boss" data-code=${b.code}>
        <span class="activity-name" title=${b.regionName}>${b.name}</span>
        <span class="activity-time">${clockText(b.spawnAtMs)}</span>
        <span class="activity-countdown">${countdownText(b.spawnAtMs, now)}</span>
      </div>`)}
    </div></section>
  </main>`;
}
