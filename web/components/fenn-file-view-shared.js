// The library's helpers under the names the pages import.
export {
  escapeHtml,
  escapeAttr,
  formatBytes,
  formatBytes as formatSize,
  formatDate,
  formatUptime,
  flashButton,
} from '../fenn/utils.js';
export { showConfirm } from '../fenn/confirm.js';
export {
  fileIcon,
  ENTRY_TYPE_FILE,
  ENTRY_TYPE_DIR,
  ENTRY_TYPE_SYMLINK,
  formatRelativeTime,
  directionLabel,
  directionArrow,
  bindResizeHandle,
  openFolder,
  fileExtension,
  isImageFile,
  isVideoFile,
  isAudioFile,
  isTextFile,
} from '../shared/components/fenn-file-view-shared.js';
