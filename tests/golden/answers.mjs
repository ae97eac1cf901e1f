// The meter's answers on simulated sessions, held against recorded ones.
// A rework of the store or the decoders must leave every answer and every
// saved file as it was: this runs a fixed set of commands through meterctl on
// the party session, the long session, 25 minutes of the grind (mobs
// killed by the hundred, six bosses of which one is left behind, players
// coming and going) and the party session with its boss killed twice,
// finalises each into the history, loads what was saved, replays the party
// session's packet log (whose meter must equal its capture's),
// and compares each answer, keys sorted and wall-clock times blanked, with
// tests/golden/answers.json.
//
//   node answers.mjs BUILD_DIR            compare (exit 1 on a difference)
//   node answers.mjs BUILD_DIR --update   record the answers anew
//   node answers.mjs BUILD_DIR --dump DIR write each answer to DIR, to diff
//                                         two builds' answers by hand
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, writeFileSync, readdirSync, statSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const goldenFile = join(here, 'answers.json');
const [buildDir, mode, dumpDir] = process.argv.slice(2);
if (!buildDir) {
  console.error('usage: answers.mjs BUILD_DIR [--update | --dump DIR]');
  process.exit(2);
}
const simulator = join(buildDir, 'tools/session_simulator/session_simulator');
const meterctl = join(buildDir, 'tools/meterctl/meterctl');

// Lists of records come in hash-table order, which varies between runs (and
// is no promise of the answer): they are compared as sets.
// Keys whose values come from the machine's clock while the commands run,
// not from the capture.
const wallClockKeys = new Set(['nowMs']);

function normalise(value, key) {
  if (Array.isArray(value)) {
    const items = value.map((item) => normalise(item));
    if (!items.every((item) => item && typeof item === 'object' && !Array.isArray(item))) return items;
    return items
      .map((item) => [JSON.stringify(item), item])
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([, item]) => item);
  }
  if (value && typeof value === 'object') {
    const out = {};
    for (const name of Object.keys(value).sort()) out[name] = normalise(value[name], name);
    return out;
  }
  if (wallClockKeys.has(key) && typeof value === 'number' && value > 1e12) return '<wall clock>';
  return value;
}

function run(dataDir, pcap, finalise, commands) {
  const args = ['--data-dir', dataDir, '--pcap', pcap];
  if (finalise) args.push('--finalise');
  for (const [name, argument] of commands) {
    args.push(name);
    if (argument) args.push(JSON.stringify(argument));
  }
  const out = execFileSync(meterctl, args, { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = out.toString('utf8').split('\n').filter((line) => line.length > 0);
  if (lines.length !== commands.length) throw new Error(`meterctl answered ${lines.length} of ${commands.length}`);
  return lines.map((line) => JSON.parse(line));
}

function filesUnder(folder) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.push(path);
    }
  };
  walk(folder);
  return found;
}

function answersOf(session, work, options = [], label = session) {
  const pcap = join(work, `${label}.pcap`);
  execFileSync(simulator, [session, ...options, '--pcap', pcap], { stdio: 'ignore' });
  const answers = {};
  const put = (name, value) => {
    answers[`${label} ${name}`] = JSON.stringify(normalise(value));
  };

  // The live views, as the tick and the detail windows ask for them.
  const live = join(work, `${label}-live`);
  const [snapshot, context] = run(live, pcap, false, [['get_dps_snapshot'], ['get_details_context']]);
  put('get_dps_snapshot', snapshot);
  put('get_details_context', context);
  const target = context.currentTargetId || (context.targets[0] && context.targets[0].targetId) || 0;
  const actors = Object.keys(snapshot.map || {}).map(Number).sort((a, b) => a - b);
  const targetIds = context.targets.map((t) => t.targetId).sort((a, b) => a - b).slice(0, 4);
  const more = [['get_pvp_snapshot'], ['get_pvp_teams'], ['get_skill_details', { targetId: target }]];
  if (actors.length > 0) {
    more.push(['get_skill_details', { targetId: target, actorIds: actors.slice(0, 2) }]);
    more.push(['get_personal_skill_details', { targetIds, actorId: actors[0] }]);
  }
  const answered = run(join(work, `${label}-views`), pcap, false, more);
  more.forEach(([name, argument], i) => put(argument ? `${name} ${JSON.stringify(argument)}` : name, answered[i]));

  // The saved history: the record list, each record and replay, and the files.
  const saved = join(work, `${label}-saved`);
  const [history, replays] = run(saved, pcap, true, [['get_fight_history'], ['get_replay_fights']]);
  put('get_fight_history', history);
  put('get_replay_fights', replays);
  const ids = (Array.isArray(history) ? history : []).map((fight) => fight.id).filter(Boolean);
  for (const id of ids) {
    const [fight, view] = run(saved, pcap, false, [['load_fight', { id }], ['load_replay_view', { id }]]);
    put(`load_fight ${id}`, fight);
    put(`load_replay_view ${id}`, view);
  }
  // The saved JSON files as written, lists compared as sets; the replay
  // files are compressed hash-ordered events, compared through
  // load_replay_view above.
  for (const path of filesUnder(join(saved, 'history'))) {
    if (!path.endsWith('.json')) continue;
    put(`file ${relative(saved, path)}`, JSON.parse(readFileSync(path, 'utf8')));
  }
  return answers;
}

