// The dock's icons, drawn for this program in the emblem's manner: rounded
// shapes outlined in the button's colour, filled with the emblem's warm
// gold, orange and red (the fill-* and line-* classes, coloured in
// tools.css). Each is a 24 x 24 picture, decorative only (the button
// carries the label).
import { html } from '../kit/preact.js';

const svg = (body) => html`<svg class="dock-icon" viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"
  focusable="false" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"
  stroke-linejoin="round">${body}</svg>`;

export const DOCK_ICONS = {
  // The emblem's three rising bars.
  meter: svg(html`<rect class="fill-gold" x="3.5" y="13" width="4.5" height="7.5" rx="1" />
    <rect class="fill-orange" x="9.75" y="9" width="4.5" height="11.5" rx="1" />
    <rect class="fill-red" x="16" y="4" width="4.5" height="16.5" rx="1" />`),
  settings: svg(html`<path class="fill-gold" d="M12 2.8l1.6 2.3 2.7-.7.5 2.8 2.6 1.1-1 2.6 1.8 2.1-2.3 1.6.2 2.8-2.8.2-1.1 2.6-2.5-1.3-2.5
    1.3-1.1-2.6-2.8-.2.2-2.8-2.3-1.6 1.8-2.1-1-2.6 2.6-1.1.5-2.8 2.7.7z" />
    <circle class="fill-ink" cx="12" cy="12" r="3" />`),
  history: svg(html`<path d="M4.5 12a7.5 7.5 0 1 0 2.2-5.3" /><path d="M4 4.5v3.6h3.6" />
    <path class="line-orange" d="M12 7.5V12l3 2" stroke-width="2" />`),
  details: svg(html`<rect class="fill-gold" x="3" y="13" width="3.5" height="7" rx="1" />
    <rect class="fill-orange" x="8" y="9" width="3.5" height="11" rx="1" />
    <circle cx="16" cy="8" r="4.5" /><path d="M19.3 11.3l2.7 2.7" stroke-width="2.2" />`),
  replay: svg(html`<circle cx="12" cy="12" r="8.5" /><path class="fill-orange" d="M10 8.2l6 3.8-6 3.8z" />`),
  bosses: svg(html`<path class="line-gold" d="M5 4l3 4h8l3-4" />
    <path class="fill-bone line-ink" d="M6.5 10.5a5.5 5.5 0 0 1 11 0v3.5l-2 2v3h-7v-3l-2-2z" />
    <circle class="fill-red" cx="10" cy="12" r="1.3" stroke="none" /><circle class="fill-red" cx="14" cy="12" r="1.3" stroke="none" />`),
  activities: svg(html`<rect x="3.5" y="5" width="17" height="15" rx="2" />
    <path d="M3.5 9.5h17" /><path d="M8 3v4M16 3v4" />
    <rect class="fill-orange" x="7" y="12" width="4" height="4" rx=".8" stroke="none" />`),
  checklist: svg(html`<rect x="5" y="4" width="14" height="17" rx="2" />
    <rect class="fill-gold" x="9" y="2.5" width="6" height="3" rx="1" />
    <path class="line-orange" d="M8 11l2 2 4-4" stroke-width="2" /><path d="M8 17h8" />`),
  miniChecklist: svg(html`<path class="line-orange" d="M4 6.5l1.5 1.5 2.5-3" stroke-width="2" /><path d="M11 7h9" />
    <path class="line-orange" d="M4 13l1.5 1.5 2.5-3" stroke-width="2" /><path d="M11 13.5h9" />
    <circle class="fill-gold" cx="5.5" cy="19" r="1.2" stroke="none" /><path d="M11 19h6" />`),
  party: svg(html`<circle class="fill-gold" cx="12" cy="8" r="3" /><path class="fill-gold" d="M6.5 20a5.5 5.5 0 0 1 11 0" />
    <circle cx="5" cy="10" r="2.2" /><path d="M1.8 18.5a3.6 3.6 0 0 1 4.5-3.3" />
    <circle cx="19" cy="10" r="2.2" /><path d="M22.2 18.5a3.6 3.6 0 0 0-4.5-3.3" />`),
  pets: svg(html`<path d="M3 6l5.5-2 7 2.5L21 4.5v13.5l-5.5 2-7-2.5L3 19.5z" />
    <path d="M8.5 4v13.5M15.5 6.5V20" stroke-width="1.2" />
    <path class="fill-red line-ink" d="M12 15.5s-3-3-3-5a3 3 0 0 1 6 0c0 2-3 5-3 5z" stroke-width="1" />`),
  merchant: svg(html`<path class="fill-gold line-ink" d="M7.5 8.5h9l2.5 11.5h-14z" />
    <path d="M9 8.5V7a3 3 0 0 1 6 0v1.5" /><circle class="fill-orange line-ink" cx="12" cy="14" r="2.4" />`),
  cubes: svg(html`<path d="M12 2.8l8 4.5v9.4l-8 4.5-8-4.5V7.3z" />
    <path d="M4 7.3l8 4.5 8-4.5M12 11.8v9.4" />
    <path class="fill-orange" d="M12 11.8l8-4.5v9.4l-8 4.5z" stroke="none" opacity=".85" />`),
  pvp: svg(html`<path class="line-bone" d="M4 4l10.5 10.5" stroke-width="2.2" /><path class="line-bone" d="M20 4L9.5 14.5" stroke-width="2.2" />
    <path class="line-gold" d="M11.5 16.5l-4 4M7 13l4 4" stroke-width="2" />
    <path class="line-gold" d="M12.5 16.5l4 4M17 13l-4 4" stroke-width="2" />`),
};
