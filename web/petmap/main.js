// The pet mini-map over the game: the own character and its place from
// "pet-map-position", drawn as a marker on a plain grid (no map pictures
// ship), with the lock, move, resize and expand controls. The native side
// opens the map with window.petMiniMap.open() when the overlay is switched on.
import { html, render, useEffect, useState } from '../kit/preact.js';
import { errorText, invoke, useEvent } from '../kit/commands.js';

// Game units between two grid lines, and screen pixels per grid cell.
const GRID_UNITS = 1000;
const CELL_PX = 40;

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const coordinate = (value) => (finite(value) ? Math.round(value).toString() : '—');

function snapshotOf(payload) {
  if (!payload || typeof payload !== 'object') return { identity: null, pending: true, position: null };
  return {
    identity: payload.identity && typeof payload.identity === 'object' ? payload.identity : null,
    pending: payload.pendingIdentity === true,
    position: payload.position && typeof payload.position === 'object' ? payload.position : null,
  };
}

// The grid moves under a marker that stays in the middle; north is up.
function Grid({ position }) {
  const placed = position && finite(position.x) && finite(position.y);
  const shift = (value) => (placed ? -(((value / GRID_UNITS) * CELL_PX) % CELL_PX) : 0);
  const style = `background-size: ${CELL_PX}px ${CELL_PX}px; `
    + `background-position: calc(50% + ${shift(position?.x ?? 0)}px) calc(50% + ${shift(position?.y ?? 0)}px)`;
  return html`<div class="petmap-grid" style=${style}>
    ${placed ? html`<div class="petmap-marker" title="You"></div>` : html`<p class="petmap-empty">Position unknown</p>`}
    <span class="petmap-north">N</span>
  </div>`;
}

function PetMiniMap() {
  const [snapshot, setSnapshot] = useState(snapshotOf(null));
  const [locked, setLocked] = useState(false);
  const [error, setError] = useState(null);
  const [opened, setOpened] = useState(0);

  useEvent('pet-map-position', (payload) => setSnapshot(snapshotOf(payload)));
  useEvent('pet-map-lock', (payload) => setLocked(payload === true));
  useEffect(() => {
    window.petMiniMap = { open: () => { setOpened((n) => n + 1); return true; } };
    invoke('get_settings').then(
      (settings) => setLocked(settings?.['petMap.overlay.locked'] === 'true'),
      () => {});
    invoke('pet_map_overlay_ready').catch((e) => setError(errorText(e)));
    return () => { delete window.petMiniMap; };
  }, []);

  const act = (name, args) => invoke(name, args).catch((e) => setError(errorText(e)));
  const pressed = (name) => (event) => {
    if (event.button !== 0 || locked) return;
    event.preventDefault();
    act(name);
  };
  const stop = (event) => event.stopPropagation();

  const { identity, pending, position } = snapshot;
  const name = pending ? 'Waiting for the character…' : (identity?.nickname || 'Unknown character');
  return html`<main class=${'kit-view petmap' + (locked ? ' locked' : '')} data-opened=${opened}>
    <header class="petmap-bar" title=${locked ? '' : 'Drag to move'} onMouseDown=${pressed('drag_pet_map_overlay')}>
      <span class="petmap-name kit-ellipsis">${name}</span>
      ${identity && !pending && identity.serverId ? html`<span class="petmap-server">Server ${identity.serverId}</span>` : null}
      <button type="button" class="kit-button petmap-lock" title=${locked ? 'Unlock' : 'Lock'} onMouseDown=${stop}
              onClick=${() => act('set_pet_map_overlay_lock', { locked: !locked })}>${locked ? 'Unlock' : 'Lock'}</button>
      <button type="button" class="kit-button petmap-expand" title="Open the map window" onMouseDown=${stop}
              onClick=${() => act('expand_pet_map')}>Expand</button>
      <button type="button" class="kit-button petmap-close" title="Close" onMouseDown=${stop}
              onClick=${() => act('set_pet_map_overlay', { enabled: false })}>×</button>
    </header>
    <${Grid} position=${position} />
    <footer class="petmap-info">
      <span class="petmap-map">${position && finite(position.mapId) ? 'Map ' + position.mapId : 'No map'}</span>
      <span class="petmap-coords kit-num">${position ? coordinate(position.x) + ', ' + coordinate(position.y) : ''}</span>
    </footer>
    ${error ? html`<p class="kit-error petmap-error" role="alert">${error}</p>` : null}
    ${locked ? null : html`<div class="petmap-grip" title="Drag to resize" onMouseDown=${pressed('resize_pet_map_overlay')}></div>`}
  </main>`;
}

render(html`<${PetMiniMap} />`, document.getElementById('app'));