// The party fight's packet log replayed: the meter it leaves is the one
// its capture leaves.
function replayedAnswers(work) {
  const log = join(work, 'party-replayed.log');
  execFileSync(simulator, ['party', '--packet-log', log], { stdio: 'ignore' });
  const out = execFileSync(meterctl, ['--data-dir', join(work, 'party-replayed'), 'replay_file',
    JSON.stringify({ filePath: log }), 'get_dps_snapshot'], { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] });
  const [replayed, snapshot] = out.toString('utf8').split('\n').filter((line) => line.length > 0).map((line) => JSON.parse(line));
  return {
    'party replay_file': JSON.stringify(normalise(replayed)),
    'party replay_file get_dps_snapshot': JSON.stringify(normalise(snapshot)),
  };
}

const digest = (text) => createHash('sha256').update(text).digest('hex');

const work = mkdtempSync(join(process.env.TEST_TMPDIR || tmpdir(), 'golden-'));
let answers;
try {
  answers = {
    ...answersOf('party', work),
    ...answersOf('long', work),
    ...answersOf('grind', work, ['--seconds', '1500']),
    // One boss killed twice under the same id: two saved fights.
    ...answersOf('party', work, ['--kills', '2'], 'party-kills-2'),
    ...replayedAnswers(work),
  };
} finally {
  rmSync(work, { recursive: true, force: true });
}

if (mode === '--dump') {
  mkdirSync(dumpDir, { recursive: true });
  for (const [name, text] of Object.entries(answers)) {
    writeFileSync(join(dumpDir, name.replace(/[^A-Za-z0-9_.-]+/g, '_')), text + '\n');
  }
  console.log(`${Object.keys(answers).length} answers written to ${dumpDir}`);
  process.exit(0);
}

const now = Object.fromEntries(Object.entries(answers).map(([name, text]) => [name, { sha256: digest(text), bytes: text.length }]));
if (mode === '--update') {
  writeFileSync(goldenFile, JSON.stringify(now, null, 1) + '\n');
  console.log(`${Object.keys(now).length} answers recorded in ${goldenFile}`);
  process.exit(0);
}

const golden = JSON.parse(readFileSync(goldenFile, 'utf8'));
const differences = [];
if (answers['party replay_file get_dps_snapshot'] !== answers['party get_dps_snapshot']) {
  differences.push('party replay_file get_dps_snapshot: the packet log\'s meter differs from its capture\'s');
}
for (const name of new Set([...Object.keys(golden), ...Object.keys(now)])) {
  const was = golden[name];
  const is = now[name];
  if (!was) differences.push(`${name}: new answer (${is.bytes} bytes)`);
  else if (!is) differences.push(`${name}: answer missing`);
  else if (was.sha256 !== is.sha256) differences.push(`${name}: ${was.bytes} bytes before, ${is.bytes} now, content differs`);
}
if (differences.length > 0) {
  console.error(`answers differ from ${goldenFile}:\n  ${differences.join('\n  ')}`);
  console.error('dump both builds\' answers with --dump DIR and diff them; record with --update only when the change is meant');
  process.exit(1);
}
console.log(`${Object.keys(now).length} answers as recorded`);
