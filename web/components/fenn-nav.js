// <fenn-nav>: the sidebar with the product mark, one item per page, the
// running client's version and the link to the FennDB site.
import { ReactiveState } from '../fenn/reactive-state.js';
import { elements } from '../fenn/elements.js';
import { SITE_DOMAIN, SITE_URL } from '../shared/brand.js';
import { openExternalLink } from '../shared/desktop.js';

const MARK_PATH = 'M6 4h23l-3 6H13v5h11l-3 6h-8v10H6V4z';

const aboutIcon = () =>
  elements.svg.width('1em').height('1em').viewBox('0 0 24 24').fill('none').stroke('currentColor')
    .strokeWidth('2').strokeLinecap('round').strokeLinejoin('round')(
      elements.circle.cx('12').cy('12').r('10'),
      elements.line.x1('12').y1('16').x2('12').y2('12'),
      elements.line.x1('12').y1('8').x2('12.01').y2('8'),
    );

export const NAV_ITEMS = [
  { page: 'dashboard', icon: '\u25A0', iconClass: 'nav-icon-accent', label: 'Dashboard' },
  { page: 'connections', icon: '\u21C4', iconClass: 'nav-icon-connection', label: 'Connections' },
  { page: 'sync', icon: '\u21BB', iconClass: 'nav-icon-success', label: 'Sync' },
  { page: 'files', icon: '\u{1F4C1}', iconClass: 'nav-icon-files', label: 'Files' },
  { page: 'conflicts', icon: '\u26A0', iconClass: 'nav-icon-warning', label: 'Conflicts' },
  { page: 'settings', icon: '\u2699', iconClass: 'nav-icon-muted', label: 'Settings' },
  { page: 'about', icon: aboutIcon, iconClass: 'nav-icon-muted', label: 'About' },
];

export class FennNav extends HTMLElement {
  static get observedAttributes() {
    return ['active'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ active: 'dashboard', version: '0.1.0' });
    this._cachedVersion = null;
    this._connected = false;
  }

  get active() { return this._state.active; }
  set active(v) { this._state.active = v || 'dashboard'; }

  attributeChangedCallback(name, _old, value) {
    if (name === 'active') this._state.active = value || 'dashboard';
  }

  connectedCallback() {
    this._connected = true;
    this._state.active = this.getAttribute('active') || 'dashboard';
    this._build();
    this._fetchVersion();
  }

  disconnectedCallback() {
    this._connected = false;
  }

  // The items shown: those named by the `pages` attribute (the pages the
  // shell has), else all.
  _items() {
    const pages = this.getAttribute('pages');
    if (!pages) return NAV_ITEMS;
    const wanted = new Set(pages.split(','));
    return NAV_ITEMS.filter((item) => wanted.has(item.page));
  }

  _build() {
    this.replaceChildren();
    const items = this._items().map((item) =>
      elements.div
        .className.bindState((s) => (s.active === item.page ? 'nav-item active' : 'nav-item'), ['active'])
        .dataPage(item.page)
        .onClick((e) => this._onItemClick(e))(
          elements.span.className(`nav-icon ${item.iconClass}`)(
            typeof item.icon === 'function' ? item.icon() : item.icon,
          ),
          item.label,
        ),
    );
    const wrapper = elements.div.context(this)(
      elements.div.className('nav-logo')(
        elements.svg.className('nav-logo-icon').width('20').height('20').viewBox('0 0 35 35')(
          elements.path.fill('var(--accent)').d(MARK_PATH),
        ),
        elements.div.className('nav-logo-text')('Fenn', elements.span('DB'), ' Client'),
      ),
      elements.nav.className('nav-items')(...items),
      elements.div.className('nav-version')(
        elements.span.text.bindState((s) => `v${s.version}`, ['version']),
        ' \u00b7 ',
        elements.a.className('nav-version-link').href(SITE_URL).target('_blank').rel('noopener noreferrer')
          .onClick(openExternalLink)(SITE_DOMAIN),
      ),
    );
    this.append(wrapper.build(document));
  }

  _onItemClick(e) {
    const item = e.target.closest('.nav-item');
    if (!item) return;
    this.dispatchEvent(new CustomEvent('navigate', { bubbles: true, detail: { page: item.dataset.page } }));
  }

  async _fetchVersion() {
    if (this._cachedVersion) return;
    try {
      const res = await fetch('/api/v1/status');
      if (!res.ok) return;
      const body = await res.json();
      if (!this._connected) return;
      if (typeof body.version !== 'string' || !body.version) return;
      this._cachedVersion = body.version;
      this._state.version = body.version;
    } catch {
      // The sidebar keeps its default version.
    }
  }
}

if (!customElements.get('fenn-nav')) customElements.define('fenn-nav', FennNav);
