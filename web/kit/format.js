// Number, share and duration texts shared by every view.

const finite = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const trimmed = (value, digits) => String(Number(value.toFixed(digits)));

const UNITS = [[1e9, 'b'], [1e6, 'm'], [1e3, 'k']];

/**
 * 937500 -> "937.5k", 1234567 -> "1.23m", 42.4 -> "42"; not a number -> "0".
 * At most six characters below a thousand billion ("999.9k", "99.9m").
 * @param {number} value
 */
export function formatNumber(value) {
  const x = finite(value);
  const a = Math.abs(x);
  for (let i = 0; i < UNITS.length; ++i) {
    const [size, suffix] = UNITS[i];
    if (a < size) continue;
    const scaled = x / size;
    const digits = suffix === 'k' || Math.abs(scaled) >= 10 ? 1 : 2;
    const text = trimmed(scaled, digits);
    // 999.96k rounds to 1000k: say 1m instead.
    if (i > 0 && Math.abs(Number(text)) >= 1000) return trimmed(x / UNITS[i - 1][0], 2) + UNITS[i - 1][1];
    return text + suffix;
  }
  const whole = Math.round(x);
  return whole >= 1000 ? '1k' : String(whole);
}

/** 33.456 -> "33.5%". */
export function formatPercent(value, digits = 1) {
  return finite(value).toFixed(digits) + '%';
}

/** A whole number with thousands separators: 12345 -> "12,345". */
export function formatCount(value) {
  return Math.round(finite(value)).toLocaleString('en-US');
}

const two = (n) => String(n).padStart(2, '0');

/**
 * Milliseconds as "mm:ss", from an hour on "h:mm:ss"; negative -> "00:00".
 * @param {number} ms
 */
export function formatDuration(ms) {
  const s = Math.max(0, Math.floor(finite(ms) / 1000));
  const hours = Math.floor(s / 3600);
  const rest = two(Math.floor((s % 3600) / 60)) + ':' + two(s % 60);
  return hours > 0 ? hours + ':' + rest : rest;
}

/**
 * A moment as every view writes it, "2026-12-17 17:54", in the local time
 * zone.
 * @param {number} ms
 */
export function formatDate(ms) {
  const d = new Date(finite(ms));
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/**
 * A time span to come or gone, with its units: "45 s", "18 min", "2 h 10 min",
 * "3 d 4 h".
 * @param {number} ms
 */
export function formatSpan(ms) {
  const s = Math.max(0, Math.round(finite(ms) / 1000));
  if (s < 60) return s + ' s';
  const minutes = Math.round(s / 60);
  if (minutes < 60) return minutes + ' min';
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return minutes % 60 ? `${hours} h ${minutes % 60} min` : `${hours} h`;
  const days = Math.floor(hours / 24);
  return hours % 24 ? `${days} d ${hours % 24} h` : `${days} d`;
}
