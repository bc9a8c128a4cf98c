// <fenn-sync>: the sync relationships with their live state (enabled,
// running, executing, connection health, progress of the current pass),
// their forms, manual syncs, pause and resume, delete, and the activity
// feed of the selected one. Progress events can arrive several times a
// second, so state changes patch the existing rows; the table is rebuilt
// only when the relationships themselves change.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import '../fenn/components/fenn-confirm-button.js';
import '../fenn/components/fenn-checkbox.js';
import '../fenn/components/fenn-info-box.js';
import '../fenn/components/fenn-select.js';
import { formatSize, bindResizeHandle } from './fenn-file-view-shared.js';
import { showRemoteFolderPicker } from './fenn-remote-folder-picker.js';

export const ACTIVE_PROGRESS_MAX_AGE_MS = 5 * 60 * 1000;
export const HEALTH_STALE_MS = 30 * 1000;
const ACTIVITY_CAP = 50;
// Snapshots only arrive on change: while shown, the page fetches the health
// list again so that healthy connections do not age into "unknown".
const HEALTH_POLL_MS = 10 * 1000;
const PROGRESS_LIKE = new Set(['progress', 'scan_heartbeat']);

const toast = (message, type, ms) => {
  if (typeof window.fennToast === 'function') window.fennToast(message, type, ms);
};

const text = (v) => (v === null || v === undefined ? '' : String(v));

// The error body's `error`, else its `message`, else the status.
async function errorMessage(res) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error) return body.error;
    if (body && typeof body.message === 'string' && body.message) return body.message;
  } catch {
    // not JSON
  }
  return `Request failed: ${res.status}`;
}

