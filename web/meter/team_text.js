// The team's DPS list as plain text for the clipboard: the target and the
// fight's length on the first line, then one line per actor in the meter's
// order. Empty when there is no row, which the copy command refuses.
import { formatDuration, formatNumber, formatPercent } from '../kit/format.js';

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);

/**
 * @param {object|null} snapshot  a "dps-update" view
 * @param {object[]} rows  its rows, most damage first
 */
export function teamDpsText(snapshot, rows) {
  if (!rows.length) return '';
  const target = snapshot?.targetName ? String(snapshot.targetName) : 'Target';
  const lines = [`${target} ${formatDuration(snapshot?.battleTime)}`];
  rows.forEach((row, i) => {
    const name = row.nickname ? String(row.nickname) : '#' + row.actorId;
    lines.push(`${i + 1}. ${name} ${formatNumber(num(row.dps))}/s ${formatNumber(num(row.amount))} ` +
               `(${formatPercent(row.damageContribution)})`);
  });
  return lines.join('\n');
}
