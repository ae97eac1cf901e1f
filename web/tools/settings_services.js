// Settings: the web services (uploads, the partner fight log, updates), the
// background merchant reading and the community names of boss skills.
import { html, useEffect, useState } from '../kit/preact.js';
import { CommandStatus, useAction, useCommand, useEvent } from '../kit/commands.js';
import { formatCount } from '../kit/format.js';
import { Check, ErrorNote, ExternalLink, KeyNote, Row, SecretSetting, Section, TextSetting } from '../kit/setting_row.js';
import { NO_HELPER } from './merchant.js';

/** Nothing, or an http(s) address with a host: what the services accept. */
export function addressProblem(text) {
  const t = text.trim();
  if (t === '') return null;
  try {
    const url = new URL(t);
    if ((url.protocol === 'https:' || url.protocol === 'http:') && url.host) return null;
  } catch { /* said below */ }
  return 'Needs an address starting with https://';
}

/** The prefix list as typed (one per line or comma) to the stored JSON array. */
export function prefixesToStored(text) {
  const list = text.split(/[\s,]+/).map((p) => p.trim()).filter((p) => p !== '');
  return list.length === 0 ? '' : JSON.stringify(list);
}
function prefixesShown(stored) {
  try {
    const list = JSON.parse(stored);
    if (Array.isArray(list) && list.every((p) => typeof p === 'string')) return list.join(', ');
  } catch { /* shown as stored */ }
  return stored;
}

function Prefixes({ w }) {
  const name = 'vavUzuve.installerPrefixes';
  const shown = prefixesShown(w.shown(name));
  const [text, setText] = useState(shown);
  useEffect(() => setText(shown), [shown]);
  const commit = () => {
    if (text === shown) return;
    const list = text.split(/[\s,]+/).filter((p) => p !== '');
    const bad = list.find((p) => !p.startsWith('https://'));
    // A refused list goes back to the stored one; the error says why.
    if (bad) { setText(shown); w.fail(name, `"${bad}" does not start with https://`); return; }
    w.update(name, prefixesToStored(text)).then((ok) => { if (!ok) setText(shown); });
  };
  return html`<${Row} label="Installer addresses" hint="downloads are taken only from addresses starting so; commas between">
    <input class="kit-select settings-text wide" data-key=${name} value=${text} placeholder="none" spellcheck=${false}
           onInput=${(e) => setText(e.currentTarget.value)} onBlur=${commit}
           onKeyDown=${(e) => { if (e.key === 'Enter') commit(); if (e.key === 'Escape') setText(shown); }} />
    <${KeyNote} w=${w} name=${name} />
  </${Row}>`;
}

// A check asks the service address's manifest and the update address; with
// neither set nothing is asked, and the row says so instead of "no newer
// version".
function UpdateCheck({ w }) {
  const check = useAction('check_for_update');
  const install = useAction('download_and_install_update');
  const [answer, setAnswer] = useState(undefined);
  const [saved, setSaved] = useState(null);
  const addressed = ['vavUzuve.serviceBaseUrl', 'vavUzuve.updateMirrorUrl'].some((key) => w.shown(key).trim() !== '');
  useEffect(() => setAnswer(undefined), [addressed]);
  const run = () => {
    setSaved(null);
    if (!addressed) { setAnswer('unaddressed'); return; }
    check.run({}).then((a) => { if (a !== undefined) setAnswer(a); });
  };
  const found = answer && typeof answer === 'object' ? answer : null;
  return html`<${Row} label="Updates">
    <button type="button" class="kit-button settings-update-check" disabled=${check.pending} onClick=${run}>
      ${check.pending ? 'Checking…' : 'Check now'}</button>
    ${answer === 'unaddressed' ? html`<span class="settings-warn settings-update-answer">No update address set: set the service or update address above</span>` : null}
    ${answer === null ? html`<span class="settings-done settings-update-answer">No newer version found</span>` : null}
    ${found ? html`<span class="settings-update-answer">Version ${found.version} is available</span>
      ${typeof found.sha256 === 'string' && found.sha256 ? html`<button type="button" class="kit-button settings-update-install"
          disabled=${install.pending} onClick=${() => install.run({ url: found.url, sha256: found.sha256 }).then((p) => {
            if (typeof p === 'string') setSaved(p); })}>${install.pending ? 'Downloading…' : 'Download'}</button>` : null}` : null}
    ${found && typeof found.notes === 'string' && found.notes.trim()
      ? html`<pre class="settings-release-notes">${found.notes}</pre>` : null}
    ${saved ? html`<span class="settings-done">Saved to ${saved}</span>` : null}
    <${ErrorNote} text=${check.error ?? install.error} name="update" />
  </${Row}>`;
}

function ServiceTest({ w }) {
  const fetch = useAction('fetch_url');
  const [ok, setOk] = useState(false);
  const base = w.shown('vavUzuve.serviceBaseUrl').trim();
  return html`<button type="button" class="kit-button settings-service-test" disabled=${!base || fetch.pending}
      onClick=${() => { setOk(false); fetch.run({ url: base }).then((body) => setOk(body !== undefined)); }}>Test</button>
    ${ok ? html`<span class="settings-done">The service answered</span>` : null}
    <${ErrorNote} text=${fetch.error} name="service.test" />`;
}

