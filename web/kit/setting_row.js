// The settings page's controls: the settings map kept current by the events,
// a writer that shows a pending value, puts the old one back after a refusal
// with the error beside the control, and mirrors what it stored to the meter
// window; a change the program keeps while another process holds the
// settings file shows as set, with a note until the program says it is
// written; rows for a switch, a choice, a text and a secret.
import { html, useCallback, useEffect, useRef, useState } from './preact.js';
import { errorText, invoke, useCommand, useEvent } from './commands.js';

// What the program answers for a stored secret in place of its text.
export const SECRET_MASK = '\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022';
// Keys whose values never travel back to a page, nor to the meter window.
export const SECRET_KEYS = new Set(['vavUzuve.uploadToken', 'vavUzuve.partnerKey']);

export const flag = (value) => (value ? 'true' : 'false');

// How the program's answer begins when it made the change in memory and will
// write it once another process lets the settings file go.
const KEPT_UNSAVED = 'Settings not saved yet';
export const UNSAVED_NOTE = 'Not saved yet: another process holds the settings file; saved once it lets go';
const keptUnsaved = (error) => errorText(error).startsWith(KEPT_UNSAVED);

/**
 * Stores a key, then `next` with the value the program holds: also when it
 * holds it without having written it yet (the answer then still rejects so,
 * after `next`, for the writer to tell).
 */
export function storeThen(key, value, next) {
  return invoke('update_settings', { key, value }).then(next, (error) => {
    if (!keptUnsaved(error)) throw error;
    return Promise.resolve(next(value)).then(() => { throw error; });
  });
}

/**
 * The settings map from `get_settings`, kept up to date by the events, and
 * the keys the program holds but has not written yet ("setting-changed"
 * with `unsaved`, until one without it).
 */
export function useSettings() {
  const initial = useCommand('get_settings', {});
  const [values, setValues] = useState(null);
  const [unsaved, setUnsaved] = useState({});
  // How often the program told of each key: an answer after news is stale.
  const told = useRef({});
  useEffect(() => { if (initial.data && typeof initial.data === 'object') setValues(initial.data); }, [initial.data]);
  const put = useCallback((key, value) => setValues((v) => {
    const next = { ...(v ?? {}) };
    if (value === undefined) delete next[key];
    else next[key] = value;
    return next;
  }), []);
  const markUnsaved = useCallback((key, on) => setUnsaved((u) => {
    if (!!u[key] === on) return u;
    const next = { ...u };
    if (on) next[key] = true;
    else delete next[key];
    return next;
  }), []);
  const valid = (change) => change && typeof change.key === 'string' && typeof change.value === 'string';
  useEvent('setting-changed', (change) => {
    if (!valid(change)) return;
    told.current[change.key] = (told.current[change.key] ?? 0) + 1;
    put(change.key, change.value);
    markUnsaved(change.key, change.unsaved === true);
  });
  useEvent('settings-input', (change) => { if (valid(change)) put(change.key, change.value); });
  // A preset rewrites the assist keys at once and says so with the whole map.
  useEvent('assist-preset-applied', (all) => { if (all && typeof all === 'object') setValues({ ...all }); });
  const kept = { told: (key) => told.current[key] ?? 0, mark: markUnsaved, has: (key) => !!unsaved[key] };
  return { initial, values, put, kept };
}

/**
 * Writes one key through a command; `call` resolves to the value the key
 * then holds (or undefined for the value given). Resolves true once the
 * program holds it: stored, or kept (`kept` from useSettings) until another
 * process lets the settings file go.
 */
export function useWriter(values, put, kept) {
  const [pending, setPending] = useState({});
  const [errors, setErrors] = useState({});
  const write = (key, value, call) => {
    const old = values?.[key];
    const toldBefore = kept?.told(key);
    setPending((p) => ({ ...p, [key]: value }));
    setErrors((e) => ({ ...e, [key]: null }));
    const held = (now) => {
      put(key, now);
      if (!SECRET_KEYS.has(key)) invoke('mirror_setting_input', { payload: { key, value: now } }).catch(() => {});
      return true;
    };
    return call().then((stored) => {
      kept?.mark(key, false);
      return held(typeof stored === 'string' ? stored : value);
    }, (error) => {
      const text = errorText(error);
      if (kept && keptUnsaved(error)) {
        // What the program said of the key meanwhile (kept, or written
        // already) is newer than this answer.
        if (kept.told(key) !== toldBefore) return true;
        kept.mark(key, true);
        return held(value);
      }
      put(key, old);
      setErrors((e) => ({ ...e, [key]: text }));
      return false;
    }).finally(() => setPending((p) => {
      const next = { ...p };
      delete next[key];
      return next;
    }));
  };
  const update = (key, value) => write(key, value, () => invoke('update_settings', { key, value }));
  const shown = (key, fallback = '') => pending[key] ?? values?.[key] ?? fallback;
  const errorOf = (key) => errors[key] ?? null;
  const fail = (key, text) => setErrors((e) => ({ ...e, [key]: text }));
  const unsaved = (key) => !!kept?.has(key) && !(key in pending);
  return { write, update, shown, errorOf, fail, unsaved, busy: (key) => key in pending };
}

