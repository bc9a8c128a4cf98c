// External links inside the desktop window: the window puts its command
// function at `window.fennDesktop.invoke(name, args)`. In a browser there is
// none and links act as normal links.
export function desktopInvoke() {
  const invoke = window.fennDesktop && window.fennDesktop.invoke;
  return typeof invoke === 'function' ? invoke.bind(window.fennDesktop) : null;
}

// Click handler of an external link.
export function openExternalLink(event) {
  const invoke = desktopInvoke();
  if (!invoke) return;
  const link = event.currentTarget;
  event.preventDefault();
  Promise.resolve()
    .then(() => invoke('open_external_url', { url: link.href }))
    .catch((err) => console.warn('open_external_url failed:', err));
}
