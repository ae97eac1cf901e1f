// The history of saved boss fights: the list (newest first) with its
// dungeon and boss filters, the run statistics of the chosen boss, deleting
// one fight or all of them behind a confirmation, export, and the fight page
// of an opened fight.
import { html, useEffect, useMemo, useRef, useState } from '../kit/preact.js';
import { CommandStatus, errorText, invoke, useAction, useCommand, useHistoryChanged, useStateEvent } from '../kit/commands.js';
import { formatDuration, formatNumber } from '../kit/format.js';
import { totalScope } from '../kit/names.js';
import { repaintPage } from '../kit/layout.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';
import { FightFiles, fightLabel } from './fight_files.js';
import { FightPage, dungeonOf, exportFight, formatDate, killedOf, ownActorId, useOwnCharacters } from './fight.js';
import { recordDamage } from './replay_model.js';
import { loadToolStyle } from './style.js';

loadToolStyle('history.css');

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
// The run statistics command reads at most this many records.
const RUN_STATS_LIMIT = 256;

const partyDps = (f) => num(f.totalDamage) / Math.max(1, num(f.durationMs) / 1000);

function median(values) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const UPLOAD = { ok: 'Uploaded', pending: 'Pending', failed: 'Failed', off: 'Off', '': '–' };

/**
 * What each listed fight's record tells beyond its summary, read from the
 * records one after another: the own character's DPS (null: not in it) and
 * whether the totals count adds beside the boss (more damage than the boss
 * took alone). A fight saved again is read again: each value is kept with
 * the number of saves heard when it was asked for, and shown until the new
 * one is in.
 */
function useRecordFacts(fights, own) {
  const [cache, setCache] = useState(() => new Map());
  const [saves, setSaves] = useState(() => new Map());
  useHistoryChanged((change) => {
    if (change?.change === 'save' && change.id) setSaves((old) => new Map(old).set(change.id, (old.get(change.id) ?? 0) + 1));
  });
  // Another own character reads every record again.
  useEffect(() => setCache((old) => (old.size ? new Map() : old)), [own]);
  const wanted = fights.map((f) => [f.id, saves.get(f.id) ?? 0])
    .filter(([id, save]) => cache.get(id)?.save !== save).map(([id, save]) => id + ' ' + save).join('\n');
  // One reader at a time, one record after another: a list that changes
  // meanwhile is taken up after the record being read, never read twice.
  const reader = useRef({ busy: false, live: true, wanted: [], own: undefined, done: new Set() });
  useEffect(() => () => { reader.current.live = false; }, []);
  useEffect(() => {
    const r = reader.current;
    if (r.own !== own) r.done = new Set();
    r.own = own;
    r.wanted = wanted && own !== undefined ? wanted.split('\n') : [];
    if (r.busy) return;
    r.busy = true;
    (async () => {
      while (r.live && r.wanted.length > 0) {
        const entry = r.wanted.shift();
        if (r.done.has(entry)) continue;
        const [id, save] = entry.split(' ');
        const asked = r.own;
        let value = { dps: null, adds: null };
        try {
          const fight = await invoke('load_fight', { id });
          const ownId = ownActorId(fight, asked);
          const dps = ownId === null ? null : (recordDamage(fight).get(ownId) ?? 0) / Math.max(1, num(fight.durationMs) / 1000);
          // Said only where the record tells: more damage than the boss took.
          const boss = fight.details?.totalTargetDamage;
          value = { dps, adds: fight.bossAdds !== false && typeof boss === 'number' && num(fight.totalDamage) > boss };
        } catch {
          value = { dps: null, adds: null };
        }
        if (!r.live || asked !== r.own) continue;
        r.done.add(entry);
        setCache((old) => new Map(old).set(id, { ...value, save: Number(save) }));
      }
      r.busy = false;
    })();
  }, [wanted, own]);
  return cache;
}

