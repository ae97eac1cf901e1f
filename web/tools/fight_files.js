// Fights as files: a fight record exported from History (here or on another
// computer) read back into the history, and a fight's replay written out
// by the program.
import { html, useState } from '../kit/preact.js';
import { errorText, invoke, useCommand, useHistoryChanged } from '../kit/commands.js';
import { formatDate, formatDuration } from '../kit/format.js';
import { repaintPage } from '../kit/layout.js';

/** The fight record a file holds, or the reason it holds none. */
export function readFightFile(text) {
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return { error: 'This file is not JSON' };
  }
  if (!record || typeof record !== 'object' || Array.isArray(record)) return { error: 'This file holds no fight record' };
  if (typeof record.id !== 'string' || record.id === '') return { error: 'This fight record has no id' };
  return { record };
}

/** A fight as the replay picker lists it: "Vorgath the Ashen · 2023-11-14 22:13 · 04:05". */
export function fightLabel(fight) {
  return [fight.bossName, formatDate(fight.startTimeMs), formatDuration(fight.durationMs)].join(' · ');
}

/**
 * The import button and the replay export with its picker. What they did is
 * told through `onNote(text, error)` (`onNote(null)`: nothing to say), so
 * the page shows one note, the newest.
 */
export function FightFiles({ onChanged, onNote }) {
  const replays = useCommand('get_replay_fights', {});
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  // The picker holds the fights saved now: a fight saved, deleted or imported anywhere.
  useHistoryChanged(() => replays.refresh());
  const list = Array.isArray(replays.data) ? replays.data : [];
  const fight = list.find((f) => f.id === chosen) ?? list[0] ?? null;
  const id = fight?.id ?? '';
  const done = (text, error = false) => { setBusy(false); onNote(text, error); };

  const importFile = (file) => {
    if (!file) return;
    setBusy(true);
    onNote(null);
    file.text().then((text) => {
      const read = readFightFile(text);
      if (read.error) return done(read.error, true);
      const name = read.record.bossName || read.record.id;
      // A saved fight is never replaced: a taken id gets the import a new one.
      return invoke('save_fight', { record: read.record }).then((savedAs) => {
        done(typeof savedAs === 'string' && savedAs !== read.record.id
          ? 'Imported ' + name + ' as ' + savedAs + ': a fight with its id was already saved' : 'Imported ' + name);
        onChanged?.();
      }, (error) => done('Not imported: ' + errorText(error), true));
    }, (error) => done(errorText(error), true));
  };
  const exportReplay = () => {
    setBusy(true);
    onNote(null);
    // The program writes the file where the player picks; null: cancelled.
    invoke('export_fight_replay_file', { id, dialog: true }).then((path) => {
      if (typeof path === 'string') done('Exported ' + path);
      else setBusy(false);
    }, (error) => done(errorText(error), true)).finally(repaintPage);
  };
  return html`<div class="fight-files">
    <label class="kit-button fight-import">Import a fight…
      <input type="file" accept=".json,application/json" hidden disabled=${busy}
             onChange=${(e) => { importFile(e.currentTarget.files?.[0]); e.currentTarget.value = ''; }} /></label>
    <select class="kit-select fight-replay-choice" value=${id} disabled=${list.length === 0} onChange=${(e) => setChosen(e.currentTarget.value)}>
      ${list.length === 0 ? html`<option value="">No replays</option>` : null}
      ${list.map((f) => html`<option key=${f.id} value=${f.id}>${fightLabel(f)}</option>`)}
    </select>
    <button type="button" class="kit-button fight-replay-export" disabled=${!id || busy} onClick=${exportReplay}>Export replay</button>
  </div>`;
}
