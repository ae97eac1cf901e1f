// Names of game things as the views show them. A view asks here for a name
// and shows a code only where no name exists, and then whole.

/**
 * The text shown for a skill code: its name when one is known, else the
 * code: 11020000 -> "11020000".
 * @param {number} code
 * @param {string} [name]
 */
export function skillName(code, name) {
  if (typeof name === 'string' && name.trim() !== '') return name;
  return Number.isFinite(code) ? String(code) : '?';
}

/**
 * A game entity's text: its name, else its kind and whole id ("Mob 2100001").
 * @param {string|undefined|null} name
 * @param {number} id
 * @param {string} [kind]
 */
export function entityName(name, id, kind = '#') {
  if (typeof name === 'string' && name.trim() !== '' && !/^#?\d+$/.test(name.trim())) return name;
  return kind === '#' ? '#' + id : `${kind} ${id}`;
}

/**
 * The one word for what a total counts: the boss alone, or the boss with
 * its adds (`adds` their number, or true when their number is unknown).
 * @param {number|boolean} adds
 */
export function totalScope(adds) {
  if (adds === true) return 'boss + adds';
  if (!adds) return 'boss alone';
  return `boss + ${adds} add${adds === 1 ? '' : 's'}`;
}
