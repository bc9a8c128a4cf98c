// <fenn-about>: product, version, the update widget and the credits. The
// widget shows what the client's own update checks stored, installs an
// offered update with a hold, follows the streamed progress and waits for
// the relaunched client.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import '../fenn/components/fenn-confirm-button.js';
import '../fenn/components/fenn-cycling-text.js';
import { CONTACT_TEXT, CREDIT_VARIANTS, DOCS_URL, MAKER_NAME, SITE_URL } from '../shared/brand.js';
import { openExternalLink } from '../shared/desktop.js';

const MB = 1048576;
const RELAUNCH_LIMIT_MS = 60000;
const RELAUNCH_POLL_MS = 500;

const hasOffer = (info) => Boolean(info && info.available === true && info.latest_version);

// The label and progress of one "downloading" line.
export function downloadProgress(bytes, total) {
  const b = Number(bytes) || 0;
  const t = Number(total) || 0;
  const progress = t > 0 ? Math.min(100, Math.max(0, (b / t) * 100)) : 0;
  const label = t > 0
    ? `Updating\u2026 ${(b / MB).toFixed(1)} / ${(t / MB).toFixed(1)} MB`
    : `Updating\u2026 ${(b / MB).toFixed(1)} MB`;
  return { progress, label };
}

async function errorText(res) {
  let text = '';
  try {
    text = await res.text();
  } catch {
    text = '';
  }
  return text ? `HTTP ${res.status}: ${text}` : `HTTP ${res.status}`;
}

