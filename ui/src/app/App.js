// The root view: starts the page (useStartUp.js), holds the state every view
// shares, and draws the start-up screens, or the toolbar (AppToolbar.js) over
// the screen the page is on (AppScreens.js). The library's global actions are
// in useLibraryActions.js, the people list in usePeopleList.js, each screen's
// scroll place in useScreenPlace.js.
import { useEffect, useRef, useState } from 'preact/hooks';
import { namePerson, onCatalogDamaged, renameAlbum } from '../bridge/index.js';
import { texts, translateError, useLanguage } from '../texts/index.js';
import { Button, Icon, fileManagerName, html } from '../widgets/index.js';
import { ExportStatusStrip } from '../views/export/ExportPanel.js';
import { StopButton } from '../views/people/PeopleGallery.js';
import { newReviewSession } from '../views/review/session.js';
import { emptyFilter, splitPeopleFromDescription } from '../views/search-filters/filter.js';
import { DescribeNote, describeOffered, useDescribeModelStatus } from '../views/settings/describe.js';
import { CatalogErrorScreen, LoadingScreen, SetupPage } from '../views/setup/SetupPage.js';
import { AppToolbar } from './AppToolbar.js';
import { ScreenBody } from './AppScreens.js';
import { useAutomaticRun, useAutomaticRunEnd } from './useAutomaticRun.js';
import { useJobEvents, useJobStates } from './useJobStates.js';
import { useLibraryActions } from './useLibraryActions.js';
import { useNavigation } from './useNavigation.js';
import { screenPlace, useScreenPlace } from './useScreenPlace.js';
import { useMergeSuggestions, usePeopleList } from './usePeopleList.js';
import { useStartUp } from './useStartUp.js';
import { settledLater, useSubscription } from './subscriptions.js';
import './app.css';

// The core's own word that a job runs: a scan, the analysis chained after it
// (its thread still holds the busy flag), the face pass, an analysis, an export.
function jobsRunning({ library, faceIndex, analysis, exportProgress }) {
  const scan = library?.scan;
  return scan?.chainRunning === true || scan?.status === 'scanning' || faceIndex?.status === 'indexing' ||
    analysis?.status === 'running' || exportProgress?.status === 'running';
}

