// The game's classes as the pages show them: the class name as the game sends
// it (the "job" of a row), its icon and its colour. One table for every view.

const ICONS = 'obs/icons/';

/** @type {ReadonlyArray<{job: string, icon: string, colour: string}>} */
export const CLASSES = Object.freeze([
  { job: '검성', icon: ICONS + '0.png', colour: '#c9853b' },
  { job: '수호성', icon: ICONS + '1.png', colour: '#4f8fd6' },
  { job: '궁성', icon: ICONS + '2.png', colour: '#6fae4a' },
  { job: '살성', icon: ICONS + '3.png', colour: '#a463c9' },
  { job: '마도성', icon: ICONS + '4.png', colour: '#d65b5b' },
  { job: '치유성', icon: ICONS + '5.png', colour: '#e0c85a' },
  { job: '정령성', icon: ICONS + '6.png', colour: '#4cc0b4' },
  { job: '호법성', icon: ICONS + '7.png', colour: '#d98ac2' },
  { job: '격투성', icon: ICONS + '8.png', colour: '#c76b3a' },
].map(Object.freeze));

const BY_JOB = new Map(CLASSES.map((c) => [c.job, c]));

/** The class of a job name, or null for an empty or unknown one. */
export function classOf(job) {
  return typeof job === 'string' ? BY_JOB.get(job) ?? null : null;
}
