// One saved fight (load_fight): its header, one row per saved actor, a
// clicked actor's stored skill rows, the spiritstone uses and the own
// bonuses, and each player's DPS over the fight from its replay.
import { html, useMemo, useState } from '../kit/preact.js';
import { CommandStatus, invoke, useCommand, useHistoryChanged } from '../kit/commands.js';
import { formatCount, formatDate, formatDuration, formatNumber, formatPercent } from '../kit/format.js';
import { entityName, skillName, totalScope, totalScopeTitle } from '../kit/names.js';
import { classOf, className } from '../kit/classes.js';
import { useLanguage, useSkillSpecs } from '../kit/language.js';
import { ownNickname, useOwnCharacter } from '../kit/own.js';
import { Chart } from '../kit/chart.js';
import { SKILL_COLUMNS } from '../meter/columns.js';
import { addsCounted, buildReplayModel, chartOf, marksOf, recordDamage } from './replay_model.js';

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);

export const NO_REPLAY = 'No replay was captured for this fight: there is no chart.';

// The pages that list fights take the date from here too.
export { formatDate };

/** The dungeon of a fight as far as it is known: its map. */
export function dungeonOf(fight) {
  return fight?.mapVisit ? 'Map ' + fight.mapVisit.mapId : '';
}

export function killedOf(fight) {
  return typeof fight?.bossKilledMs === 'number' || typeof fight?.details?.bossKilledMs === 'number';
}

/**
 * The user's own characters as far as the program knows them: the
 * checklist's characters (name and server) and the own character the program
 * has bound (or the last session stored), whatever the meter shows.
 * Undefined while the answers are on their way.
 * @returns {{nickname: string, serverId: number|null}[]|undefined}
 */
export function useOwnCharacters() {
  const checklist = useCommand('get_character_checklist', {});
  const [current] = useOwnCharacter();
  return useMemo(() => {
    if (checklist.loading || current === undefined) return undefined;
    const own = (checklist.data?.characters ?? []).map((c) => ({ nickname: String(c.nickname ?? ''), serverId: c.serverId ?? null }));
    const name = ownNickname(current);
    if (name) own.push({ nickname: name, serverId: current.serverId ?? null });
    return own;
  }, [checklist.data, checklist.loading, current]);
}

/** The own character among a record's actors: named like one of `own` on the record's server. */
export function ownActorId(fight, own) {
  const names = (own ?? []).filter((c) => !fight.serverId || !c.serverId || c.serverId === fight.serverId)
    .map((c) => c.nickname.toLowerCase());
  const actor = (fight.actors ?? []).find((a) => names.includes(String(a.nickname).toLowerCase()));
  return actor ? actor.actorId : null;
}

/** The rows of the actor table from a record. */
export function actorRows(fight) {
  const damage = recordDamage(fight);
  const seconds = Math.max(1, num(fight.durationMs) / 1000);
  const total = [...damage.values()].reduce((a, b) => a + b, 0);
  return (fight.actors ?? []).map((a) => {
    const dmg = damage.get(a.actorId) ?? 0;
    const credit = num(a.rdpsAdded) - num(a.rdpsReduced);
    return {
      id: a.actorId, name: a.nickname || '#' + a.actorId, job: a.job, damage: dmg, dps: dmg / seconds,
      rdps: a.rdpsAdded || a.rdpsReduced ? (dmg + credit) / seconds : null,
      share: total > 0 ? (dmg / total) * 100 : 0,
      healing: num(a.partyHeal), received: num(a.damageReceived), deaths: num(a.deaths),
    };
  }).sort((x, y) => y.damage - x.damage || x.id - y.id);
}

function ClassIcon({ job, language }) {
  const info = classOf(job);
  return info ? html`<img class="kit-icon" src=${info.icon} alt="" title=${className(job, language)} />` : html`<span class="kit-icon"></span>`;
}

