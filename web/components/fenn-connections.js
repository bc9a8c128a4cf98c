// <fenn-connections>: the client's connections to FennDB servers: list,
// create, edit, test, delete, and a polled dashboard of the selected one's
// server. A stored API key never reaches the page: the edit form shows a
// mask for it, which is never sent.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import '../fenn/components/fenn-confirm-button.js';
import '../fenn/components/fenn-info-box.js';
import { FennDashboard as FennServerDashboard } from '../shared/components/fenn-dashboard.js';
import { bindResizeHandle } from './fenn-file-view-shared.js';

// No real key holds these characters.
export const KEY_MASK = '\u2022'.repeat(12);
const POLL_MS = 15000;

const toast = (message, type, ms) => {
  if (typeof window.fennToast === 'function') window.fennToast(message, type, ms);
};

// Every request of the preview goes through the client's proxy, which reads
// the server's whole answer first, so an event stream through it would
// never answer: poll instead.
export class FennRemoteDashboard extends FennServerDashboard {
  connectSSE() {
    if (this._interval) return;
    this._interval = setInterval(() => this.fetchStats(), POLL_MS);
  }
}
if (!customElements.get('fenn-remote-dashboard')) customElements.define('fenn-remote-dashboard', FennRemoteDashboard);

// The error body's `error`, so a refusal says why; else the status.
async function requestFailure(res) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error) return new Error(body.error);
  } catch {
    // not JSON
  }
  return new Error(`Request failed: ${res.status}`);
}

