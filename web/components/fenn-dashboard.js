// <fenn-dashboard>: counts, one status card per sync relationship with a
// hold-to-confirm force sync, and the client's own information. It loads on
// connect, when shown and after a force sync; it has no timer.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import '../fenn/components/fenn-confirm-button.js';
import { directionLabel, formatUptime, openFolder } from './fenn-file-view-shared.js';

const toast = (message, type, ms) => {
  if (typeof window.fennToast === 'function') window.fennToast(message, type, ms);
};

const orDash = (v) => (v === null || v === undefined || v === '' ? '-' : String(v));

// Dot and text of a relationship's card: the first matching row wins.
export function relationshipStatus(rel, runner) {
  const running = Boolean(runner?.running);
  const executing = Boolean(runner?.executing);
  const health = runner?.connection_health ?? 'unknown';
  if (!rel.enabled) return { dot: 'not-synced', text: 'Disabled', ok: false };
  if (health === 'down' && executing) return { dot: 'not-synced', text: 'Waiting for database', ok: false };
  if (health === 'down') return { dot: 'not-synced', text: 'Offline', ok: false };
  if (health === 'unknown') return { dot: 'pending', text: 'Checking database', ok: false };
  const ok = health === 'up' && running;
  if (executing) return { dot: running ? 'synced' : 'pending', text: 'Syncing', ok };
  if (running) return { dot: 'synced', text: 'Running', ok };
  return { dot: 'pending', text: 'Stopped', ok };
}

export function forceSyncButton(rel, runner, inFlight) {
  const health = runner?.connection_health ?? 'unknown';
  if (!rel.enabled) return { label: 'Force Sync', disabled: true };
  if (inFlight) return { label: 'Syncing...', disabled: true };
  if (health === 'down') return { label: 'Offline', disabled: true };
  if (health !== 'up') return { label: 'Checking...', disabled: true };
  return { label: 'Force Sync', disabled: false };
}

