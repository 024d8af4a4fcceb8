// What the page shows under the toolbar: the screen the navigation is on
// (the merge review, a tab of the people screen or a person or album open on
// it, settings), with the progress strip above the views that follow a run.
import { html } from '../widgets/index.js';
import { AlbumDetail, AlbumsView } from '../views/albums/AlbumsView.js';
import { PeopleGallery, ProgressStrip } from '../views/people/PeopleGallery.js';
import { PersonDetail } from '../views/person/PersonDetail.js';
import { MergeReview } from '../views/review/MergeReview.js';
import { SearchView } from '../views/search/SearchView.js';
import { SettingsView } from '../views/settings/SettingsView.js';
import { DescribeModelCard } from '../views/settings/describe.js';

// `page`: what App holds and does (App.js).
export function ScreenBody({ page }) {
  const { jobs, nav, actions, list, view, revision, automaticRun, fail, clearError } = page;
  const { library, faceIndex, analysis } = jobs;
  const { screen, tab, openPerson, setOpenPerson, openAlbum, setOpenAlbum, setTab, switchTab } = nav;
  const folders = library?.folders ?? [];
  const scan = library?.scan ?? null;
  const { busy, stopping, stop } = actions;
  const strip = html`<${ProgressStrip} scan=${scan} faceIndex=${faceIndex} analysis=${analysis}
    automaticRun=${automaticRun} onStop=${stop} stopping=${stopping} />`;
  const describeReady = view.describeStatus?.ready === true;

  if (screen === 'review' && nav.reviewSession) {
    return html`<${MergeReview} session=${nav.reviewSession} setSession=${nav.setReviewSession}
      setSuggestions=${list.setSuggestions} onMerged=${list.reloadPeople} onDone=${nav.back} />`;
  }
  if (screen === 'people' && tab === 'albums') {
    return openAlbum
      ? html`<${AlbumDetail} album=${openAlbum} folders=${folders} revision=${revision} onChanged=${setOpenAlbum}
          onDeleted=${() => setOpenAlbum(null)} onBrowsePeople=${() => switchTab('people')} />`
      : html`${strip}<${AlbumsView} search=${view.albumSearch}
          faces=${list.people.items.map((person) => person.representativeThumbnail).filter(Boolean).slice(0, 3)}
          onSelect=${(album) => setOpenAlbum(album)} onBrowsePeople=${() => switchTab('people')} />`;
  }
  if (screen === 'people' && tab === 'search') {
    return html`${strip}<${SearchView} filter=${view.searchFilter} setFilter=${view.setSearchFilter} folders=${folders}
      revision=${revision} indexing=${automaticRun || faceIndex.status === 'indexing'} describeReady=${describeReady}
      onOpenAlbum=${(album) => { setTab('albums'); setOpenAlbum(album); clearError(); }}
      onOpenPerson=${(person) => { setTab('people'); setOpenPerson(person); clearError(); }}
      offer=${html`<${DescribeModelCard} status=${view.describeStatus} setStatus=${view.setDescribeStatus} place="search" />`} />`;
  }
  if (screen === 'people' && openPerson) {
    return html`<${PersonDetail} person=${openPerson} revision=${revision}
      onChanged=${(person) => { setOpenPerson(person); list.reloadPeople(); }} />`;
  }
  if (screen === 'people') {
    return html`<${PeopleGallery} list=${list.people} search=${list.peopleSearch} setSearch=${list.setPeopleSearch}
      folders=${folders} scan=${scan} faceIndex=${faceIndex} analysis=${analysis} automaticRun=${automaticRun} busy=${busy}
      stopping=${stopping} onStop=${stop} onRetryScan=${actions.rescan} suggestions=${list.suggestions}
      onReview=${page.review} onOpenPerson=${setOpenPerson} onOpenSettings=${nav.openSettings} describeReady=${describeReady}
      onSearchPhotos=${page.searchPhotosFor} onError=${fail} />`;
  }
  if (screen === 'settings') {
    return html`<${SettingsView} library=${library} index=${faceIndex} analysis=${analysis} revision=${revision} busy=${busy}
      includeSingles=${list.includeSingles} setIncludeSingles=${list.setIncludeSingles} language=${view.language}
      setLanguage=${view.setLanguage} updates=${jobs.updateStatus} setUpdates=${jobs.setUpdateStatus}
      describeModel=${view.describeStatus} setDescribeModel=${view.setDescribeStatus} onAnalyze=${actions.analyze}
      onDetectorSize=${actions.changeDetectorSize} onClear=${actions.clearTheCatalog} onAddFolder=${actions.addFolder}
      onRemoveFolder=${actions.removeFolder} onRelinked=${jobs.setLibrary} onRescan=${actions.rescan} />`;
  }
  return null;
}
