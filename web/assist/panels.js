// The combat-assist panels: one small transparent window per kind, all on
// this page. The window's kind comes from window.__ASSIST_PANEL (set before
// the page's scripts). A panel asks for its part of the combat assist a few
// times a second, draws it, and reports its size and whether it shows
// anything: a panel without content lets clicks through to the game.
import { html, useEffect, useLayoutEffect, useRef, useState } from '../kit/preact.js';
import { errorText, invoke, unlessSame, useEvent } from '../kit/commands.js';
import { formatCount, formatDuration } from '../kit/format.js';
import { skillName } from '../kit/names.js';

export const REFRESH_MS = 250;

/** Titles and the snapshot lists of the item panels. */
export const PANELS = {
  cooldown: { title: 'Cooldowns', list: 'cooldowns' },
  buff: { title: 'Buffs', list: 'buffs' },
  target: { title: 'Target debuffs', list: 'targetDebuffs' },
  targetBuff: { title: 'Target buffs', list: 'targetBuffs' },
  targetCooldown: { title: 'Target cooldowns', list: 'targetCooldowns' },
  bossCast: { title: 'Boss casts' },
  allyCooldown: { title: 'Ally cooldowns', list: 'allyCooldowns' },
  targetStats: { title: 'Target' },
  pvpTeams: { title: 'PvP teams' },
  notify: { title: 'Notifications' },
};

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const list = (x) => (Array.isArray(x) ? x : []);

/** 0 -> "ready", 3400 -> "3.4", 12000 -> "12", 65000 -> "01:05". */
export function formatRemaining(ms) {
  const x = num(ms);
  if (x <= 0) return 'ready';
  if (x < 10000) return (Math.floor(x / 100) / 10).toFixed(1);
  if (x < 60000) return String(Math.floor(x / 1000));
  return formatDuration(x);
}

const HIDDEN_EVERY = 4;

/** Calls `name` now and every `period` ms (every fourth time while hidden); a call still out is not repeated. */
function usePoll(name, args, period) {
  const [state, setState] = useState({ data: undefined, error: null });
  const askedAt = useRef(-1);  // when the call of the latest answer was made
  const key = JSON.stringify(args ?? {});
  useEffect(() => {
    let live = true;
    let busy = false;
    let skipped = 0;
    // A panel is shown only once its page reports content, so a hidden one
    // still asks, only less often.
    const tick = () => {
      if (busy) return;
      if (document.hidden && ++skipped % HIDDEN_EVERY !== 0) return;
      busy = true;
      const started = performance.now();
      invoke(name, args).then(
        (data) => {
          if (!live) return;
          askedAt.current = started;
          setState((s) => unlessSame(s, { data, error: null }));
        },
        (error) => { if (live) setState((s) => ({ data: s.data, error: errorText(error) })); })
        .finally(() => { busy = false; });
    };
    tick();
    const timer = setInterval(tick, period);
    return () => { live = false; clearInterval(timer); };
  }, [name, key, period]);
  return { ...state, askedAt: askedAt.current };
}

function Fill({ share }) {
  const width = Math.max(0, Math.min(1, num(share))) * 100;
  return html`<div class="assist-fill" style=${{ width: width + '%' }}></div>`;
}

/** One cooldown, buff or debuff. */
export function ItemRow({ item }) {
  const remaining = num(item.remainingMs);
  const duration = num(item.durationMs);
  const stacks = item.stackCount;
  const maxCharges = num(item.maxCharges);
  return html`<div class=${'assist-item' + (remaining <= 0 ? ' ready' : '')} data-code=${String(item.skillCode)}>
    <${Fill} share=${duration > 0 ? remaining / duration : 0} />
    <span class="assist-name kit-ellipsis">${skillName(item.skillCode)}</span>
    ${typeof stacks === 'number' && stacks > 1 ? html`<span class="assist-stacks">×${String(stacks)}</span>` : null}
    ${maxCharges > 0 ? html`<span class="assist-charges">${String(num(item.charges))}/${String(maxCharges)}</span>` : null}
    <span class="assist-time kit-num">${formatRemaining(remaining)}</span>
  </div>`;
}

function CastRow({ cast }) {
  const total = num(cast.castMs);
  const done = total > 0 ? (total - num(cast.remainingMs)) / total : 1;
  return html`<div class=${'assist-item assist-cast' + (cast.targetIsMe ? ' on-me' : '')} data-code=${String(cast.skillCode)}>
    <${Fill} share=${done} />
    <span class="assist-name kit-ellipsis">${skillName(cast.skillCode)}</span>
    ${cast.targetIsMe ? html`<span class="assist-on-me">on you</span>` : null}
    <span class="assist-time kit-num">${formatRemaining(cast.remainingMs)}</span>
  </div>`;
}

function StatsView({ stats }) {
  const value = (x) => (typeof x === 'number' && x > 0 ? formatCount(x) : '–');
  return html`<div class="assist-stats">
    <span class="assist-stats-name kit-ellipsis">${String(stats.nickname ?? '')}</span>
    <span class="assist-stats-value">GS <b>${value(stats.gearScore)}</b></span>
    <span class="assist-stats-value">CP <b>${value(stats.combatPower)}</b></span>
  </div>`;
}

