// <fenn-confirm-button>: a button that confirms only after being held for
// `duration` ms (pointer, Enter or Space); releasing early cancels. With a
// duration of "0" a click confirms. A disabled button never confirms.
// After a confirm it shows `confirmedText` for a moment, then the current
// `label` again. The classes a page puts on the element are left alone.
const DEFAULT_HOLD_MS = 1000;
const CONFIRMED_MS = 1500;

export class FennConfirmButton extends HTMLElement {
  static get observedAttributes() {
    return ['label', 'confirmed-text', 'duration', 'disabled', 'progress', 'aria-label'];
  }

  constructor() {
    super();
    this._label = '';
    this._confirmedText = '';
    this._progress = 0;
    this._holdTimer = null;
    this._confirmedTimer = null;
    this._built = false;
  }

  connectedCallback() {
    if (!this._built) this._build();
    this._render();
  }

  disconnectedCallback() {
    this._cancelHold();
  }

  attributeChangedCallback(name, _old, value) {
    if (name === 'label') this._label = value ?? '';
    else if (name === 'confirmed-text') this._confirmedText = value ?? '';
    else if (name === 'progress') this._progress = clampProgress(value);
    if (name === 'disabled' && this.disabled) this._cancelHold();
    this._render();
  }

  get label() { return this._label; }
  set label(v) { this.setAttribute('label', v ?? ''); }
  get confirmedText() { return this._confirmedText; }
  set confirmedText(v) { this.setAttribute('confirmed-text', v ?? ''); }
  get duration() {
    const raw = this.getAttribute('duration');
    const n = raw === null ? DEFAULT_HOLD_MS : Number(raw);
    return Number.isFinite(n) && n >= 0 ? n : DEFAULT_HOLD_MS;
  }
  set duration(v) { this.setAttribute('duration', String(v)); }
  get disabled() { return this.hasAttribute('disabled'); }
  set disabled(v) { this.toggleAttribute('disabled', Boolean(v)); }
  get progress() { return this._progress; }
  set progress(v) {
    this._progress = clampProgress(v);
    this._render();
  }

  _build() {
    this._built = true;
    this._button = document.createElement('button');
    this._button.type = 'button';
    this._button.className = 'fenn-confirm-btn';
    this._fill = document.createElement('span');
    this._fill.className = 'fenn-confirm-btn-fill';
    this._fill.setAttribute('aria-hidden', 'true');
    this._labelEl = document.createElement('span');
    this._labelEl.className = 'fenn-confirm-btn-label';
    this._button.append(this._fill, this._labelEl);
    this.replaceChildren(this._button);

    const b = this._button;
    b.addEventListener('pointerdown', (e) => {
      if (e.button === 0) this._startHold();
    });
    for (const type of ['pointerup', 'pointerleave', 'pointercancel']) b.addEventListener(type, () => this._cancelHold());
    b.addEventListener('keydown', (e) => {
      if ((e.key === 'Enter' || e.key === ' ') && this.duration !== 0) {
        // The hold replaces the button's own keyboard click.
        e.preventDefault();
        if (e.repeat) return;
        this._startHold();
      }
    });
    b.addEventListener('keyup', (e) => {
      if (e.key === 'Enter' || e.key === ' ') this._cancelHold();
    });
    b.addEventListener('click', (e) => {
      if (this.duration === 0) this._confirm();
    });
  }

  _startHold() {
    if (this.disabled || this._holdTimer || this.duration === 0) return;
    this.classList.add('pressing');
    this._button.classList.add('pressing');
    this._button.style.setProperty('--hold-ms', `${this.duration}ms`);
    this._holdTimer = setTimeout(() => {
      this._holdTimer = null;
      this._clearPressing();
      this._confirm();
    }, this.duration);
  }

  _cancelHold() {
    if (this._holdTimer) clearTimeout(this._holdTimer);
    this._holdTimer = null;
    this._clearPressing();
  }

  _clearPressing() {
    this.classList.remove('pressing');
    this._button?.classList.remove('pressing');
  }

  _confirm() {
    if (this.disabled) return;
    if (this._confirmedText) {
      this._showingConfirmed = true;
      clearTimeout(this._confirmedTimer);
      this._confirmedTimer = setTimeout(() => {
        this._showingConfirmed = false;
        this._render();
      }, CONFIRMED_MS);
      this._render();
    }
    this.dispatchEvent(new CustomEvent('confirm', { bubbles: true }));
  }

  // Back to the label at once: for an action that failed after the
  // confirm, so the button does not claim it was done.
  clearConfirmed() {
    clearTimeout(this._confirmedTimer);
    this._showingConfirmed = false;
    this._render();
  }

  _render() {
    if (!this._built) return;
    this._labelEl.textContent = this._showingConfirmed ? this._confirmedText : this._label;
    this._button.disabled = this.disabled;
    this._fill.style.width = `${this._progress}%`;
    this._button.setAttribute('aria-label', this.getAttribute('aria-label') || this._label);
  }
}

function clampProgress(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

if (!customElements.get('fenn-confirm-button')) customElements.define('fenn-confirm-button', FennConfirmButton);