export function App() {
  const [language, setLanguage] = useLanguage();
  // The window is titled in the interface's language; the shell follows the page's title.
  useEffect(() => { document.title = texts.windowTitle; }, [language]);
  const [booting, setBooting] = useState(true);
  const [describeStatus, setDescribeStatus] = useDescribeModelStatus();
  const [setupFolder, setSetupFolder] = useState('');
  const [albumSearch, setAlbumSearch] = useState('');
  const [searchFilter, setSearchFilter] = useState(emptyFilter);
  const [error, setErrorText] = useState(null);
  // The core's sentence once it found the catalog damaged: from then on only
  // the catalog error screen is shown.
  const [damaged, setDamaged] = useState(null);
  const mounted = useRef(true);
  const damageListening = useRef(null);
  damageListening.current ??= settledLater();
  useEffect(() => () => { mounted.current = false; }, []);

  const fail = (failure) => mounted.current && setErrorText(translateError(failure));
  const clearError = () => setErrorText(null);

  const jobs = useJobStates();
  const { library, faceIndex, analysis, exportProgress, setExportProgress, updateStatus } = jobs;
  const nav = useNavigation({ mounted, clearError });
  const { screen, setScreen, tab, openPerson, setOpenPerson, openAlbum, setOpenAlbum } = nav;
  useScreenPlace(screenPlace(nav));
  const run = useAutomaticRun({ jobs, mounted });
  const { automaticRun } = run;

  const scan = library?.scan ?? null;
  const revision = Math.max(scan?.revision ?? 0, faceIndex?.revision ?? 0, analysis?.revision ?? 0);
  const folders = library?.folders ?? [];
  const actions = useLibraryActions({
    jobs, nav, run, mounted, fail, clearError, jobsBusy: automaticRun || jobsRunning(jobs), setupFolder, setSetupFolder,
    reloadPeople: () => list.reloadPeople(),
  });
  const { busy, stop, stopping } = actions;
  const list = usePeopleList({ revision, busy, fail });
  const [suggestions, setSuggestions] = useMergeSuggestions({ folders, openPerson, screen, faceIndex, mounted, fail });

  useStartUp({
    jobs, run, mounted, fail, listening: [jobs.scanListening.current, damageListening.current], setBooting,
    setSetupFolder, setScreen,
  });
  useSubscription(onCatalogDamaged, (payload) => setDamaged(translateError(payload?.message ?? '')), fail,
    () => damageListening.current.settle());
  useJobEvents(jobs, fail);
  useAutomaticRunEnd({ ...run, scan, chainRunning: scan?.chainRunning === true });

  const nameOpenPerson = async (name) => {
    await namePerson(openPerson.id, name);
    const named = name === '' ? null : name;
    setOpenPerson((person) => (person ? { ...person, name: named } : person));
    list.people.update((items) => items.map((item) => (item.id === openPerson.id ? { ...item, name: named } : item)));
  };

  const renameOpenAlbum = async (name) => {
    setOpenAlbum(await renameAlbum(openAlbum.id, name));
  };

  const searchPhotosFor = async (text) => {
    clearError();
    try {
      setSearchFilter(await splitPeopleFromDescription(emptyFilter(), text));
      nav.openSearch();
    } catch (failure) {
      fail(failure);
    }
  };

  const review = () => {
    nav.setReviewSession(newReviewSession(suggestions));
    clearError();
    setScreen('review');
  };

  // --- drawing ----------------------------------------------------------------
  if (damaged !== null) return html`<${CatalogErrorScreen} error=${damaged} />`;
  if (booting) return html`<${LoadingScreen} />`;
  if (!library || !faceIndex) return html`<${CatalogErrorScreen} error=${error} />`;
  if (screen === 'setup') {
    return html`<${SetupPage} folder=${setupFolder} setFolder=${setSetupFolder} onChoose=${actions.chooseFolder}
      onStart=${actions.startFromSetup} starting=${actions.starting} error=${error}
      onBack=${folders.length > 0 ? () => { clearError(); setScreen('people'); } : null} />`;
  }

  const mainView = screen === 'people' && !openPerson && !openAlbum;
  const offered = updateStatus?.enabled && updateStatus.available ? updateStatus.available : null;
  const stopButton = html`<${StopButton} onStop=${stop} stopping=${stopping} />`;
  const showNote = describeStatus?.supported && describeOffered(describeStatus) && !describeStatus.noteDismissed &&
    !describeStatus.downloading &&
    faceIndex.status === 'complete' && (scan?.completed ?? 0) > 0 && !busy && !(screen === 'people' && tab === 'search');
  const page = {
    jobs, nav, actions, revision, automaticRun, fail, clearError, review, searchPhotosFor,
    list: { ...list, suggestions, setSuggestions },
    view: { albumSearch, searchFilter, setSearchFilter, describeStatus, setDescribeStatus, language, setLanguage },
  };

  return html`<div class="app-frame" data-screen=${screen} data-tab=${tab}>
    <${AppToolbar} screen=${screen} tab=${tab} mainView=${mainView} openPerson=${openPerson} openAlbum=${openAlbum}
      reviewSession=${nav.reviewSession} peopleSearch=${list.peopleSearch} setPeopleSearch=${list.setPeopleSearch}
      albumSearch=${albumSearch} setAlbumSearch=${setAlbumSearch} peopleSort=${list.peopleSort}
      setPeopleSort=${list.setPeopleSort} scan=${scan} faceIndex=${faceIndex} automaticRun=${automaticRun} busy=${busy}
      stopButton=${stopButton} offered=${offered} onSwitch=${nav.switchTab} onBack=${nav.back} onNamePerson=${nameOpenPerson}
      onRenameAlbum=${renameOpenAlbum} onFindPeople=${actions.findPeople} onOpenSettings=${nav.openSettings} onError=${fail} />
    <main class="gallery-main">
      ${error ? html`<div class="app-error" role="alert"><span>${error}</span>
        <${Button} variant="ghost" size="icon" aria-label=${texts.dismissError} onClick=${clearError}>
          <${Icon} name="x" size=${16} /><//></div>` : null}
      ${showNote ? html`<${DescribeNote} onOpenSearch=${nav.openSearch} setStatus=${setDescribeStatus} />` : null}
      ${exportProgress ? html`<${ExportStatusStrip} progress=${exportProgress} stopButton=${stopButton}
        fileManager=${fileManagerName()} onDismiss=${() => setExportProgress(null)} onError=${fail} />` : null}
      <${ScreenBody} page=${page} />
    </main>
  </div>`;
}
