// The tool kinds as the pages name them: their titles.
export const TOOL_KINDS = {
  pvp: { title: 'PvP' },
  pets: { title: 'Map' },
  dock: { title: 'Overlay panel' },
  party: { title: 'Dungeon group' },
  cubes: { title: 'Hidden cubes' },
  bosses: { title: 'World bosses' },
  replay: { title: 'Combat replay' },
  history: { title: 'History' },
  details: { title: 'Fight details' },
  settings: { title: 'Settings' },
  merchant: { title: 'Cloud Merchant' },
  checklist: { title: 'Checklist' },
  activities: { title: 'Upcoming activities' },
  miniChecklist: { title: 'Mini checklist' },
};

// The dock's buttons, in its order (the dock itself has none).
export const DOCK_KINDS = ['settings', 'history', 'details', 'replay', 'bosses', 'activities', 'checklist',
  'miniChecklist', 'party', 'pets', 'merchant', 'cubes', 'pvp'];
