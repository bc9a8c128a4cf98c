// <fenn-toasts>: gives the pages `window.fennToast` and turns bursts of
// sync activity from the event stream into one summary per relationship.
import { showToast } from '../fenn/components/fenn-toast.js';

const FLUSH_MS = 2000;
const ERROR_MS = 10000;

export class FennToasts extends HTMLElement {
  constructor() {
    super();
    this._source = null;
    this._buffer = [];
    this._flushTimer = null;
    this._lastErrors = new Map();
  }

  connectedCallback() {
    window.fennToast = (message, type = 'info', duration = 12000) => showToast(message, type, duration);
    this._source = new EventSource('/api/v1/events');
    this._source.addEventListener('sync_activity', (e) => {
      let record;
      try {
        record = JSON.parse(e.data);
      } catch {
        return;
      }
      if (record && typeof record === 'object') this._bufferEvent(record);
    });
    // Stream errors: the EventSource reconnects by itself.
  }

  disconnectedCallback() {
    if (this._source) this._source.close();
    this._source = null;
    clearTimeout(this._flushTimer);
    this._flushTimer = null;
  }

  _bufferEvent(record) {
    this._buffer.push(record);
    clearTimeout(this._flushTimer);
    this._flushTimer = setTimeout(() => this._flushEvents(), FLUSH_MS);
  }

  _flushEvents() {
    const records = this._buffer;
    this._buffer = [];
    this._flushTimer = null;
    if (records.length === 0) return;

    const groups = new Map();
    for (const r of records) {
      const name = r.relationship_name ? String(r.relationship_name) : 'Unknown';
      if (!groups.has(name)) groups.set(name, { pulled: 0, pushed: 0, synced: 0, errors: [], failed: false });
      const g = groups.get(name);
      if (r.event_type === 'progress') continue;
      if (r.event_type === 'error') {
        g.failed = true;
        g.errors.push(String(r.summary ?? ''));
        continue;
      }
      const n = Number(r.files_affected) || 0;
      if (n <= 0) continue;
      if (r.event_type === 'pull') g.pulled += n;
      else if (r.event_type === 'push') g.pushed += n;
      else g.synced += n;
    }

    for (const [name, g] of groups) {
      if (g.failed) {
        const error = g.errors[0];
        if (this._lastErrors.get(name) !== error) {
          this._lastErrors.set(name, error);
          showToast(`${name}: ${error}`, 'error', ERROR_MS);
        }
      } else {
        this._lastErrors.delete(name);
      }
      const parts = [];
      if (g.pulled > 0) parts.push(`${g.pulled} pulled`);
      if (g.pushed > 0) parts.push(`${g.pushed} pushed`);
      if (g.synced > 0) parts.push(`${g.synced} synced`);
      if (parts.length) showToast(`${name}: ${parts.join(', ')}`, 'success');
    }
  }
}

if (!customElements.get('fenn-toasts')) customElements.define('fenn-toasts', FennToasts);
