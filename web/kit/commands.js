// Commands and events through the page bridge (web/bridge.js, injected into
// every page before its scripts): a command call held as component state
// (loading, answer, error text, retry), a user action with its error, and an
// event heard for a component's life.
import { html, useCallback, useEffect, useLayoutEffect, useRef, useState } from './preact.js';

/** @returns {{invoke: (name: string, args?: object) => Promise<any>, listen: (name: string, cb: (payload: any) => void) => () => void}} */
function bridge() {
  const b = window.bridge;
  if (b) return b;
  return {
    invoke: () => Promise.reject('the command bridge is unavailable'),
    listen: () => () => {},
  };
}

/** The text of a rejected command: the bridge rejects with plain text. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

/**
 * Calls a command; resolves with its JSON answer, rejects with its error text.
 * @param {string} name
 * @param {object} [args]
 */
export function invoke(name, args) {
  return bridge().invoke(name, args === undefined ? {} : args).catch((error) => Promise.reject(errorText(error)));
}

/**
 * Calls `name` with `args` when the component mounts and again whenever the
 * arguments change; an answer to an earlier call is dropped. `retry` asks
 * again from nothing ("Loading…"); `refresh` asks again while the answer
 * shown stays until the new one replaces it (an error then clears it).
 * @param {string} name
 * @param {object|null} args  null: no call (the state is idle)
 * @returns {{loading: boolean, error: string|null, data: any, retry: () => void, refresh: () => void}}
 */
export function useCommand(name, args) {
  const key = args === null ? null : name + '\u0000' + JSON.stringify(args ?? {});
  const [state, setState] = useState({ loading: key !== null, error: null, data: undefined });
  const [attempt, setAttempt] = useState({ n: 0, keep: false });
  useEffect(() => {
    if (key === null) {
      setState({ loading: false, error: null, data: undefined });
      return undefined;
    }
    let current = true;
    if (!attempt.keep) setState({ loading: true, error: null, data: undefined });
    invoke(name, args).then(
      (data) => { if (current) setState((old) => ({ loading: false, error: null, data: unlessSame(old.data, data) })); },
      (error) => { if (current) setState({ loading: false, error, data: undefined }); });
    return () => { current = false; };
  }, [key, attempt]);
  const retry = useCallback(() => setAttempt((a) => ({ n: a.n + 1, keep: false })), []);
  const refresh = useCallback(() => setAttempt((a) => ({ n: a.n + 1, keep: true })), []);
  return { ...state, retry, refresh };
}

/**
 * A command the user sets off (a button, a switch). `run` resolves with the
 * answer, or with undefined after a failure, whose text is in `error`.
 * @param {string} name
 * @returns {{run: (args?: object) => Promise<any>, pending: boolean, error: string|null, clear: () => void}}
 */
export function useAction(name) {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState(null);
  const run = useCallback((args) => {
    setPending(true);
    setError(null);
    return invoke(name, args).then(
      (answer) => { setPending(false); return answer; },
      (text) => { setPending(false); setError(text); return undefined; });
  }, [name]);
  const clear = useCallback(() => setError(null), []);
  return { run, pending, error, clear };
}

/**
 * Calls `handler(payload)` for every event `name` while the component lives.
 * The latest handler is called; the listener is not renewed on each render.
 * @param {string} name
 * @param {(payload: any) => void} handler
 */
export function useEvent(name, handler) {
  const latest = useRef(handler);
  latest.current = handler;
  // Attached in the same commit as the view's first render, not after paint,
  // so an event sent as soon as the view shows is not lost.
  useLayoutEffect(() => bridge().listen(name, (payload) => latest.current(payload)), [name]);
}

/**
 * `next`, or `previous` when it holds the same JSON: as a state update
 * (`setState((old) => unlessSame(old, next))`) a push that changed nothing
 * renders nothing.
 */
export function unlessSame(previous, next) {
  if (previous === next) return previous;
  if (previous === undefined || previous === null || typeof previous !== 'object') return next;
  return JSON.stringify(previous) === JSON.stringify(next) ? previous : next;
}

/**
 * useEvent for an event that carries the whole state each time (a snapshot
 * pushed every tick): while the page is hidden nothing is handled, and the
 * latest payload is handled once it shows again.
 * @param {string} name
 * @param {(payload: any) => void} handler
 */
export function useStateEvent(name, handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useLayoutEffect(() => {
    let held = null;
    const shown = () => {
      if (document.hidden || held === null) return;
      const { payload } = held;
      held = null;
      latest.current(payload);
    };
    document.addEventListener('visibilitychange', shown);
    const stop = bridge().listen(name, (payload) => {
      if (document.hidden) held = { payload };
      else latest.current(payload);
    });
    return () => { stop(); document.removeEventListener('visibilitychange', shown); };
  }, [name]);
}

/**
 * Calls `handler({change, id})` after each change of the saved fights the
 * program writes (a save, an import, a deletion, an upload status); a page
 * hidden meanwhile is told of each change it missed, once each, in the
 * order of their last telling, when it shows again: a save of one fight is not lost behind another's.
 * @param {(change: {change: string, id?: string}) => void} handler
 */
export function useHistoryChanged(handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useLayoutEffect(() => {
    let held = [];
    const shown = () => {
      if (document.hidden || held.length === 0) return;
      const missed = held;
      held = [];
      for (const change of missed) latest.current(change);
    };
    document.addEventListener('visibilitychange', shown);
    const stop = bridge().listen('history-changed', (change) => {
      if (!document.hidden) {
        latest.current(change);
        return;
      }
      // A change told again counts where it came last.
      const text = JSON.stringify(change);
      held = held.filter((c) => JSON.stringify(c) !== text);
      held.push(change);
    });
    return () => { stop(); document.removeEventListener('visibilitychange', shown); };
  }, []);
}

/**
 * Calls `tick` every `periodMs` while the page is shown (never again when
 * `periodMs` is null). While it is hidden no timer runs at all; `tick` is
 * called at once when it shows again.
 * @param {() => void} tick
 * @param {number | null} periodMs
 */
export function useWhileShown(tick, periodMs) {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    let timer = null;
    const start = () => {
      if (periodMs && timer === null && !document.hidden) timer = setInterval(() => latest.current(), periodMs);
    };
    const changed = () => {
      if (document.hidden) {
        clearInterval(timer);
        timer = null;
      } else if (timer === null) {
        latest.current();
        start();
      }
    };
    start();
    document.addEventListener('visibilitychange', changed);
    return () => { clearInterval(timer); document.removeEventListener('visibilitychange', changed); };
  }, [periodMs]);
}

/**
 * What a view shows while a command's answer is not there: "Loading…", or the
 * error text with a Retry button. Nothing once the answer is in.
 */
export function CommandStatus({ state, label = 'Loading…' }) {
  if (state.loading) return html`<div class="kit-status" role="status">${label}</div>`;
  if (state.error !== null) {
    return html`<div class="kit-status kit-error" role="alert">
      <span class="kit-error-text">${state.error}</span>
      <button type="button" class="kit-button" onClick=${state.retry}>Retry</button>
    </div>`;
  }
  return null;
}
