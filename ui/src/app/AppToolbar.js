// The toolbar over every screen but the setup page: the tabs or the way back
// on the left, the title (or the open person's or album's name to edit, or
// the search of the people and album lists) in the middle, and the screen's
// own actions on the right.
import { personName, photoCountText } from '../bridge/index.js';
import { texts } from '../texts/index.js';
import { Button, Icon, InlineTitle, Input, Segmented, Toolbar, cx, html } from '../widgets/index.js';
import { reviewPosition } from '../views/review/session.js';

export const TABS = ['people', 'albums', 'search'];

export function AppToolbar({
  screen, tab, mainView, openPerson, openAlbum, reviewSession, peopleSearch, setPeopleSearch, albumSearch,
  setAlbumSearch, peopleSort, setPeopleSort, scan, faceIndex, automaticRun, busy, stopButton, offered, onSwitch, onBack,
  onNamePerson, onRenameAlbum, onFindPeople, onOpenSettings, onError,
}) {
  const backLabel = openPerson ? texts.people : (openAlbum || tab === 'albums') ? texts.albums
    : tab === 'search' ? texts.search : texts.people;
  const start = mainView
    ? html`<${ViewSwitch} tab=${tab} onSwitch=${onSwitch} />`
    : html`<${Button} variant="ghost" size="sm" class="toolbar-back" onClick=${onBack}>
        <${Icon} name="arrow-left" size=${16} />${backLabel}<//>`;
  const title = screen === 'review' ? texts.possibleMatches : screen === 'settings' ? texts.settings
    : openPerson ? personName(openPerson) : openAlbum ? openAlbum.name
    : tab === 'albums' ? texts.albums : tab === 'search' ? texts.search : texts.people;

  let center = null;
  if (screen === 'people' && openPerson) {
    center = html`<${InlineTitle} value=${openPerson.name ?? ''} fallback=${personName(openPerson)}
      placeholder=${texts.addAName} allowEmpty=${true} onSave=${onNamePerson} onError=${onError} />`;
  } else if (screen === 'people' && openAlbum) {
    center = html`<${InlineTitle} value=${openAlbum.name} placeholder=${texts.albumName} onSave=${onRenameAlbum} onError=${onError} />`;
  } else if (mainView && (tab === 'people' || tab === 'albums')) {
    const onPeople = tab === 'people';
    center = html`<${SearchField} value=${onPeople ? peopleSearch : albumSearch}
      setValue=${onPeople ? setPeopleSearch : setAlbumSearch} label=${onPeople ? texts.searchPeople : texts.searchAlbums} />`;
  }

  const showFindPeople = !openPerson && !automaticRun && scan && scan.completed > scan.failed && scan.status !== 'scanning' &&
    (faceIndex.status !== 'complete' || faceIndex.failed > 0) &&
    ((mainView && tab === 'people') || screen === 'settings');
  const findLabel = faceIndex.status === 'indexing' ? texts.findingPeople : faceIndex.status === 'failed' ? texts.resumeIndexing
    : faceIndex.failed > 0 ? texts.retryFailedPhotos : texts.findPeople;
  const position = screen === 'review' ? reviewPosition(reviewSession) : null;

  const end = html`
    ${screen === 'people' && openPerson ? html`<span class="toolbar-meta">${photoCountText(openPerson.photoCount)}</span>` : null}
    ${screen === 'people' && openAlbum ? html`<span class="toolbar-meta">${openAlbum.rule?.description?.trim()
      ? texts.aboutPhotos(openAlbum.photoCount) : photoCountText(openAlbum.photoCount)}</span>` : null}
    ${position ? html`<span class="toolbar-meta review-count">${position}</span>` : null}
    ${mainView && tab === 'people' ? html`<${Segmented} label=${texts.sortPeople} value=${peopleSort}
      options=${[{ value: 'photos', label: texts.mostPhotos }, { value: 'name', label: texts.aToZ }]} onChange=${setPeopleSort} />` : null}
    ${showFindPeople ? html`<${Button} variant="secondary" size="sm" disabled=${busy} onClick=${onFindPeople}>${findLabel}<//>` : null}
    ${screen === 'settings' && busy ? stopButton : null}
    ${screen !== 'settings' && screen !== 'review' ? html`<${Button} variant="ghost" size="icon"
      class=${cx('settings-button', offered ? 'has-update-dot' : '')}
      aria-label=${offered ? texts.settingsUpdateAvailable : texts.settings}
      title=${offered ? texts.versionAvailable(offered.version) : undefined} onClick=${onOpenSettings}>
      <${Icon} name="settings" size=${19} /><//>` : null}`;

  return html`<${Toolbar} start=${start} title=${title} center=${center} end=${end} />`;
}

export function ViewSwitch({ tab, onSwitch }) {
  const labels = { people: texts.people, albums: texts.albums, search: texts.search };
  return html`<div class="gallery-switch" role="tablist" aria-label=${texts.libraryViews}>
    ${TABS.map((name) => html`<button type="button" role="tab" key=${name} aria-selected=${tab === name ? 'true' : 'false'}
      class=${tab === name ? 'is-active' : undefined} onClick=${() => onSwitch(name)}>${labels[name]}</button>`)}
  </div>`;
}

function SearchField({ value, setValue, label }) {
  return html`<div class="search-box toolbar-search">
    <${Icon} name="search" size=${16} />
    <${Input} type="search" value=${value} aria-label=${label} placeholder=${label}
      onInput=${(event) => setValue(event.currentTarget.value)} />
    ${value !== '' ? html`<button type="button" class="search-clear" aria-label=${texts.clearSearch}
      onMouseDown=${(event) => event.preventDefault()} onClick=${() => setValue('')}><${Icon} name="x" size=${14} /></button>` : null}
  </div>`;
}
