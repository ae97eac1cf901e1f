// Settings: speech, the own character, and the checks a player runs when
// something looks wrong (the program's state, the upload payload of a
// fight, the auto-hide test, replaying a packet log).
import { html, useEffect, useRef, useState } from '../kit/preact.js';
import { CommandStatus, useAction, useCommand, useHistoryChanged, useStateEvent } from '../kit/commands.js';
import { formatCount } from '../kit/format.js';
import { ownNickname, useOwnCharacter } from '../kit/own.js';
import { ErrorNote, KeyNote, Row, Section } from '../kit/setting_row.js';
import { repaintPage } from '../kit/layout.js';
import { fightLabel } from './fight_files.js';

// The speech settings with the ranges the voices take; 1 is the voice's own.
export const SPEECH = [
  { key: 'speech.rate', label: 'Rate', min: 0.5, max: 2, step: 0.1, fallback: 1 },
  { key: 'speech.pitch', label: 'Pitch', min: 0.5, max: 2, step: 0.1, fallback: 1 },
  { key: 'speech.volume', label: 'Volume', min: 0, max: 1, step: 0.05, fallback: 1 },
];
export function speechNumber(stored, { min, max, fallback }) {
  const n = Number(stored);
  return stored === '' || !Number.isFinite(n) ? fallback : Math.min(max, Math.max(min, n));
}

// Voice ids end in the language they speak ("gmw/de", "sapi:…/en-US");
// the program's language names with the voices' codes where they differ.
const VOICE_LANGUAGES = { 'zh-Hans': ['cmn', 'zh'], 'zh-Hant': ['yue', 'cmn', 'zh'], pt: ['pt-BR', 'pt'] };

/**
 * The voice a player hears before choosing one: one for the chosen language
 * (its own code, then a regional form of it), else an English one, else the
 * first listed.
 * @param {{id: string, name: string}[]} voices
 * @param {string} language  the program's language ("de", "zh-Hans")
 */
export function defaultVoice(voices, language) {
  const codeOf = (v) => String(v.id).split(/[/\\:]/).pop().toLowerCase();
  const find = (code) => {
    const c = code.toLowerCase();
    return voices.find((v) => codeOf(v) === c) ?? voices.find((v) => codeOf(v).startsWith(c + '-'));
  };
  for (const code of [...(VOICE_LANGUAGES[language] ?? [language]), 'en-us', 'en']) {
    const found = code ? find(code) : undefined;
    if (found) return found.id;
  }
  return voices[0]?.id ?? '';
}

// The phrase "Try it" speaks, in the program's language, so the chosen voice
// is heard saying what it will say in a fight.
export const SPEECH_PHRASES = {
  en: 'Boss cast incoming in five seconds.',
  ko: '5초 후 보스가 스킬을 시전합니다.',
  ru: 'Босс применит умение через пять секунд.',
  de: 'Der Boss wirkt in fünf Sekunden.',
  ja: '5秒後にボスが詠唱します。',
  es: 'El jefe lanzará una habilidad en cinco segundos.',
  fr: 'Le boss lance une compétence dans cinq secondes.',
  pt: 'O chefe vai lançar uma habilidade em cinco segundos.',
  'zh-Hans': '首领将在五秒后施法。',
  'zh-Hant': '首領將在五秒後施法。',
};

export function SpeechSettings({ w }) {
  const voices = useCommand('list_sapi_voices', {});
  const speak = useAction('speak_sapi');
  const stop = useAction('cancel_sapi');
  const language = w.shown('vavUzuve.language') || 'en';
  // The phrase follows the language until the player types one.
  const [typed, setPhrase] = useState(null);
  const phrase = typed ?? SPEECH_PHRASES[language] ?? SPEECH_PHRASES.en;
  const list = Array.isArray(voices.data) ? voices.data : [];
  const voice = w.shown('speech.voice') || defaultVoice(list, language);
  const numbers = Object.fromEntries(SPEECH.map((s) => [s.key, speechNumber(w.shown(s.key), s)]));
  return html`<${Section} title="Speech">
    <${Row} label="Voice">
      ${voices.data === undefined ? html`<${CommandStatus} state=${voices} />` : html`
        <select class="kit-select" data-key="speech.voice" value=${voice} disabled=${list.length === 0}
                onChange=${(e) => w.update('speech.voice', e.currentTarget.value)}>
          ${list.length === 0 ? html`<option value="">No voice installed</option>` : null}
          ${list.map((v) => html`<option key=${v.id} value=${v.id}>${v.name}</option>`)}
        </select>`}
      <${KeyNote} w=${w} name="speech.voice" />
    </${Row}>
    ${SPEECH.map((s) => html`<${Row} key=${s.key} label=${s.label}>
      <input type="range" data-key=${s.key} min=${s.min} max=${s.max} step=${s.step} value=${numbers[s.key]}
             onChange=${(e) => w.update(s.key, String(Number(e.currentTarget.value)))} />
      <span class="settings-range-value">${numbers[s.key].toFixed(2)}</span>
      <${KeyNote} w=${w} name=${s.key} />
    </${Row}>`)}
    <${Row} label="Try it">
      <input class="kit-select settings-speech-phrase" value=${phrase} maxLength="500" onInput=${(e) => setPhrase(e.currentTarget.value)} />
      <button type="button" class="kit-button settings-speak" disabled=${!voice || !phrase.trim() || speak.pending}
              onClick=${() => speak.run({ id: voice, text: phrase, rate: numbers['speech.rate'],
                pitch: numbers['speech.pitch'], volume: numbers['speech.volume'] })}>Speak</button>
      <button type="button" class="kit-button settings-speak-stop" onClick=${() => stop.run({})}>Stop</button>
      <${ErrorNote} text=${speak.error ?? stop.error} name="speech" />
    </${Row}>
  </${Section}>`;
}