export class FennDashboard extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({
      connectionsCount: '...',
      syncCount: '...',
      conflictsCount: '...',
      connectionsClass: 'card-value',
      syncClass: 'card-value',
      conflictsClass: 'card-value',
      statusValue: '...',
      statusClass: 'card-value success',
      version: '-',
      uptime: '-',
      clientId: '-',
      clientName: '-',
      configDir: '-',
      dataDir: '-',
    });
    this._inFlight = new Set();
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
    const card = (label, valueKey, classKey) =>
      elements.div.className('card')(
        elements.div.className('card-label')(label),
        elements.div.className.bindState((s) => s[classKey], [classKey])
          .text.bindState((s) => s[valueKey], [valueKey]),
      );
    const info = (label, key, withOpen) =>
      elements.div.className('info-row')(
        elements.span.className('info-label')(label),
        elements.span.className('info-value mono').text.bindState((s) => s[key], [key]),
        withOpen
          ? elements.button.className('secondary small ml-sm').onClick(() => openFolder(this._state[key]))('Open Locally')
          : null,
      );
    const view = elements.div.context(this)(
      elements.h1('Dashboard'),
      elements.div.className('cards')(
        card('Connections', 'connectionsCount', 'connectionsClass'),
        card('Sync Relationships', 'syncCount', 'syncClass'),
        card('Conflicts', 'conflictsCount', 'conflictsClass'),
        card('Status', 'statusValue', 'statusClass'),
      ),
      elements.div.className('sync-status-section'),
      elements.div.className('info-section')(
        elements.h2('System Info'),
        info('Version', 'version'),
        info('Uptime', 'uptime'),
        info('Client ID', 'clientId'),
        info('Client Name', 'clientName'),
        info('Config Directory', 'configDir', true),
        info('Data Directory', 'dataDir', true),
      ),
    ).build(document);
    this.replaceChildren(view);
    this._syncSection = view.querySelector('.sync-status-section');
  }

  async _load() {
    const urls = ['/api/v1/status', '/api/v1/connections', '/api/v1/sync', '/api/v1/conflicts', '/api/v1/sync/runner/status'];
    let answers;
    try {
      answers = await Promise.all(
        urls.map(async (url) => {
          const res = await fetch(url);
          if (!res.ok) throw new Error(`${url}: HTTP ${res.status}`);
          return res.json();
        }),
      );
    } catch {
      this._state.statusValue = 'error';
      this._state.statusClass = 'card-value error';
      return;
    }
    const [status, connections, relationships, conflicts, runners] = answers;
    const s = this._state;
    s.connectionsCount = String(connections.length);
    s.syncCount = String(relationships.length);
    s.conflictsCount = String(conflicts.length);
    s.conflictsClass = conflicts.length > 0 ? 'card-value warning' : 'card-value';
    s.statusValue = orDash(status.status);
    s.statusClass = 'card-value success';
    s.version = orDash(status.version);
    s.uptime = formatUptime(status.uptime);
    s.clientId = orDash(status.client_id);
    s.clientName = orDash(status.client_name);
    s.configDir = orDash(status.config_dir);
    s.dataDir = orDash(status.data_dir);
    this._renderCards(relationships, runners);
  }

  _renderCards(relationships, runners) {
    const section = this._syncSection;
    section.replaceChildren();
    if (!relationships.length) return;
    const byId = new Map(runners.map((r) => [r.relationship_id, r]));
    const cards = relationships.map((rel) => this._card(rel, byId.get(rel.id)));
    section.append(
      elements.h2('Sync Status').build(document),
      elements.div.className('sync-status-grid')(...cards).build(document),
    );
  }

  _card(rel, runner) {
    const status = relationshipStatus(rel, runner);
    const button = forceSyncButton(rel, runner, this._inFlight.has(rel.id));
    return elements.div.className('sync-status-card')(
      elements.div.className('sync-status-header')(
        elements.div.className('sync-status-name')(
          elements.span.className(`sync-badge ${status.dot}`),
          String(rel.name ?? ''),
        ),
        elements.div.className('sync-status-actions')(
          elements['fenn-confirm-button'].className('confirm-button-new force-sync-btn').duration('1000')
            .dataId(rel.id).label(button.label).disabled(button.disabled)
            .onConfirm((e) => this._forceSync(rel.id, e.currentTarget)),
        ),
      ),
      elements.div.className('sync-status-details')(
        elements.span.className('sync-status-detail')(directionLabel(rel.direction)),
        elements.span.className('sync-status-detail mono')(String(rel.remote_path ?? '')),
        elements.span.className(`sync-status-detail sync-status-state${status.ok ? ' success' : ''}`)(status.text),
      ),
    );
  }

  async _forceSync(id, pressed) {
    if (this._inFlight.has(id)) return;
    this._inFlight.add(id);
    if (pressed && pressed.isConnected) {
      pressed.label = 'Syncing...';
      pressed.disabled = true;
    }
    try {
      const res = await fetch(`/api/v1/sync/${encodeURIComponent(id)}/force-resync`, { method: 'POST' });
      if (!res.ok) throw new Error(`Sync trigger failed: ${res.status}`);
      const body = await res.json();
      if (body.already_running === true) {
        toast(body.message || 'Sync already in progress', 'info');
      } else {
        const pulled = body.pull?.files_pulled ?? 0;
        const pushed = body.push?.files_pushed ?? 0;
        toast(`\u2713 Force sync complete \u2014 ${pulled} pulled, ${pushed} pushed`, 'success');
      }
    } catch (err) {
      toast(`Force sync failed: ${err.message}`, 'error', 10000);
    }
    this._inFlight.delete(id);
    if (!this.isConnected) return;
    for (const b of this.querySelectorAll('fenn-confirm-button.force-sync-btn')) {
      if (b.dataset.id === id) {
        b.label = 'Checking...';
        b.disabled = true;
      }
    }
    this._load();
  }
}

customElements.define('fenn-dashboard', FennDashboard);
