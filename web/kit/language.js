// The language the player chose in Settings, as the pages follow it: the
// skill document asked in that language, class names in it.
import { useEffect, useState } from './preact.js';
import { invoke, useEvent } from './commands.js';
import { skillSpecs } from './names.js';

export const LANGUAGE_KEY = 'vavUzuve.language';

/**
 * The chosen language ("en" when none is stored), following its changes;
 * null until the settings have answered, so nothing is asked in a language
 * the player did not choose.
 * @returns {string|null}
 */
export function useLanguage() {
  const [language, setLanguage] = useState(null);
  useEffect(() => {
    invoke('get_settings').then((settings) => {
      const chosen = settings?.[LANGUAGE_KEY];
      setLanguage((now) => now ?? (typeof chosen === 'string' && chosen !== '' ? chosen : 'en'));
    }, () => setLanguage((now) => now ?? 'en'));
  }, []);
  useEvent('setting-changed', (change) => {
    if (change?.key === LANGUAGE_KEY && typeof change.value === 'string') setLanguage(change.value || 'en');
  });
  return language;
}

/**
 * Skill names and texts from the skill document of the chosen language (the
 * program answers English where that language has none): code -> {name,
 * text}; empty until it is in.
 */
export function useSkillSpecs() {
  const language = useLanguage();
  const [specs, setSpecs] = useState(() => new Map());
  useEffect(() => {
    if (language === null) return undefined;
    let live = true;
    skillSpecs(language, invoke).then((found) => { if (live) setSpecs(found); });
    return () => { live = false; };
  }, [language]);
  return specs;
}