// The entity as the tooltip; a name the last session stored says so.
function ownTitle(own) {
  if (own?.stored && ownNickname(own)) return 'Remembered from the last session';
  return own?.actorId ? 'Entity ' + own.actorId : '';
}

export function IdentitySettings() {
  // The program's own character, whatever the meter shows; asked again at
  // once when a pushed meter view names another local player.
  const [own, ask] = useOwnCharacter();
  const [id, setId] = useState('');
  const [nickname, setNickname] = useState('');
  const [done, setDone] = useState('');
  const byId = useAction('bind_local_actor_id');
  const byName = useAction('bind_local_nickname');
  useStateEvent('dps-update', (s) => {
    if (own !== null && s && typeof s === 'object' && (s.localPlayerId ?? null) !== (own?.actorId ?? null)) ask();
  });
  const actorId = Number(id);
  const valid = /^\s*\d+\s*$/.test(id) && actorId > 0 && Number.isSafeInteger(actorId);
  const bind = () => {
    setDone('');
    const call = nickname.trim() ? byName.run({ actorId, nickname: nickname.trim() }) : byId.run({ actorId });
    call.then((a) => { if (a !== undefined) { setDone('Bound'); ask(); } });
  };
  return html`<${Section} title="Your character">
    <${Row} label="Known now">
      <span class="settings-own" title=${ownTitle(own)}>${ownNickname(own)
        || (own?.actorId ? '#' + own.actorId : 'Not known yet')}</span>
    </${Row}>
    <${Row} label="Set by hand" hint="when the meter does not find your character">
      <input class="kit-select settings-number settings-own-id" value=${id} placeholder="id" inputMode="numeric"
             onInput=${(e) => setId(e.currentTarget.value)} />
      <input class="kit-select settings-own-name" value=${nickname} placeholder="name (optional)" maxLength="40"
             onInput=${(e) => setNickname(e.currentTarget.value)} />
      <button type="button" class="kit-button settings-own-bind" disabled=${!valid || byId.pending || byName.pending} onClick=${bind}>Set</button>
      ${done ? html`<span class="settings-done">${done}</span>` : null}
      <${ErrorNote} text=${byId.error ?? byName.error} name="identity" />
    </${Row}>
  </${Section}>`;
}

const yesNo = (b) => (b ? 'yes' : 'no');

function StatusTable({ status }) {
  const rows = [
    ['Game window', status.aion2Window ?? 'not found'], ['Port', status.port ?? '–'], ['Device', status.device ?? '–'],
    ['Ping', status.ping === null || status.ping === undefined ? '–' : status.ping + ' ms'],
    ['Running as administrator', yesNo(status.isAdmin)], ['Damage updates', formatCount(status.damageGeneration ?? 0)],
  ];
  return html`<dl class="settings-debug-status">${rows.map(([k, v]) => html`<div key=${k}><dt>${k}</dt><dd>${String(v)}</dd></div>`)}</dl>`;
}

