// The live meter: one row per actor from "dps-update", the target header,
// the target-mode switch, reset and lock, and one actor's skill breakdown.
// Names from the game are always set as text, never as markup.
(() => {
  'use strict';
  const CLASSES = ['검성', '수호성', '궁성', '살성', '마도성', '치유성', '정령성', '호법성', '격투성'];
  const $ = (id) => document.getElementById(id);
  const bridge = window.bridge;

  let snapshot = null;
  let locked = false;
  let detailsActor = null;  // actor id while the skill breakdown is shown
  let statusTimer = 0;

  const num = (x) => (typeof x === 'number' && isFinite(x) ? x : 0);

  function short(value) {
    const x = num(value);
    const a = Math.abs(x);
    const trimmed = (v, digits) => String(Number(v.toFixed(digits)));
    if (a >= 1e9) return trimmed(x / 1e9, 2) + 'b';
    if (a >= 1e6) return trimmed(x / 1e6, 2) + 'm';
    if (a >= 1e3) return trimmed(x / 1e3, 1) + 'k';
    return String(Math.round(x));
  }

  const two = (n) => String(n).padStart(2, '0');

  function clock(ms) {
    const s = Math.max(0, Math.floor(num(ms) / 1000));
    return two(Math.floor(s / 60)) + ':' + two(s % 60);
  }

  function showStatus(text) {
    $('status').textContent = text;
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => { $('status').textContent = ''; }, 5000);
  }

  function cell(className, text) {
    const element = document.createElement('span');
    element.className = className;
    element.textContent = text;
    return element;
  }

  function classIcon(job) {
    const icon = document.createElement('img');
    const index = CLASSES.indexOf(job);
    icon.className = index >= 0 ? 'icon' : 'icon none';
    icon.alt = '';
    if (index >= 0) icon.src = 'obs/icons/' + index + '.png';
    return icon;
  }

  function rowsOf(d) {
    const map = d && typeof d.map === 'object' && d.map !== null ? d.map : {};
    return Object.keys(map).map((key) => map[key]).filter((row) => row && typeof row === 'object')
      .sort((a, b) => num(b.amount) - num(a.amount) || num(b.dps) - num(a.dps) || num(a.actorId) - num(b.actorId));
  }

  function drawHeader(d) {
    $('target').textContent = d.targetName ? String(d.targetName) : 'movrix DPS';
    $('time').textContent = clock(d.battleTime);
    const max = num(d.bossMaxHp);
    const hp = typeof d.bossHp === 'number' ? d.bossHp : -1;
    if (max > 0 && hp >= 0) {
      const p = Math.min(100, Math.max(0, hp / max * 100));
      $('hpFill').style.width = p + '%';
      $('hpText').textContent = (d.bossDead ? '☠ ' : '') + short(hp) + ' / ' + short(max) + ' (' + p.toFixed(1) + '%)';
    } else {
      $('hpFill').style.width = '0';
      $('hpText').textContent = '';
    }
    const select = $('mode');
    if (document.activeElement !== select && typeof d.targetMode === 'string') select.value = d.targetMode;
  }

  function drawRows(d) {
    const rows = rowsOf(d);
    const hasRdps = rows.some((r) => num(r.rdps) > 0);
    document.body.classList.toggle('noRdps', !hasRdps);
    const top = Math.max(1, ...rows.map((r) => num(r.amount)));
    const list = document.createDocumentFragment();
    let total = 0;
    for (const r of rows) {
      total += num(r.amount);
      const row = document.createElement('div');
      const own = d.localPlayerId !== null && d.localPlayerId !== undefined && r.actorId === d.localPlayerId;
      row.className = own ? 'row grid own' : 'row grid';
      row.dataset.actorId = String(r.actorId);
      const bar = document.createElement('div');
      bar.className = 'bar';
      bar.style.width = Math.min(100, num(r.amount) / top * 100) + '%';
      const name = cell('name', r.nickname ? String(r.nickname) : '#' + r.actorId);
      if (num(r.deaths) > 0) name.appendChild(cell('deaths', '☠' + num(r.deaths)));
      row.append(bar, classIcon(r.job), name, cell('num', short(r.dps)), cell('num rdps', num(r.rdps) > 0 ? short(r.rdps) : ''),
                 cell('num', short(r.amount)), cell('num', num(r.damageContribution).toFixed(1) + '%'),
                 cell('num heal', num(r.healing) > 0 ? short(r.healing) : ''));
      row.addEventListener('click', () => openDetails(r));
      list.appendChild(row);
    }
    $('rows').replaceChildren(list);
    $('empty').hidden = rows.length > 0;
    $('total').textContent = total > 0 ? 'DMG ' + short(total) : '';
  }

  function draw(d) {
    if (!d || typeof d !== 'object') return;
    snapshot = d;
    drawHeader(d);
    drawRows(d);
  }

  function skillName(skill) {
    return skill.name ? String(skill.name) : 'Skill ' + skill.code + (skill.isDot ? ' - DOT' : '');
  }

  function drawSkills(answer) {
    const skills = Array.isArray(answer && answer.skills) ? answer.skills.slice() : [];
    skills.sort((a, b) => num(b.dmg) - num(a.dmg));
    const total = skills.reduce((sum, s) => sum + num(s.dmg), 0);
    const top = Math.max(1, ...skills.map((s) => num(s.dmg)));
    const list = document.createDocumentFragment();
    for (const s of skills) {
      const row = document.createElement('div');
      row.className = 'skill skillGrid';
      const bar = document.createElement('div');
      bar.className = 'bar';
      bar.style.width = Math.min(100, num(s.dmg) / top * 100) + '%';
      const hits = num(s.time);
      row.append(bar, cell('name', skillName(s)), cell('num', short(s.dmg)),
                 cell('num', (total > 0 ? num(s.dmg) / total * 100 : 0).toFixed(1) + '%'), cell('num', String(hits)),
                 cell('num', (hits > 0 ? num(s.crit) / hits * 100 : 0).toFixed(0) + '%'),
                 cell('num', short(hits > 0 ? num(s.dmg) / hits : 0)), cell('num', short(s.maxDmg)));
      list.appendChild(row);
    }
    $('skills').replaceChildren(list);
    $('detailsTotal').textContent = total > 0 ? short(total) : '';
    $('detailsStatus').textContent = skills.length ? '' : 'No skills recorded for this actor.';
  }

  function openDetails(row) {
    if (!snapshot) return;
    detailsActor = row.actorId;
    $('detailsName').textContent = row.nickname ? String(row.nickname) : '#' + row.actorId;
    const index = CLASSES.indexOf(row.job);
    $('detailsIcon').hidden = index < 0;
    if (index >= 0) $('detailsIcon').src = 'obs/icons/' + index + '.png';
    $('detailsTotal').textContent = '';
    $('skills').replaceChildren();
    $('detailsStatus').textContent = 'Loading…';
    $('rowsView').hidden = true;
    $('detailsView').hidden = false;
    const asked = row.actorId;
    bridge.invoke('get_skill_details', { targetId: snapshot.targetId, actorIds: [row.actorId] }).then(
      (answer) => { if (detailsActor === asked) drawSkills(answer); },
      (error) => { if (detailsActor === asked) $('detailsStatus').textContent = String(error); });
  }

  function closeDetails() {
    detailsActor = null;
    $('detailsView').hidden = true;
    $('rowsView').hidden = false;
  }

  function setLocked(value) {
    locked = value;
    $('lock').classList.toggle('locked', locked);
    $('lock').textContent = locked ? 'Locked' : 'Lock';
  }

  $('back').addEventListener('click', closeDetails);
  $('mode').addEventListener('change', (event) => {
    bridge.invoke('set_target_mode', { mode: event.target.value }).catch((error) => showStatus(String(error)));
  });
  $('reset').addEventListener('click', () => {
    bridge.invoke('reset_combat').then(() => closeDetails(), (error) => showStatus(String(error)));
  });
  $('lock').addEventListener('click', () => {
    const next = !locked;
    bridge.invoke('set_click_through', { enabled: next }).then(() => setLocked(next), (error) => showStatus(String(error)));
  });
  document.addEventListener('keydown', (event) => { if (event.key === 'Escape') closeDetails(); });

  bridge.listen('dps-update', draw);
  bridge.listen('ping-update', (ping) => {
    $('ping').textContent = typeof ping === 'number' ? ping + 'ms' : '';
  });
  bridge.listen('lock-unlock', () => setLocked(false));
  bridge.listen('combat-reset', closeDetails);
  bridge.invoke('get_dps_snapshot').then(draw, () => {});

})();
