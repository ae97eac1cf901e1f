// The dock: one button per tool kind, lit while the tool counts as open, and
// the meter's show/hide; vertical, or horizontal by "tools.dock.orientation".
import { html, useCallback, useEffect, useState } from '../kit/preact.js';
import { invoke, unlessSame, useEvent } from '../kit/commands.js';
import { DOCK_KINDS, TOOL_KINDS } from './kinds.js';

const STATUS_MS = 1000;

export function Dock() {
  const [status, setStatus] = useState({});
  const [horizontal, setHorizontal] = useState(false);
  const refresh = useCallback(() => {
    if (document.hidden) return;
    invoke('tool_panel_status').then(
      (given) => setStatus((old) => unlessSame(old, given && typeof given === 'object' ? given : {})), () => {});
  }, []);
  useEffect(() => {
    invoke('get_settings').then((settings) => setHorizontal(settings?.['tools.dock.orientation'] === 'horizontal'),
                                () => {});
    refresh();
    const timer = setInterval(refresh, STATUS_MS);
    return () => clearInterval(timer);
  }, []);
  useEvent('setting-changed', (change) => {
    if (change?.key === 'tools.dock.orientation') setHorizontal(change.value === 'horizontal');
  });
  const act = (name, args) => invoke(name, args).catch(() => {}).then(refresh);
  return html`<nav class=${'tool-dock ' + (horizontal ? 'horizontal' : 'vertical')}
                   onMouseDown=${(event) => {
                     if (event.button === 0 && event.target === event.currentTarget) invoke('drag_tool_window').catch(() => {});
                   }}>
    <button class=${'dock-button meter' + (status.meter !== false ? ' lit' : '')} data-kind="meter"
            title="Show or hide the meter" onClick=${() => act('toggle_meter_from_dock')}>DPS</button>
    ${DOCK_KINDS.map((kind) => html`<button key=${kind} data-kind=${kind} title=${TOOL_KINDS[kind].title}
        class=${'dock-button' + (status[kind] ? ' lit' : '')}
        onClick=${() => act('toggle_tool_panel', { kind })}>${TOOL_KINDS[kind].glyph}</button>`)}
  </nav>`;
}