function MemberRow({ member }) {
  const max = num(member.maxHp);
  const share = member.dead ? 0 : (max > 0 ? num(member.hp) / max : 0);
  return html`<div class=${'assist-item assist-member' + (member.dead ? ' dead' : '')} data-id=${String(member.id)}>
    <${Fill} share=${share} />
    <span class="assist-name kit-ellipsis">${String(member.name ?? '')}</span>
    <span class="assist-time kit-num">${member.dead ? 'dead' : Math.round(share * 100) + '%'}</span>
  </div>`;
}

/** The body of a panel from its data; null when it has nothing to show. */
function body(kind, data) {
  if (kind === 'notify') {
    const toasts = list(data);
    if (toasts.length === 0) return null;
    return toasts.map((t) => html`<div class="assist-toast" key=${t.id} data-tone=${String(t.tone ?? '')}>${String(t.text ?? '')}</div>`);
  }
  if (kind === 'pvpTeams') {
    const own = list(data?.teams?.own?.members);
    const opponents = list(data?.teams?.opponents?.members);
    if (own.length === 0 && opponents.length === 0) return null;
    const side = (members, name) => html`<div class=${'assist-side ' + name}>
      ${members.map((m) => html`<${MemberRow} key=${m.id} member=${m} />`)}</div>`;
    return html`<div class="assist-teams">${side(own, 'own')}${side(opponents, 'opponents')}</div>`;
  }
  if (!data || typeof data !== 'object') return null;
  if (kind === 'targetStats') return data.targetStats ? html`<${StatsView} stats=${data.targetStats} />` : null;
  if (kind === 'bossCast') {
    const casts = list(data.bossCasts);
    const cooldowns = list(data.bossCooldowns);
    if (casts.length === 0 && cooldowns.length === 0) return null;
    return [
      ...casts.map((c) => html`<${CastRow} key=${'c' + c.casterId + ':' + c.skillCode} cast=${c} />`),
      ...cooldowns.map((i) => html`<${ItemRow} key=${'d' + i.casterId + ':' + i.skillCode} item=${i} />`),
    ];
  }
  const items = list(data[PANELS[kind].list]);
  if (kind === 'allyCooldown' && items.length === 0 && !data.allyName) return null;
  if (items.length === 0 && kind !== 'allyCooldown') return null;
  const rows = items.map((i) => html`<${ItemRow} key=${i.casterId + ':' + i.skillCode} item=${i} />`);
  if (kind === 'allyCooldown') {
    return [html`<div class="assist-ally kit-ellipsis" key="ally">${String(data.allyName ?? '')}</div>`, ...rows];
  }
  return rows;
}

function PanelFrame({ kind, data, error }) {
  const ref = useRef(null);
  const last = useRef('');
  const content = body(kind, data);
  const hasContent = content !== null;
  // Reported after every render that changed the drawn size or content.
  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    const width = Math.max(1, Math.ceil(box?.width ?? 1));
    const height = Math.max(1, Math.ceil(box?.height ?? 1));
    const report = `${width}x${height}:${hasContent}`;
    if (report === last.current) return;
    last.current = report;
    invoke('set_combat_assist_size', { panel: kind, width, height, hasContent }).catch(() => {});
  });
  const drag = (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    invoke('combat_assist_start_drag', { panel: kind }).catch(() => {});
  };
  if (!hasContent && error === null) return html`<div class="assist-panel empty" ref=${ref}></div>`;
  return html`<div class=${'assist-panel' + (hasContent ? '' : ' empty')} ref=${ref} data-kind=${kind}>
    ${hasContent ? html`<header class="assist-head">
      <span class="assist-grip" title="Drag to move" onMouseDown=${drag}>⠿</span>
      <span class="assist-title">${PANELS[kind].title}</span>
    </header>` : null}
    ${hasContent ? html`<div class="assist-body">${content}</div>` : null}
    ${error !== null ? html`<div class="assist-error kit-error">${error}</div>` : null}
  </div>`;
}

function SnapshotPanel({ kind }) {
  const state = usePoll('get_combat_assist', { panel: kind }, REFRESH_MS);
  return html`<${PanelFrame} kind=${kind} data=${state.data} error=${state.error} />`;
}

// A pushed toast shows at once, not at the next answer of the timer, which
// the web engine slows in a window not shown yet; the answer of a call made
// after the push replaces it.
function NotifyPanel() {
  const state = usePoll('get_notify_toasts', {}, REFRESH_MS);
  const [pushed, setPushed] = useState(null);
  useEvent('notify-toasts', (list) => setPushed({ list, at: performance.now() }));
  const data = pushed && pushed.at > state.askedAt ? pushed.list : state.data;
  return html`<${PanelFrame} kind="notify" data=${data} error=${state.error} />`;
}

function TeamsPanel() {
  const [data, setData] = useState(null);
  useEvent('pvp-team-snapshot', (payload) => setData(payload ?? null));
  return html`<${PanelFrame} kind="pvpTeams" data=${data} error=${null} />`;
}

/** The panel of a kind; nothing for a page opened without a known kind. */
export function AssistPanel({ kind }) {
  if (!Object.hasOwn(PANELS, kind)) return null;
  if (kind === 'notify') return html`<${NotifyPanel} />`;
  if (kind === 'pvpTeams') return html`<${TeamsPanel} />`;
  return html`<${SnapshotPanel} kind=${kind} />`;
}
