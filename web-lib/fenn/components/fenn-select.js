// <fenn-select>: a styled select built from its `option` children;
// `value` reads and sets the choice, `change` bubbles from the inner select.
export class FennSelect extends HTMLElement {
  connectedCallback() {
    if (this._select) return;
    this._select = document.createElement('select');
    this._select.className = 'fenn-select';
    for (const opt of [...this.querySelectorAll('option')]) this._select.append(opt);
    if (this._pendingValue !== undefined) this._select.value = this._pendingValue;
    this.replaceChildren(this._select);
  }
  get value() { return this._select ? this._select.value : this._pendingValue ?? ''; }
  set value(v) {
    if (this._select) this._select.value = v;
    else this._pendingValue = v;
  }
}
if (!customElements.get('fenn-select')) customElements.define('fenn-select', FennSelect);
