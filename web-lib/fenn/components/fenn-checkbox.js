// <fenn-checkbox>: a check box whose text child is its label. `checked`
// reads and sets the box; the inner input's `input` and `change` bubble.
export class FennCheckbox extends HTMLElement {
  connectedCallback() {
    if (this._input) return;
    const text = this.textContent.trim();
    const label = document.createElement('label');
    label.className = 'fenn-checkbox';
    this._input = document.createElement('input');
    this._input.type = 'checkbox';
    this._input.checked = this._pendingChecked ?? this.hasAttribute('checked');
    this._input.disabled = this.hasAttribute('disabled');
    const span = document.createElement('span');
    span.className = 'fenn-checkbox__label';
    span.textContent = text;
    label.append(this._input, span);
    this.replaceChildren(label);
  }
  get checked() { return this._input ? this._input.checked : Boolean(this._pendingChecked); }
  set checked(v) {
    if (this._input) this._input.checked = Boolean(v);
    else this._pendingChecked = Boolean(v);
  }
}
if (!customElements.get('fenn-checkbox')) customElements.define('fenn-checkbox', FennCheckbox);
