// The interface's door to the desktop shell. Views call these functions, never
// window.__KAVRO_IPC__ directly, so that the same script also runs in an
// ordinary browser (browser preview mode), where dialogs answer null and
// subscriptions do nothing.

export function inDesktopShell() {
  return window.inDesktopShell === true && typeof window.__KAVRO_IPC__ === 'object';
}

// Invokes one command; resolves with its answer, rejects with its failure.
export function callCommand(name, args = {}) {
  return window.__KAVRO_IPC__.invoke(name, args);
}

// Subscribes to a backend event; resolves with the unsubscribe function, or
// null outside the desktop shell.
export function listenEvent(event, handler) {
  if (!inDesktopShell()) return Promise.resolve(null);
  return window.__KAVRO_IPC__.listen(event, handler);
}

function openDialog(options) {
  if (!inDesktopShell()) return Promise.resolve(null);
  return callCommand('shell:open_dialog', options).then((picked) => (typeof picked === 'string' ? picked : null));
}

export function pickLibraryFolder() {
  return openDialog({ directory: true, multiple: false, title: 'Add a photo folder' });
}

export function pickFolder(title) {
  return openDialog({ directory: true, multiple: false, title });
}

export const imageExtensions = ['jpg', 'jpeg', 'png', 'heic', 'heif', 'webp', 'gif', 'bmp', 'tif', 'tiff'];

export function pickImage(title) {
  return openDialog({ directory: false, multiple: false, title, filters: [{ name: 'Images', extensions: imageExtensions }] });
}

export function pickZipDestination(defaultPath) {
  if (!inDesktopShell()) return Promise.resolve(null);
  return callCommand('shell:save_dialog', {
    title: 'Save the photos as a zip',
    defaultPath,
    filters: [{ name: 'Zip archive', extensions: ['zip'] }],
  }).then((picked) => (typeof picked === 'string' ? picked : null));
}

// Files dragged onto the window: the handler gets {type: "enter" | "over" |
// "drop" | "leave", paths}.
export function onFileDrop(handler) {
  return listenEvent('shell:file-drop', (event) =>
    handler({ type: event.type, paths: Array.isArray(event.paths) ? event.paths : [] }));
}
