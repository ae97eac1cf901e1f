// Fight details ("details"): the targets of the meter's current scope with
// the actors on each (damage, DPS, rDPS and its credit, share, crit rate,
// hits), one actor's skills with direct hits and damage over time apart, the
// hit times of one skill as a chart, and the heals and buffs the details
// carry. "Personal" shows the own character's skills alone. The view follows
// the meter: each of its pushes asks the context and the open target again.
import { html, useEffect, useMemo, useRef, useState } from '../kit/preact.js';
import { Chart } from '../kit/chart.js';
import { CommandStatus, errorText, invoke, useEvent, useStateEvent } from '../kit/commands.js';
import { formatCount, formatDuration, formatNumber, formatPercent } from '../kit/format.js';
import { classOf, className } from '../kit/classes.js';
import { kitColour } from '../kit/colours.js';
import { useLanguage, useSkillSpecs } from '../kit/language.js';
import { entityName, skillName, totalScope } from '../kit/names.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const LISTED = 60;  // timeline entries shown before "… more"

function targetLabel(t) {
  return entityName(t.targetName, t.targetId);
}

export const BOSS_ADDS_KEY = 'meter.bossAdds';
export const BOSS_ADDS_TIP = 'A boss\'s figures count the adds fought beside it: its row here, saved fights and the ' +
  'meter while it shows a boss (Boss mode, or Auto on a boss). Other modes count each target alone.';

function skillLabel(s, specs) {
  return skillName(s.code, s.name || specs?.get(String(s.code))?.name);
}

// A skill's tooltip: its name with its whole code (the code once where it
// has no name) and, where known, its text.
export function skillTitle(s, specs) {
  const text = specs?.get(String(s.code))?.text;
  const label = skillLabel(s, specs);
  return `${label === String(s.code) ? label : `${label} (${s.code})`}${text ? '\n' + text : ''}`;
}

function ClassIcon({ job, language }) {
  const info = classOf(job);
  return info ? html`<img class="kit-icon" src=${info.icon} alt="" data-tip=${className(job, language)} />`
    : html`<span class="kit-icon"></span>`;
}

/**
 * One set of skill rows from the details of several targets (a boss and its
 * adds): a row per actor, skill and kind, its counters summed, its smallest
 * and largest hit kept, its hit times counted from the first answer's start.
 * The first answer gives everything else.
 */
export function mergeDetails(answers) {
  const [first, ...others] = answers;
  if (!first || others.length === 0) return first;
  const rows = new Map();
  const add = (skill, offset) => {
    const key = skillKey(skill);
    const times = (skill.hitTimestamps ?? []).map((t) => num(t) + offset);
    const row = rows.get(key);
    if (!row) {
      rows.set(key, { ...skill, hitTimestamps: times });
      return;
    }
    for (const [name, value] of Object.entries(skill)) {
      if (name === 'actorId' || name === 'code' || typeof value !== 'number') continue;
      if (name === 'maxDmg') row.maxDmg = Math.max(num(row.maxDmg), value);
      else if (name === 'minDmg') row.minDmg = num(row.minDmg) > 0 && value > 0 ? Math.min(row.minDmg, value) : num(row.minDmg) || value;
      else row[name] = num(row[name]) + value;
    }
    row.hitTimestamps = [...row.hitTimestamps, ...times].sort((a, b) => a - b);
  };
  for (const s of first.skills ?? []) add(s, 0);
  for (const other of others) {
    const offset = num(other.startTime) && num(first.startTime) ? num(other.startTime) - num(first.startTime) : 0;
    for (const s of other.skills ?? []) add(s, offset);
  }
  return { ...first, skills: [...rows.values()] };
}