function SkillRows({ fight, actor }) {
  const specs = useSkillSpecs();
  const skills = (fight.details?.skills ?? []).filter((s) => s.actorId === actor.id).sort((a, b) => num(b.dmg) - num(a.dmg));
  const total = skills.reduce((sum, s) => sum + num(s.dmg), 0);
  if (skills.length === 0) return html`<p class="fight-none">No skills stored for ${actor.name}.</p>`;
  const cell = (key, s) => {
    const hits = num(s.time);
    switch (key) {
      case 'name': return skillName(s.code, s.name || specs.get(String(s.code))?.name) + (s.isDot ? ' - DOT' : '');
      case 'damage': return formatNumber(s.dmg);
      case 'share': return formatPercent(total > 0 ? (num(s.dmg) / total) * 100 : 0);
      case 'hits': return String(hits);
      case 'crit': return formatPercent(hits > 0 ? (num(s.crit) / hits) * 100 : 0, 0);
      case 'average': return formatNumber(hits > 0 ? num(s.dmg) / hits : 0);
      case 'max': return formatNumber(s.maxDmg);
      default: return '';
    }
  };
  return html`<table class="fight-skills" data-actor=${actor.id}>
    <caption>${actor.name}: skills</caption>
    <thead><tr>${SKILL_COLUMNS.map((c) => html`<th class=${c.key === 'name' ? '' : 'kit-num'}>${c.label}</th>`)}</tr></thead>
    <tbody>${skills.map((s) => html`<tr key=${s.code + (s.isDot ? 'd' : '')}>
      ${SKILL_COLUMNS.map((c) => html`<td class=${c.key === 'name' ? 'kit-ellipsis' : 'kit-num'} data-col=${c.key}
        title=${c.key === 'name' ? [String(s.code), specs.get(String(s.code))?.text].filter(Boolean).join('\n') : undefined}>${cell(c.key, s)}</td>`)}
    </tr>`)}</tbody>
  </table>`;
}

function Spiritstones({ fight, names }) {
  const events = fight.spiritstoneEvents;
  if (!Array.isArray(events) || events.length === 0) return null;
  const start = num(fight.startTimeMs);
  return html`<section class="fight-spiritstones"><h4>Spiritstones</h4><ul>
    ${events.map((e, i) => html`<li key=${i}>${names.get(e.actorId) ?? '#' + e.actorId} at ${formatDuration(e.atMs - start)}
      ${typeof e.deathAtMs === 'number' ? html` (died at ${formatDuration(e.deathAtMs - start)})` : null}</li>`)}
  </ul></section>`;
}

// "HPMax +120, Attack +8": a stat map in the game's tokens.
function statsText(stats) {
  if (!stats || typeof stats !== 'object') return '';
  return Object.entries(stats).filter(([, v]) => typeof v === 'number' && v !== 0)
    .map(([k, v]) => `${k} ${v > 0 ? '+' : ''}${formatCount(v)}`).join(', ');
}

/** The own character's bonuses at the fight: its genus stats, pets and wing, in words. */
export function bonusFacts(bonuses) {
  if (!bonuses || typeof bonuses !== 'object') return [];
  const facts = [];
  const who = bonuses.identity;
  if (who?.nickname) facts.push(['Character', who.serverId ? `${who.nickname} · Server ${who.serverId}` : who.nickname]);
  const genus = (Array.isArray(bonuses.genus) ? bonuses.genus : [])
    .map((g) => `${g.name || g.stat || 'Stat ' + g.optid} ${g.value > 0 ? '+' : ''}${formatCount(g.value)}`);
  if (genus.length) facts.push(['Genus', genus.join(', ')]);
  const owned = Array.isArray(bonuses.ownedPets) ? bonuses.ownedPets.length : 0;
  const pets = Math.max(num(bonuses.petCount), owned);
  if (pets > 0) facts.push(['Pets', `${formatCount(pets)} owned${statsText(bonuses.petEffects) ? ': ' + statsText(bonuses.petEffects) : ''}`]);
  const wings = Array.isArray(bonuses.wings) ? bonuses.wings : [];
  const worn = wings.find((w) => w.equipped) ?? wings.find((w) => w.wingId === bonuses.equippedWingId);
  if (worn) {
    const name = worn.name || 'Wing ' + worn.wingId;
    const what = [worn.grade, worn.level ? 'level ' + worn.level : ''].filter(Boolean).join(', ');
    const stats = statsText(worn.equipStats);
    facts.push(['Wing', `${name}${what ? ` (${what})` : ''}${stats ? ': ' + stats : ''}`]);
  } else if (num(bonuses.equippedWingId) > 0) {
    facts.push(['Wing', 'Wing ' + bonuses.equippedWingId]);
  }
  if (wings.length > 1) facts.push(['Wings owned', String(wings.length)]);
  return facts;
}

