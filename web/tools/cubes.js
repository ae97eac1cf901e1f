// The hidden cubes ("cubes"): the cubes and treasure boxes the own character
// has seen on its current map visit, nearest first, with their colour and
// how far and in which direction they lie while the character's position is
// fresh.
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, useCommand, useEvent, useWhileShown } from '../kit/commands.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';

const REFRESH_MS = 1000;
const POINTS = ['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW'];

function compassPoint(degrees) {
  return POINTS[Math.round(degrees / 45) % POINTS.length];
}

function Direction({ bearing }) {
  if (typeof bearing !== 'number') return html`<td class="cube-bearing">–</td>`;
  return html`<td class="cube-bearing" title=${bearing.toFixed(0) + '°'}>
    <span class="cube-arrow" style=${{ transform: `rotate(${bearing}deg)` }}>↑</span>${compassPoint(bearing)}</td>`;
}

export function CubesView({ kind }) {
  const state = useCommand('get_hidden_cube_tracker', {});
  const { retry } = state;
  useWhileShown(retry, REFRESH_MS);
  // A newly seen cube is pushed as a world event: ask at once.
  useEvent('world-event', () => retry());
  const [tracker, setTracker] = useState(undefined);
  useEffect(() => { if (!state.loading && state.error === null && state.data) setTracker(state.data); },
    [state.data, state.loading]);
  const cubes = tracker?.cubes ?? [];
  return html`<main class="kit-view tool-frame cubes">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${tracker === undefined ? html`<${CommandStatus} state=${state} />` : null}
      ${tracker && !tracker.ready
        ? html`<p class="cubes-none cubes-waiting">Not ready: the tracker starts once the game has named your character and
          the map you are in, which it does when you enter a map or zone with the meter running.</p>` : null}
      ${tracker?.ready && cubes.length === 0 ? html`<p class="cubes-none">No hidden cubes seen on this map yet: a cube shows
        here as soon as it comes into view in the game.</p>` : null}
      ${cubes.length > 0 ? html`<table class="cube-list">
        <thead><tr><th>Cube</th><th>Distance</th><th>Direction</th></tr></thead>
        <tbody>${cubes.map((c) => html`<tr key=${c.entity} data-entity=${c.entity} class=${'cube ' + c.color}>
          <td class="cube-name"><span class="cube-swatch"></span>${c.color === 'red' ? 'Red' : 'Gold'}
            <span class="cube-object">${c.object}</span></td>
          <td class="cube-distance">${typeof c.distance === 'number' ? c.distance + ' m' : '–'}</td>
          <${Direction} bearing=${c.bearingDegrees} />
        </tr>`)}</tbody>
      </table>` : null}
    </section>
  </main>`;
}
