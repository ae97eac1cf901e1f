// The hotkey texts the settings page edits ("Ctrl+Shift+M"): the seven
// actions with their settings keys and defaults, and the grammar the program
// binds them by, here to say what is wrong with a text before it is saved.

/**
 * The actions in the program's order: `set_hotkeys` argument, settings key,
 * label, the text used while the key is not stored, and the binding the
 * program falls back to for an empty text at start.
 */
export const HOTKEYS = [
  { arg: 'reload', key: 'vavUzuve.hotkey', label: 'Reset the meter', absent: 'Ctrl+R', fallback: '' },
  { arg: 'toggle', key: 'vavUzuve.toggleWindowHotkey', label: 'Show or hide the meter', absent: '', fallback: 'Ctrl+T' },
  { arg: 'pause', key: 'vavUzuve.pauseHotkey', label: 'Pause or resume', absent: '', fallback: 'Ctrl+Q' },
  { arg: 'lock', key: 'vavUzuve.lockHotkey', label: 'Lock or unlock', absent: '', fallback: 'Ctrl+L' },
  { arg: 'copyDps', key: 'vavUzuve.copyDpsHotkey', label: 'Copy the DPS list', absent: 'Ctrl+Z', fallback: '' },
  { arg: 'minimapLock', key: 'vavUzuve.minimapLockHotkey', label: 'Lock the mini-map and small windows', absent: 'Ctrl+M', fallback: '' },
  { arg: 'minimapToggle', key: 'vavUzuve.minimapHotkey', label: 'Show or hide the pet mini-map', absent: 'Ctrl+Shift+M', fallback: '' },
];

const MODIFIERS = { alt: 1, ctrl: 2, control: 2, shift: 4, win: 8, super: 8 };
const PUNCTUATION = { "'": 222, '+': 187, '=': 187, ',': 188, '-': 189, '.': 190, '/': 191, ';': 186, '[': 219, '\\': 220, ']': 221, '`': 192 };
const NAMED = {
  UP: 38, DOWN: 40, LEFT: 37, RIGHT: 39, TAB: 9, ESC: 27, ESCAPE: 27, END: 35, HOME: 36, PGUP: 33, PAGEUP: 33,
  PGDN: 34, PAGEDOWN: 34, INSERT: 45, DELETE: 46, ENTER: 13, RETURN: 13, SPACE: 32, BACKSPACE: 8,
  'NUM*': 106, 'NUM+': 107, 'NUM-': 109, 'NUM.': 110, 'NUM/': 111,
};

function keyCode(token) {
  const t = token.toUpperCase();
  if (t.length === 1) {
    if (/[A-Z0-9]/.test(t)) return t.charCodeAt(0);
    return PUNCTUATION[t] ?? null;
  }
  const f = /^F([1-9]|1[0-2])$/.exec(t);
  if (f) return 111 + Number(f[1]);
  const n = /^NUM([0-9])$/.exec(t);
  if (n) return 96 + Number(n[1]);
  return NAMED[t] ?? null;
}

/**
 * Parses a hotkey text as the program does.
 * @returns {{modifiers: number, key: number} | {error: string} | null}
 *   the binding, what is wrong, or null for an empty text (no hotkey)
 */
export function parseHotkey(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return null;
  const parts = trimmed.split('+').map((p) => p.trim());
  const tokens = [];
  parts.forEach((part, i) => {
    if (part !== '') tokens.push(part);
    else if (i === parts.length - 1) {
      // A trailing "+" is the plus key, or ends the token before it ("NUM+").
      const last = tokens[tokens.length - 1];
      if (last === undefined || MODIFIERS[last.toLowerCase()] !== undefined) tokens.push('+');
      else tokens[tokens.length - 1] = last + '+';
    }
  });
  let modifiers = 0;
  let key = 0;
  for (const token of tokens) {
    const modifier = MODIFIERS[token.toLowerCase()];
    if (modifier !== undefined) { modifiers |= modifier; continue; }
    const code = keyCode(token);
    if (code === null) return { error: `"${token}" is not a key` };
    key = code;
  }
  if (key === 0) return { error: 'A key is missing after the modifiers' };
  if (modifiers === 0) return { error: 'Needs Ctrl, Alt, Shift or Win with the key' };
  return { modifiers, key };
}
