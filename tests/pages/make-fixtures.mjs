// Makes the page tests' fixtures from the real core: the simulated party
// session as a capture file, fed through meterctl, and the answers of the
// commands the pages call. A change in an answer that a page does not follow
// then fails its page test. Nothing here is written by hand.
//   node make-fixtures.mjs <build folder> <output folder>
// Writes <output>/<set>/<command>.json, each a list of {args, answer}: set
// "party" after the fight, set "empty" before any capture, set "checklist"
// after the encoder's counters session (one character with its readings),
// sets "bosses-fresh" and "bosses" before and after the encoder's Verteron
// field-boss timer session (sent one minute before now, so that its times
// lie around the page test's clock).
// "details" and "pvp" for those windows, "settings" on a fresh data folder
// ("settings-refused" with the streaming page's port taken, "settings-sections"
// with the sections' commands and refusals, "settings-unsaved" while another
// process holds the settings lock); "merchant" on a
// fresh data folder.
// set "assist" with the combat-assist panels after the fight and two toasts.
// sets "history" and "history-long" from the party fight and the long boss
// fight finalised into the history; "replay-default" the party fight's replay
// saved without reference data for its boss and adds; "replay-log" the
// party's packet log replayed twice; "history-unsaved" that log replayed
// where the history cannot be locked; "history-adds-off" the boss killed
// twice, saved with "Count boss adds" off; "history-resave-early",
// "-final", "-deleted" and "-empty" the same two kills saved early in the
// second, saved again, then deleted one after the other; "adds-on" and
// "adds-off" the party fight on Boss before and after "Count boss adds" was
// unticked.
// set "cubes" after the encoder's hidden-cube session stamped now (so that
// the character's position is fresh and the cubes have distances).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [build, out] = process.argv.slice(2);
if (!build || !out) {
  console.error('usage: node make-fixtures.mjs <build folder> <output folder>');
  process.exit(2);
}
const meterctl = join(build, 'tools/meterctl/meterctl');
const simulator = join(build, 'tools/session_simulator/session_simulator');
const encoder = join(build, 'tools/session_encoder/session_encoder');
const work = mkdtempSync(join(tmpdir(), 'page-fixtures-'));
// A 2x2 picture, as a page would cache one.
const TINY_PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVQI12P8z8DAwMDAxMDAwMAAAA0fAQH3BvBgAAAAAElFTkSuQmCC';

// Runs meterctl on a fresh data folder; one answer per call, in order.
// `finalise`: one pass of the fight save task after the capture; `program`:
// another meterctl (one beside its own reference data); `targetMode`: the
// mode chosen before the capture; `bossAdds`: "Count boss adds" ("off" or
// "on") before the capture; `exitCode`: the one meterctl is to end with.
// The "history-changed" payloads the last run printed (its event lines on
// standard error), in order.
let historyChanges = [];
// The payloads of the events NAME the last run printed, in order.
let lastEvents = '';
const eventsOf = (name) => lastEvents.split('\n').filter((line) => line.startsWith(`event ${name} `))
  .map((line) => JSON.parse(line.slice(`event ${name} `.length)));
