// Names of game things as the views show them. A view asks here for a name
// and shows a code only where no name exists, and then whole.

/**
 * The text shown for a skill code: its name when one is known, else the
 * code: 11020000 -> "11020000".
 * @param {number} code
 * @param {string} [name]
 */
export function skillName(code, name) {
  if (typeof name === 'string' && name.trim() !== '') return name;
  return Number.isFinite(code) ? String(code) : '?';
}

/**
 * A game entity's text: its name, else its kind and whole id ("Mob 2100001").
 * @param {string|undefined|null} name
 * @param {number} id
 * @param {string} [kind]
 */
export function entityName(name, id, kind = '#') {
  if (typeof name === 'string' && name.trim() !== '' && !/^#?\d+$/.test(name.trim())) return name;
  return kind === '#' ? '#' + id : `${kind} ${id}`;
}

/**
 * The one word for what a total counts: the boss alone, or the boss with
 * its adds (`adds` their number, or true when their number is unknown).
 * @param {number|boolean} adds
 */
export function totalScope(adds) {
  if (adds === true) return 'boss + adds';
  if (!adds) return 'boss alone';
  return `boss + ${adds} add${adds === 1 ? '' : 's'}`;
}

/** The same in words for a tooltip: "counts the boss alone", … */
export function totalScopeTitle(adds) {
  return adds ? 'counts the boss and the adds fought beside it' : 'counts the boss alone';
}

const READING_WORDS = [
  [/^bm_shop_(\d+)$/, (m) => `Shop goods ${m[1]}`],
  [/^shop_(\d+)$/, (m) => `Shop item ${m[1]}`],
  [/^pass_exp_week$/, () => 'Pass experience this week'],
  [/^pass_(\d+)_weekly$/, (m) => `Pass ${m[1]} this week`],
  [/^pass_(\d+)$/, (m) => `Pass ${m[1]}`],
  [/^morph_recipe_(\d+)$/, (m) => `Morph recipe ${m[1]}`],
  [/^morph_server_used$/, () => 'Morphs on the server'],
  [/^morph_character_used$/, () => 'Morphs by this character'],
  [/^arena_(\w+?)_(wins|losses|rating)$/, (m) => `Arena ${m[1]} ${m[2]}`],
  [/^pvp_week_(\d+)_(\w+)$/, (m) => `PvP week ${m[1]} ${m[2]}`],
  [/^attendance_(\d+)_(days|claimed|time)$/, (m) => `Attendance ${m[1]} ${m[2]}`],
  [/^supply_(daily|weekly)$/, (m) => `Supplies (${m[1]})`],
  [/^corridor_(\d+)$/, (m) => `Corridor ${m[1]}`],
  [/^abyss_points_week$/, () => 'Abyss points this week'],
];

/**
 * A checklist reading's name and icon: the catalogue's entry where the
 * answer's catalogue has one (its label and icon), else words for the
 * counter's kind with its whole id. `title` always holds the key.
 * @param {string} key
 * @param {any} catalog  the checklist answer's "catalog"
 * @returns {{name: string, icon: string|null, title: string}}
 */
export function readingName(key, catalog) {
  const goods = /^(?:bm_shop|shop)_(\d+)$/.exec(key);
  let entry = goods ? catalog?.bmGoods?.[goods[1]] : null;
  const recipe = /^morph_recipe_(\d+)$/.exec(key);
  if (recipe) entry = catalog?.morphRecipes?.[recipe[1]];
  if (!entry && key.startsWith('morph_')) entry = Object.values(catalog?.morphRecipes ?? {}).find((r) => r?.key === key);
  if (entry && typeof entry.label === 'string' && entry.label) {
    return { name: entry.label, icon: typeof entry.icon === 'string' ? entry.icon : null, title: key };
  }
  for (const [pattern, words] of READING_WORDS) {
    const m = pattern.exec(key);
    if (m) return { name: words(m), icon: null, title: key };
  }
  // Any other counter: its key's words ("duty_completed" -> "Duty completed").
  const words = key.replace(/_/g, ' ').trim();
  return { name: words ? words[0].toUpperCase() + words.slice(1) : key, icon: null, title: key };
}

const specsAsked = new Map();  // locale -> Promise<Map<string, {name, text}>>

// A skill's readable text: its highest level's description, then its specialities'.
function skillText(skill) {
  const levels = Array.isArray(skill.levels) ? skill.levels : [];
  const top = levels.filter((l) => typeof l?.description === 'string' && l.description.trim()).at(-1);
  const specialities = (Array.isArray(skill.specialities) ? skill.specialities : [])
    .map((s) => s?.description).filter((d) => typeof d === 'string' && d.trim());
  return [top?.description, ...specialities].filter(Boolean).join('\n');
}

/**
 * The skill document of a locale (get_skill_specs, asked once
 * per page) as code -> {name, text}; an empty map when the program has none.
 * @param {string} locale
 * @param {(name: string, args: object) => Promise<any>} invoke
 */
export function skillSpecs(locale, invoke) {
  if (!specsAsked.has(locale)) {
    specsAsked.set(locale, invoke('get_skill_specs', { locale }).then((answer) => {
      const doc = typeof answer === 'string' ? JSON.parse(answer) : answer;
      const specs = new Map();
      for (const skill of Array.isArray(doc?.skills) ? doc.skills : []) {
        if (skill?.code === undefined || skill?.code === null) continue;
        specs.set(String(skill.code), { name: typeof skill.name === 'string' ? skill.name : '', text: skillText(skill) });
      }
      return specs;
    }).catch(() => new Map()));
  }
  return specsAsked.get(locale);
}