export class FennAbout extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({ version: '0.1.0', updateInfo: null, statusError: null });
    this._built = false;
  }

  connectedCallback() {
    if (!this._built) this._build();
    this._loadVersion();
    this._loadUpdateStatus();
  }

  refresh() {
    this._loadVersion();
    this._loadUpdateStatus();
  }

  _build() {
    this._built = true;
    const keys = ['updateInfo', 'statusError'];
    const link = (href, text) =>
      elements.a.className('about-link').href(href).target('_blank').rel('noopener noreferrer').onClick(openExternalLink)(text);
    const view = elements.div.context(this)(
      elements.div.className('page-header')(elements.h1('About')),
      elements.div.className('about-page')(
        elements.div.className('about-section about-section--hero')(
          elements.h2.text.bindState((s) => `FennDB Client v${s.version}`, ['version']),
          elements.p.className('settings-description')(
            'Desktop client for syncing folders between your local machine and one or more FennDB databases. ' +
              'Browse remote files, manage sync relationships, and resolve conflicts when both sides change.',
          ),
        ),
        elements.div.className('about-section about-section--update')(
          elements.h2('Updates'),
          elements.div.className('about-update-row')(
            elements['fenn-confirm-button'].className('about-update-btn confirm-button-progress')
              .confirmedText('Updating\u2026').duration('1000')
              .label.bindState((s) => (hasOffer(s.updateInfo) ? `Update to v${s.updateInfo.latest_version}` : 'Update'), keys)
              .ariaLabel.bindState((s) => (hasOffer(s.updateInfo)
                ? `Hold to update FennDB Client to v${s.updateInfo.latest_version}`
                : 'FennDB Client is up to date'), keys)
              .prop('disabled', true)
              .onConfirm(() => this._apply()),
            elements.span.className('about-update-status').text.bindState((s) => {
              if (s.statusError) return `Update status unavailable: ${s.statusError}`;
              return hasOffer(s.updateInfo) ? `Version ${s.updateInfo.latest_version} is available.` : "You're up to date.";
            }, keys),
          ),
        ),
        elements.div.className('about-section')(
          elements.h2('Maker'),
          elements.p(MAKER_NAME),
          elements.p.className('muted')(CONTACT_TEXT),
        ),
        elements.div.className('about-section')(
          elements.h2('Engineering'),
          elements.p(elements['fenn-cycling-text'].variants(JSON.stringify(CREDIT_VARIANTS))),
        ),
        elements.div.className('about-section about-links')(
          elements.h2('Links'),
          elements.p(
            link(SITE_URL, 'Web site'),
            elements.span.className('about-link-sep')(' \u00b7 '),
            link(DOCS_URL, 'Documentation'),
          ),
        ),
      ),
    ).build(document);
    this.replaceChildren(view);
    this._button = view.querySelector('.about-update-btn');
    this._statusLine = view.querySelector('.about-update-status');
    // Enabled exactly while an update is on offer.
    const applyDisabled = () => {
      this._button.disabled = !(this._state.updateInfo && this._state.updateInfo.available === true) ||
        Boolean(this._state.statusError);
    };
    applyDisabled();
    this._state.on('updateInfo', applyDisabled);
    this._state.on('statusError', applyDisabled);
  }

  async _loadVersion() {
    try {
      const res = await fetch('/api/v1/status');
      if (!res.ok) return;
      const body = await res.json();
      if (typeof body.version === 'string' && body.version.trim()) this._state.version = body.version.trim();
    } catch {
      // The heading keeps its version.
    }
  }

  async _loadUpdateStatus() {
    try {
      const res = await fetch('/api/v1/update/status');
      if (!res.ok) {
        // Never "up to date" when the client could not say.
        let reason = '';
        try {
          const text = await res.text();
          try {
            const body = JSON.parse(text);
            reason = body && typeof body.error === 'string' ? body.error : text;
          } catch {
            reason = text;
          }
        } catch {
          reason = '';
        }
        this._state.statusError = `HTTP ${res.status}: ${reason}`;
        return;
      }
      const info = await res.json();
      this._state.statusError = null;
      this._state.updateInfo = info;
    } catch (err) {
      console.warn('[update] status fetch failed:', err);
    }
  }

  async _apply() {
    const button = this._button;
    this._statusLine.style.display = 'none';
    const remembered = this._state.updateInfo?.current_version;
    button.classList.add('applying');
    button.setAttribute('label', 'Updating\u2026');
    button.disabled = true;
    button.progress = 0;
    try {
      const res = await fetch('/api/v1/update/apply', { method: 'POST' });
      if (!res.ok) throw new Error(await errorText(res));
      const streamError = await this._readProgress(res.body, button);
      if (streamError !== null) throw new Error(streamError);
    } catch (err) {
      console.error('[update] apply failed:', err);
      button.classList.add('about-update-btn-error');
      button.setAttribute('label', `Update failed: ${err.message}`);
      button.disabled = false;
      button.classList.remove('applying');
      return;
    }
    button.setAttribute('label', 'Restarting\u2026');
    await this._waitForRelaunch(remembered, button);
  }

  // Handles each complete line; the error message of the stream, or null.
  async _readProgress(body, button) {
    const reader = body.getReader();
    const decoder = new TextDecoder('utf-8');
    let pending = '';
    let error = null;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const e = this._progressLine(line, button);
        if (e !== null) error = e;
      }
    }
    return error;
  }

  _progressLine(line, button) {
    if (!line.trim()) return null;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return null;
    }
    switch (msg && msg.phase) {
      case 'downloading': {
        const { progress, label } = downloadProgress(msg.bytes, msg.total);
        button.progress = progress;
        button.setAttribute('label', label);
        return null;
      }
      case 'verifying':
        button.progress = 100;
        button.setAttribute('label', 'Verifying signature\u2026');
        return null;
      case 'staging':
        button.setAttribute('label', 'Staging update\u2026');
        return null;
      case 'complete':
        button.setAttribute('label', 'Restarting\u2026');
        return null;
      case 'error':
        return msg.message ? String(msg.message) : 'unknown error';
      default:
        return null;
    }
  }

  async _waitForRelaunch(remembered, button) {
    const start = Date.now();
    while (Date.now() - start < RELAUNCH_LIMIT_MS) {
      try {
        const res = await fetch('/api/v1/status', { cache: 'no-store' });
        if (res.ok) {
          const body = await res.json();
          if (body.version && body.version !== remembered) {
            window.location.reload();
            return;
          }
        }
      } catch {
        // The old process is gone and the new one not up yet.
      }
      await new Promise((resolve) => setTimeout(resolve, RELAUNCH_POLL_MS));
    }
    button.setAttribute('label', 'Restart took too long. Please relaunch fenndb-client manually.');
  }
}

customElements.define('fenn-about', FennAbout);
