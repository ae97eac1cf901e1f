// Whether a tool window is locked (lets clicks pass to the game), as its
// setting says: read at start and again whenever a lock changes ("tool-lock"
// names no window, so every tool page asks for its own).
import { html, useEffect, useState } from './preact.js';
import { invoke, useEvent } from './commands.js';

// The tool kinds whose windows can be locked.
export const LOCKABLE_KINDS = ['bosses', 'miniChecklist', 'activities', 'party', 'merchant', 'cubes', 'pvp'];

/** @param {string} kind */
export function useToolLock(kind) {
  const lockable = LOCKABLE_KINDS.includes(kind);
  const [locked, setLocked] = useState(false);
  const read = () => {
    if (!lockable) return;
    invoke('get_settings').then((settings) => setLocked(settings?.[`tools.${kind}.locked`] === 'true'), () => {});
  };
  useEffect(read, [kind]);
  useEvent('tool-lock', read);
  useEvent('lock-unlock', read);
  useEffect(() => { document.body.classList.toggle('tool-locked', locked); }, [locked]);
  return locked;
}

/** The mark a locked tool window shows in its corner. */
export function ToolLockMark({ kind }) {
  const tip = kind === 'merchant' ? 'Locked: clicks pass to the game; hold Alt to use it'
                                  : 'Locked: clicks pass to the game; Alt+click unlocks it';
  return html`<div class="kit-lock-mark" role="status" data-tip=${tip}>Locked</div>`;
}
