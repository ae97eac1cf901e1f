// The shared number, share and duration texts (web/kit/format.js).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = process.env.MOVRIX_SOURCE_DIR ? join(process.env.MOVRIX_SOURCE_DIR, 'web') : fileURLToPath(new URL('../../web/', import.meta.url));
const { formatCount, formatDuration, formatNumber, formatPercent, formatSpan } = await import(join(web, 'kit/format.js'));
const { entityName, skillName, totalScope } = await import(join(web, 'kit/names.js'));

test('numbers take k, m and b suffixes and stay within six characters', () => {
  const cases = [
    [0, '0'], [42.4, '42'], [-7, '-7'], [999.4, '999'], [999.6, '1k'], [1000, '1k'], [9868, '9.9k'],
    [147_240, '147.2k'], [937_500, '937.5k'], [999_960, '1m'], [1_200_000, '1.2m'], [4_000_000, '4m'],
    [1_234_567, '1.23m'], [12_345_678, '12.3m'], [888_800_000, '888.8m'], [2_500_000_000, '2.5b'],
    [NaN, '0'], [Infinity, '0'], [undefined, '0'], ['12', '0'],
  ];
  for (const [value, text] of cases) assert.equal(formatNumber(value), text, `formatNumber(${value})`);
  for (let x = 1; x < 1e12; x *= 1.37) assert.ok(formatNumber(x).length <= 6, `${x} -> ${formatNumber(x)}`);
});

test('shares, counts and durations', () => {
  assert.equal(formatPercent(33.456), '33.5%');
  assert.equal(formatPercent(100), '100.0%');
  assert.equal(formatPercent(12.5, 0), '13%');
  assert.equal(formatPercent(null), '0.0%');
  assert.equal(formatCount(1234567.4), '1,234,567');
  const durations = [[0, '00:00'], [999, '00:00'], [95_000, '01:35'], [3_599_999, '59:59'], [3_600_000, '1:00:00'],
                     [-5000, '00:00'], [NaN, '00:00']];
  for (const [ms, text] of durations) assert.equal(formatDuration(ms), text, `formatDuration(${ms})`);
});

test('countdowns carry their units', () => {
  const spans = [[0, '0 s'], [44_600, '45 s'], [18 * 60_000 + 10_000, '18 min'], [59 * 60_000 + 20_000, '59 min'],
                 [130 * 60_000, '2 h 10 min'], [120 * 60_000, '2 h'], [(24 * 60 + 61) * 60_000, '1 d 1 h'],
                 [-5000, '0 s'], [NaN, '0 s']];
  for (const [ms, text] of spans) assert.equal(formatSpan(ms), text, `formatSpan(${ms})`);
});

test('names before codes, codes whole; what a total counts', () => {
  assert.equal(skillName(11020000), '11020000');
  assert.equal(skillName(11020000, 'Keen Strike'), 'Keen Strike');
  assert.equal(entityName('Vorgath', 50000), 'Vorgath');
  assert.equal(entityName('', 50000), '#50000');
  assert.equal(entityName('1001', 1001), '#1001');
  assert.equal(entityName(undefined, 2100001, 'Mob'), 'Mob 2100001');
  assert.deepEqual([0, 1, 3, true].map(totalScope), ['boss alone', 'boss + 1 add', 'boss + 3 adds', 'boss + adds']);
});
