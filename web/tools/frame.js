// The frame of a tool window: reports the page ready with the window's kind,
// takes the payload it is answered and every "tool-open" after, and mounts
// the kind's view, or its title while the kind has none.
import { html, render, useEffect, useState } from '../kit/preact.js';
import { errorText, invoke, useEvent } from '../kit/commands.js';
import { installTooltips } from '../kit/tooltip.js';
import { ToolLockMark, useToolLock } from '../kit/tool_lock.js';
import { TOOL_KINDS } from './kinds.js';
import { Dock } from './dock.js';
import { ChecklistView, MiniChecklistView } from './checklist.js';
import { PartyView } from './party.js';
import { ActivitiesView, BossesView } from './bosses.js';
import { CubesView } from './cubes.js';
import { DetailsView } from './details.js';
import { HistoryView } from './history.js';
import { PvpView } from './pvp.js';
import { ReplayView } from './replay.js';
import { SettingsView } from './settings.js';
import { MerchantView } from './merchant.js';
import { PetsView } from './pets.js';

// Views by kind; the others come with their own subsystems.
const VIEWS = {
  dock: Dock, checklist: ChecklistView, miniChecklist: MiniChecklistView, party: PartyView,
  bosses: BossesView, activities: ActivitiesView,
  details: DetailsView, pvp: PvpView, settings: SettingsView,
  history: HistoryView, replay: ReplayView, cubes: CubesView,
  merchant: MerchantView, pets: PetsView,
};

function Placeholder({ kind, payload, error }) {
  const title = TOOL_KINDS[kind]?.title ?? kind;
  return html`<main class="kit-view tool-frame">
    <header class="tool-bar" title="Drag to move"
            onMouseDown=${(event) => { if (event.button === 0) { event.preventDefault(); invoke('drag_tool_window').catch(() => {}); } }}>
      <span class="tool-title kit-ellipsis">${title}</span>
      <button class="tool-close" title="Close" onMouseDown=${(event) => event.stopPropagation()}
              onClick=${() => invoke('close_tool_panel', { kind }).catch(() => {})}>×</button>
    </header>
    <section class="tool-body">
      <p class="tool-placeholder">${title}</p>
      ${payload !== null && payload !== undefined ? html`<pre class="tool-payload">${JSON.stringify(payload)}</pre>` : null}
      ${error ? html`<p class="kit-error">${error}</p>` : null}
    </section>
  </main>`;
}

// A discovery overlay follows its "tools.<kind>.faded" switch: see-through
// here, and the program lets every click pass while it is faded.
function useDiscoveryFade(kind) {
  const key = `tools.${kind}.faded`;
  const apply = (value) => {
    const faded = value === 'true';
    document.body.classList.toggle('tool-faded', faded);
    invoke('set_discovery_faded', { faded }).catch(() => {});
  };
  useEffect(() => {
    if (!FADING.has(kind)) return;
    invoke('get_settings', {}).then((all) => { if (all?.[key] === 'true') apply('true'); }, () => {});
  }, [kind]);
  useEvent('setting-changed', (change) => { if (FADING.has(kind) && change?.key === key) apply(change.value); });
}
const FADING = new Set(['cubes', 'merchant']);

function ToolFrame({ kind }) {
  useDiscoveryFade(kind);
  const [payload, setPayload] = useState(null);
  const [error, setError] = useState(null);
  // Whether the ready call has answered: a view that opens something by
  // default waits for it, so a payload is not preceded by the default.
  const [ready, setReady] = useState(false);
  useEvent('tool-open', (given) => setPayload(given ?? null));
  useEffect(() => {
    invoke('tool_window_ready', { kind }).then((given) => setPayload(given ?? null), (e) => setError(errorText(e)))
      .finally(() => setReady(true));
  }, [kind]);
  const locked = useToolLock(kind);
  const View = VIEWS[kind];
  const mark = locked ? html`<${ToolLockMark} kind=${kind} />` : null;
  const grip = kind === 'dock' ? null : html`<${ResizeGrip} />`;
  if (View) return html`<${View} kind=${kind} payload=${payload} ready=${ready} />${mark}${grip}`;
  return html`<${Placeholder} kind=${kind} payload=${payload} error=${error} />${mark}${grip}`;
}

// The bottom-right corner grip: the window manager resizes the window from
// that corner while the button is held. The dock's size follows its settings.
function ResizeGrip() {
  return html`<div class="tool-grip" role="separator" aria-label="Resize" data-tip="Drag to resize"
      onMouseDown=${(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.stopPropagation();
        invoke('start_resize').catch(() => {});
      }}></div>`;
}

export function mountTool(kind, root) {
  document.body.dataset.tool = kind;
  installTooltips();
  render(html`<${ToolFrame} kind=${kind} />`, root);
}
