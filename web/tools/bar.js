// A tool window's title bar: drags the window, closes it.
import { html } from '../kit/preact.js';
import { invoke } from '../kit/commands.js';

export function ToolBar({ kind, title }) {
  return html`<header class="tool-bar" data-tip="Drag to move"
      onMouseDown=${(event) => { if (event.button === 0) { event.preventDefault(); invoke('drag_tool_window').catch(() => {}); } }}>
    <span class="tool-title kit-ellipsis">${title}</span>
    <button class="tool-close" data-tip="Close" onMouseDown=${(event) => event.stopPropagation()}
            onClick=${() => invoke('close_tool_panel', { kind }).catch(() => {})}>×</button>
  </header>`;
}
