// The combat replay (replay.html): a saved fight with a replay, chosen from
// get_replay_fights or given by the window's payload, loaded with
// load_replay_view and played on a time axis: positions, the boss's HP and
// each player's damage at the cursor, the DPS chart with the cursor line,
// deaths and boss casts, and the buff and heal bars per actor.
import { html, useEffect, useMemo, useRef, useState } from '../kit/preact.js';
import { CommandStatus, errorText, invoke, useCommand, useHistoryChanged } from '../kit/commands.js';
import { formatCount, formatDuration, formatNumber, formatPercent } from '../kit/format.js';
import { Chart } from '../kit/chart.js';
import { kitColour } from '../kit/colours.js';
import { useElementWidth } from '../kit/layout.js';
import { totalScope, totalScopeTitle } from '../kit/names.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';
import { ownActorId, useOwnCharacters } from './fight.js';
import { fightLabel } from './fight_files.js';
import { bossHpAt, buildReplayModel, chartOf, damageAt, marksOf, positionsAt } from './replay_model.js';
import { loadToolStyle } from './style.js';

loadToolStyle('history.css');

const SPEEDS = [0.5, 1, 2, 4, 8, 16];
const CURSOR_STEP_MS = 100;

export const NOTICE_INCOMPLETE = 'This replay is not complete: recording began late or parts of the fight were dropped.';

function Notices({ model }) {
  const notices = [];
  if (model.captureLossCount > 0) {
    const gaps = `${formatCount(model.captureLossCount)} gaps, ${formatCount(model.captureMissingBytes)} bytes missing`;
    notices.push(html`<p class="kit-notice replay-loss">Capture loss: ${gaps}. Figures near the gaps are low.</p>`);
  }
  if (!model.complete) {
    // Where the recording's first kept moment is known and lies inside the fight, say it.
    const from = model.availableFromMs > model.start && model.availableFromMs < model.end
      ? ` It holds the fight from ${formatDuration(model.availableFromMs - model.start)} on.` : '';
    notices.push(html`<p class="kit-notice replay-incomplete">${NOTICE_INCOMPLETE}${from}</p>`);
  }
  if (!model.matchesHistory) {
    const text = 'The damage rebuilt from the replay differs from the saved record.';
    const unassigned = model.unassignedDamage > 0 ? ` Damage credited to no player: ${formatCount(model.unassignedDamage)}.` : '';
    notices.push(html`<p class="kit-notice replay-mismatch">${text}${unassigned}</p>`);
  }
  return notices.length ? html`<div class="replay-notices">${notices}</div>` : null;
}

// Five round steps across [low, high].
function ticks(low, high) {
  const span = Math.max(1e-9, high - low);
  const raw = span / 4;
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? raw;
  const out = [];
  for (let v = Math.ceil(low / step) * step; v <= high + 1e-9; v += step) out.push(Number(v.toFixed(6)));
  return out;
}

function PositionPlot({ model, at, ownId }) {
  const W = 340;
  const H = 300;
  const M = 34;
  if (!model.bounds) return html`<div class="replay-plot empty"><p class="kit-status">No positions were recorded in this replay.</p></div>`;
  const b = model.bounds;
  const pad = Math.max(5, (b.maxX - b.minX) * 0.05, (b.maxY - b.minY) * 0.05);
  const span = Math.max(b.maxX - b.minX, b.maxY - b.minY) + 2 * pad;
  const cx = (b.minX + b.maxX) / 2;
  const cy = (b.minY + b.maxY) / 2;
  const x0 = cx - span / 2;
  const y0 = cy - span / 2;
  const side = Math.min(W, H) - 2 * M;
  const px = (x) => M + ((x - x0) / span) * side;
  const py = (y) => M + side - ((y - y0) / span) * side;
  const colours = new Map(model.players.map((p) => [p.id, p.colour]));
  const points = positionsAt(model, at).sort((a, c) => (a.id === ownId) - (c.id === ownId));
  return html`<svg class="replay-plot" viewBox=${`0 0 ${W} ${H}`} width=${W} height=${H}>
    <rect x=${M} y=${M} width=${side} height=${side} class="plot-frame" />
    ${ticks(x0, x0 + span).map((v) => html`<g key=${'x' + v}><line x1=${px(v)} x2=${px(v)} y1=${M} y2=${M + side} class="plot-grid" />
      <text x=${px(v)} y=${M + side + 12} class="plot-tick" text-anchor="middle">${v}</text></g>`)}
    ${ticks(y0, y0 + span).map((v) => html`<g key=${'y' + v}><line x1=${M} x2=${M + side} y1=${py(v)} y2=${py(v)} class="plot-grid" />
      <text x=${M - 3} y=${py(v) + 3} class="plot-tick" text-anchor="end">${v}</text></g>`)}
    ${points.map((p) => {
      const x = px(p.x);
      const y = py(p.y);
      const name = model.names.get(p.id) ?? '#' + p.id;
      if (p.id === model.boss) {
        return html`<g key=${p.id} class="plot-boss" data-id=${p.id}><rect x=${x - 6} y=${y - 6} width="12" height="12" />
          <text x=${x + 9} y=${y + 4}>${model.bossName}</text></g>`;
      }
      const own = p.id === ownId;
      return html`<g key=${p.id} class=${own ? 'plot-own' : 'plot-actor'} data-id=${p.id}>
        <circle cx=${x} cy=${y} r=${own ? 6 : 4} fill=${colours.get(p.id) ?? kitColour('--kit-soft')} />
        ${own || colours.has(p.id) ? html`<text x=${x + 7} y=${y - 5}>${name}</text>` : null}</g>`;
    })}
  </svg>`;
}

