// Subscriptions to the core's events and the shell's dialogs and dropped
// files. Each subscription resolves with its unsubscribe function (null in
// browser preview mode, where the handler is never called); each dialog
// resolves with the chosen path, or null when cancelled or outside the shell.
import extensionList from '../../../src/imaging/extensions.json' with { type: 'json' };
import { texts } from '../texts/index.js';
import { callCommand, inDesktopShell, listenEvent } from './ipc.js';

export const subscribedEvents = [];

function subscription(event) {
  subscribedEvents.push(event);
  return (handler) => listenEvent(event, handler);
}

export const onScanProgress = subscription('scan-progress');
export const onLibraryFolders = subscription('library-folders');
export const onFaceIndexProgress = subscription('face-index-progress');
export const onAnalysisProgress = subscription('analysis-progress');
export const onUpdateStatus = subscription('update-status');
export const onDescribeModelStatus = subscription('describe-model-status');
export const onExportProgress = subscription('export-progress');
export const onCatalogDamaged = subscription('catalog-damaged');

// Files dragged onto the window: the handler gets {type: "enter", "over",
// "drop" or "leave", paths}.
export function onFileDrop(handler) {
  return listenEvent('shell:file-drop', (event) => handler({
    type: event?.type,
    paths: Array.isArray(event?.paths) ? event.paths : [],
  }));
}

// A dialog's answer that is not one path counts as cancelled.
function dialog(name, options) {
  if (!inDesktopShell()) return Promise.resolve(null);
  return callCommand(name, options).then((picked) => (typeof picked === 'string' ? picked : null));
}

// The images the core opens, from the one list the core is built with.
export const imageExtensions = Object.keys(extensionList.formats);

export function pickLibraryFolder() {
  return dialog('shell:open_dialog', { directory: true, multiple: false, title: texts.addAPhotoFolder });
}

// A folder inside the library: the dialog opens in `startFolder` (a library
// folder), where the user is choosing.
export function pickFolder(title, startFolder) {
  return dialog('shell:open_dialog', {
    directory: true, multiple: false, title, ...(startFolder ? { defaultPath: startFolder } : {}),
  });
}

export function pickImage(title) {
  return dialog('shell:open_dialog', {
    directory: false, multiple: false, title, filters: [{ name: texts.imageFiles, extensions: imageExtensions }],
  });
}

export function pickZipDestination(defaultPath) {
  return dialog('shell:save_dialog', {
    title: texts.saveZipTitle, defaultPath, filters: [{ name: texts.zipArchive, extensions: ['zip'] }],
  });
}
