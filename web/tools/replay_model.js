// A saved fight's replay view (the answer of load_replay_view) turned once,
// on load, into what the pages draw: per-second damage series, each player's
// running damage for any instant, the boss's HP readings, positions, deaths,
// boss casts, and the buff and heal bars. Everything at a cursor is then a
// binary search, never a walk over the hits.
import { kitColour, kitColourList } from '../kit/colours.js';

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);

/** A player is an actor whose name holds something other than digits. */
export function isPlayerName(name) {
  return typeof name === 'string' && /[^0-9]/.test(name);
}

/** Damage per actor id from a record's skill rows. */
export function recordDamage(fight) {
  const totals = new Map();
  for (const skill of fight?.details?.skills ?? []) {
    totals.set(skill.actorId, (totals.get(skill.actorId) ?? 0) + num(skill.dmg));
  }
  return totals;
}

/** The index of the last value <= t in the ascending `times`, or -1. */
export function lastAtOrBefore(times, t) {
  let low = 0;
  let high = times.length - 1;
  let found = -1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (times[mid] <= t) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return found;
}

/**
 * What a saved fight's totals count beside its boss, for `totalScope`: 0 for
 * a fight saved with "Count boss adds" off, else the number of adds the
 * replay view names, else true when the record holds more damage than the
 * boss took alone (or nothing tells), else 0.
 * @param {any} fight  the record
 * @param {number[]|undefined} addTargets  the replay view's, when loaded
 */
export function addsCounted(fight, addTargets) {
  if (fight?.bossAdds === false) return 0;
  const n = Array.isArray(addTargets) ? addTargets.length : 0;
  if (n > 0) return n;
  const boss = fight?.details?.totalTargetDamage;
  if (typeof boss === 'number') return num(fight.totalDamage) > boss ? true : 0;
  return Array.isArray(addTargets) ? 0 : true;
}

/**
 * @param {any} view  {fight, data, damage}
 */
export function buildReplayModel(view) {
  const fight = view.fight;
  const data = view.data;
  const start = num(data.fightStartMs) || num(fight.startTimeMs);
  const end = Math.max(start + 1, num(data.endMs) || start + num(fight.durationMs));
  const seconds = Math.max(1, Math.ceil((end - start) / 1000));
  const boss = fight.targetId;
  // Timelines of the details hold times from the fight's start.
  const detailsStart = num(fight.details?.startTime) || start;
  const when = (t) => (num(t) < 1e11 ? detailsStart + num(t) : num(t));

  const recordTotals = recordDamage(fight);
  const names = new Map();
  for (const actor of data.actors ?? []) if (actor.nickname) names.set(actor.id, actor.nickname);
  const players = (fight.actors ?? []).filter((a) => isPlayerName(a.nickname)).map((a) => ({
    id: a.actorId, name: a.nickname, job: a.job, recordDamage: recordTotals.get(a.actorId) ?? 0,
  }));
  for (const p of players) names.set(p.id, p.name);

  // The hits, counted per actor first so each actor's arrays are made once.
  const hits = view.damage?.hits ?? [];
  const counts = new Map();
  for (const hit of hits) counts.set(hit.actor, (counts.get(hit.actor) ?? 0) + 1);
  const byActor = new Map();
  for (const [id, count] of counts) {
    byActor.set(id, { times: new Float64Array(count), running: new Float64Array(count), perSecond: new Float64Array(seconds), n: 0, total: 0 });
  }
  for (const hit of hits) {
    const row = byActor.get(hit.actor);
    const amount = num(hit.amount);
    row.total += amount;
    row.times[row.n] = hit.atMs;
    row.running[row.n] = row.total;
    row.n += 1;
    const second = Math.min(seconds - 1, Math.max(0, Math.floor((hit.atMs - start) / 1000)));
    row.perSecond[second] += amount;
  }
  for (const p of players) {
    const row = byActor.get(p.id);
    p.replayDamage = row ? row.total : 0;
  }
  // Actors credited with hits that the record does not name still count.
  for (const [id, row] of byActor) {
    if (!players.some((p) => p.id === id)) {
      players.push({ id, name: names.get(id) ?? '#' + id, job: '', recordDamage: recordTotals.get(id) ?? 0, replayDamage: row.total });
    }
  }
  players.sort((a, b) => b.replayDamage - a.replayDamage || b.recordDamage - a.recordDamage || a.id - b.id);
  const palette = kitColourList('--kit-chart-players');
  players.forEach((p, i) => { p.colour = palette[i % palette.length]; });

  // One pass over the events.
  let maxHp = num(fight.details?.maxHp);
  const bossHp = { times: [], values: [] };
  const positions = new Map();
  const deaths = [];
  const revives = [];
  const casts = [];
  const take = (event) => {
    switch (event.kind) {
      case 'hp':
        if (event.actor !== boss) break;
        if (typeof event.maxHp === 'number') maxHp = Math.max(maxHp, event.maxHp);
        if (typeof event.hp === 'number') {
          bossHp.times.push(event.atMs);
          bossHp.values.push(event.hp);
        }
        break;
      case 'position': {
        if (!Array.isArray(event.xyz) || event.actor === 0) break;
        let track = positions.get(event.actor);
        if (!track) positions.set(event.actor, (track = { times: [], x: [], y: [] }));
        track.times.push(event.atMs);
        track.x.push(num(event.xyz[0]));
        track.y.push(num(event.xyz[1]));
        break;
      }
      case 'death': deaths.push({ atMs: event.atMs, actor: event.actor }); break;
      case 'revive': revives.push({ atMs: event.atMs, actor: event.actor }); break;
      case 'cast': if (event.actor === boss) casts.push({ atMs: event.atMs, skill: event.skill, castMs: event.castMs }); break;
      default: break;
    }
  };
  for (const event of data.initial ?? []) take(event);
  for (const event of data.events ?? []) take(event);
  for (const p of players) {
    p.deaths = deaths.filter((d) => d.actor === p.id).length;
  }

  // The bounds of the positions, for the plot's axes.
  let bounds = null;
  for (const track of positions.values()) {
    for (let i = 0; i < track.x.length; ++i) {
      if (!bounds) bounds = { minX: track.x[i], maxX: track.x[i], minY: track.y[i], maxY: track.y[i] };
      bounds.minX = Math.min(bounds.minX, track.x[i]);
      bounds.maxX = Math.max(bounds.maxX, track.x[i]);
      bounds.minY = Math.min(bounds.minY, track.y[i]);
      bounds.maxY = Math.max(bounds.maxY, track.y[i]);
    }
  }

  // Buff bars by carrier and heal ticks by healer, on the fight's clock.
  const buffs = new Map();
  for (const b of data.buffs ?? fight.details?.buffTimeline ?? []) {
    const from = when(b.startMs);
    const to = num(b.endMs) === 0 || b.endMs > end + 3_600_000 ? end : when(b.endMs);
    if (!buffs.has(b.entityId)) buffs.set(b.entityId, []);
    buffs.get(b.entityId).push({ from, to: Math.max(from, to), skill: b.skillCode, caster: b.casterId });
  }
  const heals = new Map();
  for (const h of data.heals ?? fight.details?.healTimeline ?? []) {
    if (!heals.has(h.healerId)) heals.set(h.healerId, []);
    heals.get(h.healerId).push({ at: when(h.tsMs), amount: num(h.amount), target: h.targetId });
  }

  // The chart's x: whole seconds from the start.
  const xs = Float64Array.from({ length: seconds }, (_, i) => i);
  const series = players.map((p) => byActor.get(p.id)?.perSecond ?? new Float64Array(seconds));
  const hpPercent = new Float64Array(seconds);
  if (maxHp > 0 && bossHp.times.length > 0) {
    for (let s = 0; s < seconds; ++s) {
      const i = lastAtOrBefore(bossHp.times, start + (s + 1) * 1000);
      hpPercent[s] = i < 0 ? 100 : Math.min(100, (bossHp.values[i] / maxHp) * 100);
    }
  }

  return {
    fight, start, end, seconds, boss, bossName: fight.bossName, players, names, byActor, maxHp, bossHp, hasBossHp: maxHp > 0 && bossHp.times.length > 0,
    positions, bounds, deaths, revives, casts, buffs, heals, xs, series, hpPercent,
    complete: data.complete === true,
    availableFromMs: num(data.availableFromMs),
    captureLossCount: num(data.captureLossCount),
    captureMissingBytes: num(data.captureMissingBytes),
    matchesHistory: view.damage?.matchesHistory !== false,
    unassignedDamage: num(view.damage?.unassignedDamage),
    // What the totals count beside the boss, for totalScope.
    addCount: addsCounted(fight, view.damage?.addTargets),
  };
}