// The actor rows of one target: damage from the context, hits and crits
// from the target's skill rows, names and credit from the context's actors.
function actorRows(target, actors, skills) {
  const seconds = Math.max(1, num(target.battleTime)) / 1000;
  const byId = new Map(actors.map((a) => [a.actorId, a]));
  const counts = new Map();
  for (const s of skills) {
    const c = counts.get(s.actorId) ?? { hits: 0, crit: 0 };
    c.hits += num(s.time);
    c.crit += num(s.crit);
    counts.set(s.actorId, c);
  }
  const total = num(target.totalDamage);
  return Object.entries(target.actorDamage ?? {}).map(([id, damage]) => {
    const actorId = Number(id);
    const a = byId.get(actorId) ?? {};
    const c = counts.get(actorId) ?? { hits: 0, crit: 0 };
    const credit = num(a.rdpsAdded) - num(a.rdpsReduced);
    return {
      actorId, name: a.nickname ? String(a.nickname) : '#' + actorId, job: a.job ?? '', damage: num(damage),
      dps: num(damage) / seconds, rdps: (num(damage) + credit) / seconds, added: num(a.rdpsAdded),
      reduced: num(a.rdpsReduced), share: total > 0 ? (num(damage) / total) * 100 : 0,
      crit: c.hits > 0 ? (c.crit / c.hits) * 100 : 0, hits: c.hits,
    };
  }).sort((x, y) => y.damage - x.damage || x.actorId - y.actorId);
}

function creditText(r) {
  if (r.added === 0 && r.reduced === 0) return '';
  return (r.added > 0 ? '+' + formatNumber(r.added) : '') + (r.reduced > 0 ? ' −' + formatNumber(r.reduced) : '');
}

const CREDIT_TITLE = 'rDPS credit: damage this player\'s buffs added to others (+) and others\' buffs added to this player (−)';

function ActorTable({ rows, selected, onSelect, language }) {
  // Credit shows only where a buff moved damage between players, and rDPS,
  // as on the meter, only where it reads other than the DPS in some row.
  const withCredit = rows.some((r) => r.added > 0 || r.reduced > 0);
  const withRdps = rows.some((r) => formatNumber(r.rdps) !== formatNumber(r.dps));
  return html`<table class="details-table details-actors">
    <thead><tr><th></th><th class="name">Name</th><th data-col="damage">Damage</th><th data-col="dps">DPS</th>
      ${withRdps ? html`<th data-col="rdps">rDPS</th>` : null}${withCredit ? html`<th data-col="credit" title=${CREDIT_TITLE}>Credit</th>` : null}<th data-col="share">Share</th>
      <th data-col="crit">Crit</th><th data-col="hits">Hits</th></tr></thead>
    <tbody>${rows.map((r) => html`<tr key=${r.actorId} data-actor-id=${String(r.actorId)}
        class=${r.actorId === selected ? 'selected' : ''} onClick=${() => onSelect(r.actorId)}>
      <td><${ClassIcon} job=${r.job} language=${language} /></td>
      <td class="name kit-ellipsis">${r.name}</td>
      <td class="kit-num" data-col="damage">${formatNumber(r.damage)}</td>
      <td class="kit-num" data-col="dps">${formatNumber(r.dps)}</td>
      ${withRdps ? html`<td class="kit-num" data-col="rdps">${formatNumber(r.rdps)}</td>` : null}
      ${withCredit ? html`<td class="kit-num" data-col="credit">${creditText(r)}</td>` : null}
      <td class="kit-num" data-col="share">${formatPercent(r.share)}</td>
      <td class="kit-num" data-col="crit">${formatPercent(r.crit, 0)}</td>
      <td class="kit-num" data-col="hits">${formatCount(r.hits)}</td>
    </tr>`)}</tbody>
  </table>`;
}

const skillKey = (s) => s.actorId + ':' + s.code + (s.isDot ? ':dot' : '');