function ask(name, pcap, calls, errorsExpected = false,
             { finalise = false, program = meterctl, targetMode, bossAdds, exitCode = 0 } = {}) {
  const argv = ['--data-dir', join(work, 'data-' + name)];
  if (targetMode) argv.push('--target-mode', targetMode);
  if (bossAdds) argv.push('--boss-adds', bossAdds);
  if (pcap) argv.push('--pcap', pcap);
  if (finalise) argv.push('--finalise');
  for (const call of calls) argv.push(call.command, JSON.stringify(call.args));
  const run = spawnSync(program, argv, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 30 });
  if (run.error) throw run.error;
  if (run.status !== exitCode) {
    throw new Error(`meterctl ${name} exited with ${run.status}, not ${exitCode}: ${run.stderr.slice(-2000)}`);
  }
  const text = run.stdout;
  const heard = 'event history-changed ';
  lastEvents = run.stderr;
  historyChanges = run.stderr.split('\n').filter((line) => line.startsWith(heard)).map((line) => JSON.parse(line.slice(heard.length)));
  const answers = text.split('\n').filter((line) => line.trim() !== '').map((line) => JSON.parse(line));
  if (answers.length !== calls.length) throw new Error(`meterctl answered ${answers.length} of ${calls.length} calls`);
  return calls.map((call, i) => {
    const answer = answers[i];
    if (!errorsExpected && answer && typeof answer === 'object' && !Array.isArray(answer) && Object.keys(answer).length === 1 &&
        typeof answer.error === 'string') {
      throw new Error(`${call.command} ${JSON.stringify(call.args)}: ${answer.error}`);
    }
    return { ...call, answer };
  });
}

// The capture file `from` as it stood at `seconds` of its clock, written to
// `to`: the fight cut short, as the live save task finds it on the way.
function captureUpTo(from, to, seconds) {
  const bytes = readFileSync(from);
  if (bytes.readUInt32LE(0) !== 0xa1b2c3d4) throw new Error(`${from} is not a little-endian pcap file`);
  let at = 24;
  while (at + 16 <= bytes.length && bytes.readUInt32LE(at) + bytes.readUInt32LE(at + 4) / 1e6 <= seconds) {
    at += 16 + bytes.readUInt32LE(at + 8);
  }
  writeFileSync(to, bytes.subarray(0, at));
}

function write(set, answered) {
  const folder = join(out, set);
  mkdirSync(folder, { recursive: true });
  const byCommand = new Map();
  for (const { command, args, answer } of answered) {
    if (!byCommand.has(command)) byCommand.set(command, []);
    byCommand.get(command).push({ args, answer });
  }
  for (const [command, list] of byCommand) {
    // A replay view is tens of megabytes: written compact.
    const compact = JSON.stringify(list);
    writeFileSync(join(folder, command + '.json'), (compact.length > 1e6 ? compact : JSON.stringify(list, null, 1)) + '\n');
  }
}