/** Each player's damage up to `t` (ms since 1970), by id. */
export function damageAt(model, t) {
  const out = new Map();
  for (const p of model.players) {
    const row = model.byActor.get(p.id);
    if (!row) {
      out.set(p.id, 0);
      continue;
    }
    const i = lastAtOrBefore(row.times, t);
    out.set(p.id, i < 0 ? 0 : row.running[i]);
  }
  return out;
}

/** The boss's HP at `t`: {hp, max} or null without readings. */
export function bossHpAt(model, t) {
  if (!model.hasBossHp) return null;
  const i = lastAtOrBefore(model.bossHp.times, t);
  return { hp: i < 0 ? model.maxHp : model.bossHp.values[i], max: model.maxHp };
}

/** The last known position of every actor at `t`: [{id, x, y}]. */
export function positionsAt(model, t) {
  const out = [];
  for (const [id, track] of model.positions) {
    const i = lastAtOrBefore(track.times, t);
    if (i >= 0) out.push({ id, x: track.x[i], y: track.y[i] });
  }
  return out;
}

/** The chart's data and series for a model: one line per player, the boss's HP on its own scale. */
export function chartOf(model) {
  const series = model.players.map((p) => ({ label: p.name, colour: p.colour }));
  const data = [model.xs, ...model.series];
  if (model.hasBossHp) {
    series.push({ label: 'Boss HP', colour: kitColour('--kit-chart-hp'), scale: '%' });
    data.push(model.hpPercent);
  }
  return { series, data };
}

/** Chart marks: the players' deaths on top (red), boss casts at the bottom (amber), in seconds from the start. */
export function marksOf(model) {
  const marks = [];
  const players = new Set(model.players.map((p) => p.id));
  for (const d of model.deaths) {
    if (!players.has(d.actor)) continue;
    marks.push({ x: (d.atMs - model.start) / 1000, colour: kitColour('--kit-chart-death'), at: 'top' });
  }
  for (const c of model.casts) marks.push({ x: (c.atMs - model.start) / 1000, colour: kitColour('--kit-chart-cast'), at: 'bottom' });
  return marks;
}
