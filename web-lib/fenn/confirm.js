// A modal yes/no question: resolves true on confirm, false on cancel,
// Escape or a click outside. Every text is shown as text.
export function showConfirm(message, options = {}) {
  const { title = 'Confirm', confirmText = 'OK', cancelText = 'Cancel', danger = false } = options;
  return new Promise((resolve) => {
    const overlay = document.createElement('div');
    overlay.className = 'fenn-confirm-dialog';
    const box = document.createElement('div');
    box.className = 'fenn-confirm-dialog__box';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const heading = document.createElement('h3');
    heading.textContent = title;
    const body = document.createElement('p');
    body.className = 'fenn-confirm-dialog__message';
    body.textContent = message;
    const actions = document.createElement('div');
    actions.className = 'fenn-confirm-dialog__actions';
    const cancel = document.createElement('button');
    cancel.className = 'secondary';
    cancel.textContent = cancelText;
    const ok = document.createElement('button');
    ok.className = danger ? 'danger' : 'primary';
    ok.textContent = confirmText;
    actions.append(cancel, ok);
    box.append(heading, body, actions);
    overlay.append(box);

    const finish = (answer) => {
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      resolve(answer);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') finish(false);
    };
    cancel.addEventListener('click', () => finish(false));
    ok.addEventListener('click', () => finish(true));
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) finish(false);
    });
    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    ok.focus();
  });
}
