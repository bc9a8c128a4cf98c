// FennDashboard: a FennDB server's health and information, as text, from
// `{base-url}/system/health` and `{base-url}/system/info`. It defines no
// tag; an element class extends it and registers itself. On connection it
// fetches once and calls `connectSSE()`, which listens to the server's event
// stream and fetches again on each event; a subclass may poll instead with
// its timer in `_interval`. Disconnection stops both.
export class FennDashboard extends HTMLElement {
  static get observedAttributes() {
    return ['base-url'];
  }

  constructor() {
    super();
    this._interval = null;
    this._source = null;
    this._fetchSeq = 0;
    this._built = false;
  }

  get baseUrl() {
    return (this.getAttribute('base-url') || '').replace(/\/+$/, '');
  }

  connectedCallback() {
    if (!this._built) this._build();
    this.connectSSE();
    this.fetchStats();
  }

  disconnectedCallback() {
    if (this._interval) clearInterval(this._interval);
    this._interval = null;
    if (this._source) this._source.close();
    this._source = null;
    // An answer still on its way is dropped.
    this._fetchSeq++;
  }

  attributeChangedCallback(name, oldValue, value) {
    if (name !== 'base-url' || oldValue === value || !this.isConnected) return;
    if (this._source) {
      this._source.close();
      this._source = null;
      this.connectSSE();
    }
    this.fetchStats();
  }

  connectSSE() {
    if (this._source || typeof EventSource === 'undefined') return;
    this._source = new EventSource(`${this.baseUrl}/system/events`);
    this._source.onmessage = () => this.fetchStats();
  }

  async fetchStats() {
    const seq = ++this._fetchSeq;
    const base = this.baseUrl;
    const [health, info] = await Promise.all([fetchJson(`${base}/system/health`), fetchJson(`${base}/system/info`)]);
    if (seq !== this._fetchSeq) return;
    this._render(health, info);
  }

  _build() {
    this._built = true;
    this._grid = document.createElement('div');
    this._grid.className = 'fenn-server-dashboard';
    this.replaceChildren(this._grid);
  }

  _render(health, info) {
    const tiles = [];
    const tile = (label, value, cls = '') => {
      const t = document.createElement('div');
      t.className = `fenn-server-dashboard__tile ${cls}`.trim();
      const l = document.createElement('div');
      l.className = 'fenn-server-dashboard__label';
      l.textContent = label;
      const v = document.createElement('div');
      v.className = 'fenn-server-dashboard__value';
      v.textContent = value;
      t.append(l, v);
      tiles.push(t);
    };
    if (health.error) tile('Health', health.error, 'fenn-server-dashboard__tile--error');
    else tile('Health', describe(health.body, 'status'));
    if (info.error) tile('Server', info.error, 'fenn-server-dashboard__tile--error');
    else if (info.body && typeof info.body === 'object' && !Array.isArray(info.body)) {
      for (const [key, value] of Object.entries(info.body)) tile(labelOf(key), describe(value));
    } else tile('Server', describe(info.body));
    this._grid.replaceChildren(...tiles);
  }
}

// {body} on a JSON answer, {error} otherwise; never throws.
async function fetchJson(url) {
  try {
    const res = await fetch(url);
    if (!res.ok) return { error: `HTTP ${res.status}` };
    return { body: await res.json() };
  } catch (err) {
    return { error: err.message || String(err) };
  }
}

function describe(value, key) {
  if (value === null || value === undefined) return '-';
  if (key && typeof value === 'object' && !Array.isArray(value) && key in value) return describe(value[key]);
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

const labelOf = (key) => String(key).replace(/_/g, ' ').replace(/^./, (c) => c.toUpperCase());
