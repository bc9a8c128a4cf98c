// <fenn-modal title="...">: a dialog over the page. Its children go into
// `.fenn-modal__body` once connected. The close button, Escape or a click
// on the backdrop fire `close` and remove the element.
export class FennModal extends HTMLElement {
  static get observedAttributes() {
    return ['title'];
  }
  connectedCallback() {
    if (!this._built) this._build();
    this._onKey = (e) => {
      if (e.key === 'Escape') this.close();
    };
    document.addEventListener('keydown', this._onKey);
  }
  disconnectedCallback() {
    document.removeEventListener('keydown', this._onKey);
  }
  attributeChangedCallback() {
    if (this._heading) this._heading.textContent = this.getAttribute('title') ?? '';
  }
  _build() {
    this._built = true;
    const content = [...this.childNodes];
    const backdrop = document.createElement('div');
    backdrop.className = 'fenn-modal__backdrop';
    backdrop.addEventListener('click', () => this.close());
    const dialog = document.createElement('div');
    dialog.className = 'fenn-modal__dialog';
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');
    const header = document.createElement('div');
    header.className = 'fenn-modal__header';
    this._heading = document.createElement('h2');
    this._heading.className = 'fenn-modal__title';
    this._heading.textContent = this.getAttribute('title') ?? '';
    const close = document.createElement('button');
    close.className = 'fenn-modal__close';
    close.setAttribute('aria-label', 'Close');
    close.textContent = '\u00d7';
    close.addEventListener('click', () => this.close());
    header.append(this._heading, close);
    const body = document.createElement('div');
    body.className = 'fenn-modal__body';
    body.append(...content);
    dialog.append(header, body);
    this.replaceChildren(backdrop, dialog);
  }
  close() {
    this.dispatchEvent(new CustomEvent('close'));
    this.remove();
  }
}
if (!customElements.get('fenn-modal')) customElements.define('fenn-modal', FennModal);
