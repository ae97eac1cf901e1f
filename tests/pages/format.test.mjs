// The shared number, share and duration texts (web/kit/format.js).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = process.env.MOVRIX_SOURCE_DIR ? join(process.env.MOVRIX_SOURCE_DIR, 'web') : fileURLToPath(new URL('../../web/', import.meta.url));
const { formatCount, formatDuration, formatNumber, formatPercent } = await import(join(web, 'kit/format.js'));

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
