// The meter's menu: what a player does now and then rather than every
// minute (screenshots, copying, restarting the target),
// a way to every tool that does not need the game in front, a line about the
// program and quitting.
import { html, useEffect, useRef, useState } from '../kit/preact.js';
import { invoke } from '../kit/commands.js';
import { DOCK_KINDS, TOOL_KINDS } from '../tools/kinds.js';

// The line about the program: version, build kind, game window, clock, folder.
function About() {
  const [info, setInfo] = useState(null);
  useEffect(() => {
    const ask = (name) => invoke(name).then((answer) => answer, () => undefined);
    Promise.all(['get_app_version', 'is_development_build', 'get_aion2_window_title', 'get_clock_offset_ms',
                 'get_exe_dir'].map(ask))
      .then(([version, development, title, offset, folder]) => setInfo({ version, development, title, offset, folder }));
  }, []);
  if (!info) return html`<div class="menu-about">…</div>`;
  const offset = typeof info.offset === 'number' && Number.isFinite(info.offset) ? Math.round(info.offset) : null;
  return html`<div class="menu-about">
    <div class="kit-ellipsis"><span class="about-version">movrix DPS ${typeof info.version === 'string' ? info.version : ''}${info.development === true
      ? ' (development build)' : ''}</span>${offset !== null
      ? html` · <span class="about-clock">Server clock ${offset >= 0 ? '+' : ''}${offset} ms</span>` : null}</div>
    <div class="about-game kit-ellipsis" data-tip=${typeof info.title === 'string' ? info.title : ''}>${typeof info.title === 'string' && info.title
      ? 'Game: ' + info.title : 'Game window not found'}</div>
    ${typeof info.folder === 'string' && info.folder
      ? html`<div class="about-folder kit-ellipsis" data-tip=${info.folder}>${info.folder}</div>` : null}
  </div>`;
}

/**
 * @param {{place: {top: number, bottom: number}, paused: boolean, folder: string,
 *   on: Record<string, (value?: any) => void>}} props  `place`: the menu's distance from the window's top and bottom
 *   `on`: copy, shot, shotFile, chooseFolder, pause, restart, tool, quit, close
 */
export function Menu({ place, paused, folder, on }) {
  const latest = useRef(on);
  latest.current = on;
  useEffect(() => {
    const key = (event) => { if (event.key === 'Escape') latest.current.close(); };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);
  const item = (name, label, action, tip) => html`<button type="button" class=${'menu-item ' + name}
      data-tip=${tip ?? ''} onClick=${action}>${label}</button>`;
  return html`<div class="menu-shade" onMouseDown=${(event) => { if (event.target === event.currentTarget) on.close(); }}>
    <nav class="menu" role="menu" style=${{ top: place.top + 'px', maxHeight: `calc(100% - ${place.top + place.bottom}px)` }}>
      <div class="menu-group menu-actions">
        ${item('copy', 'Copy team DPS', on.copy)}
        ${item('shot', 'Screenshot to clipboard', on.shot)}
        ${item('shot-file', 'Save screenshot', on.shotFile, folder || 'Asks for a folder the first time')}
        ${item('shot-folder', folder ? 'Screenshot folder…' : 'Choose screenshot folder…', on.chooseFolder, folder)}
        ${item('pause', paused ? 'Resume the display' : 'Pause the display', on.pause)}
        ${item('restart', 'Restart this target', on.restart, 'Counts the current target afresh')}
      </div>
      <div class="menu-title">Tools</div>
      <div class="menu-group menu-tools">
        ${DOCK_KINDS.map((kind) => html`<button key=${kind} type="button" class="menu-item tool" data-kind=${kind}
            data-tip=${TOOL_KINDS[kind].title}
            onClick=${() => on.tool(kind)}>${TOOL_KINDS[kind].title}</button>`)}
      </div>
      <div class="menu-end"><${About} />${item('quit', 'Quit', on.quit)}</div>
    </nav>
  </div>`;
}
