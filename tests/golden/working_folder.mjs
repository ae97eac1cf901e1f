// meterctl answers alike from any working folder: on the party capture, the
// meter, the saved fights and the field-boss roster read the same, byte for
// byte, whether it starts in the source tree's root (where "data" holds the
// reference data) or in an empty folder (where only the copy built into the
// program does), and neither start says it found no reference data.
//
//   node working_folder.mjs BUILD_DIR SOURCE_DIR
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const [buildArg, sourceArg] = process.argv.slice(2);
if (!buildArg || !sourceArg) {
  console.error('usage: working_folder.mjs BUILD_DIR SOURCE_DIR');
  process.exit(2);
}
const buildDir = resolve(buildArg);
const sourceDir = resolve(sourceArg);
const simulator = join(buildDir, 'tools/session_simulator/session_simulator');
const meterctl = join(buildDir, 'tools/meterctl/meterctl');
const commands = ['get_dps_snapshot', 'get_fight_history', 'get_field_boss_roster'];

const work = mkdtempSync(join(tmpdir(), 'working-folder-'));
const problems = [];
try {
  const pcap = join(work, 'party.pcap');
  const made = spawnSync(simulator, ['party', '--pcap', pcap], { stdio: 'ignore' });
  if (made.status !== 0) throw new Error(`session_simulator ended with ${made.status}`);

  const runFrom = (cwd, label) => {
    const out = spawnSync(meterctl, ['--data-dir', join(work, `${label}-data`), '--pcap', pcap, '--finalise', ...commands],
      { cwd, maxBuffer: 1 << 28, env: { ...process.env, SPDLOG_LEVEL: 'info' } });
    if (out.status !== 0) problems.push(`${label}: meterctl ended with ${out.status}: ${out.stderr}`);
    const log = `${out.stdout}${out.stderr}`;
    if (log.includes('Failed to find data directory!')) problems.push(`${label}: "Failed to find data directory!"`);
    return out.stdout.toString('utf8').split('\n').filter((line) => line.length > 0);
  };

  const empty = join(work, 'empty');
  mkdirSync(empty);
  const fromRoot = runFrom(sourceDir, 'root');
  const fromEmpty = runFrom(empty, 'empty');
  if (fromRoot.length !== commands.length) problems.push(`root: ${fromRoot.length} answers, not ${commands.length}`);
  // The roster's next spawns follow the machine's clock: should a spawn time
  // pass between the two runs, the root's run after it must match instead.
  const again = commands.some((_, i) => fromRoot[i] !== fromEmpty[i]) ? runFrom(sourceDir, 'root-again') : fromRoot;
  commands.forEach((command, i) => {
    if (fromRoot[i] !== fromEmpty[i] && again[i] !== fromEmpty[i]) {
      problems.push(`${command} differs:\n  from the root:       ${String(fromRoot[i]).slice(0, 400)}\n` +
        `  from an empty folder: ${String(fromEmpty[i]).slice(0, 400)}`);
    }
  });
  // The built-in names reached the answers: the party's boss is named and saved.
  const fights = JSON.parse(fromEmpty[1] ?? '[]');
  if (!Array.isArray(fights) || fights.length === 0) problems.push('no fight saved from the empty folder');
} finally {
  rmSync(work, { recursive: true, force: true });
}

if (problems.length > 0) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`${commands.length} answers alike from the tree's root and from an empty folder`);