// One actor's skill rows; a skill's direct hits and its damage over time
// are rows of their own, as the details keep them.
function SkillTable({ skills, selected, onSelect, specs }) {
  const total = skills.reduce((sum, s) => sum + num(s.dmg), 0);
  return html`<table class="details-table details-skills">
    <thead><tr><th class="name">Skill</th><th data-col="kind">Kind</th><th data-col="damage">Damage</th>
      <th data-col="share">Share</th><th data-col="hits">Hits</th><th data-col="crit">Crit</th>
      <th data-col="average">Avg</th><th data-col="max">Max</th></tr></thead>
    <tbody>${skills.map((s) => {
      const hits = num(s.time);
      return html`<tr key=${skillKey(s)} data-skill=${s.code} data-dot=${s.isDot ? 'true' : 'false'}
          class=${selected === skillKey(s) ? 'selected' : ''} onClick=${() => onSelect(skillKey(s))}>
        <td class=${'name' + (s.name || specs?.get(String(s.code))?.name ? ' kit-ellipsis' : ' code')} data-tip=${skillTitle(s, specs)}>${skillLabel(s, specs)}</td>
        <td data-col="kind">${s.isDot ? 'DoT' : 'Direct'}</td>
        <td class="kit-num" data-col="damage">${formatNumber(s.dmg)}</td>
        <td class="kit-num" data-col="share">${formatPercent(total > 0 ? (num(s.dmg) / total) * 100 : 0)}</td>
        <td class="kit-num" data-col="hits">${formatCount(hits)}</td>
        <td class="kit-num" data-col="crit">${formatPercent(hits > 0 ? (num(s.crit) / hits) * 100 : 0, 0)}</td>
        <td class="kit-num" data-col="average">${formatNumber(hits > 0 ? num(s.dmg) / hits : 0)}</td>
        <td class="kit-num" data-col="max">${formatNumber(s.maxDmg)}</td>
      </tr>`;
    })}</tbody>
  </table>`;
}

// Hits per second of one skill over the fight.
export function hitsPerSecond(timestamps, battleTime) {
  const seconds = Math.max(1, Math.ceil(Math.max(num(battleTime), ...timestamps.map(num)) / 1000) + 1);
  const counts = new Array(seconds).fill(0);
  for (const t of timestamps) counts[Math.min(seconds - 1, Math.floor(num(t) / 1000))] += 1;
  return [counts.map((_, i) => i), counts];
}

function HitChart({ skill, battleTime, specs }) {
  const data = useMemo(() => hitsPerSecond(skill.hitTimestamps ?? [], battleTime), [skill, battleTime]);
  const series = useMemo(() => [{ label: 'Hits', colour: kitColour('--kit-accent'), fill: kitColour('--kit-chart-bar'),
    bars: true }], []);
  return html`<figure class="details-chart">
    <figcaption>${skillLabel(skill, specs)}${skill.isDot ? ' (DoT)' : ''}: hits per second</figcaption>
    <${Chart} className="details-chart-plot" data=${data} series=${series} height=${140} hover=${false} yAxisSize=${50}
      xFormat=${(s) => formatDuration(s * 1000)} />
  </figure>`;
}

function nameOf(names, id) {
  return entityName(names.get(id), id);
}

function Timelines({ details, actorId, names, specs }) {
  const heals = (details?.healTimeline ?? []).filter((h) => h.healerId === actorId || h.targetId === actorId);
  const buffs = (details?.buffTimeline ?? []).filter((b) => b.entityId === actorId || b.casterId === actorId);
  const given = heals.filter((h) => h.healerId === actorId);
  const healed = given.reduce((sum, h) => sum + num(h.amount), 0);
  const received = heals.length - given.length;
  return html`<section class="details-timelines">
    <h4>Heals <span class="details-muted details-heal-counts">${given.length} given (${formatNumber(healed)}) · ${received} received</span></h4>
    ${heals.length === 0 ? html`<p class="details-muted details-none">No heals given or received in this fight</p>` : html`<table class="details-table details-heals">
      <tbody>${heals.slice(0, LISTED).map((h, i) => html`<tr key=${i}>
        <td class="kit-num">${formatDuration(h.tsMs)}</td><td class="kit-ellipsis">${nameOf(names, h.healerId)} → ${nameOf(names, h.targetId)}</td>
        <td class="kit-ellipsis" data-tip=${skillTitle({ code: h.skillCode }, specs)}>${skillLabel({ code: h.skillCode }, specs)}</td><td class="kit-num">${formatNumber(h.amount)}</td></tr>`)}</tbody>
    </table>`}
    ${heals.length > LISTED ? html`<p class="details-muted">… ${heals.length - LISTED} more</p>` : null}
    <h4>Buffs <span class="details-muted">${buffs.length}</span></h4>
    ${buffs.length === 0 ? html`<p class="details-muted details-none">No buffs on or by this player in this fight</p>` : html`<table class="details-table details-buffs">
      <tbody>${buffs.slice(0, LISTED).map((b, i) => html`<tr key=${i}>
        <td class="kit-num">${formatDuration(b.startMs)}–${b.endMs > 0 ? formatDuration(b.endMs) : '…'}</td>
        <td class="kit-ellipsis">${nameOf(names, b.entityId)}</td><td class="kit-ellipsis" data-tip=${skillTitle({ code: b.skillCode }, specs)}>${
          specs?.get(String(b.skillCode))?.name || String(b.abnormalId ?? b.skillCode)}</td>
        <td class="details-muted kit-ellipsis">${b.casterId ? 'by ' + nameOf(names, b.casterId) : ''}</td></tr>`)}</tbody>
    </table>`}
    ${buffs.length > LISTED ? html`<p class="details-muted">… ${buffs.length - LISTED} more</p>` : null}
  </section>`;
}

