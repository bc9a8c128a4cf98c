// <fenn-info-box>: a hint panel around its own children; `compact` makes it
// smaller. It adds an icon and never parses its content.
export class FennInfoBox extends HTMLElement {
  connectedCallback() {
    if (this._built) return;
    this._built = true;
    this.setAttribute('role', 'note');
    const icon = document.createElement('span');
    icon.className = 'fenn-info-box__icon';
    icon.setAttribute('aria-hidden', 'true');
    icon.textContent = 'i';
    const body = document.createElement('div');
    body.className = 'fenn-info-box__body';
    body.append(...this.childNodes);
    this.replaceChildren(icon, body);
  }
}
if (!customElements.get('fenn-info-box')) customElements.define('fenn-info-box', FennInfoBox);