function withKey(map, key, value) {
  const next = { ...map };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

// "999ms", "60.0s", "1m 01s", "1h 00m".
export function formatDuration(ms) {
  const n = Number(ms);
  if (n < 1000) return `${n}ms`;
  if (n < 60000) return `${(n / 1000).toFixed(1)}s`;
  const totalSeconds = Math.floor(n / 1000);
  if (n < 3600000) return `${Math.floor(totalSeconds / 60)}m ${String(totalSeconds % 60).padStart(2, '0')}s`;
  const totalMinutes = Math.floor(totalSeconds / 60);
  return `${Math.floor(totalMinutes / 60)}h ${String(totalMinutes % 60).padStart(2, '0')}m`;
}

// Local time as YYYY-MM-DDTHH:MM:SS.mmm±HH:MM; "" for an invalid time.
export function formatLocalTimestamp(ms) {
  const d = new Date(typeof ms === 'number' ? ms : NaN);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const offset = -d.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  const abs = Math.abs(offset);
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:` +
    `${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}${sign}${p(Math.floor(abs / 60))}:${p(abs % 60)}`;
}

const count = (n) => Number(n).toLocaleString();

// The summary as users read it.
export function rewriteSummary(event) {
  const summary = text(event.summary);
  let m = /^push progress: processed=(\d+), pushed=(\d+), skipped=(\d+), failed=(\d+), deleted=(\d+)$/.exec(summary);
  if (m) {
    const [processed, pushed, skipped, failed, deleted] = m.slice(1).map(Number);
    let first = `Uploading ${count(processed)} entries`;
    const pct = event.progress_percent;
    if (typeof pct === 'number' && Number.isFinite(pct)) first += ` (${Math.round(pct)}%)`;
    const parts = [first];
    if (pushed > 0) {
      parts.push(`${count(pushed)} committed`);
      if (Number(event.bytes_transferred) > 0) parts.push(`totaling ${formatSize(event.bytes_transferred)}`);
    }
    if (skipped > 0) parts.push(`${count(skipped)} unchanged`);
    if (deleted > 0) parts.push(`${count(deleted)} deleted`);
    if (failed > 0) parts.push(`${count(failed)} failed`);
    return parts.join(' \u00b7 ');
  }
  m = /^push started: scanning (\d+) local entries under ([\s\S]+)$/.exec(summary);
  if (m) return `Scanning ${count(m[1])} local entries in ${m[2]}`;
  m = /^uploading ([\s\S]+): (\d+)\/(\d+) chunks$/.exec(summary);
  if (m) return `Uploading ${m[1]}: ${count(m[2])} of ${count(m[3])} chunks`;
  m = /^Uploaded ([\s\S]+) \(0 B\)([\s\S]*)$/.exec(summary);
  if (m) {
    const what = m[1].replace(/files$/, 'remote updates').replace(/file$/, 'remote update');
    return `Committed ${what} (0 B sent)${m[2]}`;
  }
  return summary;
}

export function summaryWithDetails(event) {
  let line = rewriteSummary(event);
  if (line.includes(' \u00b7 ')) return line;
  if (Number(event.files_affected) > 0) line += ` \u00b7 ${event.files_affected} files`;
  if (Number(event.bytes_transferred) > 0) line += ` \u00b7 ${formatSize(event.bytes_transferred)}`;
  if (Number(event.duration_ms) > 0) line += ` \u00b7 ${formatDuration(event.duration_ms)}`;
  return line;
}

const ICONS = { pull: '\u2B07', push: '\u2B06', full_sync: '\u21C4', progress: '\u21BB', scan_heartbeat: '\u21BB', error: '\u26A0' };

// The feed with `event` merged in: a heartbeat goes in front, anything
// else in front of the list without its progress entry; at most 50.
export function mergeActivity(list, event) {
  const rest = event.event_type === 'scan_heartbeat' ? list : list.filter((e) => e.event_type !== 'progress');
  return [event, ...rest].slice(0, ACTIVITY_CAP);
}

export class FennSync extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({
      relationships: [],
      connections: [],
      showAddForm: false,
      editingId: null,
      selectedId: null,
      activity: [],
      syncProgress: {},
      syncRunning: {},
      syncExecuting: {},
      manualSyncing: {},
      connectionHealth: {},
    });
    this._source = null;
    this._rows = new Map();
    this._built = false;
    this._healthTimer = null;
    this._activitySeq = 0;
  }

  connectedCallback() {
    if (!this._built) this._build();
    this._load();
    if (!this._source) this._openEvents();
    this._startHealthPoll();
  }

  disconnectedCallback() {
    if (this._source) this._source.close();
    this._source = null;
    this._stopHealthPoll();
  }

  refresh() {
    this._load();
    this._startHealthPoll();
  }

  _isShown() {
    return this.isConnected && this.style.display !== 'none';
  }

  _startHealthPoll() {
    if (this._healthTimer || !this._isShown()) return;
    this._healthTimer = setInterval(() => {
      if (!this._isShown()) {
        this._stopHealthPoll();
        return;
      }
      this._pollHealth();
    }, HEALTH_POLL_MS);
  }

  _stopHealthPoll() {
    clearInterval(this._healthTimer);
    this._healthTimer = null;
  }

  async _pollHealth() {
    try {
      const res = await fetch('/api/v1/health/connections');
      if (!res.ok) return;
      const list = await res.json();
      if (!Array.isArray(list)) return;
      let next = { ...this._state.connectionHealth };
      for (const h of list) if (h && h.connection_id) next[h.connection_id] = h;
      this._state.connectionHealth = next;
    } catch {
      // The next poll or event brings it.
    }
  }

  // ---- building ----

  _build() {
    this._built = true;
    const s = this._state;
    const view = elements.div.context(this)(
      elements.div.className('page-header')(
        elements.h1('Sync Relationships'),
        elements.button.className('primary add-sync-btn')
          .hidden.bindState((st) => st.showAddForm || Boolean(st.editingId), ['showAddForm', 'editingId'])
          .disabled.bindState((st) => st.connections.length === 0, ['connections'])
          .onClick(() => {
            if (!s.editingId) s.showAddForm = true;
            s.editingId = null;
          })('Add Sync'),
      ),
      elements['fenn-info-box'].compact(true).className('page-guide')(
        'A sync relationship pairs a folder on a connected database with a folder on this machine and keeps them in step. Pick a direction \u2014 ',
        elements.b('pull'),
        ' to download from the remote, ',
        elements.b('push'),
        ' to upload from local, or ',
        elements.b('bidirectional'),
        ' for both. Add a connection on the Connections page first if you haven\u2019t already.',
      ),
      elements.div.className('sync-form-container'),
      elements.div.className('sync-list'),
      elements.div.className('sync-activity-panel').hidden(true)(
        elements.div.className('preview-resize-handle'),
        elements.div.className('preview-header')(
          elements.h3.className('preview-title activity-title'),
          elements.button.className('secondary small preview-close').onClick(() => {
            s.selectedId = null;
          })('\u2715'),
        ),
        elements.div.className('activity-feed'),
      ),
    ).build(document);
    this.replaceChildren(view);
    this._formContainer = view.querySelector('.sync-form-container');
    this._list = view.querySelector('.sync-list');
    this._panel = view.querySelector('.sync-activity-panel');
    this._panelTitle = view.querySelector('.activity-title');
    this._feed = view.querySelector('.activity-feed');
    bindResizeHandle(view.querySelector('.preview-resize-handle'), this._panel);

    // One listener per concern, so a change of several keys runs it once.
    const table = () => this._renderTable();
    for (const key of ['relationships', 'connections']) s.on(key, table);
    const form = () => this._renderForm();
    for (const key of ['showAddForm', 'editingId', 'connections']) s.on(key, form);
    const patch = () => this._patchRows();
    for (const key of ['selectedId', 'syncProgress', 'syncRunning', 'syncExecuting', 'manualSyncing', 'connectionHealth']) {
      s.on(key, patch);
    }
    s.on('selectedId', () => {
      this._panel.hidden = !s.selectedId;
    });
    s.on('activity', () => this._renderFeed());
    this._renderTable();
  }

  _renderTable() {
    const s = this._state;
    this._rows = new Map();
    if (!s.relationships.length) {
      const empty = s.connections.length
        ? elements.div.className('empty-state')('No sync relationships configured.')
        : elements.div.className('empty-state')(
          'You must first add a ',
          elements.a.href('#').className('add-connection-link').onClick((e) => {
            e.preventDefault();
            this.dispatchEvent(new CustomEvent('navigate', { bubbles: true, detail: { page: 'connections', autoAdd: true } }));
          })('Connection'),
          ' before you can set up a sync.',
        );
      this._list.replaceChildren(empty.build(document));
      return;
    }
    const tbody = document.createElement('tbody');
    for (const rel of s.relationships) tbody.append(this._buildRow(rel));
    const table = elements.table(
      elements.thead(elements.tr(['ID', 'Name', 'Remote', 'Direction', 'Status', 'Actions'].map((h) => elements.th(h)))),
    ).build(document);
    table.append(tbody);
    this._list.replaceChildren(table);
    this._applyRowStates();
  }

  _buildRow(rel) {
    const s = this._state;
    const stop = (e) => e.stopPropagation();
    const tr = elements.tr.className('sync-row').dataId(rel.id).onClick(() => this._toggleSelection(rel))(
      elements.td.className('mono muted')(`${text(rel.id).slice(0, 8)}...`),
      elements.td.className('sync-name')(text(rel.name)),
      elements.td(text(rel.remote_path)),
      elements.td(text(rel.direction)),
      elements.td(elements.span.className('badge badge-fixed')),
      elements.td.className('actions').onClick(stop)(
        elements['fenn-confirm-button']
          .className('confirm-button-new confirm-button-progress sync-progress-button')
          .duration('0').label('Sync').dataId(rel.id)
          .onConfirm((e) => {
            e.stopPropagation();
            this._manualSync(rel);
          }),
        elements.button.className('secondary small btn-toggle').onClick(() => this._toggleEnabled(rel))(
          rel.enabled === true ? 'Pause' : 'Resume',
        ),
        elements.button.className('secondary small edit-btn').onClick(() => {
          s.showAddForm = false;
          s.editingId = rel.id;
        })('Edit'),
        elements['fenn-confirm-button'].className('confirm-button-danger delete-btn').label('Delete')
          .confirmedText('Deleted!').duration('1000')
          .onConfirm((e) => {
            e.stopPropagation();
            const button = e.currentTarget;
            this._delete(rel).then((done) => {
              if (!done) button.clearConfirmed();
            });
          }),
      ),
    ).build(document);
    this._rows.set(rel.id, {
      tr,
      button: tr.querySelector('.sync-progress-button'),
      badge: tr.querySelector('.badge'),
      toggle: tr.querySelector('.btn-toggle'),
    });
    return tr;
  }

  // The live state into the existing rows, writing only what changed.
  _patchRows() {
    const s = this._state;
    if (s.relationships.length !== this._rows.size || s.relationships.some((r) => !this._rows.has(r.id))) {
      this._renderTable();
      return;
    }
    this._applyRowStates();
  }

  _applyRowStates() {
    const s = this._state;
    for (const rel of s.relationships) {
      const row = this._rows.get(rel.id);
      if (!row) continue;
      row.tr.classList.toggle('selected', rel.id === s.selectedId);
      const b = this.buttonState(rel);
      setAttr(row.button, 'label', b.label);
      if (row.button.disabled !== b.disabled) row.button.disabled = b.disabled;
      setAttr(row.button, 'progress', String(b.progress));
      const enabled = rel.enabled === true;
      const badgeText = enabled ? 'enabled' : 'disabled';
      if (row.badge.textContent !== badgeText) row.badge.textContent = badgeText;
      const badgeClass = `badge badge-fixed ${enabled ? 'success' : 'warning'}`;
      if (row.badge.className !== badgeClass) row.badge.className = badgeClass;
      const toggleText = enabled ? 'Pause' : 'Resume';
      if (row.toggle.textContent !== toggleText) row.toggle.textContent = toggleText;
    }
  }

  health(rel) {
    if (!rel.remote_connection_id) return 'unknown';
    const snap = this._state.connectionHealth[rel.remote_connection_id];
    if (!snap || !snap.status) return 'unknown';
    if (typeof snap.checked_at === 'number' && Date.now() - snap.checked_at > HEALTH_STALE_MS) return 'unknown';
    return snap.status;
  }

  buttonState(rel) {
    const s = this._state;
    const executing = Boolean(s.syncExecuting[rel.id] || s.manualSyncing[rel.id]);
    const health = this.health(rel);
    if (rel.enabled !== true) return { label: 'Sync', disabled: true, progress: 0 };
    if (health === 'down') return { label: executing ? 'Waiting...' : 'Offline', disabled: true, progress: 0 };
    if (health !== 'up') return { label: 'Checking...', disabled: true, progress: 0 };
    if (!executing) return { label: 'Sync', disabled: false, progress: 0 };
    const pct = Number(s.syncProgress[rel.id]?.progress_percent);
    return { label: 'Syncing...', disabled: true, progress: Number.isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 0 };
  }

  // ---- forms ----

  _renderForm() {
    const s = this._state;
    const editing = s.editingId ? s.relationships.find((r) => r.id === s.editingId) : null;
    if (editing) this._formContainer.replaceChildren(this._form(editing));
    else if (s.showAddForm) this._formContainer.replaceChildren(this._form(null));
    else this._formContainer.replaceChildren();
  }

  _form(rel) {
    const s = this._state;
    const row = (label, ...children) => elements.div.className('form-row')(elements.label(label), ...children);
    const input = (cls, placeholder, value) =>
      elements.input.type('text').className(cls).autocomplete('off').placeholder(rel ? undefined : placeholder).prop('value', value ?? '')
        .onInput((e) => e.currentTarget.classList.remove('invalid'));
    const option = (value, label) => elements.option.value(value).selected(rel && rel.direction === value)(label);
    const dp = rel?.delete_propagation || {};
    const form = elements.div.className(rel ? 'form-panel sync-edit-form' : 'form-panel sync-create-form')(
      elements.h2(rel ? 'Edit Sync Relationship' : 'New Sync Relationship'),
      row('Name', input('sync-name-input', 'My Documents', rel?.name)),
      rel ? null : row('Connection', elements['fenn-select'].className('sync-connection-select')(
        s.connections.map((c) => elements.option.value(c.id)(`${text(c.name)} (${text(c.url)})`)),
      )),
      row('Remote Path', elements.div.className('dir-row')(
        input('sync-remote-input flex-fill', '/docs/', rel?.remote_path),
        elements.button.className('secondary small browse-remote-btn').onClick(() => this._browseRemote(rel))('Browse'),
      )),
      row('Local Path', elements.div.className('dir-row')(
        input('sync-local-input flex-fill', '/home/user/Documents', rel?.local_path),
        elements.button.className('secondary small browse-local-btn').onClick(() => this._browseLocal())('Browse'),
      )),
      row('Direction', elements['fenn-select'].className('sync-direction-select')(
        option('pull_only', 'Pull Only'), option('push_only', 'Push Only'), option('bidirectional', 'Bidirectional'),
      )),
      row('Filter (optional, comma-separated globs)', input('sync-filter-input', '*.pdf, !*.tmp', rel?.filter)),
      elements.div.className('form-row')(
        elements.label('Delete Propagation'),
        elements['fenn-checkbox'].className('sync-dp-local').checked(dp.local_to_remote === true)(
          'When a file is deleted locally, also delete it on the remote',
        ),
        elements['fenn-checkbox'].className('sync-dp-remote').checked(dp.remote_to_local === true)(
          'When a file is deleted on the remote, also delete it locally',
        ),
      ),
      elements.div.className('form-actions')(
        elements.button.className('primary submit-btn').onClick(() => (rel ? this._save(rel) : this._create()))(
          rel ? 'Save Changes' : 'Create',
        ),
        elements.button.className('secondary cancel-btn').onClick(() => {
          s.showAddForm = false;
          s.editingId = null;
        })('Cancel'),
      ),
    ).build(document);
    this._formEl = form;
    return form;
  }

  _readForm() {
    const q = (cls) => this._formEl.querySelector(`.${cls}`);
    return {
      name: q('sync-name-input').value.trim(),
      connection: q('sync-connection-select')?.value ?? '',
      remote_path: q('sync-remote-input').value.trim(),
      local_path: q('sync-local-input').value.trim(),
      direction: q('sync-direction-select').value,
      filter: q('sync-filter-input').value.trim(),
      delete_propagation: { local_to_remote: q('sync-dp-local').checked, remote_to_local: q('sync-dp-remote').checked },
    };
  }

  // Marks the empty required fields and says which; true when none is.
  _checkRequired(v) {
    const missing = [
      ['Name', v.name, 'sync-name-input'],
      ['Connection', v.connection, 'sync-connection-select'],
      ['Remote Path', v.remote_path, 'sync-remote-input'],
      ['Local Path', v.local_path, 'sync-local-input'],
    ].filter(([, value]) => !value);
    if (!missing.length) return true;
    for (const [, , cls] of missing) this._formEl.querySelector(`.${cls}`)?.classList.add('invalid');
    const labels = missing.map(([label]) => label);
    const which = labels.length > 1 ? `${labels.slice(0, -1).join(', ')} and ${labels.at(-1)}` : labels[0];
    toast(`${which} ${labels.length > 1 ? 'are' : 'is'} required.`, 'error');
    this._formEl.querySelector(`.${missing[0][2]}`)?.focus?.();
    return false;
  }

  async _create() {
    const v = this._readForm();
    if (!this._checkRequired(v)) return;
    const body = {
      name: v.name,
      remote_connection_id: v.connection,
      remote_path: v.remote_path,
      local_path: v.local_path,
      direction: v.direction,
      filter: v.filter ? v.filter : null,
      delete_propagation: v.delete_propagation,
    };
    try {
      const res = await sendJson('POST', '/api/v1/sync', body);
      if (!res.ok) throw new Error(await errorMessage(res));
      this._state.showAddForm = false;
      this._load();
    } catch (err) {
      toast(`Failed to create sync: ${err.message}`, 'error');
    }
  }

  async _save(rel) {
    const v = this._readForm();
    // null leaves a field as stored: an emptied filter is sent as "" so that
    // it is cleared, an untouched empty one as null.
    let filter = v.filter ? v.filter : null;
    if (!v.filter && rel.filter) filter = '';
    const body = {
      name: v.name || null,
      remote_path: v.remote_path || null,
      local_path: v.local_path || null,
      direction: v.direction,
      filter,
      delete_propagation: v.delete_propagation,
    };
    try {
      const res = await sendJson('PATCH', `/api/v1/sync/${encodeURIComponent(rel.id)}`, body);
      if (!res.ok) throw new Error(await errorMessage(res));
      this._state.editingId = null;
      this._load();
    } catch (err) {
      toast(`Failed to update sync: ${err.message}`, 'error');
    }
  }

  async _browseLocal() {
    try {
      const res = await fetch('/api/v1/pick-directory', { method: 'POST' });
      if (!res.ok) throw new Error(await errorMessage(res));
      const body = await res.json();
      if (body && typeof body.path === 'string' && body.path) this._formEl.querySelector('.sync-local-input').value = body.path;
    } catch (err) {
      console.warn('Directory picker failed:', err);
    }
  }

  async _browseRemote(rel) {
    const form = this._formEl;
    const id = rel ? rel.remote_connection_id : form.querySelector('.sync-connection-select')?.value;
    if (!id) {
      toast('Please select a connection first', 'warning');
      return;
    }
    if (!this._state.connections.some((c) => c.id === id)) {
      toast('Connection not found', 'error');
      return;
    }
    const path = await showRemoteFolderPicker(id);
    if (path && form.isConnected) form.querySelector('.sync-remote-input').value = path;
  }

  // ---- actions ----

  _toggleSelection(rel) {
    const s = this._state;
    if (s.selectedId === rel.id) {
      s.selectedId = null;
      return;
    }
    s.selectedId = rel.id;
    this._loadActivity(rel);
  }

  async _loadActivity(rel) {
    const seq = ++this._activitySeq;
    this._panelTitle.textContent = `${text(rel.name)} \u2014 Activity`;
    this._feed.replaceChildren(elements.div.className('loading')('Loading activity...').build(document));
    try {
      const res = await fetch(`/api/v1/sync/${encodeURIComponent(rel.id)}/activity`);
      if (!res.ok) throw new Error(await errorMessage(res));
      const list = await res.json();
      // An answer for a relationship no longer selected is dropped.
      if (seq !== this._activitySeq || this._state.selectedId !== rel.id) return;
      const next = Array.isArray(list) ? list : [];
      this._state.activity = next;
    } catch {
      if (seq !== this._activitySeq) return;
      this._feed.replaceChildren(elements.div.className('empty-state')('Failed to load activity.').build(document));
    }
  }

  _renderFeed() {
    const list = this._state.activity;
    if (!list.length) {
      this._feed.replaceChildren(elements.div.className('empty-state')('No sync activity recorded yet.').build(document));
      return;
    }
    this._feed.replaceChildren(...list.map((e) => this._activityItem(e).build(document)));
  }

  _activityItem(event) {
    const errors = Array.isArray(event.errors) ? event.errors : [];
    return elements.div.className(errors.length ? 'activity-item activity-item-error' : 'activity-item')
      .dataType(text(event.event_type))(
      elements.div.className('activity-icon')(ICONS[event.event_type] ?? '\u2022'),
      elements.div.className('activity-body')(
        elements.div.className('activity-summary')(summaryWithDetails(event)),
        errors.length ? elements.div.className('activity-errors')(errors.map((e) => elements.div.className('activity-error')(text(e)))) : null,
      ),
      elements.div.className('activity-time')(formatLocalTimestamp(event.timestamp)),
    );
  }

  _endManual(id) {
    const s = this._state;
    s.syncProgress = withKey(s.syncProgress, id, undefined);
    if (s.manualSyncing[id]) s.manualSyncing = withKey(s.manualSyncing, id, undefined);
  }

  async _manualSync(rel) {
    const s = this._state;
    s.syncProgress = withKey(s.syncProgress, rel.id, { progress_percent: 0, summary: 'Sync requested...' });
    s.manualSyncing = withKey(s.manualSyncing, rel.id, true);
    try {
      const res = await fetch(`/api/v1/sync/${encodeURIComponent(rel.id)}/trigger`, { method: 'POST' });
      if (!res.ok) throw new Error(await errorMessage(res));
      const body = await res.json();
      this._endManual(rel.id);
      if (body && body.already_running === true) {
        toast(text(body.message) || 'Sync already in progress', 'info');
        this._load();
        return;
      }
      toast(`Sync complete: ${body?.pull?.files_pulled ?? 0} pulled, ${body?.push?.files_pushed ?? 0} pushed`, 'success');
      if (s.selectedId === rel.id) this._loadActivity(rel);
    } catch (err) {
      this._endManual(rel.id);
      toast(`Sync failed: ${err.message}`, 'error', 10000);
    }
  }

  async _toggleEnabled(rel) {
    const s = this._state;
    const action = rel.enabled === true ? 'disable' : 'enable';
    if (action === 'disable') {
      this._endManual(rel.id);
      if (s.syncRunning[rel.id]) s.syncRunning = withKey(s.syncRunning, rel.id, false);
      if (s.syncExecuting[rel.id]) s.syncExecuting = withKey(s.syncExecuting, rel.id, false);
    }
    try {
      const res = await fetch(`/api/v1/sync/${encodeURIComponent(rel.id)}/${action}`, { method: 'POST' });
      if (!res.ok) throw new Error(await errorMessage(res));
      this._load();
    } catch (err) {
      toast(`Failed to ${action} sync: ${err.message}`, 'error');
    }
  }

  async _delete(rel) {
    const name = rel.name || rel.id;
    try {
      const res = await fetch(`/api/v1/sync/${encodeURIComponent(rel.id)}`, { method: 'DELETE' });
      if (!res.ok) throw new Error(await errorMessage(res));
    } catch (err) {
      toast(`Failed to delete sync: ${err.message}`, 'error');
      return false;
    }
    if (this._state.selectedId === rel.id) this._state.selectedId = null;
    await this._load();
    toast(`Successfully deleted sync "${name}".`, 'success');
    return true;
  }

  // ---- loading ----

  async _load() {
    const urls = ['/api/v1/sync', '/api/v1/connections', '/api/v1/sync/runner/status', '/api/v1/health/connections'];
    const names = ['Sync', 'Connections', 'Runner status', 'Health'];
    let bodies;
    try {
      const answers = await Promise.all(urls.map((u) => fetch(u)));
      answers.forEach((res, i) => {
        if (!res.ok) throw new Error(`${names[i]} request failed: ${res.status}`);
      });
      bodies = await Promise.all(answers.map((res) => res.json()));
    } catch (err) {
      console.warn('Failed to fetch data:', err);
      return;
    }
    const [relationships, connections, runner, healthList] = bodies.map((b) => (Array.isArray(b) ? b : []));
    const running = {};
    const executing = {};
    for (const r of runner) {
      if (!r || !r.relationship_id) continue;
      if (r.running === true) running[r.relationship_id] = true;
      if (r.executing === true) executing[r.relationship_id] = true;
    }
    const health = {};
    for (const h of healthList) if (h && h.connection_id) health[h.connection_id] = h;
    for (const r of runner) {
      if (!r || !r.remote_connection_id || !r.connection_health) continue;
      health[r.remote_connection_id] = {
        connection_id: r.remote_connection_id,
        status: r.connection_health,
        checked_at: r.connection_checked_at,
        message: r.connection_message,
      };
    }
    const s = this._state;
    s.relationships = relationships;
    s.connections = connections;
    s.syncRunning = running;
    s.syncExecuting = executing;
    s.connectionHealth = health;
    await this._hydrateProgress(relationships, executing);
  }

  async _hydrateProgress(relationships, executing) {
    const s = this._state;
    const active = relationships.filter((r) => r.enabled === true && executing[r.id] && this.health(r) === 'up');
    if (!active.length) {
      s.syncProgress = {};
      return;
    }
    const results = await Promise.all(active.map(async (rel) => {
      try {
        const res = await fetch(`/api/v1/sync/${encodeURIComponent(rel.id)}/activity`);
        if (!res.ok) return { failed: true };
        const list = await res.json();
        return { rel, list: Array.isArray(list) ? list : [] };
      } catch {
        return { failed: true };
      }
    }));
    if (results.every((r) => r.failed)) return;
    const progress = {};
    for (const r of results) {
      if (r.failed) continue;
      let newest = null;
      for (const e of r.list) {
        if (!e || !PROGRESS_LIKE.has(e.event_type)) continue;
        if (!newest || (Number(e.timestamp) || 0) > (Number(newest.timestamp) || 0)) newest = e;
      }
      if (!newest || Date.now() - (Number(newest.timestamp) || 0) > ACTIVE_PROGRESS_MAX_AGE_MS) continue;
      progress[r.rel.id] = { progress_percent: newest.progress_percent ?? 0, summary: text(newest.summary) || 'Syncing...' };
    }
    s.syncProgress = progress;
  }

  // ---- events ----

  _openEvents() {
    this._source = new EventSource('/api/v1/events');
    const parse = (e) => {
      try {
        return JSON.parse(e.data);
      } catch {
        return null;
      }
    };
    this._source.addEventListener('connection_health', (e) => {
      const data = parse(e);
      if (!data || !data.connection_id) return;
      this._state.connectionHealth = withKey(this._state.connectionHealth, data.connection_id, data);
    });
    this._source.addEventListener('sync_activity', (e) => {
      const data = parse(e);
      if (data && data.relationship_id) this._onActivity(data);
    });
  }

  _onActivity(event) {
    const s = this._state;
    const id = event.relationship_id;
    const rel = s.relationships.find((r) => r.id === id);
    let progress = { ...s.syncProgress };
    if (PROGRESS_LIKE.has(event.event_type)) {
      const counts = Boolean(s.manualSyncing[id]) || Boolean(rel && rel.enabled === true && s.syncRunning[id]);
      if (!counts || !rel || this.health(rel) !== 'up') {
        delete progress[id];
        if (!sameProgress(s.syncProgress, progress)) s.syncProgress = progress;
        return;
      }
      if (Date.now() - (Number(event.timestamp) || 0) <= ACTIVE_PROGRESS_MAX_AGE_MS) {
        progress[id] = { progress_percent: event.progress_percent ?? 0, summary: text(event.summary) || 'Syncing...' };
      } else {
        delete progress[id];
      }
      if (!s.syncExecuting[id]) s.syncExecuting = withKey(s.syncExecuting, id, true);
    } else {
      delete progress[id];
      if (s.syncExecuting[id]) s.syncExecuting = withKey(s.syncExecuting, id, false);
      if (s.manualSyncing[id]) s.manualSyncing = withKey(s.manualSyncing, id, undefined);
    }
    if (!sameProgress(s.syncProgress, progress)) s.syncProgress = progress;
    if (s.selectedId === id) s.activity = mergeActivity(s.activity, event);
  }
}

function sameProgress(a, b) {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => b[k] && a[k].progress_percent === b[k].progress_percent && a[k].summary === b[k].summary);
}

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function sendJson(method, url, body) {
  return fetch(url, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

if (!customElements.get('fenn-sync')) customElements.define('fenn-sync', FennSync);
