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
