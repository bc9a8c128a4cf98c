// <fenn-cycling-text variants='["a","b"]'>: shows one text of the list at a
// time; a click (or Enter) shows the next.
export class FennCyclingText extends HTMLElement {
  static get observedAttributes() {
    return ['variants'];
  }
  connectedCallback() {
    this._index = this._index ?? 0;
    this.tabIndex = 0;
    this.setAttribute('role', 'button');
    if (!this._wired) {
      this._wired = true;
      this.addEventListener('click', () => this.next());
      this.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') this.next();
      });
    }
    this._render();
  }
  attributeChangedCallback() {
    this._index = 0;
    this._render();
  }
  get variants() {
    try {
      const list = JSON.parse(this.getAttribute('variants') || '[]');
      return Array.isArray(list) ? list.map(String) : [];
    } catch {
      return [];
    }
  }
  next() {
    const n = this.variants.length;
    if (n > 0) this._index = (this._index + 1) % n;
    this._render();
  }
  _render() {
    const list = this.variants;
    this.textContent = list.length ? list[this._index % list.length] : '';
  }
}
if (!customElements.get('fenn-cycling-text')) customElements.define('fenn-cycling-text', FennCyclingText);
