// A dialog that walks the folders of a connection's server and returns the
// chosen one ("/" for the root, always ending in "/"), or null when closed.
import { elements } from '../fenn/elements.js';
import '../fenn/components/fenn-modal.js';

const toast = (message, type, ms) => {
  if (typeof window.fennToast === 'function') window.fennToast(message, type, ms);
};

// "/a//" -> "/a/": the path of a listed folder as the picker holds it.
const folderPath = (fullPath) => String(fullPath ?? '').replace(/\/+$/, '') + '/';

export function showRemoteFolderPicker(connectionId) {
  return new Promise((resolve) => {
    const picker = { path: '/', entries: [], loading: false, settled: false };
    const modal = document.createElement('fenn-modal');
    modal.setAttribute('title', 'Select Remote Folder');

    const settle = (value) => {
      if (picker.settled) return;
      picker.settled = true;
      modal.remove();
      resolve(value);
    };
    modal.addEventListener('close', () => settle(null));

    const render = () => {
      const body = modal.querySelector('.fenn-modal__body');
      if (!body || picker.settled) return;
      const crumbs = [elements.span.className('folder-picker-crumb').onClick(() => load('/'))('/')];
      let sofar = '/';
      for (const segment of picker.path.split('/').filter(Boolean)) {
        sofar += `${segment}/`;
        const target = sofar;
        crumbs.push(elements.span.className('folder-picker-separator')(' / '));
        crumbs.push(elements.span.className('folder-picker-crumb').onClick(() => load(target))(segment));
      }
      let list;
      if (picker.loading) list = elements.div.className('folder-picker-status')('Loading...');
      else if (!picker.entries.length) list = elements.div.className('folder-picker-status')('No subfolders');
      else {
        list = elements.div.className('folder-picker-list')(
          picker.entries.map((entry) =>
            elements.div.className('folder-picker-item').onClick(() => load(folderPath(entry.full_path)))(
              elements.span.className('folder-picker-icon')('\u{1F4C1}'),
              elements.span(String(entry.name ?? '')),
            ),
          ),
        );
      }
      const view = [
        elements.div.className('folder-picker-breadcrumbs')(crumbs),
        list,
        elements.div.className('folder-picker-footer')(
          elements.span.className('folder-picker-current-path').title(picker.path)(picker.path),
          elements.div.className('folder-picker-actions')(
            elements.button.className('secondary').onClick(() => settle(null))('Cancel'),
            elements.button.className('primary').onClick(() => settle(picker.path))('Select This Folder'),
          ),
        ),
      ];
      body.replaceChildren(...view.map((b) => b.build(document)));
    };

    const load = async (path) => {
      picker.path = path;
      picker.loading = true;
      render();
      let entries = [];
      try {
        const url = `/api/v1/connections/${encodeURIComponent(connectionId)}/browse?path=${encodeURIComponent(path)}`;
        const res = await fetch(url);
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const body = await res.json();
        entries = Array.isArray(body?.entries) ? body.entries : [];
      } catch (err) {
        console.warn('Failed to list remote directory:', err);
        toast(`Failed to load remote folder: ${err.message}`, 'error');
      }
      picker.entries = entries;
      picker.loading = false;
      render();
    };

    document.body.append(modal);
    load('/');
  });
}
