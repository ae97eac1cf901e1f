// The dock: one icon button per tool kind, lit while the tool counts as open, and
// the meter's show/hide; vertical, or horizontal by "tools.dock.orientation",
// its buttons and icons as large as "tools.dock.scale" and ".iconSize" say.
import { html, useCallback, useEffect, useState } from '../kit/preact.js';
import { invoke, unlessSame, useEvent, useWhileShown } from '../kit/commands.js';
import { DOCK_ICONS } from './dock_icons.js';
import { DOCK_KINDS, TOOL_KINDS } from './kinds.js';

const DOCK_KEYS = ['tools.dock.orientation', 'tools.dock.scale', 'tools.dock.iconSize'];

// A decimal number as the program reads one (no sign "+", no hex, no blanks).
const number = (text, fallback) => {
  const value = typeof text === 'string' && /^-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text) ? Number(text) : NaN;
  return Number.isFinite(value) ? value : fallback;
};
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// A button's side and its icon's, in CSS pixels: the program sizes the
// dock's window from the same rule (overlay::dock_layout), so the window
// holds the buttons at every setting.
export function dockLayout(settings) {
  // Up to 32 px, the largest the settings offer.
  const icon = clamp(number(settings?.['tools.dock.iconSize'], 18), 12, 32);
  const scale = clamp(number(settings?.['tools.dock.scale'], 100), 70, 200);
  // Positive: halves round up, away from zero, as the program rounds.
  const scaled = Math.round(scale / 100 * 32);
  return { side: Math.max(Math.trunc(icon + 8), scaled), icon: icon * scale / 100,
           horizontal: settings?.['tools.dock.orientation'] === 'horizontal' };
}

export function Dock() {
  const [status, setStatus] = useState({});
  const [settings, setSettings] = useState({});
  const { side, icon, horizontal } = dockLayout(settings);
  const take = useCallback(
    (given) => setStatus((old) => unlessSame(old, given && typeof given === 'object' ? given : {})), []);
  const refresh = useCallback(() => { invoke('tool_panel_status').then(take, () => {}); }, []);
  useEffect(() => {
    invoke('get_settings').then((all) => {
      if (!all || typeof all !== 'object') return;
      setSettings((old) => Object.fromEntries(DOCK_KEYS.map((key) => [key, key in old ? old[key] : all[key]])));
    }, () => {});
    refresh();
  }, []);
  // The status is pushed when it changes.
  useEvent('tool-panel-status', take);
  // Asked again when the dock shows after being hidden.
  useWhileShown(refresh, null);
  useEvent('setting-changed', (change) => {
    if (DOCK_KEYS.includes(change?.key)) setSettings((old) => ({ ...old, [change.key]: change.value }));
  });
  const act = (name, args) => invoke(name, args).catch(() => {}).then(refresh);
  // Each button: an icon, its label as tooltip and accessible name, and
  // pressed while its tool counts as open.
  const button = (kind, label, lit, onClick) => html`<button key=${kind} data-kind=${kind} title=${label}
      aria-label=${label} aria-pressed=${lit ? 'true' : 'false'} class=${'dock-button' + (lit ? ' lit' : '')}
      onClick=${onClick}>${DOCK_ICONS[kind]}</button>`;
  return html`<nav class=${'tool-dock ' + (horizontal ? 'horizontal' : 'vertical')} aria-label="Tools"
                   style=${{ '--dock-button': side + 'px', '--dock-icon': icon + 'px' }}
                   onMouseDown=${(event) => {
                     if (event.button === 0 && event.target === event.currentTarget) invoke('drag_tool_window').catch(() => {});
                   }}>
    ${button('meter', 'Show or hide the meter', status.meter !== false, () => act('toggle_meter_from_dock'))}
    ${DOCK_KINDS.map((kind) => button(kind, TOOL_KINDS[kind].title, Boolean(status[kind]),
                                      () => act('toggle_tool_panel', { kind })))}
  </nav>`;
}
