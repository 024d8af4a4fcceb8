// The banner text about library folders that need attention.
import { texts } from '../../texts/index.js';

export function sourceProblemText(folders) {
  if (folders.length === 1) {
    const [folder] = folders;
    switch (folder.availability) {
      case 'permissionDenied': return texts.sourcePermissionDenied(folder.path);
      case 'missing': return texts.sourceMissing(folder.path);
      case 'unresponsive': return texts.sourceUnresponsive(folder.volumeLabel);
      case 'unreadable': return texts.sourceUnreadable(folder.path);
      default: return texts.sourceDisconnected(folder.volumeLabel);
    }
  }
  return texts.sourcesNeedAttention(folders.map((folder) => folder.volumeLabel));
}