function Bonuses({ bonuses }) {
  const facts = bonusFacts(bonuses);
  if (facts.length === 0) return null;
  return html`<section class="fight-bonuses"><h4>Own bonuses</h4><dl>
    ${facts.map(([k, v]) => html`<dt>${k}</dt><dd>${v}</dd>`)}
  </dl></section>`;
}

/**
 * The adds a saved fight counts with its boss, from its replay view: "Ashen
 * Hound, Cinder Imp" by the names the meter knows for those entities in that
 * fight (`known`: id -> name), else by the names the answer gives for their
 * mob code, a mob's code where it has none; equal names counted ("×3").
 * @param {Map<number, string>} [known]
 * @returns {string[]|null} null while unknown (no replay, or not loaded)
 */
export function addsOf(view, known = new Map()) {
  const ids = view?.damage?.addTargets;
  if (!Array.isArray(ids)) return null;
  const codes = new Map((view.data?.actors ?? []).map((a) => [a.id, a.mobCode]));
  const names = new Map((view.damage.addNames ?? []).map((n) => [n.mobCode, n.name]));
  const counts = new Map();
  for (const id of ids) {
    const code = codes.get(id);
    const text = known.get(id) || (typeof code === 'number' ? entityName(names.get(code), code, 'Mob') : entityName('', id));
    counts.set(text, (counts.get(text) ?? 0) + 1);
  }
  return [...counts].map(([text, n]) => (n > 1 ? `${text} ×${n}` : text));
}

/**
 * The names the meter's details know for targets fought in this fight's
 * time: an id seen then is the same entity, so its name stands.
 */
export function knownTargetNames(context, fight) {
  const known = new Map();
  const start = num(fight?.startTimeMs);
  const end = start + Math.max(0, num(fight?.durationMs));
  for (const t of Array.isArray(context?.targets) ? context.targets : []) {
    const last = num(t.lastDamageTime);
    const first = last - num(t.battleTime);
    if (typeof t.targetName === 'string' && t.targetName && first <= end && last >= start) known.set(t.targetId, t.targetName);
  }
  return known;
}

/** The DPS chart of a fight: from its replay, or a notice without one. */
function FightChart({ fight, view }) {
  const hasReplay = Boolean(fight.replay);
  const model = useMemo(() => (view.data ? buildReplayModel(view.data) : null), [view.data]);
  const chart = useMemo(() => (model ? chartOf(model) : null), [model]);
  const marks = useMemo(() => (model ? marksOf(model) : []), [model]);
  if (!hasReplay) return html`<p class="fight-chart-none kit-status">${NO_REPLAY}</p>`;
  if (!model) return html`<${CommandStatus} state=${view} label="Loading the replay…" />`;
  return html`<section class="fight-chart-box">
    <div class="chart-legend">${model.players.map((p) => html`<span key=${p.id}><i style=${{ background: p.colour }}></i>${p.name}</span>`)}
      ${model.hasBossHp ? html`<span><i class="hp"></i>Boss HP</span>` : null}</div>
    <${Chart} className="fight-chart" data=${chart.data} series=${chart.series} marks=${marks} height=${190}
      xFormat=${(s) => formatDuration(s * 1000)} yFormat=${formatNumber} scaleFormats=${{ '%': (v) => v + '%' }} />
  </section>`;
}

/**
 * @param {{fight: any, ownId: number|null, onBack: () => void, onReplay: (id: string) => void, onExport: (fight: any) => void}} props
 */
