// The Files page: the library's file browser, after the state it keeps in
// local storage has been brought into the current form. The library module
// is imported only once the migration has run, so it never reads the older
// form.
export const STORAGE_KEY = 'fenndb-file-browser';

const TAB_RENAMES = [
  ['relationshipId', 'relationship_id'],
  ['relationshipName', 'relationship_name'],
  ['viewMode', 'view_mode'],
  ['pageSize', 'page_size'],
  ['previewHeight', 'preview_height'],
];
const TOP_RENAMES = [
  ['activeTabId', 'active_tab_id'],
  ['tabCounter', 'tab_counter'],
];

// Moves each old member that holds a value to its new name, unless the new
// one already holds one; returns whether anything moved.
function moveMembers(obj, renames) {
  let moved = false;
  for (const [from, to] of renames) {
    if (obj[from] && !obj[to]) {
      obj[to] = obj[from];
      delete obj[from];
      moved = true;
    }
  }
  return moved;
}

export function migrateFileBrowserState(given) {
  let storage = given;
  try {
    storage = storage ?? window.localStorage;
    const raw = storage.getItem(STORAGE_KEY);
    if (!raw) return;
    const state = JSON.parse(raw);
    if (state === null) throw new Error('stored state is null');
    if (typeof state !== 'object' || !Array.isArray(state.tabs)) return;
    let moved = false;
    for (const tab of state.tabs) {
      if (tab === null || typeof tab !== 'object') throw new Error('stored tab is not an object');
      if (moveMembers(tab, TAB_RENAMES)) moved = true;
    }
    state.tabs = state.tabs.filter((tab) => tab.relationship_id);
    if (moveMembers(state, TOP_RENAMES)) moved = true;
    if (moved) storage.setItem(STORAGE_KEY, JSON.stringify(state));
  } catch {
    try {
      storage?.removeItem(STORAGE_KEY);
    } catch {
      // storage refuses access altogether: the browser starts from its defaults
    }
  }
}

migrateFileBrowserState();
export const { FennFileBrowser } = await import('../shared/components/fenn-file-browser.js');
