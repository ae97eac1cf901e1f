// The pets window ("pets"): the own character's pet collection as
// get_pet_collection answers it: owned pets with their levels and souls, the
// pets most recently farmed, and where the character stands. No map pictures
// ship with the program, so the place is given as map and coordinates.
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, useCommand, useWhileShown } from '../kit/commands.js';
import { formatCount } from '../kit/format.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';

const REFRESH_MS = 5000;
// Souls a pet gathers toward its next level.
const SOULS_PER_LEVEL = 105;

export const NO_MAP_PICTURES = 'No map pictures ship with the meter: the place is shown as map and coordinates.';

const finite = (x) => typeof x === 'number' && Number.isFinite(x);

function useCollection() {
  const state = useCommand('get_pet_collection', {});
  const { retry } = state;
  useWhileShown(retry, REFRESH_MS);
  const [last, setLast] = useState(null);
  useEffect(() => { if (state.data) setLast(state.data); }, [state.data]);
  return { state, data: state.data ?? last };
}

function Place({ position }) {
  if (!position) return html`<p class="pets-none pets-place-none">Position not known yet: it shows once the character moves in a map.</p>`;
  const at = (v) => (finite(v) ? Math.round(v).toString() : '—');
  return html`<p class="pets-place">Map ${position.mapId} · ${at(position.x)}, ${at(position.y)}</p>`;
}

function Pets({ data }) {
  const owned = Array.isArray(data.ownedPets) ? [...data.ownedPets].sort((a, b) => b.level - a.level || a.petId - b.petId) : null;
  const souls = data.petSouls && typeof data.petSouls === 'object' ? data.petSouls : {};
  const farming = Array.isArray(data.farmingPetIds) ? data.farmingPetIds : [];
  if (!owned) {
    return html`<p class="pets-none pets-collection-none">No pet collection read yet: it fills when the game sends it,
      at login with the meter running or when you open the pet collection in the game.</p>`;
  }
  return html`<p class="pets-count">${formatCount(data.petCount || owned.length)} pets owned</p>
    ${farming.length > 0 ? html`<p class="pets-farming">Recently farmed: ${farming.map((id) => 'Pet ' + id).join(', ')}</p>` : null}
    ${owned.length === 0 ? html`<p class="pets-none">No pets owned yet.</p>` : html`<table class="pets-table">
      <thead><tr><th>Pet</th><th class="kit-num">Level</th><th class="kit-num">Souls</th></tr></thead>
      <tbody>${owned.map((p) => html`<tr key=${p.petId} data-pet=${p.petId} class=${farming.includes(p.petId) ? 'farming' : ''}>
        <td>Pet ${p.petId}</td><td class="kit-num">${p.level}</td>
        <td class="kit-num">${finite(souls[p.petId]) ? `${souls[p.petId]}/${SOULS_PER_LEVEL}` : '–'}</td></tr>`)}</tbody>
    </table>`}`;
}

export function PetsView({ kind }) {
  const { state, data } = useCollection();
  const identity = data?.identity;
  return html`<main class="kit-view tool-frame pets">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${data ? null : html`<${CommandStatus} state=${state} />`}
      ${data?.pendingIdentity ? html`<p class="pets-none pets-pending">Waiting for the game to name the character (logging in)…</p>` : null}
      ${data && !data.pendingIdentity && !identity ? html`<p class="pets-none pets-no-character">No character known yet: log in to the game with the meter running.</p>` : null}
      ${identity ? html`<h3 class="pets-character kit-ellipsis">${identity.nickname || 'Character ' + identity.charNo}
        ${identity.serverId ? html` <span class="pets-server">Server ${identity.serverId}</span>` : null}</h3>
        <${Pets} data=${data} />` : null}
      ${data ? html`<h4 class="pets-heading">Where you are</h4><${Place} position=${data.position} />
        <p class="pets-none pets-no-pictures">${NO_MAP_PICTURES}</p>` : null}
    </section>
  </main>`;
}