function ActorPanel({ title, skills, details, actorId, names, battleTime, specs }) {
  const [chosen, setChosen] = useState(null);
  const rows = useMemo(() => [...skills].sort((a, b) => num(b.dmg) - num(a.dmg)), [skills]);
  const skill = rows.find((s) => skillKey(s) === chosen) ?? null;
  return html`<section class="details-actor" data-actor-id=${String(actorId)}>
    <h3 class="kit-ellipsis">${title}</h3>
    ${rows.length === 0 ? html`<p class="details-muted details-none">No skills recorded</p>`
      : html`<${SkillTable} skills=${rows} selected=${chosen} onSelect=${setChosen} specs=${specs} />`}
    ${skill ? html`<${HitChart} skill=${skill} battleTime=${battleTime} specs=${specs} />` : null}
    ${details ? html`<${Timelines} details=${details} actorId=${actorId} names=${names} specs=${specs} />` : null}
  </section>`;
}

// The target a payload or the context points at, else the one with most damage.
function defaultTarget(context, wanted) {
  const targets = context?.targets ?? [];
  for (const id of [wanted, context?.currentTargetId]) {
    if (typeof id === 'number' && targets.some((t) => t.targetId === id)) return id;
  }
  return [...targets].sort((a, b) => num(b.totalDamage) - num(a.totalDamage))[0]?.targetId ?? null;
}

// The meter's pushes while this window shows: their count (each one asks the
// view's commands again) and the latest view.
function useMeterPushes() {
  const [pushes, setPushes] = useState({ count: 0, view: null });
  useStateEvent('dps-update', (view) => setPushes((p) => ({ count: p.count + 1, view })));
  useEvent('combat-reset', () => setPushes((p) => ({ count: p.count + 1, view: p.view })));
  return pushes;
}

/**
 * `ask()`'s answer, asked again whenever `key` or `stamp` changes: the last
 * answer of the same key stays on screen while the next is on its way, and
 * only one call is out at a time (a change meanwhile asks once more after it).
 * @param {string|null} key  what is asked; null: nothing
 * @param {() => Promise<any>} ask
 * @param {any} stamp
 */