function RunStats({ boss, fights }) {
  const ids = useMemo(() => fights.slice(0, RUN_STATS_LIMIT).map((f) => f.id), [fights]);
  const stats = useCommand('get_fight_run_stats', { ids });
  const kills = fights.filter(killedOf);
  const times = kills.map((f) => num(f.durationMs));
  const dps = fights.map(partyDps);
  const list = Array.isArray(stats.data) ? stats.data : [];
  const deaths = list.reduce((sum, s) => sum + num(s.deaths), 0);
  const stones = list.some((s) => typeof s.spiritstones === 'number')
    ? list.reduce((sum, s) => sum + num(s.spiritstones), 0) : null;
  const players = new Map();
  for (const run of list) {
    for (const p of run.players ?? []) {
      const key = p.nickname + '\u0000' + p.serverTag;
      const row = players.get(key) ?? { name: p.nickname, job: p.job, runs: 0, deaths: 0, stones: null };
      row.runs += 1;
      row.deaths += num(p.deaths);
      if (typeof p.spiritstones === 'number') row.stones = (row.stones ?? 0) + p.spiritstones;
      players.set(key, row);
    }
  }
  const fact = (label, value, cls) => html`<div class=${'run-fact ' + cls}><span>${label}</span><b>${value}</b></div>`;
  return html`<section class="run-stats">
    <h4 class="kit-ellipsis">${boss}</h4>
    <div class="run-facts">
      ${fact('Runs', String(fights.length), 'runs')}
      ${fact('Kills', String(kills.length), 'kills')}
      ${fact('Best time', times.length ? formatDuration(Math.min(...times)) : '–', 'best-time')}
      ${fact('Median time', times.length ? formatDuration(median(times)) : '–', 'median-time')}
      ${fact('Best DPS', dps.length ? formatNumber(Math.max(...dps)) : '–', 'best-dps')}
      ${fact('Median DPS', dps.length ? formatNumber(median(dps)) : '–', 'median-dps')}
      ${fact('Deaths', stats.data ? String(deaths) : '…', 'deaths')}
      ${fact('Spiritstones', stats.data ? (stones === null ? '–' : String(stones)) : '…', 'stones')}
    </div>
    <${CommandStatus} state=${stats} />
    ${players.size ? html`<table class="run-players"><thead><tr><th>Player</th><th class="kit-num">Runs</th>
      <th class="kit-num">Deaths</th><th class="kit-num">Spiritstones</th></tr></thead>
      <tbody>${[...players.values()].map((p) => html`<tr key=${p.name}><td class="kit-ellipsis">${p.name}</td>
        <td class="kit-num">${p.runs}</td><td class="kit-num">${p.deaths}</td>
        <td class="kit-num">${p.stones === null ? '–' : p.stones}</td></tr>`)}</tbody></table>` : null}
  </section>`;
}

/**
 * The fights the program holds unwritten (another process holds the
 * history's lock, or the folder cannot be locked or written) and why, as
 * the program says; gone once they are written.
 */
function UnsavedFights() {
  const asked = useCommand('get_history_unsaved', {});
  const [pushed, setPushed] = useState(null);
  useStateEvent('history-unsaved', setPushed);
  const now = pushed ?? asked.data;
  if (!now || !(num(now.waiting) > 0)) return null;
  const count = num(now.waiting) === 1 ? '1 fight waits' : `${num(now.waiting)} fights wait`;
  return html`<p class="history-unsaved kit-error" role="alert">${count} unsaved${now.reason ? ': ' + now.reason : ''}</p>`;
}

function Confirm({ text, onYes, onNo, pending }) {
  return html`<div class="history-confirm" role="alertdialog">
    <span class="kit-ellipsis">${text}</span>
    <button type="button" class="kit-button confirm-yes" disabled=${pending} onClick=${onYes}>Delete</button>
    <button type="button" class="kit-button confirm-no" onClick=${onNo}>Cancel</button>
  </div>`;
}

