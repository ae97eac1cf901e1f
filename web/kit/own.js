// The own character as the program knows it (get_own_character): the
// character bound in this session, else the name the last one stored. Read
// from the program, never from the meter's rows, so a reset, an empty mode or
// a restart leaves every view naming the same character.
import { useCallback, useEffect, useRef, useState } from './preact.js';
import { invoke, unlessSame, useWhileShown } from './commands.js';

const REFRESH_MS = 5000;

/**
 * `[own, ask]`: own is undefined until the first answer, null when the
 * program could not answer, else {actorId, nickname, serverId, stored}; it
 * keeps its identity while the answers are the same. Asked when the view
 * opens, every few seconds while it shows, and whenever `ask` is called
 * (a view that hears the meter's pushes asks when the local player changes).
 */
export function useOwnCharacter() {
  const [own, setOwn] = useState(undefined);
  const live = useRef(true);
  const ask = useCallback(() => invoke('get_own_character', {}).then(
    (answer) => { if (live.current) setOwn((old) => unlessSame(old, answer && typeof answer === 'object' ? answer : null)); },
    () => { if (live.current) setOwn((old) => (old === undefined ? null : old)); }), []);
  useEffect(() => {
    live.current = true;
    ask();
    return () => { live.current = false; };
  }, [ask]);
  useWhileShown(ask, REFRESH_MS);
  return [own, ask];
}

/** The own character's name, or '' while none is known. */
export const ownNickname = (own) => (own && typeof own.nickname === 'string' ? own.nickname.trim() : '');
