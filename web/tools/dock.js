// The dock: one icon button per tool kind, lit while the tool counts as open, and
// the meter's show/hide; vertical, or horizontal by "tools.dock.orientation".
import { html, useCallback, useEffect, useState } from '../kit/preact.js';
import { invoke, unlessSame, useEvent, useWhileShown } from '../kit/commands.js';
import { DOCK_ICONS } from './dock_icons.js';
import { DOCK_KINDS, TOOL_KINDS } from './kinds.js';

export function Dock() {
  const [status, setStatus] = useState({});
  const [horizontal, setHorizontal] = useState(false);
  const take = useCallback(
    (given) => setStatus((old) => unlessSame(old, given && typeof given === 'object' ? given : {})), []);
  const refresh = useCallback(() => { invoke('tool_panel_status').then(take, () => {}); }, []);
  useEffect(() => {
    invoke('get_settings').then((settings) => setHorizontal(settings?.['tools.dock.orientation'] === 'horizontal'),
                                () => {});
    refresh();
  }, []);
  // The status is pushed when it changes.
  useEvent('tool-panel-status', take);
  // Asked again when the dock shows after being hidden.
  useWhileShown(refresh, null);
  useEvent('setting-changed', (change) => {
    if (change?.key === 'tools.dock.orientation') setHorizontal(change.value === 'horizontal');
  });
  const act = (name, args) => invoke(name, args).catch(() => {}).then(refresh);
  // Each button: an icon, its label as tooltip and accessible name, and
  // pressed while its tool counts as open.
  const button = (kind, label, lit, onClick) => html`<button key=${kind} data-kind=${kind} title=${label}
      aria-label=${label} aria-pressed=${lit ? 'true' : 'false'} class=${'dock-button' + (lit ? ' lit' : '')}
      onClick=${onClick}>${DOCK_ICONS[kind]}</button>`;
  return html`<nav class=${'tool-dock ' + (horizontal ? 'horizontal' : 'vertical')} aria-label="Tools"
                   onMouseDown=${(event) => {
                     if (event.button === 0 && event.target === event.currentTarget) invoke('drag_tool_window').catch(() => {});
                   }}>
    ${button('meter', 'Show or hide the meter', status.meter !== false, () => act('toggle_meter_from_dock'))}
    ${DOCK_KINDS.map((kind) => button(kind, TOOL_KINDS[kind].title, Boolean(status[kind]),
                                      () => act('toggle_tool_panel', { kind })))}
  </nav>`;
}
