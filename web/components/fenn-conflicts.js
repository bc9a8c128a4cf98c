// <fenn-conflicts>: the conflict records of the client's state database.
// Each can keep its winner (accept) or bring its loser back, one by one or,
// for the winners, all at once; a selected conflict is compared side by
// side in a resizable panel under the list. Every action reloads the list.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import '../fenn/components/fenn-confirm-button.js';
import '../fenn/components/fenn-info-box.js';
import { bindResizeHandle, formatDate, formatSize } from './fenn-file-view-shared.js';

const HOLD_MS = '1000';

const toast = (message, type, ms) => {
  if (typeof window.fennToast === 'function') window.fennToast(message, type, ms);
};

export const conflictType = (c) => (c && c.conflict_type ? String(c.conflict_type) : 'modify/modify');
const orMark = (v) => (v === null || v === undefined || v === '' ? '?' : String(v));

async function post(url, body) {
  const init = { method: 'POST' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  if (!res.ok) throw new Error(`Request failed: ${res.status}`);
}

export class FennConflicts extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({ conflicts: [], selectedPath: null, loading: false });
    this._connected = false;
    this._built = false;
  }

  connectedCallback() {
    this._connected = true;
    if (!this._built) this._build();
    this._load();
  }

  disconnectedCallback() {
    this._connected = false;
  }

  refresh() {
    this._load();
  }

  _build() {
    this._built = true;
    const panelButton = (label, onConfirm) =>
      elements['fenn-confirm-button'].className('confirm-button-new').label(label).duration(HOLD_MS).onConfirm(onConfirm);
    const view = elements.div.context(this)(
      elements.div.className('page-header')(
        elements.h1('Conflicts'),
        elements['fenn-confirm-button'].className('confirm-button-new accept-all-btn').label('Accept All Winners')
          .confirmedText('Done!').duration(HOLD_MS)
          .style.bindState((s) => (s.conflicts.length > 1 ? null : 'display: none'), ['conflicts'])
          .onConfirm(() => this._acceptAll()),
      ),
      elements['fenn-info-box'].compact(true).className('page-guide')(
        'A conflict appears when the same file changed on both the remote database and your local machine between syncs. ' +
          'For each entry, choose which version to keep \u2014 the ',
        elements.b('winner'),
        ' replaces the other side. The loser can be saved as a renamed copy if you want to hang onto it.',
      ),
      elements.div.className('conflicts-list'),
      elements.div.className('conflict-preview').hidden.bindState((s) => !s.selectedPath, ['selectedPath'])(
        elements.div.className('preview-resize-handle'),
        elements.div.className('preview-header')(
          elements.span.className('conflict-preview-title flex-fill mono'),
          elements.div.className('preview-actions')(
            panelButton('Accept Winner', () => this._selected() && this._accept(this._selected())),
            panelButton('Pick Loser', () => this._selected() && this._resolve(this._selected(), 'loser')),
            elements.button.className('secondary small conflict-close').ariaLabel('Close').onClick(() => this._close())('\u2715'),
          ),
        ),
        elements.div.className('conflict-detail'),
      ),
    ).build(document);
    // The page's parts sit directly in the element, a flex column, so the
    // list takes the free height and the panel stays at the bottom.
    this.replaceChildren(...view.childNodes);
    this._list = this.querySelector('.conflicts-list');
    this._panel = this.querySelector('.conflict-preview');
    this._title = this.querySelector('.conflict-preview-title');
    this._detail = this.querySelector('.conflict-detail');
    bindResizeHandle(this.querySelector('.preview-resize-handle'), this._panel);
    this._state.on('conflicts', () => this._renderTable());
    this._state.on('selectedPath', () => this._renderPanel());
    this._renderTable();
  }

  _selected() {
    return this._state.selectedPath;
  }

  async _load() {
    if (!this._connected) return;
    this._state.loading = true;
    try {
      const res = await fetch('/api/v1/conflicts');
      if (!res.ok) throw new Error(`Request failed: ${res.status}`);
      const list = await res.json();
      // A page taken out of the document meanwhile keeps what it had.
      if (!this._connected) return;
      this._state.conflicts = Array.isArray(list) ? list : [];
    } catch (err) {
      console.error('Failed to fetch conflicts:', err);
    } finally {
      this._state.loading = false;
    }
  }

  _renderTable() {
    const list = this._state.conflicts;
    if (!list.length) {
      this._list.replaceChildren(
        elements.div.className('empty-state')(
          elements.div.className('empty-icon')('\u2713'),
          elements.p('No conflicts. Everything is in sync.'),
        ).build(document),
      );
      return;
    }
    const head = elements.thead(elements.tr(...['File', 'Winner', 'Loser', 'Detected', 'Actions'].map((h) => elements.th(h))));
    const rows = list.map((c) => this._row(c));
    this._list.replaceChildren(elements.table(head, elements.tbody(...rows)).build(document));
  }

  _row(c) {
    const path = String(c.path ?? '');
    const selected = this._state.selectedPath === path;
    const side = (label, cls, version) => elements.td(
      elements.span.className(cls)(label),
      ' ',
      elements.span.className('muted conflict-size-label')(formatSize(version?.size)),
    );
    const rowButton = (label, cls, onConfirm) =>
      elements['fenn-confirm-button'].className(`confirm-button-new ${cls}`).label(label).duration(HOLD_MS).dataPath(path)
        .onConfirm((e) => {
          e.stopPropagation();
          onConfirm();
        });
    return elements.tr.className(selected ? 'conflict-row selected' : 'conflict-row').dataPath(path)
      .onClick((e) => this._onRowClick(e, path))(
        elements.td(
          elements.div.className('conflict-path-name')(path),
          elements.div.className('mono muted conflict-type-label')(conflictType(c)),
        ),
        side('Winner', 'conflict-winner-label', c.winner),
        side('Loser', 'conflict-loser-label', c.loser),
        elements.td.className('muted')(formatDate(c.created_at)),
        elements.td.className('actions')(
          rowButton('Accept', 'dismiss-btn', () => this._accept(path)),
          rowButton('Pick Loser', 'resolve-btn', () => this._resolve(path, 'loser')).dataPick('loser'),
        ),
      );
  }

  _onRowClick(e, path) {
    if (e.target.closest('fenn-confirm-button')) return;
    this._state.selectedPath = this._state.selectedPath === path ? null : path;
    this._renderTable();
  }

  _close() {
    this._state.selectedPath = null;
    this._renderTable();
  }

  _renderPanel() {
    const path = this._state.selectedPath;
    if (!path) {
      this._title.textContent = '';
      this._detail.replaceChildren();
      return;
    }
    const c = this._state.conflicts.find((x) => String(x.path ?? '') === path);
    if (!c) return;
    this._title.textContent = path;
    const meta = (label, value, mono) => elements.div.className('info-row')(
      elements.span.className('info-label')(label),
      elements.span.className(mono ? 'info-value mono' : 'info-value')(value),
    );
    const version = (label, cls, v = {}) => elements.div.className(`conflict-version ${cls}`)(
      elements.div.className('conflict-version-label')(label),
      elements.div.className('conflict-version-meta')(
        meta('Hash', orMark(v.hash), true),
        meta('Size', formatSize(v.size)),
        meta('Content Type', v.content_type ? String(v.content_type) : 'Unknown'),
        meta('Node ID', orMark(v.node_id), true),
        meta('Version Clock', v.virtual_time ? String(v.virtual_time) : '?', true),
      ),
    );
    this._detail.replaceChildren(
      elements.div.className('conflict-comparison')(
        version('Winner', 'conflict-winner', c.winner ?? {}),
        version('Loser', 'conflict-loser', c.loser ?? {}),
      ).build(document),
      elements.div.className('conflict-info')(
        elements.span.className('muted')('Conflict type: ', elements.b(conflictType(c))),
        ' ',
        elements.span.className('muted')(`\u00b7 Detected: ${formatDate(c.created_at)}`),
      ).build(document),
    );
  }

  async _accept(path) {
    try {
      await post('/api/v1/conflicts/dismiss', { path });
    } catch (err) {
      toast(`Failed to dismiss conflict: ${err.message}`, 'error');
      return;
    }
    if (this._state.selectedPath === path) this._state.selectedPath = null;
    await this._load();
  }

  async _resolve(path, pick) {
    try {
      await post('/api/v1/conflicts/resolve', { path, pick });
    } catch (err) {
      toast(`Failed to resolve conflict: ${err.message}`, 'error');
      return;
    }
    if (this._state.selectedPath === path) this._state.selectedPath = null;
    await this._load();
  }

  async _acceptAll() {
    try {
      await post('/api/v1/conflicts/dismiss-all');
    } catch (err) {
      toast(`Failed to dismiss all conflicts: ${err.message}`, 'error');
      return;
    }
    this._state.selectedPath = null;
    await this._load();
  }
}

if (!customElements.get('fenn-conflicts')) customElements.define('fenn-conflicts', FennConflicts);