function AtCursor({ model, at, ownId }) {
  const damage = damageAt(model, at);
  const hp = bossHpAt(model, at);
  const seconds = Math.max(1, (at - model.start) / 1000);
  const total = [...damage.values()].reduce((a, b) => a + b, 0);
  const top = Math.max(1, ...damage.values());
  return html`<div class="replay-state">
    <div class="replay-boss">
      <span class="kit-ellipsis">${model.bossName}</span>
      ${hp ? html`<span class="replay-hp-text">${formatNumber(hp.hp)} / ${formatNumber(hp.max)} (${formatPercent((hp.hp / hp.max) * 100)})</span>` : html`<span>HP unknown</span>`}
      <div class="replay-hp"><div style=${{ width: (hp ? Math.max(0, Math.min(100, (hp.hp / hp.max) * 100)) : 0) + '%' }}></div></div>
    </div>
    <div class="replay-scope" title=${'The damage here ' + totalScopeTitle(model.addCount)}>Totals ${
      totalScope(model.addCount)}</div>
    <table class="replay-damage">
      <thead><tr><th>Player</th><th class="kit-num">Damage</th><th class="kit-num">DPS</th><th class="kit-num">Share</th></tr></thead>
      <tbody>${model.players.map((p) => {
        const value = damage.get(p.id) ?? 0;
        return html`<tr key=${p.id} data-actor=${p.id} class=${p.id === ownId ? 'own' : ''}>
          <td class="kit-ellipsis"><i class="swatch" style=${{ background: p.colour }}></i>${p.name}
            <div class="replay-bar" style=${{ width: (value / top) * 100 + '%', background: p.colour }}></div></td>
          <td class="kit-num" data-col="damage" data-value=${value}>${formatCount(value)}</td>
          <td class="kit-num">${formatNumber(value / seconds)}</td>
          <td class="kit-num">${formatPercent(total > 0 ? (value / total) * 100 : 0)}</td>
        </tr>`;
      })}</tbody>
    </table>
  </div>`;
}

/** Buff bars and heal ticks per actor, drawn once; the cursor is a line over them. */
function Timelines({ model, at }) {
  const box = useRef(null);
  const canvas = useRef(null);
  const width = useElementWidth(box);
  const rows = useMemo(() => {
    const ids = [...new Set([...model.buffs.keys(), ...model.heals.keys()])];
    const order = new Map(model.players.map((p, i) => [p.id, i]));
    return ids.sort((a, b) => (order.get(a) ?? 1e9) - (order.get(b) ?? 1e9) || a - b);
  }, [model]);
  const ROW = 14;
  const LABEL = 90;
  useEffect(() => {
    const c = canvas.current;
    if (!c || width <= 0) return;
    const ratio = window.devicePixelRatio || 1;
    c.width = width * ratio;
    c.height = rows.length * ROW * ratio;
    const ctx = c.getContext('2d');
    ctx.scale(ratio, ratio);
    const span = model.end - model.start;
    const x = (t) => LABEL + ((t - model.start) / span) * (width - LABEL);
    ctx.font = '10px sans-serif';
    rows.forEach((id, i) => {
      const y = i * ROW;
      ctx.fillStyle = kitColour(i % 2 ? '--kit-chart-row-alt' : '--kit-chart-row');
      ctx.fillRect(0, y, width, ROW);
      ctx.fillStyle = kitColour('--kit-chart-label');
      ctx.fillText((model.names.get(id) ?? '#' + id).slice(0, 14), 2, y + 10);
      ctx.fillStyle = kitColour('--kit-chart-buff');
      for (const bar of model.buffs.get(id) ?? []) ctx.fillRect(x(bar.from), y + 2, Math.max(1, x(bar.to) - x(bar.from)), ROW - 7);
      ctx.fillStyle = kitColour('--kit-chart-heal');
      for (const heal of model.heals.get(id) ?? []) ctx.fillRect(x(heal.at), y + ROW - 5, 1.5, 4);
    });
  }, [model, rows, width]);
  if (rows.length === 0) return html`<p class="replay-timelines-none kit-status">No buffs or heals were recorded.</p>`;
  const left = width > LABEL ? LABEL + ((at - model.start) / (model.end - model.start)) * (width - LABEL) : 0;
  return html`<div class="replay-timelines" ref=${box}>
    <div class="timeline-legend"><span><i class="buff"></i>Buffs</span><span><i class="heal"></i>Heals given</span></div>
    <div class="timeline-canvas"><canvas ref=${canvas} style=${{ width: width + 'px', height: rows.length * ROW + 'px' }}></canvas>
      <div class="timeline-cursor" style=${{ left: left + 'px' }}></div></div>
  </div>`;
}

