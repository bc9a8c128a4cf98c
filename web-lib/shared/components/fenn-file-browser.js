// <fenn-file-browser>: the remote files of the sync relationships, in tabs.
// The start shows one card per relationship; a card opens a tab that
// browses the relationship's tree page by page, previews files, uploads,
// renames, deletes, searches and shows a file's versions. Tabs live in local
// storage under "fenndb-file-browser".
//
// Everything a server or a file supplies (names, paths, texts, file
// contents) is put into the page as text or as a media source, never as
// markup. Each path segment of a URL is encoded on its own.
import { elements } from '../../fenn/elements.js';
import { showConfirm } from '../../fenn/confirm.js';
import { showToast } from '../../fenn/components/fenn-toast.js';
import { formatBytes, formatDate } from '../../fenn/utils.js';
import '../../fenn/components/fenn-modal.js';
import {
  ENTRY_TYPE_DIR, fileIcon, isImageFile, isVideoFile, isAudioFile, isTextFile, bindResizeHandle,
} from './fenn-file-view-shared.js';

export const STORAGE_KEY = 'fenndb-file-browser';
export const PAGE_SIZE = 100;
export const MAX_UPLOAD_BYTES = 2 * 1024 * 1024;
export const TEXT_PREVIEW_BYTES = 256 * 1024;
const SEARCH_LIMIT = 100;

const toast = (message, type = 'info', ms) => {
  if (typeof window.fennToast === 'function') window.fennToast(message, type, ms);
  else showToast(message, type, ms);
};

const str = (v) => (v === null || v === undefined ? '' : String(v));
const segments = (path) => str(path).split('/').filter(Boolean);
const encodePath = (path) => segments(path).map(encodeURIComponent).join('/');
// "/a/b" and "a/b/" -> "/a/b/"; "" -> "/".
const dirPath = (path) => (segments(path).length ? `/${segments(path).join('/')}/` : '/');
const isDir = (entry) => entry.entry_type === ENTRY_TYPE_DIR;

export function syncDotClass(status) {
  if (status === 'synced') return 'fenn-sync-dot fenn-sync-dot--synced';
  if (status === 'pending_push' || status === 'pending_pull') return 'fenn-sync-dot fenn-sync-dot--pending';
  if (status === 'error') return 'fenn-sync-dot fenn-sync-dot--error';
  return 'fenn-sync-dot fenn-sync-dot--not-synced';
}

// A name a rename may give: not empty, not "." or "..", no "/".
export function renameRefusal(name) {
  if (!name) return 'A name is required.';
  if (name === '.' || name === '..') return `"${name}" cannot be a file name.`;
  if (name.includes('/')) return 'A name cannot hold "/".';
  return null;
}

async function errorText(res) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error) return body.error;
    if (body && typeof body.message === 'string' && body.message) return body.message;
  } catch {
    // not JSON
  }
  return `HTTP ${res.status}`;
}

function loadStored() {
  try {
    const raw = localStorage.getItem(STORAGE_KEY);
    const state = raw ? JSON.parse(raw) : null;
    if (state && Array.isArray(state.tabs)) {
      return {
        tabs: state.tabs.filter((t) => t && typeof t === 'object' && t.relationship_id && t.id),
        active_tab_id: state.active_tab_id ?? null,
        tab_counter: Number(state.tab_counter) || 0,
      };
    }
  } catch {
    // unreadable: the defaults
  }
  return { tabs: [], active_tab_id: null, tab_counter: 0 };
}

export class FennFileBrowser extends HTMLElement {
  constructor() {
    super();
    this._store = loadStored();
    this._relationships = [];
    this._listing = null; // {tabId, path, remote_path, local_path, entries, total, loading, seq}
    this._selected = new Set();
    this._search = null; // {query, hits}
    this._preview = null; // the entry shown
    this._built = false;
    this._seq = 0;
  }

  connectedCallback() {
    if (!this._built) this._build();
    this._render();
    this._loadRelationships();
  }

  disconnectedCallback() {
    this._observer?.disconnect();
  }

