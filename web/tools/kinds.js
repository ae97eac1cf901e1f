// The tool kinds as the pages name them: title and dock glyph.
export const TOOL_KINDS = {
  pvp: { title: 'PvP', glyph: 'PvP' },
  pets: { title: 'Map', glyph: 'Map' },
  dock: { title: 'Overlay panel', glyph: '' },
  party: { title: 'Dungeon group', glyph: 'Grp' },
  cubes: { title: 'Hidden cubes', glyph: 'Cub' },
  bosses: { title: 'World bosses', glyph: 'Bos' },
  replay: { title: 'Combat replay', glyph: 'Rep' },
  history: { title: 'History', glyph: 'His' },
  details: { title: 'Fight details', glyph: 'Det' },
  settings: { title: 'Settings', glyph: 'Set' },
  merchant: { title: 'Cloud Merchant', glyph: 'Mer' },
  checklist: { title: 'Checklist', glyph: 'Chk' },
  activities: { title: 'Upcoming activities', glyph: 'Act' },
  miniChecklist: { title: 'Mini checklist', glyph: 'Min' },
};

// The dock's buttons, in its order (the dock itself has none).
export const DOCK_KINDS = ['settings', 'history', 'details', 'replay', 'bosses', 'activities', 'checklist',
  'miniChecklist', 'party', 'pets', 'merchant', 'cubes', 'pvp'];