function Player({ model, ownId }) {
  const [at, setAt] = useState(model.start);
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeed] = useState(4);
  const span = model.end - model.start;
  // A range stops on whole steps: its last stop is the fight's length rounded
  // up, read as the end, so that fully right is the fight's end and not up
  // to a step before it.
  const lastStop = Math.ceil(span / CURSOR_STEP_MS) * CURSOR_STEP_MS;
  // The fight saved again: the cursor stays where it was, inside the new span.
  useEffect(() => setAt((t) => Math.min(model.end, Math.max(model.start, t))), [model]);
  useEffect(() => {
    if (!playing) return undefined;
    let last = performance.now();
    let frame = 0;
    const step = (now) => {
      const dt = now - last;
      last = now;
      let stop = false;
      setAt((t) => {
        const next = Math.min(model.end, t + dt * speed);
        if (next >= model.end) stop = true;
        return next;
      });
      if (stop) setPlaying(false);
      else frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [playing, speed, model]);
  const chart = useMemo(() => chartOf(model), [model]);
  const marks = useMemo(() => marksOf(model), [model]);
  const play = () => {
    if (!playing && at >= model.end) setAt(model.start);
    setPlaying(!playing);
  };
  return html`<div class="replay-player">
    <div class="replay-controls">
      <button type="button" class="kit-button replay-play" onClick=${play}>${playing ? 'Pause' : 'Play'}</button>
      <select class="kit-select replay-speed" value=${String(speed)} onChange=${(e) => setSpeed(Number(e.currentTarget.value))}>
        ${SPEEDS.map((s) => html`<option value=${String(s)}>${s}×</option>`)}
      </select>
      <input type="range" class="replay-cursor" min="0" max=${lastStop} step=${CURSOR_STEP_MS} value=${at - model.start}
        style=${{ '--played': (span > 0 ? Math.min(100, Math.max(0, ((at - model.start) / span) * 100)) : 0) + '%' }}
        onInput=${(e) => setAt(Math.min(model.end, model.start + Number(e.currentTarget.value)))} />
      <span class="replay-time">${formatDuration(at - model.start)} / ${formatDuration(span)}</span>
    </div>
    <div class="replay-main">
      <${PositionPlot} model=${model} at=${at} ownId=${ownId} />
      <${AtCursor} model=${model} at=${at} ownId=${ownId} />
    </div>
    <div class="chart-legend">${model.players.slice(0, 24).map((p) => html`<span key=${p.id}><i style=${{ background: p.colour }}></i>${p.name}</span>`)}
      ${model.hasBossHp ? html`<span><i class="hp"></i>Boss HP</span>` : null}
      <span><i class="death"></i>Death</span><span><i class="cast"></i>Boss cast</span></div>
    <${Chart} className="replay-chart" data=${chart.data} series=${chart.series} marks=${marks} height=${170}
      cursor=${(at - model.start) / 1000} onSeek=${(s) => setAt(Math.min(model.end, Math.max(model.start, model.start + s * 1000)))}
      xFormat=${(s) => formatDuration(s * 1000)} yFormat=${formatNumber} scaleFormats=${{ '%': (v) => v + '%' }} />
    <${Timelines} model=${model} at=${at} />
  </div>`;
}

/**
 * Loads one fight's replay view and builds its model; the times go on the
 * page's body for the tests. `saves` counts the saves of the fight heard
 * since: each reads it again, and the replay shown stays until the new one
 * is in.
 */
function useReplayModel(id, saves) {
  const [state, setState] = useState({ loading: false, error: null, model: null });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!id) {
      setState((old) => (old.model || old.loading || old.error !== null ? { loading: false, error: null, model: null } : old));
      return undefined;
    }
    let live = true;
    setState((old) => (old.model?.fight?.id === id ? old : { loading: true, error: null, model: null }));
    const asked = performance.now();
    invoke('load_replay_view', { id }).then((view) => {
      if (!live) return;
      const answered = performance.now();
      let model;
      try {
        model = buildReplayModel(view);
      } catch (error) {
        setState({ loading: false, error: errorText(error), model: null });
        return;
      }
      document.body.dataset.replayAnsweredMs = String(Math.round(answered - asked));
      document.body.dataset.replayBuildMs = String(Math.round(performance.now() - answered));
      model.askedAt = asked;
      setState({ loading: false, error: null, model });
    }, (error) => { if (live) setState({ loading: false, error, model: null }); });
    return () => { live = false; };
  }, [id, attempt, saves]);
  useEffect(() => {
    if (!state.model) return;
    // Painted: the next frame after the commit.
    requestAnimationFrame(() => {
      document.body.dataset.replayLoadMs = String(Math.round(performance.now() - state.model.askedAt));
    });
  }, [state.model]);
  return { ...state, retry: () => setAttempt((n) => n + 1) };
}

