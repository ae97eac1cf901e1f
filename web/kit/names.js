// Names of game things as the views show them. No command gives skill names
// yet, so a skill shows by its code; every view asks here, so names come in
// one place when they arrive.

/**
 * The text shown for a skill code: 11020000 -> "11020000".
 * @param {number} code
 */
export function skillName(code) {
  return Number.isFinite(code) ? String(code) : '?';
}
