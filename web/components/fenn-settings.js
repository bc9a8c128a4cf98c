// <fenn-settings>: the client name, the sync interval, the two start-up
// switches and the client's folders. There is no save button: a change is
// saved one second after the last one, and one still waiting when the page
// goes away is sent on the way out.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import '../fenn/components/fenn-checkbox.js';
import { openFolder } from './fenn-file-view-shared.js';

export const SAVE_DEBOUNCE_MS = 1000;
const INTERVAL_MIN = 10;
const INTERVAL_MAX = 3600;
const INTERVAL_MESSAGE = `Sync interval must be between ${INTERVAL_MIN} and ${INTERVAL_MAX} seconds.`;

const toast = (message, type, ms) => {
  if (typeof window.fennToast === 'function') window.fennToast(message, type, ms);
};

// The answer's `error` text, else `fallback`.
async function errorText(res, fallback) {
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error) return body.error;
  } catch {
    // not JSON
  }
  return fallback;
}

const text = (v) => (v === null || v === undefined ? '' : String(v));

export class FennSettings extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({
      client_name: '',
      sync_interval_seconds: 60,
      auto_start_sync: true,
      auto_start_system: false,
      config_dir: '',
      data_dir: '',
      loaded: false,
      error: null,
      hostname: '',
    });
    this._saveTimer = null;
    this._built = false;
    this._onPageHide = () => this._flushOnLeave();
  }

  connectedCallback() {
    if (!this._built) this._build();
    window.addEventListener('pagehide', this._onPageHide);
    this._load();
  }

  disconnectedCallback() {
    window.removeEventListener('pagehide', this._onPageHide);
    clearTimeout(this._saveTimer);
    this._saveTimer = null;
  }

  refresh() {
    this._load();
  }

  _build() {
    this._built = true;
    const schedule = () => this._scheduleSave();
    const row = (label, ...children) => elements.div.className('form-row')(elements.label(label), ...children);
    const dir = (label, key) =>
      row(
        label,
        elements.div.className('dir-row')(
          elements.code.className('dir-path flex-fill').text.bindState((s) => s[key], [key]),
          elements.button.className('secondary small').onClick(() => openFolder(this._state[key]))('Open Locally'),
        ),
      );
    const view = elements.div.context(this)(
      elements.div.className('page-header')(elements.h1('Settings')),
      elements.div.className.bindState((s) => (s.error ? 'error-banner' : 'error-banner hidden'), ['error'])
        .text.bindState((s) => text(s.error), ['error']),
      elements.div.className('empty-state settings-loading').hidden.bindState((s) => s.loaded, ['loaded'])(
        'Loading settings...',
      ),
      elements.div.className('settings-form').hidden.bindState((s) => !s.loaded, ['loaded'])(
        elements.div.className('form-panel')(
          elements.h2('General'),
          row(
            'Client Name',
            elements.input.type('text').className('settings-client-name').autocomplete('off')
              .placeholder.bindState((s) => s.hostname || 'my-machine', ['hostname'])
              .onInput(schedule).onChange(schedule),
          ),
          row(
            'Sync Interval (seconds)',
            elements.input.type('number').className('settings-interval').min(String(INTERVAL_MIN))
              .max(String(INTERVAL_MAX)).step('1')
              .onInput((e) => {
                // A refused value stays marked until the user types again.
                e.currentTarget.classList.remove('invalid');
                schedule();
              })
              .onChange(schedule),
          ),
          elements.div.className('form-row')(
            elements['fenn-checkbox'].className('settings-auto-start-sync').onInput(schedule).onChange(schedule)(
              'Auto-start sync on launch',
            ),
            elements['fenn-checkbox'].className('settings-auto-start-system').onInput(schedule).onChange(schedule)(
              'Start when system starts',
            ),
          ),
        ),
        elements.div.className('form-panel')(
          elements.h2('Directories'),
          dir('Config Directory', 'config_dir'),
          dir('Data Directory', 'data_dir'),
        ),
      ),
    ).build(document);
    this.replaceChildren(view);
    this._nameInput = view.querySelector('.settings-client-name');
    this._intervalInput = view.querySelector('.settings-interval');
    this._autoSync = view.querySelector('.settings-auto-start-sync');
    this._autoSystem = view.querySelector('.settings-auto-start-system');
  }

  // What the server answered, into the state (not the fields).
  _store(body) {
    const s = this._state;
    s.client_name = text(body.client_name);
    s.sync_interval_seconds = body.sync_interval_seconds;
    s.auto_start_sync = Boolean(body.auto_start_sync);
    s.auto_start_system = Boolean(body.auto_start_system);
    s.config_dir = text(body.config_dir);
    s.data_dir = text(body.data_dir);
  }

  _fillFields() {
    const s = this._state;
    this._nameInput.value = s.client_name;
    this._intervalInput.value = text(s.sync_interval_seconds);
    this._autoSync.checked = s.auto_start_sync;
    this._autoSystem.checked = s.auto_start_system;
  }

  async _load() {
    try {
      const res = await fetch('/api/v1/settings');
      if (!res.ok) {
        this._state.error = await errorText(res, `Failed to load settings (${res.status})`);
        return;
      }
      this._store(await res.json());
    } catch (err) {
      this._state.error = `Failed to load settings: ${err.message}`;
      return;
    }
    this._state.error = null;
    this._state.loaded = true;
    this._fillFields();
    this._loadHostname();
  }

  async _loadHostname() {
    try {
      const res = await fetch('/api/v1/status');
      if (!res.ok) return;
      const body = await res.json();
      this._state.hostname = text(body.client_name);
    } catch {
      // The placeholder keeps its default.
    }
  }

  _scheduleSave() {
    clearTimeout(this._saveTimer);
    this._saveTimer = setTimeout(() => {
      this._saveTimer = null;
      this._save();
    }, SAVE_DEBOUNCE_MS);
  }

  // A save still waiting for its timer is sent now; keepalive lets the
  // request outlive the page.
  _flushOnLeave() {
    if (!this._saveTimer) return;
    clearTimeout(this._saveTimer);
    this._saveTimer = null;
    this._save({ keepalive: true });
  }

  // The name to send: the trimmed text; an emptied field clears the stored
  // name (""), while a field that was empty and still is leaves it (null).
  _nameToSend() {
    const name = this._nameInput.value.trim();
    if (name) return name;
    return this._state.client_name ? '' : null;
  }

  async _save({ keepalive = false } = {}) {
    const interval = parseInt(this._intervalInput.value, 10);
    if (!Number.isInteger(interval) || interval < INTERVAL_MIN || interval > INTERVAL_MAX) {
      if (!this._intervalInput.classList.contains('invalid')) {
        this._intervalInput.classList.add('invalid');
        toast(INTERVAL_MESSAGE, 'error');
      }
      return;
    }
    const body = {
      client_name: this._nameToSend(),
      sync_interval_seconds: interval,
      auto_start_sync: this._autoSync ? this._autoSync.checked : true,
      auto_start_system: this._autoSystem ? this._autoSystem.checked : false,
    };
    try {
      const res = await fetch('/api/v1/settings', {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        keepalive,
      });
      if (!res.ok) {
        toast(await errorText(res, `Failed to save settings (${res.status})`), 'error');
        return;
      }
      this._store(await res.json());
    } catch (err) {
      toast(`Failed to save settings: ${err.message}`, 'error');
    }
  }
}

customElements.define('fenn-settings', FennSettings);
