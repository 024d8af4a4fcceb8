// The folders editor of the filter bar: whole source folders or folders
// inside them.
import { pickFolder, resolveFolderScope } from '../../bridge/index.js';
import { texts } from '../../texts/index.js';
import { Button, FilterPopoverHead, html, Icon } from '../../widgets/index.js';
import { folderScopeLabel, sameFolderScope } from './filter.js';
import { CheckMark } from './editor-parts.js';

export function FolderFilterEditor({ value, onChange, folders, onError }) {
  const toggle = (scope) => onChange({ ...value, folders: value.folders.some((other) => sameFolderScope(other, scope))
    ? value.folders.filter((other) => !sameFolderScope(other, scope)) : [...value.folders, scope] });
  const rows = [
    ...folders.map((folder) => ({ scope: { folderId: folder.id, path: null }, second: folder.path, isolate: true })),
    ...value.folders.filter((scope) => scope.path).map((scope) => ({ scope, second: texts.insideYourLibrary, isolate: false })),
  ];
  const choose = async () => {
    try {
      const path = await pickFolder(texts.chooseFolderInLibrary, folders[0]?.path);
      if (!path) return;
      const scope = await resolveFolderScope(path);
      if (!value.folders.some((other) => sameFolderScope(other, scope))) onChange({ ...value, folders: [...value.folders, scope] });
    } catch (failure) {
      onError?.(failure);
    }
  };
  return html`<div class="filter-editor">
    <${FilterPopoverHead} title=${texts.filterFolder} hint=${texts.foldersEditorHint} />
    <ul class="album-picker-list filter-collection-list">${rows.map(({ scope, second, isolate }) => {
      const picked = value.folders.some((other) => sameFolderScope(other, scope));
      return html`<li key=${`${scope.folderId}:${scope.path ?? ''}`}><button type="button" aria-pressed=${picked ? 'true' : 'false'}
          onClick=${() => toggle(scope)}>
        <span class="filter-folder-icon"><${Icon} name="folder" size=${17} /></span>
        <span class="album-picker-copy">
          <span class="album-picker-name"><bdi>${folderScopeLabel(scope, folders)}</bdi></span>
          <span class="album-picker-count"><bdi dir=${isolate ? 'ltr' : undefined}>${second}</bdi></span>
        </span>
        <${CheckMark} selected=${picked} />
      </button></li>`;
    })}</ul>
    <${Button} variant="secondary" size="sm" onClick=${choose}>${texts.chooseFolderInside}<//>
  </div>`;
}
