// The dungeon group ("party"): the party room the game last described, its
// dungeon and its members with class, level, combat power, readiness and
// whether they are there.
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, useCommand, useWhileShown } from '../kit/commands.js';
import { CLASSES, className } from '../kit/classes.js';
import { useLanguage } from '../kit/language.js';
import { formatCount } from '../kit/format.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';

const REFRESH_MS = 2000;

function ClassCell({ code, language }) {
  const known = Number.isInteger(code) ? CLASSES[code] : undefined;
  if (!known) return html`<td class="member-class">${code ?? ''}</td>`;
  return html`<td class="member-class" style=${{ color: known.colour }}>
    <img class="member-icon" src=${known.icon} alt="" />${className(known.job, language)}</td>`;
}

export function PartyView({ kind }) {
  const state = useCommand('get_party_room', {});
  const { retry } = state;
  useWhileShown(retry, REFRESH_MS);
  const [room, setRoom] = useState(undefined);
  useEffect(() => { if (!state.loading && state.error === null) setRoom(state.data ?? null); }, [state.data, state.loading]);
  const members = room?.members ?? [];
  const language = useLanguage();
  return html`<main class="kit-view tool-frame party">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${room === undefined ? html`<${CommandStatus} state=${state} />` : null}
      ${room === null ? html`<p class="party-none">No party room yet: open the group finder in the game, or join a group
        there, and the room with its members shows here.</p>` : null}
      ${room ? html`<h3 class="party-dungeon kit-ellipsis">${room.dungeonName ?? 'Dungeon ' + room.dungeonId}</h3>
        ${room.title ? html`<p class="party-title kit-ellipsis">${room.title}</p>` : null}
        <p class="party-count">${members.length}/${room.maxMembers}</p>
        <table class="party-members">
          <thead><tr><th>Name</th><th>Class</th><th>Lv</th><th>CP</th><th>Ready</th><th>Here</th></tr></thead>
          <tbody>${members.map((m) => html`<tr key=${m.characterKey} data-key=${m.characterKey}
              class=${m.characterKey === room.leaderKey ? 'leader' : ''}>
            <td class="member-name kit-ellipsis">${m.name}${m.serverName ? html` <span class="member-server">${m.serverName}</span>` : null}</td>
            <${ClassCell} code=${m.classCode} language=${language} />
            <td class="member-level">${m.level}</td>
            <td class="member-power">${m.combatPower > 0 ? formatCount(m.combatPower) : '–'}</td>
            <td class="member-ready">${m.ready ? 'Ready' : ''}</td>
            <td class="member-online">${m.online ? 'Yes' : 'Away'}</td>
          </tr>`)}</tbody>
        </table>` : null}
    </section>
  </main>`;
}
