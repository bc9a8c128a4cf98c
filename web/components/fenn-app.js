// <fenn-app>: the window. It builds the sidebar, every page and the
// notification bridge once, shows one page at a time, carries `navigate`
// requests between pages and turns file drags into local file links.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import './fenn-nav.js';
import './fenn-dashboard.js';
import './fenn-connections.js';
import './fenn-sync.js';
import './fenn-conflicts.js';
import './fenn-file-browser.js';
import './fenn-settings.js';
import './fenn-about.js';
import './fenn-toasts.js';

export const PAGES = ['dashboard', 'connections', 'sync', 'files', 'conflicts', 'settings', 'about'];
export const PAGE_TAGS = {
  dashboard: 'fenn-dashboard',
  connections: 'fenn-connections',
  sync: 'fenn-sync',
  files: 'fenn-file-browser',
  conflicts: 'fenn-conflicts',
  settings: 'fenn-settings',
  about: 'fenn-about',
};

export class FennApp extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({ currentPage: 'dashboard' });
    this._navOptions = null;
    this._rendered = false;
    this._pages = {};
    this._relationships = {};
  }

  connectedCallback() {
    this._relationships = {};
    this._loadRelationships();
    if (!this._rendered) {
      this._buildDOM();
      this._rendered = true;
    }
    this._showPage(this._state.currentPage);
  }

  async _loadRelationships() {
    try {
      const res = await fetch('/api/v1/sync');
      if (!res.ok) return;
      const list = await res.json();
      if (!Array.isArray(list)) return;
      const byId = {};
      for (const rel of list) if (rel && rel.id) byId[rel.id] = rel;
      this._relationships = byId;
    } catch {
      // An unreachable client leaves the cache as it was.
    }
  }

  _buildDOM() {
    this.replaceChildren();
    const current = this._state.currentPage;
    const pages = PAGES.map((page) => elements[PAGE_TAGS[page]].dataPage(page));
    const nav = elements['fenn-nav'].active(current).pages(PAGES.join(',')).build(document);
    const content = elements.div.className('app-content')(...pages).build(document);
    const toasts = document.createElement('fenn-toasts');
    this.append(nav, content, toasts);
    this._nav = nav;
    for (const page of PAGES) this._pages[page] = content.querySelector(`[data-page="${page}"]`);
    this._showPage(current);
    this.addEventListener('navigate', (e) => this._navigateTo(e.detail?.page, e.detail || {}));
    this.addEventListener('file-drag-start', (e) => this._handleFileDragStart(e.detail || {}));
    this._state.on('currentPage', (_keys, state) => this._showPage(state.currentPage));
  }

  _showPage(page) {
    for (const [name, el] of Object.entries(this._pages)) {
      if (el) el.style.display = name === page ? '' : 'none';
    }
    // Drag-out needs relationships created since the shell loaded.
    if (page === 'files') this._loadRelationships();
    const shown = this._pages[page];
    if (shown && typeof shown.refresh === 'function') shown.refresh();
    if (this._nav) this._nav.setAttribute('active', page);
  }

  _navigateTo(page, options) {
    if (!PAGES.includes(page)) return;
    this._state.currentPage = page;
    this._navOptions = options;
    this._showPage(page);
    if (page === 'connections' && options && options.autoAdd) {
      const connections = this._pages.connections;
      if (connections && typeof connections.openAddForm === 'function') connections.openAddForm();
      this._navOptions = null;
    }
  }

  // Local file links for a drag out of the Files page, when the
  // relationship and its local folder are known.
  _handleFileDragStart({ event, adapter, paths }) {
    const rel = this._relationships[adapter?.relationshipId];
    if (!rel || !rel.local_path || !event?.dataTransfer) return;
    const base = rel.local_path.endsWith('/') ? rel.local_path.slice(0, -1) : rel.local_path;
    const links = [];
    for (const p of paths || []) {
      const rest = String(p).startsWith('/') ? String(p).slice(1) : String(p);
      // encodeURI leaves "#" and "?", which would cut a file name short.
      links.push('file://' + encodeURI(`${base}/${rest}`).replace(/[#?]/g, encodeURIComponent));
    }
    if (links.length) event.dataTransfer.setData('text/uri-list', links.join('\r\n'));
  }
}

customElements.define('fenn-app', FennApp);