  refresh() {
    this._loadRelationships();
    if (this._activeTab()) this._loadListing(true);
  }

  // ---- stored tabs ----

  _save() {
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify(this._store));
    } catch {
      // storage refused: the tabs last for this page only
    }
  }

  _activeTab() {
    return this._store.tabs.find((t) => t.id === this._store.active_tab_id) || null;
  }

  _openTab(rel) {
    const n = ++this._store.tab_counter;
    const tab = {
      id: `tab-${n}`,
      name: str(rel.name) || str(rel.id),
      path: '/',
      view_mode: 'list',
      page_size: PAGE_SIZE,
      preview_height: null,
      relationship_id: rel.id,
      relationship_name: str(rel.name),
    };
    this._store.tabs.push(tab);
    this._activate(tab.id);
  }

  _activate(id) {
    this._store.active_tab_id = id;
    this._save();
    this._resetView();
    this._render();
    if (this._activeTab()) this._loadListing(true);
  }

  _closeTab(id) {
    this._store.tabs = this._store.tabs.filter((t) => t.id !== id);
    if (this._store.active_tab_id === id) this._store.active_tab_id = this._store.tabs.at(-1)?.id ?? null;
    this._activate(this._store.active_tab_id);
  }

  _resetView() {
    this._listing = null;
    this._selected = new Set();
    this._search = null;
    this._preview = null;
  }

  _enter(path) {
    const tab = this._activeTab();
    if (!tab) return;
    tab.path = dirPath(path);
    this._save();
    this._resetView();
    this._render();
    this._loadListing(true);
  }

  // ---- building ----

  _build() {
    this._built = true;
    const view = elements.div.className('file-browser')(
      elements.div.className('page-header')(elements.h1('Files')),
      elements.div.className('tab-bar'),
      elements.div.className('tab-content'),
    ).build(document);
    this.replaceChildren(view);
    this._tabBar = view.querySelector('.tab-bar');
    this._content = view.querySelector('.tab-content');
  }

  _render() {
    this._renderTabs();
    const tab = this._activeTab();
    this._observer?.disconnect();
    if (!tab) {
      this._content.replaceChildren(this._cards());
      return;
    }
    this._content.replaceChildren(this._tabView(tab));
    this._observeScroll();
  }

  _renderTabs() {
    const active = this._store.active_tab_id;
    const home = elements.button.className(active ? 'tab-item tab-home' : 'tab-item tab-home active')
      .onClick(() => this._activate(null))('Relationships');
    const tabs = this._store.tabs.map((t) =>
      elements.div.className(t.id === active ? 'tab-item active' : 'tab-item').dataId(t.id)(
        elements.span.className('tab-name').onClick(() => this._activate(t.id))(t.name),
        elements.button.className('tab-close small').title('Close tab').onClick(() => this._closeTab(t.id))('\u2715'),
      ));
    this._tabBar.replaceChildren(home.build(document), ...tabs.map((t) => t.build(document)));
  }

  _cards() {
    if (!this._relationships.length) {
      return elements.div.className('empty-state')('No sync relationships configured.').build(document);
    }
    return elements.div.className('file-browser-relationships')(
      this._relationships.map((rel) =>
        elements.div.className('relationship-card').dataId(rel.id).onClick(() => this._openTab(rel))(
          elements.div.className('relationship-card-name')(str(rel.name)),
          elements.div.className('relationship-card-paths')(`${str(rel.remote_path)} \u2192 ${str(rel.local_path)}`),
        )),
    ).build(document);
  }

  _tabView(tab) {
    const listing = this._listing;
    const crumbs = [elements.span.className('fb-crumb').onClick(() => this._enter('/'))(tab.relationship_name || tab.name)];
    let sofar = '/';
    for (const seg of segments(tab.path)) {
      sofar += `${seg}/`;
      const target = sofar;
      crumbs.push(elements.span.className('fb-crumb-sep')(' / '), elements.span.className('fb-crumb').onClick(() => this._enter(target))(seg));
    }
    const fileInput = elements.input.type('file').multiple(true).className('fb-upload-input').hidden(true)
      .onChange((e) => {
        const files = [...e.currentTarget.files];
        e.currentTarget.value = '';
        this._upload(files);
      });
    const toolbar = elements.div.className('fb-toolbar')(
      elements.div.className('fb-breadcrumbs')(crumbs),
      elements.input.type('search').className('fb-search').placeholder('Search files').autocomplete('off')
        .prop('value', this._search?.query ?? '')
        .onKeydown((e) => {
          if (e.key === 'Enter') this._runSearch(e.currentTarget.value);
        }),
      elements.div.className('view-toggle')(
        elements.button.className(tab.view_mode === 'grid' ? 'secondary small' : 'secondary small active').dataView('list')
          .onClick(() => this._setView('list'))('List'),
        elements.button.className(tab.view_mode === 'grid' ? 'secondary small active' : 'secondary small').dataView('grid')
          .onClick(() => this._setView('grid'))('Grid'),
      ),
      fileInput,
      elements.button.className('primary small fb-upload-btn')
        .onClick((e) => e.currentTarget.parentNode.querySelector('.fb-upload-input').click())('Upload'),
    );
    const count = this._selected.size;
    const selection = elements.div.className('selection-bar').hidden(count === 0)(
      elements.span.className('selection-count')(`${count} selected`),
      elements.button.className('secondary small fb-rename-btn').hidden(count !== 1).onClick(() => this._rename())('Rename'),
      elements.button.className('danger small fb-delete-btn').onClick(() => this._delete())('Delete'),
      elements.button.className('secondary small fb-clear-btn').onClick(() => {
        this._selected = new Set();
        this._render();
      })('Clear'),
    );
    const body = this._search ? this._searchView() : this._listingView(tab, listing);
    const listingEl = elements.div.className('tab-listing')(body).build(document);
    this._bindDrop(listingEl);
    const parts = [toolbar.build(document), selection.build(document), listingEl];
    if (this._preview) parts.push(this._previewPanel(tab, this._preview));
    return elements.div.className('tab-view')(...parts).build(document);
  }

  _listingView(tab, listing) {
    if (!listing) return elements.div.className('loading')('Loading...');
    if (listing.error) return elements.div.className('empty-state fb-error')(listing.error);
    if (!listing.entries.length && !listing.loading) return elements.div.className('empty-state')('This folder is empty.');
    const entries = listing.entries.map((e) => (tab.view_mode === 'grid' ? this._gridCard(tab, e) : this._row(tab, e)));
    const view = tab.view_mode === 'grid'
      ? elements.div.className('file-grid')(entries)
      : elements.table.className('file-list')(
        elements.thead(elements.tr(elements.th(''), elements.th('Name'), elements.th('Size'), elements.th('Modified'))),
        elements.tbody(entries),
      );
    const more = listing.total !== null && listing.entries.length < listing.total;
    return elements.div(
      view,
      elements.div.className('entry-count')(entryCount(listing)),
      more || listing.loading ? elements.div.className('scroll-loading')('Loading more...') : null,
    );
  }

  _entryPath(tab, entry) {
    return `${dirPath(tab.path)}${entry.name}`;
  }

  _entryHandlers(tab, entry, builder) {
    const path = this._entryPath(tab, entry);
    return builder
      .className(this._selected.has(path) ? 'file-entry selected' : 'file-entry')
      .dataPath(path)
      .draggable('true')
      .onClick((e) => {
        if (e.ctrlKey || e.metaKey) this._toggleSelected(path);
        else this._open(tab, entry);
      })
      .onDragstart((e) => this._dragStart(e, tab, path));
  }

  _row(tab, entry) {
    const path = this._entryPath(tab, entry);
    return this._entryHandlers(tab, entry, elements.tr)(
      elements.td(
        elements.input.type('checkbox').className('entry-select').prop('checked', this._selected.has(path))
          .onClick((e) => {
            e.stopPropagation();
            this._toggleSelected(path);
          }),
      ),
      elements.td.className('file-name')(
        elements.span.className(syncDotClass(entry.sync_status)).title(str(entry.sync_status)),
        elements.span.className('file-icon')(fileIcon(entry.entry_type, entry.name)),
        elements.span.className('file-entry-name')(str(entry.name)),
      ),
      elements.td.className('muted')(isDir(entry) ? '-' : formatBytes(entry.size)),
      elements.td.className('muted')(entry.updated_at ? formatDate(entry.updated_at) : '-'),
    );
  }

  _gridCard(tab, entry) {
    const path = this._entryPath(tab, entry);
    const thumb = !isDir(entry) && isImageFile(entry.name)
      ? elements.img.className('grid-card-thumbnail').alt('').loading('lazy').src(this._contentUrl(tab, path))
      : elements.div.className('grid-card-icon')(fileIcon(entry.entry_type, entry.name));
    return this._entryHandlers(tab, entry, elements.div)
      .className(this._selected.has(path) ? 'file-entry grid-card selected' : 'file-entry grid-card')(
      elements.span.className(syncDotClass(entry.sync_status)),
      thumb,
      elements.div.className('grid-card-name').title(str(entry.name))(str(entry.name)),
      elements.div.className('grid-card-meta')(isDir(entry) ? 'Folder' : formatBytes(entry.size)),
    );
  }

  _toggleSelected(path) {
    if (this._selected.has(path)) this._selected.delete(path);
    else this._selected.add(path);
    this._render();
  }

  _setView(mode) {
    const tab = this._activeTab();
    if (!tab) return;
    tab.view_mode = mode;
    this._save();
    this._render();
  }

  // ---- listing ----

  _browseUrl(tab, path, offset) {
    const rel = encodeURIComponent(tab.relationship_id);
    // A folder always ends in "/", so one named "deleted" lists.
    const dir = segments(path).length ? `/${encodePath(path)}/` : '';
    const size = Number(tab.page_size) || PAGE_SIZE;
    return `/api/v1/browse/${rel}${dir}?limit=${size}&offset=${offset}`;
  }

  _contentUrl(tab, path) {
    return `/api/v1/files/${encodeURIComponent(tab.relationship_id)}/${encodePath(path)}`;
  }

  async _loadListing(fresh) {
    const tab = this._activeTab();
    if (!tab) return;
    if (fresh || !this._listing || this._listing.tabId !== tab.id || this._listing.path !== tab.path) {
      this._listing = { tabId: tab.id, path: tab.path, entries: [], total: null, loading: false, remote_path: null, error: null };
    }
    const listing = this._listing;
    if (listing.loading) return;
    const seq = ++this._seq;
    const offset = listing.entries.length;
    let page = [];
    listing.loading = true;
    try {
      const res = await fetch(this._browseUrl(tab, tab.path, listing.entries.length));
      if (!res.ok) throw new Error(await errorText(res));
      const body = await res.json();
      if (seq !== this._seq || this._listing !== listing) return;
      const entries = Array.isArray(body.entries) ? body.entries : [];
      page = entries;
      listing.entries = listing.entries.concat(entries);
      listing.total = typeof body.total === 'number' ? body.total : listing.entries.length;
      // A short page ends the listing whatever the total says.
      if (entries.length < (Number(tab.page_size) || PAGE_SIZE)) listing.total = listing.entries.length;
      listing.remote_path = str(body.remote_path);
      listing.local_path = str(body.local_path);
    } catch (err) {
      if (this._listing !== listing) return;
      listing.error = `Failed to load folder: ${err.message}`;
    } finally {
      if (this._listing === listing) listing.loading = false;
    }
    if (this._listing !== listing || this._search) return;
    // A later page only adds rows: the ones shown stay as they are.
    if (offset > 0 && !listing.error && this._appendPage(tab, listing, page)) return;
    this._renderKeepScroll();
  }

  _appendPage(tab, listing, entries) {
    const grid = tab.view_mode === 'grid';
    const container = this._content.querySelector(grid ? '.file-grid' : '.file-list tbody');
    const count = this._content.querySelector('.entry-count');
    const sentinel = this._content.querySelector('.scroll-loading');
    if (!container || !count) return false;
    for (const e of entries) container.append((grid ? this._gridCard(tab, e) : this._row(tab, e)).build(document));
    count.textContent = entryCount(listing);
    if (listing.entries.length >= listing.total) {
      this._observer?.disconnect();
      sentinel?.remove();
    } else if (sentinel && this._observer) {
      // Observed afresh, so a sentinel still in view asks for the next page.
      this._observer.unobserve(sentinel);
      this._observer.observe(sentinel);
    }
    return true;
  }

  _renderKeepScroll() {
    const old = this._content.querySelector('.tab-listing');
    const top = old ? old.scrollTop : 0;
    this._render();
    const fresh = this._content.querySelector('.tab-listing');
    if (fresh) fresh.scrollTop = top;
  }

  // The next page when the end of the listing comes into view.
  _observeScroll() {
    const sentinel = this._content.querySelector('.scroll-loading');
    if (!sentinel || typeof IntersectionObserver === 'undefined') return;
    this._observer = new IntersectionObserver((seen) => {
      if (seen.some((s) => s.isIntersecting) && this._listing && !this._listing.loading) this._loadListing(false);
    }, { root: this._content.querySelector('.tab-listing') });
    this._observer.observe(sentinel);
  }

  async _loadRelationships() {
    try {
      const res = await fetch('/api/v1/sync');
      if (!res.ok) return;
      const list = await res.json();
      this._relationships = Array.isArray(list) ? list : [];
      if (!this._activeTab()) this._render();
    } catch {
      // the cards stay as they were
    }
  }

  // ---- opening ----

  _open(tab, entry) {
    if (isDir(entry)) {
      this._enter(this._entryPath(tab, entry));
      return;
    }
    this._preview = { entry, path: this._entryPath(tab, entry), history: null };
    this._render();
  }

  _previewPanel(tab, preview) {
    const { entry, path } = preview;
    const url = this._contentUrl(tab, path);
    const content = elements.div.className('preview-content').build(document);
    if (preview.history) content.append(this._historyView(tab, preview));
    else this._fillPreview(content, entry, url);
    const panel = elements.div.className('preview-panel')(
      elements.div.className('preview-resize-handle'),
      elements.div.className('preview-header')(
        elements.span.className('preview-name')(str(entry.name)),
        elements.div.className('preview-actions')(
          elements.a.className('button secondary small preview-download').href(url).download(str(entry.name))('Download'),
          entry.has_local
            ? elements.button.className('secondary small preview-open-local').onClick(() => this._openLocally(tab, path))('Open Locally')
            : null,
          elements.button.className('secondary small preview-history').onClick(() => this._showHistory(tab, preview))('History'),
          elements.button.className('secondary small preview-close').onClick(() => {
            this._preview = null;
            this._render();
          })('\u2715'),
        ),
      ),
      content,
    ).build(document);
    if (tab.preview_height) panel.style.height = `${tab.preview_height}px`;
    const handle = panel.querySelector('.preview-resize-handle');
    bindResizeHandle(handle, panel, { minHeight: 150, maxRatio: 0.8 });
    handle.addEventListener('pointerdown', () => {
      document.addEventListener('pointerup', () => {
        tab.preview_height = Math.round(panel.getBoundingClientRect().height);
        this._save();
      }, { once: true });
    });
    return panel;
  }

  _fillPreview(content, entry, url) {
    const name = str(entry.name);
    const type = str(entry.content_type);
    if (isImageFile(name) || type.startsWith('image/')) {
      content.append(elements.img.className('preview-image').alt(name).src(url).build(document));
    } else if (isVideoFile(name) || type.startsWith('video/')) {
      content.append(elements.video.className('preview-media').controls(true).src(url).build(document));
    } else if (isAudioFile(name) || type.startsWith('audio/')) {
      content.append(elements.audio.className('preview-media').controls(true).src(url).build(document));
    } else if (isTextFile(name) || type.startsWith('text/') || type === 'application/json') {
      const pre = elements.pre.className('preview-text')('Loading...').build(document);
      content.append(pre);
      this._loadText(content, pre, entry, url);
    } else {
      content.append(elements.div.className('preview-binary-info')(
        elements.div.className('preview-binary-info-icon')(fileIcon(entry.entry_type, name)),
        elements.div.className('preview-binary-info-name')(name),
        elements.div.className('preview-binary-info-meta')(`${formatBytes(entry.size)} \u00b7 ${type || 'unknown type'}`),
      ).build(document));
    }
  }

  // The first 256 KiB as a text node; a longer file is marked as cut.
  async _loadText(content, pre, entry, url) {
    try {
      const res = await fetch(url, { headers: { Range: `bytes=0-${TEXT_PREVIEW_BYTES - 1}` } });
      if (!res.ok) throw new Error(await errorText(res));
      const bytes = new Uint8Array(await res.arrayBuffer());
      const shown = bytes.subarray(0, TEXT_PREVIEW_BYTES);
      pre.textContent = new TextDecoder().decode(shown);
      const whole = wholeLength(res, entry);
      if (whole > shown.length || bytes.length > TEXT_PREVIEW_BYTES) {
        content.prepend(elements.div.className('preview-meta preview-cut')(
          `Showing the first 256 KiB of ${formatBytes(whole || entry.size)}.`,
        ).build(document));
      }
    } catch (err) {
      pre.textContent = '';
      content.append(elements.div.className('preview-meta fb-error')(`Failed to load preview: ${err.message}`).build(document));
    }
  }

  async _openLocally(tab, path) {
    try {
      const res = await fetch(`/api/v1/files/${encodeURIComponent(tab.relationship_id)}/open`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path }),
      });
      if (!res.ok) throw new Error(await errorText(res));
    } catch (err) {
      toast(`Failed to open ${path}: ${err.message}`, 'error');
    }
  }

  // ---- history ----

  async _showHistory(tab, preview) {
    preview.history = { loading: true, versions: [], error: null };
    this._render();
    try {
      const res = await fetch(`/api/v1/versions/${encodeURIComponent(tab.relationship_id)}/history/${encodePath(preview.path)}`);
      if (!res.ok) throw new Error(await errorText(res));
      const body = await res.json();
      preview.history.versions = Array.isArray(body) ? body : Array.isArray(body?.versions) ? body.versions : [];
    } catch (err) {
      preview.history.error = `Failed to load history: ${err.message}`;
    }
    preview.history.loading = false;
    if (this._preview === preview) this._render();
  }

  _historyView(tab, preview) {
    const h = preview.history;
    if (h.loading) return elements.div.className('loading')('Loading history...').build(document);
    if (h.error) return elements.div.className('empty-state fb-error')(h.error).build(document);
    if (!h.versions.length) return elements.div.className('empty-state')('No versions recorded.').build(document);
    return elements.table.className('fb-history')(
      elements.thead(elements.tr(elements.th('Time'), elements.th('Size'), elements.th('Hash'), elements.th(''))),
      elements.tbody(h.versions.map((v) => elements.tr.className('fb-version')(
        elements.td(v.updated_at ? formatDate(v.updated_at) : '-'),
        elements.td(formatBytes(v.size)),
        elements.td.className('mono muted')(str(v.hash ?? v.version_id)),
        elements.td(v.version_id
          ? elements.button.className('secondary small fb-restore-btn').onClick(() => this._restore(tab, preview, v))('Restore')
          : null),
      ))),
    ).build(document);
  }

  // The listed version becomes the file's content again, on the server.
  async _restore(tab, preview, version) {
    const when = version.updated_at ? formatDate(version.updated_at) : str(version.version_id);
    const ok = await showConfirm(`Restore ${preview.path} as it was at ${when}? It replaces the current content on the server.`,
      { title: 'Restore Version', confirmText: 'Restore' });
    if (!ok) return;
    try {
      const res = await fetch(`/api/v1/files/${encodeURIComponent(tab.relationship_id)}/restore`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: preview.path, version_id: str(version.version_id) }),
      });
      if (!res.ok) throw new Error(await errorText(res));
      toast(`Restored ${preview.path}`, 'success');
      if (this._preview === preview) this._showHistory(tab, preview);
    } catch (err) {
      toast(`Failed to restore ${preview.path}: ${err.message}`, 'error');
    }
  }

  // ---- search ----

  async _runSearch(raw) {
    const tab = this._activeTab();
    const query = str(raw).trim();
    if (!tab) return;
    if (!query) {
      this._search = null;
      this._render();
      return;
    }
    this._search = { query, hits: null, error: null };
    const search = this._search;
    this._render();
    try {
      const res = await fetch(`/api/v1/search/${encodeURIComponent(tab.relationship_id)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ query, limit: SEARCH_LIMIT }),
      });
      if (!res.ok) throw new Error(await errorText(res));
      const body = await res.json();
      search.hits = Array.isArray(body.entries) ? body.entries : [];
    } catch (err) {
      search.error = `Search failed: ${err.message}`;
    }
    if (this._search === search) this._render();
  }

  _searchView() {
    const s = this._search;
    const close = elements.button.className('secondary small fb-search-close').onClick(() => {
      this._search = null;
      this._render();
    })('\u2715');
    let body;
    if (s.error) body = elements.div.className('empty-state fb-error')(s.error);
    else if (!s.hits) body = elements.div.className('loading')('Searching...');
    else if (!s.hits.length) body = elements.div.className('empty-state')('No matches.');
    else {
      body = elements.div.className('search-results')(s.hits.map((hit) =>
        elements.div.className('search-hit').onClick(() => this._enter(hit.display_path ?? '/'))(
          elements.span.className('file-icon')(fileIcon(hit.entry_type, hit.name)),
          elements.span.className('search-hit-name')(str(hit.name)),
          elements.span.className('search-hit-path muted')(str(hit.path)),
        )));
    }
    return elements.div(
      elements.div.className('search-header')(elements.span(`Results for "${s.query}"`), close),
      body,
    );
  }

  // ---- changes ----

  _bindDrop(el) {
    const hasFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
    el.addEventListener('dragover', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      el.classList.add('drop-active');
    });
    el.addEventListener('dragleave', () => el.classList.remove('drop-active'));
    el.addEventListener('drop', (e) => {
      el.classList.remove('drop-active');
      if (!hasFiles(e)) return;
      e.preventDefault();
      this._upload([...e.dataTransfer.files]);
    });
  }

  async _upload(files) {
    const tab = this._activeTab();
    if (!tab || !files.length) return;
    const dir = dirPath(tab.path);
    let uploaded = 0;
    for (const file of files) {
      if (file.size > MAX_UPLOAD_BYTES) {
        toast(`${file.name} is larger than 2 MiB, the most the client accepts for an upload`, 'error');
        continue;
      }
      const exists = this._listing?.entries.some((e) => e.name === file.name);
      if (exists && !(await showConfirm(`"${file.name}" already exists in ${dir}. Replace it?`,
        { title: 'Replace File', confirmText: 'Replace' }))) continue;
      try {
        const res = await fetch(this._contentUrl(tab, `${dir}${file.name}`), {
          method: 'PUT',
          headers: { 'Content-Type': file.type || 'application/octet-stream' },
          body: file,
        });
        if (!res.ok) throw new Error(await errorText(res));
        uploaded++;
      } catch (err) {
        toast(`Failed to upload ${file.name}: ${err.message}`, 'error');
      }
    }
    if (uploaded) {
      toast(uploaded === 1 ? 'Uploaded 1 file' : `Uploaded ${uploaded} files`, 'success');
      if (this._activeTab() === tab && tab.path === dir) this._loadListing(true);
    }
  }

  _selectedEntries() {
    const tab = this._activeTab();
    if (!tab || !this._listing) return [];
    return this._listing.entries.filter((e) => this._selected.has(this._entryPath(tab, e)));
  }

  _rename() {
    const tab = this._activeTab();
    const [entry] = this._selectedEntries();
    if (!tab || !entry) return;
    const modal = document.createElement('fenn-modal');
    modal.setAttribute('title', 'Rename');
    document.body.append(modal);
    const input = elements.input.type('text').className('rename-input').autocomplete('off').prop('value', str(entry.name)).build(document);
    const submit = async () => {
      const name = input.value.trim();
      const refusal = renameRefusal(name);
      if (refusal) {
        input.classList.add('invalid');
        toast(refusal, 'error');
        return;
      }
      if (name === entry.name) {
        modal.remove();
        return;
      }
      const base = str(this._listing.remote_path).replace(/\/+$/, '');
      try {
        const res = await fetch(`/api/v1/files/${encodeURIComponent(tab.relationship_id)}/rename`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ from: `${base}/${entry.name}`, to: `${base}/${name}` }),
        });
        if (!res.ok) throw new Error(await errorText(res));
        modal.remove();
        toast(`Renamed ${entry.name} to ${name}`, 'success');
        this._selected = new Set();
        this._preview = null;
        this._loadListing(true);
      } catch (err) {
        toast(`Failed to rename ${entry.name}: ${err.message}`, 'error');
      }
    };
    input.addEventListener('input', () => input.classList.remove('invalid'));
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') submit();
    });
    modal.querySelector('.fenn-modal__body').append(
      input,
      elements.div.className('form-actions')(
        elements.button.className('primary rename-confirm').onClick(submit)('Rename'),
        elements.button.className('secondary').onClick(() => modal.remove())('Cancel'),
      ).build(document),
    );
    input.focus();
  }

  async _delete() {
    const tab = this._activeTab();
    const entries = this._selectedEntries();
    if (!tab || !entries.length) return;
    const folders = entries.some(isDir);
    const what = entries.length === 1 ? `"${entries[0].name}"` : `${entries.length} items`;
    const message = `Delete ${what} on the server?${folders ? ' A folder is deleted with everything in it.' : ''}`;
    if (!(await showConfirm(message, { title: 'Delete', confirmText: 'Delete', danger: true }))) return;
    let deleted = 0;
    for (const entry of entries) {
      try {
        const res = await fetch(this._contentUrl(tab, this._entryPath(tab, entry)), { method: 'DELETE' });
        if (!res.ok) throw new Error(await errorText(res));
        deleted++;
      } catch (err) {
        toast(`Failed to delete ${entry.name}: ${err.message}`, 'error');
      }
    }
    this._selected = new Set();
    this._preview = null;
    if (deleted) toast(deleted === 1 ? 'Deleted 1 item' : `Deleted ${deleted} items`, 'success');
    this._loadListing(true);
  }

  _dragStart(e, tab, path) {
    const paths = this._selected.has(path) ? [...this._selected] : [path];
    e.dataTransfer?.setData('text/plain', paths.join('\n'));
    this.dispatchEvent(new CustomEvent('file-drag-start', {
      bubbles: true,
      detail: { event: e, adapter: { relationshipId: tab.relationship_id }, paths },
    }));
  }
}

const entryCount = (listing) =>
  (listing.total !== null ? `${listing.entries.length} of ${listing.total} entries` : `${listing.entries.length} entries`);

// The whole length from Content-Range ("bytes 0-9/1234"), the size header
// of local answers, else the listing's size.
function wholeLength(res, entry) {
  const range = res.headers.get('Content-Range');
  const m = range && /\/(\d+)$/.exec(range);
  if (m) return Number(m[1]);
  const size = Number(res.headers.get('x-fenndb-size'));
  if (Number.isFinite(size) && size > 0) return size;
  return Number(entry.size) || 0;
}

if (!customElements.get('fenn-file-browser')) customElements.define('fenn-file-browser', FennFileBrowser);
