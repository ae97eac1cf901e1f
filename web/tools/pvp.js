// PvP ("pvp"): the summary of the PvP window (kills, deaths, damage dealt
// and taken, each side's opponents and skills) from "pvp-snapshot", and the
// two teams with their members' HP, class, combat power and buffs from
// `get_pvp_teams` and "pvp-team-snapshot".
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, useCommand, useEvent } from '../kit/commands.js';
import { formatCount, formatDuration, formatNumber, formatPercent } from '../kit/format.js';
import { classOf, className } from '../kit/classes.js';
import { useLanguage } from '../kit/language.js';
import { ownNickname, useOwnCharacter } from '../kit/own.js';
import { ToolBar } from './bar.js';
import { TOOL_KINDS } from './kinds.js';

const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
const SKILLS_SHOWN = 8;
const plural = (n, word) => formatCount(n) + ' ' + word + (num(n) === 1 ? '' : 's');

function ClassIcon({ job, language }) {
  const info = classOf(job);
  return info ? html`<img class="kit-icon" src=${info.icon} alt="" title=${className(job, language)} />` : html`<span class="kit-icon"></span>`;
}

const nameOf = (x) => (x.name ? String(x.name) : x.id ? '#' + x.id : 'Unknown');
const gear = (x) => [x.cp ? 'CP ' + formatCount(x.cp) : '', x.gs ? 'GS ' + formatCount(x.gs) : ''].filter(Boolean).join(' · ');

function Side({ title, which, side, dealt, language }) {
  const opponents = side?.opponents ?? [];
  const skills = (side?.skills ?? []).slice(0, SKILLS_SHOWN);
  return html`<section class="pvp-side" data-side=${which}>
    <h3><span>${title}</span><span class="pvp-side-total">${formatCount(side?.total)}</span>
      <span class="pvp-muted">${formatNumber(side?.perSecond)}/s · ${formatCount(side?.hits)} hits</span></h3>
    ${opponents.length === 0 ? html`<p class="pvp-muted pvp-none">No hits</p>` : html`<table class="pvp-table pvp-opponents">
      <tbody>${opponents.map((o) => html`<tr key=${o.id} data-id=${String(o.id)} class=${o.dead ? 'dead' : ''}>
        <td><${ClassIcon} job=${o.job} language=${language} /></td>
        <td class="name kit-ellipsis" title=${gear(o)}>${nameOf(o)}${o.dead ? ' ☠' : ''}</td>
        <td class="kit-num" data-col="total">${formatNumber(o.total)}</td>
        <td class="kit-num" data-col="hits">${formatCount(o.hits)}</td>
        <td class="kit-num" data-col="crit">${formatPercent(num(o.hits) > 0 ? (num(o.crit) / num(o.hits)) * 100 : 0, 0)}</td>
        ${dealt ? html`<td class="kit-num" data-col="kills">${num(o.kills) > 0 ? plural(o.kills, 'kill') : ''}</td>` : null}
      </tr>`)}</tbody>
    </table>`}
    ${skills.length > 0 ? html`<table class="pvp-table pvp-skills"><tbody>${skills.map((s) => html`<tr key=${s.code + (s.isDot ? 'd' : '')}>
      <td class="name kit-ellipsis">${s.name ? String(s.name) : String(s.code)}</td>
      <td class="pvp-muted">${s.isDot ? 'DoT' : ''}</td>
      <td class="kit-num">${formatNumber(s.dmg)}</td><td class="kit-num">${formatCount(s.hits)}</td>
    </tr>`)}</tbody></table>` : null}
  </section>`;
}

function Buffs({ list, nowMs, debuff }) {
  return (list ?? []).map((b, i) => html`<span key=${i} class=${'pvp-buff' + (debuff ? ' debuff' : '')}
      title=${'Skill ' + b.skillCode + (b.stackCount ? ' ×' + b.stackCount : '')}>${b.abnormalId ?? b.skillCode}
    <small>${Math.ceil(num(b.remainingMs) / 1000)}s</small></span>`);
}

/**
 * The own team's members with the own character as the program knows it
 * (`get_own_character`): named from the start, before any hit of the
 * session says who plays.
 */
export function withOwnCharacter(members, own) {
  const name = ownNickname(own);
  if (!name && !own?.actorId) return members;
  const known = members.some((m) => (own.actorId && m.id === own.actorId) || (name && String(m.name) === name));
  if (known) return members;
  return [{ id: own.actorId ?? 0, name, job: own.job ?? null, hp: null, maxHp: null, dead: false, total: 0, own: true }, ...members];
}

