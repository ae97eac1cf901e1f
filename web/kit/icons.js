// Pictures of game things by their game icon name, from the program's icon
// cache (read_cached_icon). No pictures ship with the program: an icon shows
// only once the cache holds it as an image data URL, else its initials.
import { html, useEffect, useState } from './preact.js';
import { invoke } from './commands.js';

const IMAGE = /^data:image\/(png|webp|jpeg|gif);base64,[A-Za-z0-9+/=]+$/;
const asked = new Map();  // icon name -> Promise<string|null>, one read per page

/** The cached picture of an icon name as a data URL, or null. */
export function cachedIcon(name) {
  if (!asked.has(name)) {
    asked.set(name, invoke('read_cached_icon', { key: name })
      .then((text) => (typeof text === 'string' && IMAGE.test(text) ? text : null), () => null));
  }
  return asked.get(name);
}

// "Icon_BMShop_Odenergy_A_001" -> "BO": the first letters of its words after "Icon".
function initials(name) {
  const words = name.split(/[_\s]+/).filter((w) => w && !/^icon$/i.test(w) && /^[A-Za-z]/.test(w));
  return words.slice(0, 2).map((w) => w[0].toUpperCase()).join('') || '?';
}

/** A game icon by name: the cached picture, or its initials (drawn by the style sheet, so never part of a name's text). */
export function GameIcon({ name, label = '' }) {
  const [src, setSrc] = useState(null);
  useEffect(() => {
    let live = true;
    setSrc(null);
    if (name) cachedIcon(name).then((url) => { if (live) setSrc(url); });
    return () => { live = false; };
  }, [name]);
  if (!name) return null;
  const title = label ? `${label} (${name})` : name;
  return src ? html`<img class="kit-icon game-icon" src=${src} alt="" title=${title} data-icon=${name} />`
    : html`<span class="kit-icon game-icon none" title=${title} data-icon=${name} data-initials=${initials(name)}></span>`;
}
