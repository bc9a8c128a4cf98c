// Notifications in a corner stack. The message is shown as text.
export const DEFAULT_TOAST_MS = 5000;
const TYPES = new Set(['info', 'success', 'warning', 'error']);

function container() {
  let c = document.querySelector('.fenn-toast-container');
  if (!c) {
    c = document.createElement('div');
    c.className = 'fenn-toast-container';
    c.setAttribute('aria-live', 'polite');
    document.body.append(c);
  }
  return c;
}

export function showToast(message, type = 'info', ms = DEFAULT_TOAST_MS) {
  const kind = TYPES.has(type) ? type : 'info';
  const toast = document.createElement('div');
  toast.className = `fenn-toast fenn-toast--${kind}`;
  toast.dataset.type = kind;
  toast.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  const text = document.createElement('span');
  text.className = 'fenn-toast__message';
  text.textContent = String(message ?? '');
  const close = document.createElement('button');
  close.className = 'fenn-toast__close';
  close.setAttribute('aria-label', 'Dismiss');
  close.textContent = '\u00d7';
  close.addEventListener('click', () => toast.remove());
  toast.append(text, close);
  container().append(toast);
  const duration = Number.isFinite(Number(ms)) && Number(ms) > 0 ? Number(ms) : DEFAULT_TOAST_MS;
  setTimeout(() => toast.remove(), duration);
  return toast;
}