function OpenedFight({ id, ownOf, onBack, onExport }) {
  const state = useCommand('load_fight', { id });
  // Saved again (a longer replay, say) or uploaded: the page shows the record as it now is.
  useHistoryChanged((change) => { if (!change?.id || change.id === id) state.refresh(); });
  if (!state.data) {
    return html`<div class="fight-page"><button type="button" class="kit-button" onClick=${onBack}>‹ Back</button>
      <${CommandStatus} state=${state} /></div>`;
  }
  return html`<${FightPage} fight=${state.data} ownId=${ownOf(state.data)} onBack=${onBack} onExport=${onExport}
    onReplay=${(fightId) => invoke('open_tool_panel', { kind: 'replay', payload: { id: fightId } }).catch(() => {})} />`;
}

export function HistoryView({ kind, payload }) {
  const list = useCommand('get_fight_history', {});
  const own = useOwnCharacters();
  const [fights, setFights] = useState(undefined);
  useEffect(() => { if (Array.isArray(list.data)) setFights(list.data); }, [list.data]);
  const [dungeon, setDungeon] = useState('*');
  const [boss, setBoss] = useState('*');
  const [confirm, setConfirm] = useState(null);
  const [opened, setOpened] = useState(null);
  // A note belongs to the page it was made on (the list, or one fight).
  const [note, setNote] = useState(null);
  useEffect(() => setNote((n) => (n && n.page === opened ? n : null)), [opened]);
  useEffect(() => { if (payload && typeof payload.id === 'string') setOpened(payload.id); }, [payload]);
  const removeOne = useAction('delete_fight');
  const removeAll = useAction('delete_all_fights');
  // Every save, import, deletion and upload status, from here or elsewhere.
  useHistoryChanged((change) => {
    list.refresh();
    const gone = change?.change === 'deleteAll' || (change?.change === 'delete' && change.id === opened);
    if (opened !== null && gone) {
      const fight = (fights ?? []).find((f) => f.id === opened);
      setOpened(null);
      setNote({ text: (fight ? fightLabel(fight) : 'The fight') + ' was deleted', page: null });
    }
  });

  const all = fights ?? [];
  const dungeons = useMemo(() => [...new Set(all.map(dungeonOf))].sort(), [fights]);
  const inDungeon = all.filter((f) => dungeon === '*' || dungeonOf(f) === dungeon);
  const bosses = [...new Set(inDungeon.map((f) => f.bossName))].sort();
  const shown = inDungeon.filter((f) => boss === '*' || f.bossName === boss);
  const facts = useRecordFacts(shown, own);

  const exportOne = async (fight) => {
    const page = opened;
    setNote(null);
    try {
      const path = await exportFight(fight);
      if (path) setNote({ text: 'Exported ' + path, page });
    } catch (error) {
      setNote({ text: errorText(error), error: true, page });
    }
    repaintPage();
  };
  const confirmed = async () => {
    const what = confirm;
    const done = what.all ? await removeAll.run() : await removeOne.run({ id: what.id });
    setConfirm(null);
    if (done === undefined) return;
    if (!what.all && opened === what.id) setOpened(null);
    list.refresh();
  };
  const deleteError = removeOne.error ?? removeAll.error;

  return html`<main class="kit-view tool-frame history">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${confirm ? html`<${Confirm} text=${confirm.text} pending=${removeOne.pending || removeAll.pending}
        onYes=${confirmed} onNo=${() => setConfirm(null)} />` : null}
      <${UnsavedFights} />
      ${deleteError ? html`<p class="kit-error history-error">${deleteError}</p>` : null}
      ${note && note.page === opened ? html`<p class=${'history-note' + (note.error ? ' kit-error' : '')}
        role=${note.error ? 'alert' : 'status'}>${note.text}</p>` : null}
      ${opened ? html`<${OpenedFight} id=${opened} ownOf=${(f) => ownActorId(f, own)}
          onBack=${() => setOpened(null)} onExport=${exportOne} />` : null}
      <div class="history-list" hidden=${opened !== null}>
        ${fights === undefined ? html`<${CommandStatus} state=${list} />` : null}
        ${fights !== undefined ? html`<div class="history-filters">
          <label>Dungeon <select class="kit-select filter-dungeon" value=${dungeon}
              onChange=${(e) => { setDungeon(e.currentTarget.value); setBoss('*'); }}>
            <option value="*">All</option>
            ${dungeons.map((d) => html`<option value=${d}>${d || 'Unknown'}</option>`)}
          </select></label>
          <label>Boss <select class="kit-select filter-boss" value=${boss} onChange=${(e) => setBoss(e.currentTarget.value)}>
            <option value="*">All</option>
            ${bosses.map((b) => html`<option value=${b}>${b}</option>`)}
          </select></label>
          <span class="history-count">${shown.length} of ${all.length}</span>
          <button type="button" class="kit-button delete-all" disabled=${all.length === 0}
            onClick=${() => setConfirm({ all: true, text: `Delete all ${all.length} saved fights?` })}>Delete all</button>
        </div>` : null}
        <${FightFiles} onChanged=${list.refresh}
          onNote=${(text, error = false) => setNote(text === null ? null : { text, error, page: null })} />
        ${boss !== '*' && shown.length > 0 ? html`<${RunStats} key=${boss + dungeon} boss=${boss} fights=${shown} />` : null}
        ${fights !== undefined && all.length === 0 ? html`<p class="history-empty kit-status">No saved fights yet: a boss fight is saved here when it ends.</p>` : null}
        ${shown.length > 0 ? html`<table class="history-fights">
          <thead><tr><th>Boss</th><th>Dungeon</th><th>Date</th><th class="kit-num">Time</th><th>Result</th>
            <th class="kit-num" title="The party's damage to the boss and, where the row says so, its adds">Party dmg</th><th class="kit-num">Own DPS</th><th>Upload</th><th></th></tr></thead>
          <tbody>${shown.map((f) => html`<tr key=${f.id} data-id=${f.id} class="fight-row" onClick=${() => setOpened(f.id)}>
            <td class="fight-boss kit-ellipsis">${f.bossName}</td>
            <td class="fight-dungeon kit-ellipsis">${dungeonOf(f) || '–'}</td>
            <td class="fight-date">${formatDate(f.startTimeMs)}</td>
            <td class="fight-duration kit-num">${formatDuration(f.durationMs)}</td>
            <td class=${'fight-result ' + (killedOf(f) ? 'killed' : 'wiped')}>${killedOf(f) ? 'Killed' : 'Not killed'}</td>
            <td class="fight-damage kit-num">${formatNumber(f.totalDamage)}${facts.get(f.id)?.adds === true
              ? html`<span class="fight-damage-scope" title="Party damage and own DPS count the adds fought beside the boss">${totalScope(true)}</span>` : null}</td>
            <td class="fight-own kit-num">${facts.has(f.id) ? (facts.get(f.id).dps === null ? '–' : formatNumber(facts.get(f.id).dps)) : '…'}</td>
            <td class="fight-upload">${UPLOAD[f.uploadStatus] ?? f.uploadStatus}</td>
            <td class="fight-actions" onClick=${(e) => e.stopPropagation()}>
              <button type="button" class="kit-button fight-export" title="Export as JSON" onClick=${() => exportOne(f)}>Export</button>
              <button type="button" class="kit-button fight-delete" title="Delete"
                onClick=${() => setConfirm({ id: f.id, text: `Delete ${fightLabel(f)}, ${formatNumber(f.totalDamage)} damage?` })}>×</button>
            </td>
          </tr>`)}</tbody>
        </table>` : null}
      </div>
    </section>
  </main>`;
}