export function useLive(key, ask, stamp) {
  const [state, setState] = useState({ key: null, loading: false, error: null, data: undefined });
  const [attempt, setAttempt] = useState(0);
  const latest = useRef({ key, ask });
  latest.current = { key, ask };
  const flight = useRef({ busy: false, again: false, live: true });
  useEffect(() => () => { flight.current.live = false; }, []);
  useEffect(() => {
    const f = flight.current;
    const run = () => {
      const { key: asked, ask: call } = latest.current;
      if (asked === null) {
        setState({ key: null, loading: false, error: null, data: undefined });
        return;
      }
      if (f.busy) {
        f.again = true;
        return;
      }
      f.busy = true;
      f.again = false;
      setState((s) => (s.key === asked ? s : { key: asked, loading: true, error: null, data: undefined }));
      call().then(
        (data) => { if (f.live && latest.current.key === asked) setState({ key: asked, loading: false, error: null, data }); },
        (error) => {
          if (!f.live || latest.current.key !== asked) return;
          // A refresh that failed keeps the last answer.
          setState((s) => (s.key === asked && s.data !== undefined ? s
            : { key: asked, loading: false, error: errorText(error), data: undefined }));
        })
        .finally(() => {
          f.busy = false;
          if (f.again && f.live) run();
        });
    };
    run();
  }, [key, stamp, attempt]);
  const same = state.key === key && key !== null;
  return {
    loading: key !== null && (!same || state.loading), error: same ? state.error : null,
    data: same ? state.data : undefined, retry: () => setAttempt((n) => n + 1),
  };
}

// The boss-adds switch where it acts: the boss's row here counts its adds or
// not. It shows with no fight in scope too, so it is set before a pull.
function BossAdds({ onChanged }) {
  const [enabled, setEnabled] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke('get_target_mode').then((m) => setEnabled(m?.bossAdds !== false), () => setEnabled(true));
  }, []);
  useEvent('setting-changed', (change) => {
    if (change?.key === BOSS_ADDS_KEY) setEnabled(change.value !== 'false');
  });
  const change = (next) => {
    setError(null);
    invoke('set_boss_adds_enabled', { enabled: next }).then(() => {
      setEnabled(next);
      onChanged();
      return invoke('update_settings', { key: BOSS_ADDS_KEY, value: next ? 'true' : 'false' });
    }).catch((e) => setError(errorText(e)));
  };
  if (enabled === null) return null;
  return html`<label class="details-scope details-boss-adds" data-tip=${BOSS_ADDS_TIP}>
    <input type="checkbox" checked=${enabled} onChange=${(e) => change(e.currentTarget.checked)} /> Count boss adds
    ${error ? html`<span class="kit-error">${error}</span>` : null}</label>`;
}