try {
  const pcap = join(work, 'party.pcap');
  const partyLog = join(work, 'party.log');
  execFileSync(simulator, ['party', '--pcap', pcap, '--packet-log', partyLog], { stdio: ['ignore', 'inherit', 'inherit'] });

  const [snapshot, admin, ownParty] = ask('snapshot', pcap, [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'is_admin', args: {} },
    { command: 'get_own_character', args: {} },
  ]);
  const target = snapshot.answer.targetId;
  const actors = Object.values(snapshot.answer.map).map((row) => row.actorId);
  if (actors.length === 0) throw new Error('the party session left no rows');
  // The meter page asks for one actor's skills on the current target.
  const details = ask('details', pcap,
    actors.map((id) => ({ command: 'get_skill_details', args: { targetId: target, actorIds: [id] } })));
  // The meter's lock, its window's bar and grip, its menu and its footer.
  const controls = ask('controls', null, [
    { command: 'set_click_through', args: { enabled: true } },
    { command: 'set_click_through', args: { enabled: false } },
    { command: 'start_drag', args: {} },
    { command: 'start_resize', args: {} },
    { command: 'check_for_update', args: {} },
    { command: 'get_settings', args: {} },
    { command: 'get_ping', args: {} },
    { command: 'get_app_version', args: {} },
    { command: 'is_development_build', args: {} },
    { command: 'get_aion2_window_title', args: {} },
    { command: 'get_clock_offset_ms', args: {} },
    { command: 'get_exe_dir', args: {} },
    { command: 'set_boss_adds_enabled', args: { enabled: false } },
    { command: 'set_boss_adds_enabled', args: { enabled: true } },
    { command: 'restart_target_only', args: { reason: 'meter menu' } },
    { command: 'reset_combat', args: {} },
  ]);
  write('party', [snapshot, admin, ownParty, ...details, ...controls]);
  // The own character after the party fight and a reset, in a mode whose
  // meter shows nobody (PvP on a boss fight), and after a restart on the
  // same data folder: the meter shows no rows, the program still names it.
  const [, reset, resetSnapshot, resetOwn] = ask('own', pcap, [
    { command: 'get_own_character', args: {} },
    { command: 'reset_combat', args: {} },
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_own_character', args: {} },
  ]);
  write('own-reset', [reset, resetSnapshot, resetOwn]);
  write('own-restart', ask('own', null, [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_own_character', args: {} },
    { command: 'get_capture_status', args: {} },
    { command: 'get_pvp_snapshot', args: {} },
    { command: 'get_pvp_teams', args: {} },
  ]));
  write('own-empty-mode', ask('own-empty-mode', pcap, [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_own_character', args: {} },
  ], false, { targetMode: 'pvpTargets' }));
  // The same fight with the automatic mode chosen: it chose Boss and, the
  // game having listed the party's members, shows the whole party.
  write('party-auto', ask('party-auto', pcap, [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_target_mode', args: {} },
    { command: 'get_settings', args: {} },
    { command: 'is_admin', args: {} },
    { command: 'get_ping', args: {} },
    { command: 'check_for_update', args: {} },
  ], false, { targetMode: 'autoTargets' }));

  // The combat-assist panels right after the fight, and the toast list.
  const panels = ['cooldown', 'buff', 'target', 'targetBuff', 'targetCooldown', 'bossCast', 'allyCooldown',
    'targetStats'];
  const assist = ask('assist', pcap, panels.map((panel) => ({ command: 'get_combat_assist', args: { panel } })));
  const toasts = ask('toasts', null, [
    { command: 'push_notify_toast', args: { text: 'Boss enrage in 30 s', tone: 'warn' } },
    { command: 'push_notify_toast', args: { text: 'Fight saved <b>now</b>', tone: '' } },
    { command: 'get_notify_toasts', args: {} },
  ]);
  write('assist', [...assist, ...toasts.slice(2)]);

  write('empty', ask('empty', null, [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'is_admin', args: {} },
    { command: 'check_for_update', args: {} },
    { command: 'get_character_checklist', args: {} },
    { command: 'get_own_character', args: {} },
    { command: 'get_party_room', args: {} },
    { command: 'get_hidden_cube_tracker', args: {} },
    { command: 'get_account_resources', args: {} },
    { command: 'get_pet_collection', args: {} },
    { command: 'get_merchant_card_state', args: {} },
    { command: 'read_cached_icon', args: { key: 'Icon_BMShop_Odenergy_A_001' } },
    { command: 'get_details_context', args: {} },
    { command: 'get_target_mode', args: {} },
  ]));

  // The checklist after the counters session, then with an account label.
  const counters = join(work, 'counters.pcap');
  execFileSync(encoder, ['counters', '--out', counters], { stdio: ['ignore', 'ignore', 'inherit'] });
  const [checklist, resources, pets, ownSnapshot, ownCounters] = ask('checklist', counters, [
    { command: 'get_character_checklist', args: {} },
    { command: 'get_account_resources', args: {} },
    { command: 'get_pet_collection', args: {} },
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_own_character', args: {} },
  ]);
  const key = checklist.answer.characters[0]?.key;
  if (!key) throw new Error('the counters session left no checklist character');
  const labelled = ask('checklist', null, [
    { command: 'set_checklist_account', args: { key, account: 'Alt' } },
    { command: 'get_character_checklist', args: {} },
  ]);
  const refused = ask('checklist-merge', null, [
    { command: 'merge_checklist_renamed_character', args: { oldKey: key, newKey: key } },
  ], true);
  // The icon cache: a picture written, then read back by its icon name.
  const icons = ask('icons', null, [
    { command: 'write_cached_icon', args: { key: 'Icon_BMShop_Soulcrystal_All', data: TINY_PNG } },
    { command: 'read_cached_icon', args: { key: 'Icon_BMShop_Soulcrystal_All' } },
    { command: 'read_cached_icon', args: { key: 'Icon_BMShop_Odenergy_A_001' } },
  ]);
  write('checklist', [checklist, resources, pets, ownSnapshot, ownCounters, ...refused, ...icons.slice(1)]);
  write('checklist-labelled', labelled);
  const bossCommands = ['get_field_boss_roster', 'get_field_boss_schedule', 'get_world_event_schedule']
    .map((command) => ({ command, args: {} }));
  write('bosses-fresh', ask('bosses-fresh', null, bossCommands));
  const bossSession = join(work, 'field-bosses.pcap');
  execFileSync(encoder, ['field-bosses', '--start-ms', String(Date.now() - 60_000), '--out', bossSession],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  write('bosses', ask('bosses', bossSession, bossCommands));
  // The details window on the party fight: the context, the current
  // target's details and the own character's personal skills on it.
  const [detailsSnapshot, context] = ask('details-context', pcap, [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_details_context', args: {} },
  ]);
  const current = context.answer.currentTargetId;
  const local = detailsSnapshot.answer.localPlayerId;
  // A boss's row counts its adds: their details are asked too.
  const addIds = context.answer.targets.find((t) => t.targetId === current)?.addTargetIds ?? [];
  write('details', [detailsSnapshot, context, ...ask('details-target', pcap, [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_skill_details', args: { targetId: current } },
    ...addIds.map((id) => ({ command: 'get_skill_details', args: { targetId: id } })),
    { command: 'get_personal_skill_details', args: { targetIds: [current], actorId: local } },
    { command: 'get_target_mode', args: {} },
    { command: 'get_settings', args: {} },
  ]).slice(1)]);

  // The PvP window after the encoder's arena fight, the meter in PvP mode.
  const arena = join(work, 'arena.pcap');
  execFileSync(encoder, ['arena', '--out', arena], { stdio: ['ignore', 'ignore', 'inherit'] });
  write('pvp', ask('pvp', arena, [
    { command: 'set_target_mode', args: { mode: 'pvpTargets' } },
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_pvp_snapshot', args: {} },
    { command: 'get_pvp_teams', args: {} },
    { command: 'get_own_character', args: {} },
  ]).slice(2));

  // The settings window on a fresh data folder; a log folder the logger
  // refuses while the debug log is on; a support report.
  write('settings', ask('settings', null, [
    { command: 'get_settings', args: {} },
    { command: 'get_performance_profile', args: {} },
    { command: 'get_capture_status', args: {} },
    { command: 'get_own_character', args: {} },
    { command: 'get_available_devices', args: {} },
    { command: 'get_diagnostic_status', args: {} },
    { command: 'get_default_log_dir', args: {} },
    { command: 'get_dps_snapshot', args: {} },
    { command: 'set_language', args: { language: 'de' } },
    { command: 'update_settings', args: { key: 'tools.dock.orientation', value: 'horizontal' } },
    { command: 'combat_assist_presets', args: { action: 'list' } },
    { command: 'boss_names_get', args: {} },
    { command: 'debug_status', args: {} },
    { command: 'get_fight_history', args: {} },
    { command: 'update_settings', args: { key: 'assist.enabled', value: 'true' } },
    { command: 'set_combat_assist_overlay', args: { enabled: true } },
    { command: 'update_settings', args: { key: 'notify.overlay', value: 'true' } },
    { command: 'set_notify_overlay', args: { enabled: true } },
    { command: 'get_cloud_merchant_offers', args: {} },
  ]));
  // The streaming page refused: its port is taken.
  const taken = createServer();
  await new Promise((resolve) => { taken.once('error', resolve); taken.listen(18747, '127.0.0.1', resolve); });
  try {
    write('settings-refused', ask('settings-refused', null, [
      { command: 'configure_obs_source', args: { enabled: true } },
    ], true));
  } finally {
    taken.close();
  }
  // A change made while another process holds the settings lock: kept, and
  // said not to be written (meterctl ends with 3 as it still is not).
  const lockedData = join(work, 'data-settings-unsaved');
  mkdirSync(lockedData, { recursive: true, mode: 0o700 });
  const holder = spawn('flock', [lockedData, '-c', 'echo held; read line'], { stdio: ['pipe', 'pipe', 'ignore'] });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', () => reject(new Error('flock could not hold the settings lock')));
  });
  try {
    write('settings-unsaved', ask('settings-unsaved', null, [
      { command: 'update_settings', args: { key: 'assist.enabled', value: 'true' } },
    ], true, { exitCode: 3 }));
  } finally {
    holder.stdin.end();
  }
  // The settings sections' commands on a fresh data folder: presets saved
  // and applied, the refusals a player can meet, a stored upload token.
  write('settings-sections', ask('settings-sections', null, [
    { command: 'combat_assist_presets', args: { action: 'list' } },
    { command: 'combat_assist_presets', args: { action: 'save', name: 'Raid', bind: false } },
    { command: 'combat_assist_presets', args: { action: 'apply', name: 'Raid', bind: false } },
    { command: 'combat_assist_presets', args: { action: 'save', name: 'Solo', bind: true } },
    { command: 'combat_assist_presets', args: { action: 'save', name: '', bind: false } },
    { command: 'update_settings', args: { key: 'assist.enabled', value: 'true' } },
    { command: 'set_combat_assist_overlay', args: { enabled: true } },
    { command: 'set_tool_lock', args: { kind: 'cubes', locked: true } },
    { command: 'push_notify_toast', args: { text: 'This is how a notification looks.', tone: 'warn', ttlMs: 5000 } },
    { command: 'update_settings', args: { key: 'vavUzuve.uploadToken', value: 'tok-secret' } },
    { command: 'boss_names_get', args: {} },
    { command: 'boss_names_refresh', args: {} },
    { command: 'check_for_update', args: {} },
    { command: 'debug_status', args: {} },
    { command: 'test_auto_hide', args: {} },
    { command: 'replay_file', args: { filePath: '/nonexistent/packets.log' } },
    { command: 'bind_local_actor_id', args: { actorId: 4242 } },
    { command: 'get_capture_status', args: {} },
    { command: 'get_own_character', args: {} },
    { command: 'get_settings', args: {} },
  ], true));
  // A diagnostic recording started and stopped, then again with the debug
  // log switched on by hand first.
  write('settings-recording', ask('settings-recording', null, [
    { command: 'set_diagnostic_recording', args: { enabled: true } },
    { command: 'set_diagnostic_recording', args: { enabled: false } },
    { command: 'set_debug_logging', args: { enabled: true } },
    { command: 'get_diagnostic_status', args: {} },
    { command: 'set_diagnostic_recording', args: { enabled: true } },
    { command: 'set_diagnostic_recording', args: { enabled: false } },
  ]));
  write('settings-report', ask('settings-report', null, [
    { command: 'export_diagnostic_report', args: {} },
    { command: 'get_diagnostic_status', args: {} },
  ]));

  // The party fight saved by the fight save task, beside a copy of it saved
  // without its replay. This meterctl's reference data knows the boss and
  // its adds, as the game's data does, so the replay's rebuilt damage
  // matches the record.
  const bin = join(work, 'bin');
  mkdirSync(join(bin, 'data/i18n/skills'), { recursive: true });
  mkdirSync(join(bin, 'data/i18n/npcs'), { recursive: true });
  writeFileSync(join(bin, 'data/i18n/skills/en.json'), '{}');
  writeFileSync(join(bin, 'data/i18n/npcs/en.json'),
                JSON.stringify({ 2400001: { name: 'Vorgath the Ashen', isBoss: true }, 2100001: { name: 'Ashen Hound' } }));
  copyFileSync(meterctl, join(bin, 'meterctl'));
  const known = { program: join(bin, 'meterctl') };
  const [saved] = ask('history', pcap, [{ command: 'get_fight_history', args: {} }], false, { ...known, finalise: true });
  // What the pages are told of each change, as meterctl printed it: fixtures
  // of the event "history-changed", by what made the change.
  const told = (after) => ({ command: 'history-changed', args: { after }, answer: historyChanges });
  const finalised = told('finalise');
  const id = saved.answer[0]?.id;
  if (!id) throw new Error('the party fight was not saved');
  const [record] = ask('history', null, [{ command: 'load_fight', args: { id } }], false, known);
  const { replay, ...bare } = record.answer;
  const plainId = 'plain_' + id;
  const plain = { ...bare, id: plainId, startTimeMs: bare.startTimeMs - 3_600_000 };
  const [stored] = ask('history', null, [{ command: 'save_fight', args: { record: plain } }], false, known);
  const imported = told('save_fight');
  // The same fight imported once more, and another player's record of it
  // (the same id, other figures), into a history of their own; `again`
  // tells the three apart.
  const importedAgain = ask('history-import', null, [
    { command: 'save_fight', args: { record: plain } },
    { command: 'save_fight', args: { record: plain } },
    { command: 'save_fight', args: { record: { ...plain, totalDamage: plain.totalDamage - 1 } } },
  ], true, known).map((call, i) => ({ ...call, args: { ...call.args, again: i + 1 } }));
  const ids = { ids: [id, plainId] };
  const listed = ask('history', null, [
    { command: 'get_fight_history', args: {} },
    { command: 'get_replay_fights', args: {} },
    { command: 'get_fight_run_stats', args: ids },
    { command: 'load_fight', args: { id } },
    { command: 'load_fight', args: { id: plainId } },
    { command: 'load_replay_view', args: { id } },
    { command: 'export_fight_json', args: { record: record.answer } },
    { command: 'get_character_checklist', args: {} },
    { command: 'get_own_character', args: {} },
    { command: 'load_fight_replay', args: { id } },
    { command: 'get_history_unsaved', args: {} },
  ], false, known);
  const refusedView = ask('history', null, [
    { command: 'load_replay_view', args: { id: plainId } },
    { command: 'load_fight_replay', args: { id: plainId } },
    { command: 'save_fight', args: { record: { id: 'not-a-fight' } } },
    { command: 'export_fight_replay_file', args: { id: plainId, dialog: false } },
  ], true, known);
  const removed = ask('history', null, [
    { command: 'delete_fight', args: { id: plainId } },
    { command: 'get_fight_history', args: {} },
    { command: 'get_replay_fights', args: {} },
    { command: 'delete_all_fights', args: {} },
  ], false, known);
  const deleted = told('delete_fight');
  if (!replay) throw new Error('the saved party fight has no replay');
  if (stored.answer !== plainId) throw new Error(`save_fight: ${JSON.stringify(stored.answer)}`);
  for (const change of [finalised, imported, deleted]) {
    if (change.answer.length === 0) throw new Error(`no history-changed event after ${change.args.after}`);
  }
  // The lists after the deletion, for the pages that follow it.
  const [, afterDelete, replaysAfterDelete] = removed;
  const after = (call) => ({ ...call, args: { ...call.args, after: 'delete_fight' } });
  write('history', [stored, ...listed, ...refusedView, removed[0], removed[3], after(afterDelete), after(replaysAfterDelete),
    finalised, imported, deleted, ...importedAgain]);

  // The party session's packet log replayed twice into an empty history:
  // its fight saved, then found there already. The path is the page's, not
  // this folder's.
  const replayed = ask('history-replay', null, [
    { command: 'replay_file', args: { filePath: partyLog } },
    { command: 'replay_file', args: { filePath: partyLog } },
  ], false, known).map((call, i) => ({ ...call, args: { filePath: '/home/player/packets.log', replay: i + 1 } }));
  write('replay-log', [...replayed, told('replay_file')]);

  // The party's packet log replayed into a data folder whose "history" is a
  // file, so it cannot be locked: the fight waits unwritten, the pages are
  // told so and why, and meterctl names it and exits with 1.
  mkdirSync(join(work, 'data-history-unsaved'), { recursive: true });
  writeFileSync(join(work, 'data-history-unsaved', 'history'), 'not a folder');
  const unwritable = ask('history-unsaved', null, [
    { command: 'get_history_unsaved', args: {} },
    { command: 'replay_file', args: { filePath: partyLog } },
    { command: 'get_history_unsaved', args: {} },
  ], false, { ...known, exitCode: 1 });
  const unsavedChanges = eventsOf('history-unsaved');
  if (!(unwritable[2].answer.waiting > 0) || unsavedChanges.length === 0) throw new Error('no fight waits unwritten');
  write('history-unsaved', [
    { ...unwritable[0], args: { after: 'start' } },
    { ...unwritable[2], args: { after: 'replay_file' } },
    { command: 'history-unsaved', args: { after: 'replay_file' }, answer: unsavedChanges },
  ]);

  // The same party fight saved by a meterctl whose reference data knows
  // neither the boss nor its adds: its replay must agree with its record too.
  const [plainList] = ask('replay-default', pcap, [{ command: 'get_fight_history', args: {} }], false, { finalise: true });
  const plainDataId = plainList.answer[0]?.id;
  if (!plainDataId) throw new Error('the party fight was not saved without reference data');
  write('replay-default', [plainList, ...ask('replay-default', null, [
    { command: 'get_replay_fights', args: {} },
    { command: 'load_replay_view', args: { id: plainDataId } },
  ])]);

  // The boss killed twice with "Count boss adds" off: two fights saved with
  // the boss alone, the second one 69.25 s long.
  const kills = join(work, 'kills.pcap');
  execFileSync(simulator, ['party', '--kills', '2', '--respawn-ms', '20000', '--pcap', kills],
               { stdio: ['ignore', 'ignore', 'inherit'] });
  const [addsOff] = ask('history-adds-off', kills, [{ command: 'get_fight_history', args: {} }], false,
                        { ...known, finalise: true, bossAdds: 'off' });
  if (addsOff.answer.length !== 2) throw new Error('the two kills were not saved');
  write('history-adds-off', [addsOff, ...ask('history-adds-off', null, [
    { command: 'get_replay_fights', args: {} },
    ...addsOff.answer.flatMap(({ id }) => [
      { command: 'load_fight', args: { id } },
      { command: 'load_replay_view', args: { id } },
    ]),
  ], false, known)]);

  // The same two kills saved early in the second one (the fight save
  // task's pass then), saved again once it was killed, then deleted
  // one after the other: the history as an open window sees it change.
  // Each set holds the lists, records and replays of that moment and the
  // "history-changed" events that brought it.
  const newest = addsOff.answer[0];
  const early = join(work, 'kills-early.pcap');
  // A sixth in: its damage still ramps up, so its figures differ from the end's.
  captureUpTo(kills, early, (newest.startTimeMs + newest.durationMs / 6) / 1000);
  const resaved = (name, pcap, extra = []) => {
    const changed = ask('history-resave', pcap, [...extra, { command: 'get_fight_history', args: {} }], false,
                        { ...known, finalise: pcap !== null });
    const events = { command: 'history-changed', args: {}, answer: historyChanges };
    const list = changed.at(-1);
    write(name, [...changed, ...ask('history-resave', null, [
      { command: 'get_replay_fights', args: {} },
      ...list.answer.flatMap(({ id }) => [
        { command: 'load_fight', args: { id } },
        { command: 'load_replay_view', args: { id } },
      ]),
      { command: 'get_character_checklist', args: {} },
      { command: 'get_own_character', args: {} },
    ], false, known), events]);
    return list.answer;
  };
  const first = resaved('history-resave-early', early);
  const ended = resaved('history-resave-final', kills);
  if (first.length !== 2 || ended.length !== 2 || first[0].id !== newest.id || first[0].durationMs >= ended[0].durationMs) {
    throw new Error('the second kill was not saved early in it, then again');
  }
  resaved('history-resave-deleted', null, [{ command: 'delete_fight', args: { id: newest.id } }]);
  resaved('history-resave-empty', null, [{ command: 'delete_fight', args: { id: ended[1].id } }]);

  // "Count boss adds" unticked after the party fight, the meter on Boss: the
  // meter's view and the details before and after, and the setting's event.
  const addsContext = ask('adds-switch', pcap, [{ command: 'get_details_context', args: {} }], false,
                          { targetMode: 'bossTargets' })[0].answer;
  const bossId = addsContext.currentTargetId;
  const addIdsOn = addsContext.targets.find((t) => t.targetId === bossId)?.addTargetIds ?? [];
  const view = [
    { command: 'get_dps_snapshot', args: {} },
    { command: 'get_details_context', args: {} },
    ...[bossId, ...addIdsOn].map((targetId) => ({ command: 'get_skill_details', args: { targetId } })),
    { command: 'get_target_mode', args: {} },
  ];
  const switched = ask('adds-switch', pcap, [
    ...view,
    { command: 'set_boss_adds_enabled', args: { enabled: false } },
    { command: 'update_settings', args: { key: 'meter.bossAdds', value: 'false' } },
    ...view,
  ], false, { targetMode: 'bossTargets' });
  const settingChanged = { command: 'setting-changed', args: {}, answer: eventsOf('setting-changed') };
  if (addIdsOn.length === 0 || settingChanged.answer.length === 0) throw new Error('the boss-adds switch changed nothing');
  write('adds-on', switched.slice(0, view.length + 2));
  write('adds-off', [...switched.slice(view.length + 2), settingChanged]);

  // Ten minutes of 24 players on one boss, 300,000 hits.
  const long = join(work, 'long.pcap');
  execFileSync(simulator, ['long', '--boss', '--seconds', '600', '--actors', '24', '--hits', '300000', '--pcap', long],
               { stdio: ['ignore', 'ignore', 'inherit'] });
  const [longList] = ask('history-long', long, [{ command: 'get_fight_history', args: {} }], false, { finalise: true });
  const longId = longList.answer[0]?.id;
  if (!longId) throw new Error('the long boss fight was not saved');
  write('history-long', [longList, ...ask('history-long', null, [
    { command: 'get_replay_fights', args: {} },
    { command: 'load_fight', args: { id: longId } },
    { command: 'load_replay_view', args: { id: longId } },
  ])]);

  const cubes = join(work, 'cubes.pcap');
  execFileSync(encoder, ['cubes', '--start-ms', String(Date.now() - 2000), '--out', cubes],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const [tracker] = ask('cubes', cubes, [{ command: 'get_hidden_cube_tracker', args: {} }]);
  if (!tracker.answer.ready || tracker.answer.cubes.length === 0) throw new Error('the cube session left no cubes');
  write('cubes', [tracker]);

  // The merchant's state document and the settings on a fresh data folder.
  write('merchant', ask('merchant', null, [
    { command: 'get_cloud_merchant_offers', args: {} },
    { command: 'get_settings', args: {} },
    { command: 'get_merchant_card_state', args: {} },
    { command: 'merchant_cards_ready', args: {} },
  ], true));
  console.log(`page fixtures: ${actors.length} actors on target ${target} -> ${out}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