export function ServiceSettings({ w }) {
  const site = w.shown('vavUzuve.siteBaseUrl').trim();
  return html`<${Section} title="Web services">
    <${TextSetting} w=${w} name="vavUzuve.serviceBaseUrl" label="Service address" hint="uploads, shared boss timers, boss names"
      placeholder="https://…" check=${addressProblem} />
    <${Row} label="">${html`<${ServiceTest} w=${w} />`}</${Row}>
    <${SecretSetting} w=${w} name="vavUzuve.uploadToken" label="Upload token" />
    <${Check} w=${w} name="vavUzuve.uploadEnabled" label="Upload saved boss fights" absentOn=${true} />
    <${TextSetting} w=${w} name="vavUzuve.partnerBaseUrl" label="Partner fight log" placeholder="https://…" check=${addressProblem} />
    <${SecretSetting} w=${w} name="vavUzuve.partnerKey" label="Partner key" />
    <${Check} w=${w} name="vavUzuve.zintUploadEnabled" label="Send fights to the partner fight log" />
    <${TextSetting} w=${w} name="vavUzuve.updateMirrorUrl" label="Update address" placeholder="https://…" check=${addressProblem} />
    <${TextSetting} w=${w} name="vavUzuve.siteBaseUrl" label="Site" placeholder="https://…" check=${addressProblem} />
    ${site && !addressProblem(site) ? html`<${Row} label=""><${ExternalLink} url=${site}>Open the site</${ExternalLink}></${Row}>` : null}
    <${Prefixes} w=${w} />
    <${UpdateCheck} w=${w} />
  </${Section}>`;
}

// Whether the merchant helper is installed, as the merchant's state says
// (the program looks for it whether the switch is on or off); undefined
// until it has looked.
function useHelperInstalled() {
  const asked = useCommand('get_cloud_merchant_offers', {});
  const [installed, setInstalled] = useState(undefined);
  const take = (doc) => { if (typeof doc?.backgroundAvailable === 'boolean') setInstalled(doc.backgroundAvailable); };
  useEffect(() => take(asked.data), [asked.data]);
  useEvent('merchant-state', take);
  return installed;
}

export function MerchantSettings({ w }) {
  const installed = useHelperInstalled();
  return html`<${Section} title="Cloud Merchant">
    <${Check} w=${w} name="vavUzuve.cloudMerchantBackground" label="Read the merchant in the background"
      hint="also while its window is closed" />
    ${installed === false ? html`<${Row} label=""><span class="settings-note settings-no-helper">${NO_HELPER}</span></${Row}>` : null}
  </${Section}>`;
}

function userNames(stored) {
  try {
    const names = JSON.parse(stored);
    if (names && typeof names === 'object' && !Array.isArray(names)) return names;
  } catch { /* no names yet */ }
  return {};
}

export function BossNameSettings({ w }) {
  const first = useCommand('boss_names_get', {});
  const [cache, setCache] = useState(null);
  const [filter, setFilter] = useState('');
  const refresh = useAction('boss_names_refresh');
  const submit = useAction('boss_names_submit');
  const [said, setSaid] = useState('');
  useEffect(() => { if (first.data) setCache(first.data); }, [first.data]);
  useEvent('boss-names-updated', (record) => { if (record && typeof record === 'object') setCache(record); });
  const language = w.shown('vavUzuve.language', 'en');
  const own = userNames(w.shown('assist.bossSkillNames'));
  const moves = Object.entries(cache?.names ?? {}).sort(([a], [b]) => a.localeCompare(b));
  const shown = moves.filter(([key, names]) => !filter || key.includes(filter)
    || Object.values(names).some((n) => String(n).toLowerCase().includes(filter.toLowerCase())));
  const rename = (key, text) => {
    const next = { ...own };
    if (text.trim() === '') delete next[key];
    else next[key] = text.trim();
    w.update('assist.bossSkillNames', JSON.stringify(next));
  };
  return html`<${Section} title="Boss skill names">
    <${Row} label="Community names">
      <span class="settings-boss-names-state">${cache ? `${formatCount(moves.length)} moves · `
        + (cache.fetchedMs ? 'fetched ' + new Date(cache.fetchedMs).toLocaleString() : 'never fetched') : ''}</span>
      <button type="button" class="kit-button settings-boss-names-refresh" disabled=${refresh.pending}
              onClick=${() => { setSaid(''); refresh.run({}).then((n) => { if (typeof n === 'number') setSaid(`${formatCount(n)} moves fetched`); }); }}>
        ${refresh.pending ? 'Fetching…' : 'Refresh'}</button>
      <button type="button" class="kit-button settings-boss-names-submit" disabled=${submit.pending || Object.keys(own).length === 0}
              title="Send your names to become community names"
              onClick=${() => { setSaid(''); submit.run({}).then((a) => { if (a !== undefined) setSaid(a && a.autoApproved === true ? 'Sent and approved' : 'Sent for review'); }); }}>
        Send my ${formatCount(Object.keys(own).length)} names</button>
      ${said ? html`<span class="settings-done">${said}</span>` : null}
      <${ErrorNote} text=${refresh.error ?? submit.error ?? w.errorOf('assist.bossSkillNames')} name="bossNames" />
    </${Row}>
    ${cache ? null : html`<${CommandStatus} state=${first} />`}
    ${moves.length > 0 ? html`<${Row} label="Find">
      <input class="kit-select settings-boss-names-filter" value=${filter} placeholder="move or name"
             onInput=${(e) => setFilter(e.currentTarget.value)} /></${Row}>
      <table class="settings-boss-names"><thead><tr><th>Move</th><th>Name</th><th>Your name</th></tr></thead>
        <tbody>${shown.slice(0, 200).map(([key, names]) => html`<tr key=${key} data-move=${key}>
          <td class="kit-ellipsis">${key}</td><td class="kit-ellipsis">${names[language] ?? names.en ?? Object.values(names)[0] ?? ''}</td>
          <td><input class="kit-select settings-boss-name-own" value=${own[key] ?? ''} maxLength="40"
                     onChange=${(e) => rename(key, e.currentTarget.value)} /></td></tr>`)}</tbody></table>` : null}
  </${Section}>`;
}
