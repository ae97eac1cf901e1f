// overlay.html: one combat-assist panel, the kind the window was opened for.
import { html, render } from '../kit/preact.js';
import { AssistPanel } from './panels.js';

const kind = typeof window.__ASSIST_PANEL === 'string' ? window.__ASSIST_PANEL : '';
document.body.dataset.panel = kind;
render(html`<${AssistPanel} kind=${kind} />`, document.getElementById('app'));