export function DetailsView({ kind, payload }) {
  const pushes = useMeterPushes();
  const [refreshed, setRefreshed] = useState(0);
  const context = useLive('context', () => invoke('get_details_context', {}), pushes.count + ':' + refreshed);
  const wanted = typeof payload?.targetId === 'number' ? payload.targetId : null;
  // The target the player picked stays picked while the fight goes on;
  // until then the view follows the meter's current target.
  const [picked, setPicked] = useState(null);
  const [actorId, setActorId] = useState(typeof payload?.actorId === 'number' ? payload.actorId : null);
  const [personal, setPersonal] = useState(false);
  useEffect(() => { if (typeof payload?.actorId === 'number') setActorId(payload.actorId); }, [payload]);
  useEffect(() => { setPicked(null); }, [wanted]);

  const listed = context.data?.targets ?? [];
  const targetId = picked !== null && listed.some((t) => t.targetId === picked) ? picked : defaultTarget(context.data, wanted);
  const target = listed.find((t) => t.targetId === targetId) ?? null;
  // A boss's row counts its adds: its hits and skills count them too.
  const scope = target ? [target.targetId, ...(target.addTargetIds ?? [])] : [];
  const figures = target ? `${num(target.totalDamage)}:${num(target.battleTime)}` : '';
  const details = useLive(target && !personal ? 'details:' + scope.join(',') : null,
    () => Promise.all(scope.map((id) => invoke('get_skill_details', { targetId: id }))).then(mergeDetails), figures);
  // Personal scope asks the meter's current view for the own character, on
  // the targets of this row the meter's view holds.
  const meterView = useLive(personal ? 'meter' : null, () => invoke('get_dps_snapshot', {}), figures);
  const localId = meterView.data?.localPlayerId;
  const inView = new Set([...(meterView.data?.allTargetIds ?? []), meterView.data?.targetId]);
  const ownScope = scope.filter((id) => inView.has(id));
  const own = useLive(personal && target && typeof localId === 'number'
    ? `own:${localId}:${(ownScope.length > 0 ? ownScope : [targetId]).join(',')}` : null,
  () => invoke('get_personal_skill_details', { targetIds: ownScope.length > 0 ? ownScope : [targetId], actorId: localId })
    .then((answer) => mergeDetails([{ ...answer, skills: [] }, answer])), figures);

  const specs = useSkillSpecs();
  const language = useLanguage();
  const actors = context.data?.actors ?? [];
  const names = useMemo(() => new Map(actors.filter((a) => a.nickname).map((a) => [a.actorId, String(a.nickname)])), [actors]);
  const skills = details.data?.skills ?? [];
  const rows = useMemo(() => (target ? actorRows(target, actors, skills) : []), [target, actors, skills]);
  const targets = useMemo(() => [...listed].sort((a, b) => num(b.lastDamageTime) - num(a.lastDamageTime)), [context.data]);
  // Targets whose damage a boss's row counts too.
  const adds = useMemo(() => new Set(targets.flatMap((t) => t.addTargetIds ?? [])), [targets]);
  const addCount = target?.addTargetIds?.length ?? 0;

  return html`<main class="kit-view tool-frame details">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${context.data === undefined ? html`<${CommandStatus} state=${context} />` : null}
      ${context.data ? html`<div class="details-head">
        ${target ? html`<select class="kit-select details-target" value=${String(targetId)} title="Target"
                onChange=${(e) => { setPicked(Number(e.currentTarget.value)); setActorId(null); }}>
          ${targets.map((t) => html`<option key=${t.targetId} value=${String(t.targetId)}>${targetLabel(t)}${
            adds.has(t.targetId) ? ' (add)' : ''} · ${formatNumber(t.totalDamage)}</option>`)}
        </select>
        <label class="details-scope"><input type="checkbox" class="details-personal" checked=${personal}
          onChange=${(e) => setPersonal(e.currentTarget.checked)} /> Personal</label>` : null}
        <${BossAdds} onChanged=${() => setRefreshed((n) => n + 1)} />
      </div>` : null}
      ${context.data && targets.length === 0 ? html`<p class="details-muted details-none">No fight in the meter's scope yet: targets show here once you or your party hit something.</p>` : null}
      ${target ? html`<p class="details-summary">
        <span class="details-total" title="Damage taken">${formatCount(target.totalDamage)}</span>
        ${addCount > 0 ? html`<span class="details-counts" title="This target's figures (damage, hits, DPS) count the adds fought beside it">${totalScope(addCount)}</span>` : null}
        <span class="details-time">${formatDuration(target.battleTime)}</span>
        ${num(target.maxHp) > 0 ? html`<span>HP ${formatNumber(target.maxHp)}</span>` : null}
        <span>DPS ${formatNumber(num(target.totalDamage) / (Math.max(1, num(target.battleTime)) / 1000))}</span>
      </p>` : null}
      ${target && !personal ? html`
        ${details.data === undefined ? html`<${CommandStatus} state=${details} />` : null}
        <${ActorTable} rows=${rows} selected=${actorId} onSelect=${setActorId} language=${language} />
        ${actorId !== null ? html`<${ActorPanel} key=${targetId + ':' + actorId} title=${nameOf(names, actorId)}
          skills=${skills.filter((s) => s.actorId === actorId)} details=${details.data} actorId=${actorId}
          names=${names} battleTime=${details.data?.battleTime ?? target.battleTime} specs=${specs} />` : null}` : null}
      ${target && personal ? html`
        ${meterView.error !== null ? html`<${CommandStatus} state=${meterView} />`
          : own.data === undefined ? html`<${CommandStatus} state=${own} />` : null}
        ${meterView.data && typeof localId !== 'number' ? html`<p class="details-muted details-none">The own character is not known yet</p>` : null}
        ${own.data ? html`<${ActorPanel} key=${'own:' + targetId} title=${'Personal · ' + nameOf(names, localId)}
          skills=${own.data.skills ?? []} details=${null} actorId=${localId} names=${names}
          battleTime=${own.data.battleTime} specs=${specs} />` : null}` : null}
    </section>
  </main>`;
}
