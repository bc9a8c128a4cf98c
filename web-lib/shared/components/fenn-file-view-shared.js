// Helpers of the file views and the sync pages: entry kinds, file kinds by
// extension, direction labels, a drag handle for resizable panels, and
// opening a local folder through the client.
import { showToast } from '../../fenn/components/fenn-toast.js';

// Entry kinds of a remote listing, as the server numbers them.
export const ENTRY_TYPE_FILE = 2;
export const ENTRY_TYPE_DIR = 3;
export const ENTRY_TYPE_SYMLINK = 8;

const IMAGE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico', 'avif']);
const VIDEO = new Set(['mp4', 'webm', 'mov', 'mkv', 'ogv', 'm4v']);
const AUDIO = new Set(['mp3', 'wav', 'ogg', 'oga', 'flac', 'm4a', 'aac', 'opus']);
const TEXT = new Set([
  'txt', 'md', 'markdown', 'json', 'yaml', 'yml', 'toml', 'ini', 'cfg', 'conf', 'csv', 'tsv', 'log', 'xml',
  'html', 'htm', 'css', 'js', 'mjs', 'ts', 'tsx', 'jsx', 'py', 'rs', 'go', 'c', 'h', 'cc', 'cpp', 'hpp',
  'java', 'kt', 'rb', 'php', 'sh', 'bash', 'zsh', 'sql', 'svg',
]);

export function fileExtension(name) {
  const base = String(name ?? '').split('/').pop();
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}
export const isImageFile = (name) => IMAGE.has(fileExtension(name));
export const isVideoFile = (name) => VIDEO.has(fileExtension(name));
export const isAudioFile = (name) => AUDIO.has(fileExtension(name));
export const isTextFile = (name) => TEXT.has(fileExtension(name));

export function fileIcon(entryType, name = '') {
  if (entryType === ENTRY_TYPE_DIR) return '\u{1F4C1}';
  if (entryType === ENTRY_TYPE_SYMLINK) return '\u{1F517}';
  if (isImageFile(name)) return '\u{1F5BC}';
  if (isVideoFile(name)) return '\u{1F3AC}';
  if (isAudioFile(name)) return '\u{1F3B5}';
  return '\u{1F4C4}';
}

// "just now", "5 min ago", "3 h ago", "2 d ago", else the date.
export function formatRelativeTime(ms) {
  const t = Number(ms);
  if (!Number.isFinite(t) || t <= 0) return '-';
  const diff = Date.now() - t;
  if (diff < 60_000) return 'just now';
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} min ago`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} h ago`;
  if (diff < 30 * 86_400_000) return `${Math.floor(diff / 86_400_000)} d ago`;
  return new Date(t).toLocaleDateString();
}

const DIRECTIONS = {
  bidirectional: ['Bidirectional', '\u21C4'],
  pull_only: ['Pull only', '\u2193'],
  push_only: ['Push only', '\u2191'],
};
export function directionLabel(direction) {
  return DIRECTIONS[direction]?.[0] ?? String(direction ?? 'Unknown');
}
export function directionArrow(direction) {
  return DIRECTIONS[direction]?.[1] ?? '?';
}

// Dragging `handle` resizes `panel`'s height between `minHeight` pixels and
// `maxRatio` of the window's height. Returns a function that unbinds it.
export function bindResizeHandle(handle, panel, { minHeight = 150, maxRatio = 0.8 } = {}) {
  let startY = 0;
  let startHeight = 0;
  const onMove = (e) => {
    const max = window.innerHeight * maxRatio;
    const h = Math.min(max, Math.max(minHeight, startHeight + (startY - e.clientY)));
    panel.style.height = `${h}px`;
  };
  const onUp = () => {
    document.removeEventListener('pointermove', onMove);
    document.removeEventListener('pointerup', onUp);
    document.body.classList.remove('fenn-resizing');
  };
  const onDown = (e) => {
    e.preventDefault();
    startY = e.clientY;
    startHeight = panel.getBoundingClientRect().height;
    document.addEventListener('pointermove', onMove);
    document.addEventListener('pointerup', onUp);
    document.body.classList.add('fenn-resizing');
  };
  handle.addEventListener('pointerdown', onDown);
  return () => handle.removeEventListener('pointerdown', onDown);
}

// Asks the client to open a local folder; a refusal is shown with the
// client's own reason.
export async function openFolder(path) {
  try {
    const res = await fetch('/api/v1/open-folder', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path }),
    });
    if (res.ok) return true;
    let reason = `HTTP ${res.status}`;
    try {
      const body = await res.json();
      if (body && typeof body.error === 'string' && body.error) reason = body.error;
    } catch {
      // no JSON body: keep the status
    }
    showToast(`Could not open folder: ${reason}`, 'error', 10000);
  } catch (err) {
    showToast(`Could not open folder: ${err.message}`, 'error', 10000);
  }
  return false;
}
