// Every event the hotkey thread, the overlay locks, the fight upload and the
// fight history send
// has a page that hears it: a key the desktop gives up to the meter, or a
// lock or upload the pages are told of, never goes nowhere.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { sourceDir, webDir } from './harness.mjs';

const read = (path) => readFileSync(join(sourceDir, path), 'utf8');

// The events a native file sends: emit("name", …) and its named constants.
function sent(path) {
  const text = read(path);
  const names = [...text.matchAll(/emit(?:_to)?\((?:[^,()"]*,\s*)?"([a-z-]+)"/g)].map((m) => m[1]);
  names.push(...[...text.matchAll(/k\w+Event\s*=\s*"([a-z-]+)"/g)].map((m) => m[1]));
  return names;
}

function heard() {
  const names = new Set();
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'node_modules') walk(path);
      } else if (entry.name.endsWith('.js')) {
        const text = readFileSync(path, 'utf8');
        for (const m of text.matchAll(/(?:useEvent|useStateEvent|listen)\(\s*'([a-z-]+)'/g)) names.add(m[1]);
      }
    }
  };
  walk(webDir);
  return names;
}

test('each event of the hotkeys, the locks, the upload and the history has a listener in a page', () => {
  const events = [
    ...sent('src/app/hotkey_actions.cpp'),
    ...sent('src/overlay/overlay_locks.h'),
    ...sent('src/overlay/alt_click_listener.cpp'),
    ...sent('src/services/fight_upload.h'),
    ...sent('src/app/history_commands.h'),
  ];
  for (const name of ['combat-reset', 'pause-toggle', 'lock-toggle', 'copy-team-dps', 'tool-lock', 'lock-unlock',
    'upload-fight', 'history-changed']) {
    assert.ok(events.includes(name), `${name} is no longer sent where it was looked for`);
  }
  const listeners = heard();
  assert.deepEqual(events.filter((name) => !listeners.has(name)), []);
});