export function ErrorNote({ text, name }) {
  return text ? html`<span class="kit-error settings-error" role="alert" data-for=${name}>${text}</span>` : null;
}

/** A key's error (`text` in its place when given), else that it is not saved yet. */
export function KeyNote({ w, name, text }) {
  const error = text === undefined ? w.errorOf(name) : text;
  if (error) return html`<${ErrorNote} text=${error} name=${name} />`;
  return w.unsaved(name) ? html`<span class="settings-unsaved" role="status" data-for=${name}>${UNSAVED_NOTE}</span>` : null;
}

export function Row({ label, children, hint }) {
  return html`<div class="settings-row">
    <span class="settings-label">${label}${hint ? html`<small>${hint}</small>` : null}</span>
    <span class="settings-control">${children}</span>
  </div>`;
}

export function Section({ title, children }) {
  return html`<section class="settings-section"><h3>${title}</h3>${children}</section>`;
}

/** A switch: "true" or "false"; `on` tells how an absent key reads. */
export function Check({ w, name, label, hint, disabled, onChange, absentOn = false }) {
  const stored = w.shown(name, absentOn ? 'true' : 'false');
  const checked = absentOn ? stored !== 'false' : stored === 'true';
  return html`<${Row} label=${label} hint=${hint}>
    <input type="checkbox" data-key=${name} aria-label=${label} checked=${checked} disabled=${disabled}
           onChange=${(e) => (onChange ?? ((v) => w.update(name, v)))(flag(e.currentTarget.checked))} />
    <${KeyNote} w=${w} name=${name} />
  </${Row}>`;
}

export function Choice({ w, name, label, hint, options, fallback, onChange }) {
  const value = w.shown(name, fallback);
  const known = options.some(([v]) => v === value);
  return html`<${Row} label=${label} hint=${hint}>
    <select class="kit-select" data-key=${name} aria-label=${label} value=${value}
            onChange=${(e) => (onChange ?? ((v) => w.update(name, v)))(e.currentTarget.value)}>
      ${known ? null : html`<option value=${value}>${value || 'Not set'}</option>`}
      ${options.map(([v, text]) => html`<option key=${v} value=${v}>${text}</option>`)}
    </select>
    <${KeyNote} w=${w} name=${name} />
  </${Row}>`;
}

/**
 * A text kept while it is typed and written on Enter or when the box is
 * left; Escape puts the stored text back. `check` may refuse a text first.
 */
export function TextSetting({ w, name, label, hint, placeholder, check, wide = true, onSave }) {
  const stored = w.shown(name);
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  const commit = () => {
    if (text === stored) return;
    const problem = check ? check(text) : null;
    if (problem) { w.fail(name, problem); return; }
    Promise.resolve((onSave ?? ((v) => w.update(name, v)))(text)).then((ok) => { if (ok === false) setText(stored); });
  };
  return html`<${Row} label=${label} hint=${hint}>
    <input class=${'kit-select settings-text' + (wide ? ' wide' : '')} data-key=${name} value=${text}
           placeholder=${placeholder ?? ''} spellcheck=${false}
           onInput=${(e) => setText(e.currentTarget.value)} onBlur=${commit}
           onKeyDown=${(e) => { if (e.key === 'Enter') commit(); if (e.key === 'Escape') setText(stored); }} />
    <${KeyNote} w=${w} name=${name} />
  </${Row}>`;
}

/**
 * A secret (a token, a key): typed into a password box, written on Enter or
 * Save, and then only said to be stored; the box is emptied at once.
 */
export function SecretSetting({ w, name, label, hint }) {
  const stored = w.shown(name);
  const [text, setText] = useState('');
  const save = (value) => { setText(''); if (value !== SECRET_MASK) w.update(name, value); };
  return html`<${Row} label=${label} hint=${hint}>
    <input type="password" class="kit-select settings-secret" data-key=${name} value=${text} autocomplete="off"
           placeholder=${stored ? 'stored, hidden' : 'not set'} spellcheck=${false}
           onInput=${(e) => setText(e.currentTarget.value)}
           onKeyDown=${(e) => { if (e.key === 'Enter' && text) save(text); if (e.key === 'Escape') setText(''); }} />
    <button type="button" class="kit-button settings-secret-save" disabled=${!text} onClick=${() => save(text)}>Save</button>
    <button type="button" class="kit-button settings-secret-clear" disabled=${!stored} onClick=${() => save('')}>Remove</button>
    <span class="settings-secret-state" data-for=${name}>${stored ? 'Stored' : 'Not set'}</span>
    <${KeyNote} w=${w} name=${name} />
  </${Row}>`;
}

/** A link that opens in the user's browser, not in the program's window. */
export function ExternalLink({ url, children }) {
  const [error, setError] = useState(null);
  return html`<a class="kit-link" href=${url} onClick=${(e) => {
      e.preventDefault();
      setError(null);
      invoke('open_url', { url }).catch((text) => setError(errorText(text)));
    }}>${children ?? url}</a>${error ? html`<${ErrorNote} text=${error} name="link" />` : null}`;
}