function AutoHideTest() {
  const test = useAction('test_auto_hide');
  const [left, setLeft] = useState(0);
  const [answer, setAnswer] = useState(null);
  const timer = useRef(null);
  useEffect(() => () => clearInterval(timer.current), []);
  const start = () => {
    setAnswer(null);
    setLeft(3);
    clearInterval(timer.current);
    // Three seconds to bring the game to the front before the question.
    timer.current = setInterval(() => setLeft((n) => {
      if (n > 1) return n - 1;
      clearInterval(timer.current);
      test.run({}).then((a) => { if (a && typeof a === 'object') setAnswer(a); });
      return 0;
    }), 1000);
  };
  return html`<${Row} label="Auto-hide test" hint="whether the meter sees the game in front">
    <button type="button" class="kit-button settings-auto-hide" disabled=${left > 0 || test.pending} onClick=${start}>
      ${left > 0 ? `Switch to the game… ${left}` : 'Test'}</button>
    ${answer ? html`<span class="settings-auto-hide-answer">${answer.aion2_title === null || answer.aion2_title === undefined
      ? 'No game window found' : `"${answer.aion2_title}" ${answer.aion2_foreground ? 'was in front' : 'was not in front'}`}</span>` : null}
    <${ErrorNote} text=${test.error} name="autoHide" />
  </${Row}>`;
}

function PayloadExport() {
  const fights = useCommand('get_fight_history', {});
  const [id, setId] = useState('');
  const exporting = useAction('debug_export_upload_payload');
  const [path, setPath] = useState(null);
  // The picker holds the fights saved now, whoever saved or deleted one.
  useHistoryChanged(() => fights.refresh());
  const list = Array.isArray(fights.data) ? fights.data : [];
  const chosen = (list.find((f) => f.id === id) ?? list[0])?.id ?? '';
  return html`<${Row} label="Upload payload" hint="what an upload of a saved fight sends">
    <select class="kit-select settings-payload-fight" value=${chosen} disabled=${list.length === 0}
            onChange=${(e) => setId(e.currentTarget.value)}>
      ${list.length === 0 ? html`<option value="">No saved fights</option>` : null}
      ${list.slice(0, 100).map((f) => html`<option key=${f.id} value=${f.id}>${fightLabel(f)}</option>`)}
    </select>
    <button type="button" class="kit-button settings-payload-export" disabled=${!chosen || exporting.pending}
            onClick=${() => { setPath(null); exporting.run({ id: chosen }).then((p) => { if (typeof p === 'string') setPath(p); }); }}>Export</button>
    ${path ? html`<span class="settings-report">Saved to ${path}</span>` : null}
    <${ErrorNote} text=${exporting.error ?? fights.error} name="payload" />
  </${Row}>`;
}

// The path field starts on the packet log recorded last (a diagnostic
// recording stopped in this run, from here or elsewhere, the moment it
// stops) until the player picks or types another.
function PacketLogReplay() {
  const [typed, setPath] = useState(null);
  const status = useCommand('get_diagnostic_status', {});
  useStateEvent('packet-recording-changed', () => status.refresh());
  const choose = useAction('choose_file');
  const replay = useAction('replay_file');
  const [answer, setAnswer] = useState(null);
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    if (!replay.pending) return undefined;
    setSeconds(0);
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [replay.pending]);
  const recorded = status.data && !status.data.enabled && typeof status.data.path === 'string' ? status.data.path : '';
  const path = typed ?? recorded;
  const pick = () => choose.run(path ? { initialFile: path } : {}).then((picked) => {
    if (typeof picked === 'string' && picked) setPath(picked);
    repaintPage();
  });
  return html`<${Row} label="Replay a packet log" hint="the meter is reset, then fed the recorded packets">
    <input class="kit-select settings-replay-path" value=${path} placeholder="/path/to/packets.log" spellcheck=${false}
           title=${recorded && path === recorded ? 'The packet log recorded last' : ''}
           onInput=${(e) => setPath(e.currentTarget.value)} />
    <button type="button" class="kit-button settings-replay-choose" onClick=${pick}>Choose…</button>
    <button type="button" class="kit-button settings-replay-run" disabled=${!path.trim() || replay.pending}
            onClick=${() => { setAnswer(null); replay.run({ filePath: path.trim() }).then((a) => { if (typeof a === 'string') setAnswer(a); }); }}>
      ${replay.pending ? `Replaying… ${seconds} s` : 'Replay'}</button>
    ${answer !== null ? html`<span class="settings-done settings-replay-answer">${answer || 'Replayed'}</span>` : null}
    <${ErrorNote} text=${replay.error ?? choose.error} name="replay" />
  </${Row}>`;
}

export function CheckSettings() {
  const first = useCommand('debug_status', {});
  const [status, setStatus] = useState(null);
  useEffect(() => { if (first.data) setStatus(first.data); }, [first.data]);
  return html`<${Section} title="Checks">
    <${Row} label="Program state">
      ${status ? html`<${StatusTable} status=${status} />` : html`<${CommandStatus} state=${first} />`}
      <button type="button" class="kit-button settings-debug-refresh" onClick=${first.retry}>Refresh</button>
    </${Row}>
    <${AutoHideTest} />
    <${PayloadExport} />
    <${PacketLogReplay} />
  </${Section}>`;
}
