// The meter's tables: their columns in display order, and which columns give
// way first when the window is narrow. The one place to change either.

/** @type {import('../kit/layout.js').Column[]} */
export const ROW_COLUMNS = [
  { key: 'icon', width: 16 },
  { key: 'name', label: 'Name', flex: 56 },
  { key: 'dps', label: 'DPS', sample: '888.8m' },
  { key: 'rdps', label: 'rDPS', sample: '888.8m' },
  { key: 'amount', label: 'Damage', sample: '888.8m' },
  { key: 'share', label: 'Share', sample: '100.0%' },
  { key: 'heal', label: 'Heal', sample: '888.8m' },
];
// Hidden first to last as the width shrinks; DPS and the name always stay.
export const ROW_HIDE_ORDER = ['heal', 'rdps', 'amount', 'share'];

/** @type {import('../kit/layout.js').Column[]} */
export const SKILL_COLUMNS = [
  { key: 'name', label: 'Skill', flex: 64 },
  { key: 'damage', label: 'Damage', sample: '888.8m' },
  { key: 'share', label: 'Share', sample: '100.0%' },
  { key: 'hits', label: 'Hits', sample: '8888' },
  { key: 'crit', label: 'Crit', sample: '100%' },
  { key: 'average', label: 'Avg', sample: '888.8m' },
  { key: 'max', label: 'Max', sample: '888.8m' },
];
export const SKILL_HIDE_ORDER = ['average', 'crit', 'max', 'hits', 'share'];

// The target modes the switch offers, by the names the core uses.
export const TARGET_MODES = [
  ['autoTargets', 'Auto'],
  ['bossTargets', 'Boss'],
  ['allTargets', 'All'],
  ['mostDamage', 'Most damage'],
  ['mostRecent', 'Most recent'],
  ['lastHitByMe', 'Last hit by me'],
  ['trainTargets', 'Train'],
  ['pvpTargets', 'PvP'],
];

const MODE_LABELS = new Map(TARGET_MODES);
const AUTO_REASONS = {
  bossTargets: 'a living boss the own side hit counts, with the party\'s damage on it',
  allTargets: 'no boss in this fight: every target you hit counts',
  pvpTargets: 'players fight players here',
  trainTargets: 'training dummies are hit',
};

/**
 * What the Auto choice shows: its label with the mode the automatic step
 * chose ("Auto · Boss"), and a text that says why the view holds what it
 * holds; the solo rule (no party member or other player known) keeps the
 * view to the own damage.
 * @param {object|null} snapshot  the meter view
 * @returns {{label: string, tip: string}}
 */
export function autoModeText(snapshot) {
  const inForce = typeof snapshot?.targetMode === 'string' ? snapshot.targetMode : '';
  const name = MODE_LABELS.get(inForce);
  if (!name || inForce === 'autoTargets') return { label: 'Auto', tip: 'Auto: the meter chooses the mode for each fight' };
  const solo = snapshot?.soloAuto === true;
  const reason = AUTO_REASONS[inForce];
  let tip = `Auto chose ${name}` + (reason ? `: ${reason}.` : '.');
  if (solo) {
    tip += ' Solo: no party member or other player is known to the meter, so only your own damage counts.' +
      ' Choose Boss to count the whole party on a boss.';
  }
  return { label: `Auto · ${name}${solo ? ' (solo)' : ''}`, tip };
}
