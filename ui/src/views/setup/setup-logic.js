// The plain helpers of the setup page.

// The last folder name of a typed path, trailing separators left out.
export function folderNameOf(text) {
  const trimmed = String(text ?? '').trim().replace(/[\\/]+$/u, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut === -1 ? trimmed : trimmed.slice(cut + 1);
}