function Team({ title, which, team, nowMs, language, own }) {
  const members = which === 'own' ? withOwnCharacter(team?.members ?? [], own) : team?.members ?? [];
  return html`<section class="pvp-team" data-team=${which}>
    <h3><span>${title}</span><span class="pvp-side-total">${formatCount(team?.total)}</span>
      <span class="pvp-muted">${formatNumber(team?.perSecond)}/s</span></h3>
    ${members.length === 0 ? html`<p class="pvp-muted pvp-none">No members</p>` : members.map((m) => {
      const part = num(m.maxHp) > 0 && m.hp !== null ? Math.max(0, Math.min(100, (num(m.hp) / num(m.maxHp)) * 100)) : null;
      return html`<div key=${m.id + ':' + m.name} class=${'pvp-member' + (m.dead ? ' dead' : '')} data-name=${m.name}>
        <div class="pvp-member-line">
          <${ClassIcon} job=${m.job} language=${language} />
          <span class="name kit-ellipsis">${nameOf(m)}${m.dead ? ' ☠' : ''}</span>
          <span class="pvp-muted pvp-gear">${gear(m)}</span>
          <span class="kit-num">${formatNumber(m.total)}</span>
        </div>
        <div class="pvp-hp" title=${part === null ? 'HP unknown' : formatCount(m.hp) + ' / ' + formatCount(m.maxHp)}>
          <div class="pvp-hp-fill" style=${{ width: (part ?? 0) + '%' }}></div>
          <span class="pvp-hp-text">${part === null ? '' : formatNumber(m.hp) + ' / ' + formatNumber(m.maxHp)}</span>
        </div>
        ${(m.buffs?.length || m.debuffs?.length) ? html`<div class="pvp-buffs">
          <${Buffs} list=${m.buffs} nowMs=${nowMs} /><${Buffs} list=${m.debuffs} nowMs=${nowMs} debuff=${true} /></div>` : null}
      </div>`;
    })}
  </section>`;
}

export function PvpView({ kind }) {
  const first = useCommand('get_pvp_snapshot', {});
  const firstTeams = useCommand('get_pvp_teams', {});
  const language = useLanguage();
  const [own] = useOwnCharacter();
  const [summary, setSummary] = useState(null);
  const [teams, setTeams] = useState(null);
  const heard = { summary: summary !== null, teams: teams !== null };
  useEffect(() => { if (first.data && !heard.summary) setSummary(first.data); }, [first.data]);
  useEffect(() => { if (firstTeams.data && !heard.teams) setTeams(firstTeams.data); }, [firstTeams.data]);
  useEvent('pvp-snapshot', (given) => {
    if (!given || typeof given !== 'object') return;
    setSummary(given);
    if (given.teams && typeof given.teams === 'object') setTeams(given.teams);
  });
  useEvent('pvp-team-snapshot', (given) => { if (given && typeof given === 'object') setTeams(given); });

  return html`<main class="kit-view tool-frame pvp">
    <${ToolBar} kind=${kind} title=${TOOL_KINDS[kind].title} />
    <section class="tool-body">
      ${summary ? null : html`<${CommandStatus} state=${first} />`}
      ${summary ? html`<p class="pvp-summary">
        <span class="pvp-kills">${plural(summary.kills, 'kill')}</span>
        <span class="pvp-deaths">${plural(summary.deaths, 'death')}</span>
        <span>${formatDuration(summary.activeMs)} fighting</span>
        ${summary.localName ? html`<span class="pvp-muted kit-ellipsis">${summary.localName}</span>` : null}
      </p>
      <div class="pvp-sides">
        <${Side} title="Dealt" which="dealt" side=${summary.dealt} dealt=${true} language=${language} />
        <${Side} title="Taken" which="taken" side=${summary.taken} dealt=${false} language=${language} />
      </div>` : null}
      ${teams ? html`<div class="pvp-teams">
        <${Team} title="Own team" which="own" team=${teams.own} nowMs=${teams.nowMs} language=${language} own=${own} />
        <${Team} title="Opponents" which="opponents" team=${teams.opponents} nowMs=${teams.nowMs} language=${language} />
      </div>
      ${teams.truncated ? html`<p class="pvp-muted">The hit log dropped old entries.</p>` : null}` : null}
    </section>
  </main>`;
}
