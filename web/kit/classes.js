// The game's classes as the pages show them: the class name as the game sends
// it (the "job" of a row, in Korean), its name in the page's language, its
// icon and its colour. One table for every view.

const ICONS = 'obs/icons/';

/** @type {ReadonlyArray<{job: string, name: string, icon: string, colour: string}>} */
export const CLASSES = Object.freeze([
  { job: '검성', name: 'Gladiator', icon: ICONS + '0.png', colour: '#c9853b' },
  { job: '수호성', name: 'Templar', icon: ICONS + '1.png', colour: '#4f8fd6' },
  { job: '궁성', name: 'Ranger', icon: ICONS + '2.png', colour: '#6fae4a' },
  { job: '살성', name: 'Assassin', icon: ICONS + '3.png', colour: '#a463c9' },
  { job: '마도성', name: 'Sorcerer', icon: ICONS + '4.png', colour: '#d65b5b' },
  { job: '치유성', name: 'Cleric', icon: ICONS + '5.png', colour: '#e0c85a' },
  { job: '정령성', name: 'Elementalist', icon: ICONS + '6.png', colour: '#4cc0b4' },
  { job: '호법성', name: 'Chanter', icon: ICONS + '7.png', colour: '#d98ac2' },
  { job: '격투성', name: 'Brawler', icon: ICONS + '8.png', colour: '#c76b3a' },
].map(Object.freeze));

const BY_JOB = new Map(CLASSES.map((c) => [c.job, c]));

/** The class of a job name, or null for an empty or unknown one. */
export function classOf(job) {
  return typeof job === 'string' ? BY_JOB.get(job) ?? null : null;
}

/**
 * A class's name for the page: the game's own (Korean) name where the page
 * is in Korean, else the English one; the text as sent for a class the table
 * does not know, and "" for none.
 * @param {string} job
 * @param {string|null} [language]
 */
export function className(job, language) {
  const info = classOf(job);
  if (!info) return typeof job === 'string' ? job : '';
  return language === 'ko' ? info.job : info.name;
}