export function ReplayView({ kind, payload, ready = true }) {
  const list = useCommand('get_replay_fights', {});
  const own = useOwnCharacters();
  const [chosen, setChosen] = useState(null);
  // Saves of the shown fight heard, and what a deletion left to say.
  const [saves, setSaves] = useState(0);
  const [deleted, setDeleted] = useState(null);  // {text, ids: Set|null (all)}
  const choose = (next) => { setChosen(next); setDeleted(null); };
  useEffect(() => { if (payload && typeof payload.id === 'string') choose(payload.id); }, [payload]);
  // The list answered after a deletion no longer holds the fight.
  useEffect(() => setDeleted((d) => (d && d.ids !== undefined ? { text: d.text } : d)), [list.data]);
  const listed = Array.isArray(list.data) ? list.data : [];
  const gone = (f) => deleted?.ids !== undefined && (deleted.ids === null || deleted.ids.has(f.id));
  const fights = listed.filter((f) => !gone(f));
  const id = chosen ?? (ready ? fights[0]?.id ?? null : null);
  const replay = useReplayModel(id, saves);
  const model = replay.model;
  const ownId = model ? ownActorId(model.fight, own) : null;
  // Saved again (the fight went on, or ended): the replay is read again.
  // Deleted: the view leaves it for the newest fight left, and says so.
  useHistoryChanged((change) => {
    list.refresh();
    if (!id) return;
    if (change?.change === 'save' && change.id === id) setSaves((n) => n + 1);
    if (change?.change === 'deleteAll' || (change?.change === 'delete' && change.id === id)) {
      const fight = listed.find((f) => f.id === id) ?? (model?.fight?.id === id ? model.fight : null);
      setChosen(null);
      setDeleted({ text: (fight ? fightLabel(fight) : 'The fight') + ' was deleted',
                   ids: change.change === 'deleteAll' ? null : new Set([id]) });
    }
  });
  return html`<main class="kit-view tool-frame replay">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      <${CommandStatus} state=${list} />
      ${deleted ? html`<p class="kit-status replay-deleted" role="status">${deleted.text}</p>` : null}
      ${list.data && fights.length === 0 && !chosen ? html`<p class="kit-status replay-none">No saved fight has a replay.</p>` : null}
      ${fights.length > 0 || chosen ? html`<div class="replay-choose">
        <select class="kit-select replay-fight" value=${id ?? ''} onChange=${(e) => choose(e.currentTarget.value)}>
          ${chosen && !fights.some((f) => f.id === chosen) ? html`<option value=${chosen}>${
            model?.fight?.id === chosen ? fightLabel(model.fight) : '…'}</option>` : null}
          ${fights.map((f) => html`<option value=${f.id}>${fightLabel(f)}</option>`)}
        </select>
      </div>` : null}
      ${replay.loading ? html`<div class="kit-status" role="status">Loading the replay…</div>` : null}
      ${replay.error !== null ? html`<div class="kit-status kit-error replay-error" role="alert">
        <span class="kit-error-text">${replay.error}</span>
        <button type="button" class="kit-button" onClick=${replay.retry}>Retry</button></div>` : null}
      ${model ? html`<${Notices} model=${model} />
        <${Player} key=${id} model=${model} ownId=${ownId} />` : null}
    </section>
  </main>`;
}