export function FightPage({ fight, ownId, onBack, onReplay, onExport }) {
  const [chosen, setChosen] = useState(null);
  const language = useLanguage();
  const view = useCommand('load_replay_view', fight.replay ? { id: fight.id } : null);
  // Saved again, its replay may have grown: the chart and the adds follow.
  useHistoryChanged((change) => { if (change?.change === 'save' && change.id === fight.id && fight.replay) view.refresh(); });
  const context = useCommand('get_details_context', fight.replay ? {} : null);
  const adds = useMemo(() => addsOf(view.data, knownTargetNames(context.data, fight)), [view.data, context.data, fight]);
  const rows = useMemo(() => actorRows(fight), [fight]);
  const names = useMemo(() => new Map(rows.map((r) => [r.id, r.name])), [rows]);
  const withRdps = rows.some((r) => r.rdps !== null);
  // Damage received is shown only where the record carries it.
  const withReceived = (fight.actors ?? []).some((a) => num(a.damageReceived) > 0 || num(a.hitsReceived) > 0);
  const killed = killedOf(fight);
  const partyDps = num(fight.totalDamage) / Math.max(1, num(fight.durationMs) / 1000);
  const scope = addsCounted(fight, view.data?.damage?.addTargets);
  return html`<div class="fight-page">
    <div class="fight-head">
      <button type="button" class="kit-button" onClick=${onBack}>‹ Back</button>
      <h3 class="fight-boss kit-ellipsis">${fight.bossName}</h3>
      ${fight.replay ? html`<button type="button" class="kit-button fight-replay" onClick=${() => onReplay(fight.id)}>Replay</button>` : null}
      <button type="button" class="kit-button fight-export" onClick=${() => onExport(fight)}>Export</button>
    </div>
    <dl class="fight-facts">
      <dt>Dungeon</dt><dd class="fight-dungeon">${dungeonOf(fight) || '–'}</dd>
      <dt>Start</dt><dd class="fight-start">${formatDate(fight.startTimeMs)}</dd>
      <dt>Duration</dt><dd class="fight-duration">${formatDuration(fight.durationMs)}</dd>
      <dt>Result</dt><dd class=${'fight-result ' + (killed ? 'killed' : 'wiped')}>${killed ? 'Killed' : 'Not killed'}</dd>
      <dt>Party</dt><dd class="fight-party">${rows.length} · ${formatNumber(fight.totalDamage)} · ${formatNumber(partyDps)}/s</dd>
      <dt>Totals</dt><dd class="fight-scope" title=${'The damage of this page ' + totalScopeTitle(scope)}>${totalScope(scope)}</dd>
      ${adds && adds.length > 0 ? html`<dt>Adds</dt><dd class="fight-adds">${adds.join(', ')}</dd>` : null}
    </dl>
    <table class="fight-actors">
      <thead><tr><th></th><th>Name</th><th class="kit-num">Damage</th><th class="kit-num">DPS</th>
        ${withRdps ? html`<th class="kit-num">rDPS</th>` : null}<th class="kit-num">Share</th><th class="kit-num">Healing</th>
        ${withReceived ? html`<th class="kit-num">Received</th>` : null}<th class="kit-num">Deaths</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr key=${r.id} data-actor=${r.id}
          class=${(r.id === ownId ? 'own ' : '') + (chosen?.id === r.id ? 'chosen' : '')}
          onClick=${() => setChosen(chosen?.id === r.id ? null : r)}>
        <td><${ClassIcon} job=${r.job} language=${language} /></td>
        <td class="actor-name kit-ellipsis">${r.name}</td>
        <td class="kit-num" data-col="damage" data-value=${r.damage}>${formatCount(r.damage)}</td>
        <td class="kit-num" data-col="dps">${formatNumber(r.dps)}</td>
        ${withRdps ? html`<td class="kit-num" data-col="rdps">${r.rdps === null ? '–' : formatNumber(r.rdps)}</td>` : null}
        <td class="kit-num" data-col="share">${formatPercent(r.share)}</td>
        <td class="kit-num" data-col="healing">${formatNumber(r.healing)}</td>
        ${withReceived ? html`<td class="kit-num" data-col="received">${formatNumber(r.received)}</td>` : null}
        <td class="kit-num" data-col="deaths">${r.deaths}</td>
      </tr>`)}</tbody>
    </table>
    ${chosen ? html`<${SkillRows} fight=${fight} actor=${chosen} />` : null}
    <${Spiritstones} fight=${fight} names=${names} />
    <${Bonuses} bonuses=${fight.ownBonuses} />
    <${FightChart} key=${fight.id} fight=${fight} view=${view} />
  </div>`;
}

/**
 * Has the program write a saved fight's record to a file the player picks
 * (the desktop's save dialog): the path written, or null when cancelled.
 */
export async function exportFight(fight) {
  const path = await invoke('export_fight_file', { id: fight.id, dialog: true });
  return typeof path === 'string' ? path : null;
}