export class FennConnections extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({ connections: [], showAddForm: false, editingId: null, selectedId: null });
    this._built = false;
  }

  connectedCallback() {
    if (!this._built) this._build();
    this._load();
  }

  refresh() {
    this._load();
  }

  openAddForm() {
    this._state.editingId = null;
    this._state.showAddForm = true;
  }

  _build() {
    this._built = true;
    const s = this._state;
    const view = elements.div.context(this)(
      elements.div.className('page-header')(
        elements.h1('Connections'),
        elements.button.className('primary add-connection-btn')
          .hidden.bindState((st) => st.showAddForm || Boolean(st.editingId), ['showAddForm', 'editingId'])
          .onClick(() => {
            const open = !s.showAddForm;
            s.editingId = null;
            s.selectedId = null;
            s.showAddForm = open;
          })('Add Connection'),
      ),
      elements['fenn-info-box'].compact(true).className('page-guide')(
        'Connections are pointers to remote FennDB instances. Add one here, then head to the ',
        elements.b('Sync'),
        ' page to choose which folders to mirror between that database and your local machine.',
      ),
      elements.div.className('connections-form-container'),
      elements.div.className('connections-list'),
      elements.div.className('connection-preview').hidden(true)(
        elements.div.className('preview-resize-handle'),
        elements.div.className('preview-header')(
          elements.h3.className('preview-title'),
          elements.button.className('secondary small preview-close').onClick(() => {
            s.selectedId = null;
          })('\u2715'),
        ),
        elements.div.className('preview-dashboard-container'),
      ),
    ).build(document);
    this.replaceChildren(view);
    this._formContainer = view.querySelector('.connections-form-container');
    this._list = view.querySelector('.connections-list');
    this._preview = view.querySelector('.connection-preview');
    this._previewTitle = view.querySelector('h3.preview-title');
    this._dashboardContainer = view.querySelector('.preview-dashboard-container');
    bindResizeHandle(view.querySelector('.preview-resize-handle'), this._preview, { minHeight: 200, maxRatio: 0.85 });

    s.on('connections', () => {
      this._renderList();
      this._renderPreview();
    });
    for (const key of ['connections', 'showAddForm', 'editingId']) s.on(key, () => this._renderForm());
    s.on('selectedId', () => this._renderPreview());
    this._renderList();
    this._renderForm();
  }

  _renderList() {
    const list = this._state.connections;
    if (!list.length) {
      this._list.replaceChildren(
        elements.div.className('empty-state')('No connections configured. Add one to get started.').build(document),
      );
      return;
    }
    const rows = list.map((c) => this._row(c));
    const table = elements.table(
      elements.thead(elements.tr(['ID', 'Name', 'URL', 'Auth', 'Actions'].map((h) => elements.th(h)))),
      elements.tbody(rows),
    ).build(document);
    this._list.replaceChildren(table);
  }

  _row(c) {
    const s = this._state;
    const stop = (e) => e.stopPropagation();
    return elements.tr
      .className(c.id === s.selectedId ? 'connection-row selected' : 'connection-row')
      .dataId(c.id)
      .onClick(() => {
        s.selectedId = s.selectedId === c.id ? null : c.id;
      })(
      elements.td.className('mono muted')(`${String(c.id ?? '').slice(0, 8)}...`),
      elements.td(String(c.name ?? '')),
      elements.td(String(c.url ?? '')),
      elements.td(String(c.auth_type ?? '')),
      elements.td.className('actions').onClick(stop)(
        elements.button.className('secondary small test-btn').onClick(() => this._test(c))('Test'),
        elements.button.className('secondary small edit-btn').onClick(() => {
          s.showAddForm = false;
          s.selectedId = null;
          s.editingId = c.id;
        })('Edit'),
        elements['fenn-confirm-button'].className('confirm-button-danger delete-btn').label('Delete')
          .confirmedText('Deleted!').duration('1000').onConfirm((e) => {
            e.stopPropagation();
            const button = e.currentTarget;
            this._delete(c).then((done) => {
              if (!done) button.clearConfirmed();
            });
          }),
      ),
    );
  }

  _renderForm() {
    const s = this._state;
    const editing = s.editingId ? s.connections.find((c) => c.id === s.editingId) : null;
    if (editing) this._formContainer.replaceChildren(this._form(editing));
    else if (s.showAddForm) this._formContainer.replaceChildren(this._form(null));
    else this._formContainer.replaceChildren();
  }

  // The create form, or the edit form of `conn`.
  _form(conn) {
    const field = (label, cls, { type = 'text', placeholder, value = '' } = {}) =>
      elements.div.className('form-row')(
        elements.label(label),
        elements.input.type(type).className(cls).placeholder(placeholder).autocomplete(type === 'password' ? 'new-password' : 'off')
          .prop('value', value)
          .onInput((e) => e.currentTarget.classList.remove('invalid')),
      );
    const s = this._state;
    const cancel = () => {
      s.showAddForm = false;
      s.editingId = null;
    };
    const form = elements.div.className(conn ? 'form-panel connection-edit-form' : 'form-panel connection-create-form')(
      elements.h2(conn ? 'Edit Connection' : 'New Connection'),
      field('Name', 'conn-name', conn ? { value: conn.name ?? '' } : { placeholder: 'My Server' }),
      field('URL', 'conn-url', conn ? { value: conn.url ?? '' } : { placeholder: 'http://localhost:6830' }),
      // A password field in both forms: a key is never shown in the clear.
      field('API Key (optional)', 'conn-key', {
        type: 'password',
        placeholder: 'fdb_\u2026',
        value: conn && conn.auth_type === 'api_key' ? KEY_MASK : '',
      }),
      field('Share Domain (optional)', 'conn-share', { placeholder: 'Defaults to connection URL', value: conn?.share_base_url ?? '' }),
      elements.div.className('form-actions')(
        elements.button.className('primary submit-btn').onClick(() => (conn ? this._save(conn) : this._create()))(
          conn ? 'Save Changes' : 'Create',
        ),
        elements.button.className('secondary cancel-btn').onClick(cancel)('Cancel'),
      ),
    ).build(document);
    this._formEl = form;
    return form;
  }

  // The four fields, or null after marking the missing name and URL.
  _readForm(trimAll) {
    const f = this._formEl;
    const q = (cls) => f.querySelector(`.${cls}`);
    const name = q('conn-name').value.trim();
    const url = q('conn-url').value.trim();
    const key = trimAll ? q('conn-key').value.trim() : q('conn-key').value;
    const share = trimAll ? q('conn-share').value.trim() : q('conn-share').value;
    const missing = [];
    if (!name) missing.push(['Name', q('conn-name')]);
    if (!url) missing.push(['URL', q('conn-url')]);
    if (missing.length) {
      for (const [, input] of missing) input.classList.add('invalid');
      const which = missing.map(([label]) => label).join(' and ');
      toast(`${which} ${missing.length > 1 ? 'are' : 'is'} required.`, 'error');
      missing[0][1].focus();
      return null;
    }
    return { name, url, key, share };
  }

  async _create() {
    const v = this._readForm(false);
    if (!v) return;
    const body = {
      name: v.name,
      url: v.url,
      auth_type: v.key ? 'api_key' : 'none',
      api_key: v.key ? v.key : null,
      share_base_url: v.share ? v.share : null,
    };
    try {
      const res = await sendJson('POST', '/api/v1/connections', body);
      if (!res.ok) throw await requestFailure(res);
      this._state.showAddForm = false;
      this._load();
    } catch (err) {
      toast(`Failed to create connection: ${err.message}`, 'error');
    }
  }

  async _save(conn) {
    const v = this._readForm(true);
    if (!v) return;
    const body = { name: v.name, url: v.url, share_base_url: v.share ? v.share : null };
    if (v.key === KEY_MASK) {
      // untouched: the stored key and authentication stay
    } else if (!v.key) {
      body.auth_type = 'none';
      body.api_key = null;
    } else {
      body.auth_type = 'api_key';
      body.api_key = v.key;
    }
    try {
      const res = await sendJson('PATCH', `/api/v1/connections/${encodeURIComponent(conn.id)}`, body);
      if (!res.ok) throw await requestFailure(res);
      this._state.editingId = null;
      this._load();
    } catch (err) {
      toast(`Failed to update connection: ${err.message}`, 'error');
    }
  }

  async _test(conn) {
    try {
      const res = await fetch(`/api/v1/connections/${encodeURIComponent(conn.id)}/test`, { method: 'POST' });
      if (!res.ok) throw await requestFailure(res);
      const body = await res.json();
      if (body && body.success === true) toast(`Connected! (${body.latency_ms}ms)`, 'success');
      else toast(`Failed: ${body?.message ?? ''}`, 'error');
    } catch (err) {
      toast(`Test failed: ${err.message}`, 'error');
    }
  }

  async _delete(conn) {
    const name = conn.name || conn.id;
    let count;
    try {
      const res = await fetch('/api/v1/sync');
      if (!res.ok) throw await requestFailure(res);
      const list = await res.json();
      count = (Array.isArray(list) ? list : []).filter((r) => r && r.remote_connection_id === conn.id).length;
    } catch {
      toast(`Could not verify whether "${name}" is used by syncs. Connection was not deleted.`, 'warning');
      return false;
    }
    if (count > 0) {
      const [noun, target] = count === 1 ? ['sync is', 'that sync'] : ['syncs are', 'those syncs'];
      toast(`Cannot delete "${name}" because ${count} ${noun} still set up against it. Delete ${target} first.`, 'warning');
      return false;
    }
    let res;
    try {
      res = await fetch(`/api/v1/connections/${encodeURIComponent(conn.id)}`, { method: 'DELETE' });
    } catch (err) {
      toast(`Failed to delete connection: ${err.message}`, 'error');
      return false;
    }
    if (res.ok) {
      if (this._state.selectedId === conn.id) this._state.selectedId = null;
      this._load();
      toast(`Successfully deleted connection "${name}".`, 'success');
      return true;
    }
    let body = null;
    try {
      body = await res.json();
    } catch {
      // not JSON
    }
    const error = body && typeof body.error === 'string' && body.error ? body.error : null;
    if (body?.category === 'bad_request' && error?.includes('sync relationships')) {
      toast(`Cannot delete "${name}" while syncs are still set up against it. Delete those syncs first.`, 'warning');
    } else {
      toast(`Failed to delete connection: ${error ?? `Request failed: ${res.status}`}`, 'error');
    }
    return false;
  }

  _renderPreview() {
    const s = this._state;
    for (const row of this._list.querySelectorAll('.connection-row')) {
      row.classList.toggle('selected', row.dataset.id === s.selectedId);
    }
    const conn = s.selectedId ? s.connections.find((c) => c.id === s.selectedId) : null;
    this._preview.hidden = !s.selectedId;
    this._previewTitle.textContent = conn ? `${conn.name ?? ''} \u2014 Dashboard` : '';
    let dash = this._dashboardContainer.querySelector('.connection-dashboard');
    if (!s.selectedId) {
      if (dash) dash.remove();
      return;
    }
    if (!conn) return;
    if (!dash) {
      dash = document.createElement('fenn-remote-dashboard');
      dash.className = 'connection-dashboard';
      dash.setAttribute('base-url', `/api/v1/connections/${encodeURIComponent(conn.id)}/proxy`);
      this._dashboardContainer.append(dash);
    } else {
      dash.setAttribute('base-url', `/api/v1/connections/${encodeURIComponent(conn.id)}/proxy`);
    }
  }

  async _load() {
    try {
      const res = await fetch('/api/v1/connections');
      if (!res.ok) throw await requestFailure(res);
      const list = await res.json();
      this._state.connections = Array.isArray(list) ? list : [];
    } catch (err) {
      console.warn('Failed to fetch connections:', err);
    }
  }
}

function sendJson(method, url, body) {
  return fetch(url, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

customElements.define('fenn-connections', FennConnections);
