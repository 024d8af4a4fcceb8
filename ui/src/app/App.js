// The root view: starts the page, holds the state every view shares, decides
// which screen is shown under the toolbar (AppToolbar.js) and carries the
// library's global actions (folders, scans, finding people, stopping,
// clearing).
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  beginAnalysis, beginFaceIndex, clearCatalog, getAnalysisState, getExportProgress, getFaceIndexState,
  getLibraryState, getMergeSuggestions, getPeoplePage, mergeScanState, namePerson, getUpdateStatus, onCatalogDamaged,
  pickLibraryFolder, removeLibraryFolder, renameAlbum, setDetectorSize, setLibraryFolder, stopOperation,
  usePagedList, useRevisionRefresh,
} from '../bridge/index.js';
import { texts, translateError, useLanguage } from '../texts/index.js';
import { Button, Icon, fileManagerName, html } from '../widgets/index.js';
import { AlbumDetail, AlbumsView } from '../views/albums/AlbumsView.js';
import { ExportStatusStrip } from '../views/export/ExportPanel.js';
import { PeopleGallery, ProgressStrip, StopButton } from '../views/people/PeopleGallery.js';
import { PersonDetail } from '../views/person/PersonDetail.js';
import { MergeReview } from '../views/review/MergeReview.js';
import { newReviewSession } from '../views/review/session.js';
import { emptyFilter, splitPeopleFromDescription } from '../views/search-filters/filter.js';
import { SearchView } from '../views/search/SearchView.js';
import { SettingsView } from '../views/settings/SettingsView.js';
import { DescribeModelCard, DescribeNote, describeOffered, useDescribeModelStatus } from '../views/settings/describe.js';
import { CatalogErrorScreen, LoadingScreen, SetupPage } from '../views/setup/SetupPage.js';
import { AppToolbar } from './AppToolbar.js';
import { useAutomaticRun, useAutomaticRunEnd } from './useAutomaticRun.js';
import { useJobEvents, useJobStates } from './useJobStates.js';
import { settledLater, useSubscription } from './subscriptions.js';
import { useNavigation } from './useNavigation.js';
import './app.css';

export function App() {
  const [language, setLanguage] = useLanguage();
  // The window is titled in the interface's language; the shell follows the page's title.
  useEffect(() => { document.title = texts.windowTitle; }, [language]);
  const [booting, setBooting] = useState(true);
  const [describeStatus, setDescribeStatus] = useDescribeModelStatus();
  const [setupFolder, setSetupFolder] = useState('');
  const [peopleSearch, setPeopleSearch] = useState('');
  const [albumSearch, setAlbumSearch] = useState('');
  const [peopleSort, setPeopleSort] = useState('photos');
  const [includeSingles, setIncludeSingles] = useState(false);
  const [searchFilter, setSearchFilter] = useState(emptyFilter);
  const [suggestions, setSuggestions] = useState([]);
  const [error, setErrorText] = useState(null);
  // The core's sentence once it found the catalog damaged: from then on only
  // the catalog error screen is shown.
  const [damaged, setDamaged] = useState(null);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const mounted = useRef(true);
  const damageListening = useRef(null);
  damageListening.current ??= settledLater();
  useEffect(() => () => { mounted.current = false; }, []);

  const fail = (failure) => mounted.current && setErrorText(translateError(failure));
  const clearError = () => setErrorText(null);

  const jobs = useJobStates();
  const {
    library, setLibrary, faceIndex, setFaceIndex, analysis, setAnalysis, exportProgress, setExportProgress,
    updateStatus, setUpdateStatus, arrived, earlyScan, libraryLoaded, scanListening, mergeScan,
  } = jobs;
  const {
    screen, setScreen, tab, setTab, openPerson, setOpenPerson, openAlbum, setOpenAlbum, reviewSession, setReviewSession,
    settingsFrom, openSearch, openSettings, back, switchTab, closeAll,
  } = useNavigation({ mounted, clearError });
  const { automaticRun, setAutomaticRun, awaitingStart, autoStarted, startScan } = useAutomaticRun({ jobs, mounted });

  const scan = library?.scan ?? null;
  // The core's own word that a scan's thread, or the analysis chained after
  // it, still holds the busy flag.
  const chainRunning = scan?.chainRunning === true;
  const analysisRunning = analysis?.status === 'running';
  const exportRunning = exportProgress?.status === 'running';
  const busy = starting || automaticRun || chainRunning || scan?.status === 'scanning' ||
    faceIndex?.status === 'indexing' || analysisRunning || exportRunning;
  const revision = Math.max(scan?.revision ?? 0, faceIndex?.revision ?? 0, analysis?.revision ?? 0);
  const folders = library?.folders ?? [];

  // --- the people list --------------------------------------------------------
  const people = usePagedList(`${includeSingles}:${peopleSort}:${peopleSearch}`,
    (cursor) => getPeoplePage(includeSingles, peopleSearch, peopleSort, cursor), fail, 200);
  useRevisionRefresh(people, revision, fail, 1500);
  // Whether the page has nothing left to do until something happens: no job
  // runs and the people list holds the catalog's revision as the page knows
  // it (no refresh of it due or under way). Set with the drawing that shows
  // it; the end-to-end tests wait for it before they watch a window left alone.
  const quiet = !busy && !people.loading && people.revision >= revision;
  useLayoutEffect(() => {
    document.documentElement.dataset.quiet = String(quiet);
    document.documentElement.dataset.revision = String(revision);
  }, [quiet, revision]);
  const reloadPeople = () => Promise.resolve().then(() => people.reload()).catch(fail);

  // --- start of the page --------------------------------------------------------
  useEffect(() => {
    const analysisRead = getAnalysisState().then((answer) => {
      if (mounted.current && !arrived.current.analysis && answer?.progress) setAnalysis(answer.progress);
      return answer?.progress ?? null;
    }, () => null);
    const exportRead = getExportProgress().then((answer) => {
      if (mounted.current && !arrived.current.exportProgress && answer?.status === 'running') setExportProgress(answer);
      return answer ?? null;
    }, () => null);
    (async () => {
      let state;
      let index;
      // Listening first: the end of a run that the first read still shows
      // running must not fall between the read and the subscription.
      await Promise.all([scanListening.current.promise, damageListening.current.promise]);
      try {
        [state, index] = await Promise.all([getLibraryState(), getFaceIndexState()]);
      } catch (failure) {
        if (!mounted.current) return;
        fail(failure);
        setBooting(false);
        return;
      }
      if (!mounted.current) return;
      if (state?.scan && earlyScan.current) state = { ...state, scan: mergeScanState(state.scan, earlyScan.current) };
      libraryLoaded.current = Boolean(state);
      setLibrary(state);
      // An event that came while the first reads ran holds the newer state.
      if (!arrived.current.faceIndex) setFaceIndex(index);
      const list = state?.folders ?? [];
      setSetupFolder(list[0]?.path ?? '');
      if (list.length > 0) setScreen('people');
      setBooting(false);
      if (mounted.current && list.length > 0 && !autoStarted.current) {
        autoStarted.current = true;
        // A page loaded again while a scan's run goes on follows that run
        // instead of asking for a scan the core would refuse.
        if (state.scan?.chainRunning === true) {
          setAutomaticRun(true);
          return;
        }
        // So does a page loaded again while other work of the core goes on
        // (after its web view's process ended).
        const [analysisNow, exportNow] = await Promise.all([analysisRead, exportRead]);
        if (!mounted.current) return;
        if (state.scan?.status === 'scanning' || index?.status === 'indexing' || analysisNow?.status === 'running' ||
          exportNow?.status === 'running') return;
        startScan().catch((failure) => {
          autoStarted.current = false;
          setAutomaticRun(false);
          fail(failure);
        });
      }
    })();
    getUpdateStatus().then((answer) => {
      if (mounted.current && !arrived.current.updateStatus && answer) setUpdateStatus(answer);
    }, () => {});
  }, []);

  useSubscription(onCatalogDamaged, (payload) => setDamaged(translateError(payload?.message ?? '')), fail,
    () => damageListening.current.settle());

  useJobEvents(jobs, fail);
  useAutomaticRunEnd({ automaticRun, setAutomaticRun, awaitingStart, scan, chainRunning });

  useEffect(() => {
    if (!busy) setStopping(false);
  }, [busy]);

  // --- merge suggestions --------------------------------------------------------
  const suggestionRead = useRef(0);
  const folderIds = folders.map((folder) => folder.id).join(',');
  useEffect(() => {
    const mine = ++suggestionRead.current;
    if (folders.length === 0 || openPerson || screen !== 'people') return;
    if (faceIndex?.status === 'indexing') {
      setSuggestions([]);
      return;
    }
    getMergeSuggestions().then((list) => {
      if (mounted.current && mine === suggestionRead.current) setSuggestions(list ?? []);
    }, (failure) => mine === suggestionRead.current && fail(failure));
  }, [folderIds, openPerson?.id ?? null, screen, faceIndex?.status]);

  // --- actions ----------------------------------------------------------------
  const chooseFolder = () => pickLibraryFolder().then((path) => path && setSetupFolder(path), fail);

  // Runs a step that starts work, with the start buttons held meanwhile; a
  // failed scan start also ends the automatic run it belonged to.
  const withStarting = async (step, { scan = true } = {}) => {
    setStarting(true);
    try {
      await step();
    } catch (failure) {
      if (scan) setAutomaticRun(false);
      fail(failure);
    } finally {
      if (mounted.current) setStarting(false);
    }
  };

  // The scan is followed on the people tab, where its strip and the people it
  // finds show; an album page, say, that settings was opened from has neither.
  const scanAndShowPeople = async () => {
    await startScan();
    settingsFrom.current = null;
    setOpenAlbum(null);
    setTab('people');
    setScreen('people');
  };

  const startFromSetup = async () => {
    const folder = setupFolder.trim();
    if (folder === '' || starting) return;
    clearError();
    await withStarting(async () => {
      const state = await setLibraryFolder(folder);
      setLibrary(state);
      setFaceIndex(await getFaceIndexState());
      setOpenPerson(null);
      await scanAndShowPeople();
    });
  };

  const addFolder = async () => {
    clearError();
    const path = await pickLibraryFolder().catch((failure) => { fail(failure); return null; });
    if (!path) return;
    await withStarting(async () => {
      setLibrary(await setLibraryFolder(path));
      await scanAndShowPeople();
    });
  };

  const rescan = async () => {
    clearError();
    await withStarting(scanAndShowPeople);
  };

  const findPeople = async () => {
    clearError();
    await withStarting(async () => {
      await beginFaceIndex();
      setFaceIndex(await getFaceIndexState());
    }, { scan: false });
  };

  const stop = () => {
    if (stopping || !busy) return;
    clearError();
    setStopping(true);
    stopOperation().catch((failure) => {
      setStopping(false);
      fail(failure);
    });
  };


  const backToSetup = () => {
    closeAll();
    setSetupFolder('');
    setScreen('setup');
  };

  const clearTheCatalog = async () => {
    if (!window.confirm(texts.confirmRemoveCatalog)) return;
    clearError();
    try {
      await clearCatalog();
      const [state, index] = await Promise.all([getLibraryState(), getFaceIndexState()]);
      setLibrary(state);
      setFaceIndex(index);
      reloadPeople();
      backToSetup();
    } catch (failure) {
      fail(failure);
    }
  };

  const removeFolder = async (folder) => {
    if (!window.confirm(texts.confirmRemoveFolder(folder.path))) return;
    clearError();
    try {
      const state = await removeLibraryFolder(folder.id);
      setLibrary(state);
      reloadPeople();
      if ((state?.folders ?? []).length === 0) backToSetup();
    } catch (failure) {
      fail(failure);
    }
  };

  const changeDetectorSize = async (size) => {
    if (size === faceIndex?.detectorSize) return;
    clearError();
    try {
      setFaceIndex(await setDetectorSize(size));
    } catch (failure) {
      fail(failure);
    }
  };

  const analyze = async () => {
    clearError();
    try {
      const answer = await beginAnalysis();
      if (answer?.progress) setAnalysis(answer.progress);
    } catch (failure) {
      fail(failure);
    }
  };

  const nameOpenPerson = async (name) => {
    await namePerson(openPerson.id, name);
    const named = name === '' ? null : name;
    setOpenPerson((person) => (person ? { ...person, name: named } : person));
    people.update((items) => items.map((item) => (item.id === openPerson.id ? { ...item, name: named } : item)));
  };

  const renameOpenAlbum = async (name) => {
    setOpenAlbum(await renameAlbum(openAlbum.id, name));
  };


  const searchPhotosFor = async (text) => {
    clearError();
    try {
      setSearchFilter(await splitPeopleFromDescription(emptyFilter(), text));
      openSearch();
    } catch (failure) {
      fail(failure);
    }
  };



  const review = () => {
    setReviewSession(newReviewSession(suggestions));
    clearError();
    setScreen('review');
  };

  // --- drawing ----------------------------------------------------------------
  if (damaged !== null) return html`<${CatalogErrorScreen} error=${damaged} />`;
  if (booting) return html`<${LoadingScreen} />`;
  if (!library || !faceIndex) return html`<${CatalogErrorScreen} error=${error} />`;
  if (screen === 'setup') {
    return html`<${SetupPage} folder=${setupFolder} setFolder=${setSetupFolder} onChoose=${chooseFolder}
      onStart=${startFromSetup} starting=${starting} error=${error}
      onBack=${folders.length > 0 ? () => { clearError(); setScreen('people'); } : null} />`;
  }

  const mainView = screen === 'people' && !openPerson && !openAlbum;
  const offered = updateStatus?.enabled && updateStatus.available ? updateStatus.available : null;
  const describeReady = describeStatus?.ready === true;
  const stopButton = html`<${StopButton} onStop=${stop} stopping=${stopping} />`;
  const strip = html`<${ProgressStrip} scan=${scan} faceIndex=${faceIndex} analysis=${analysis}
    automaticRun=${automaticRun} onStop=${stop} stopping=${stopping} />`;


  const showNote = describeStatus?.supported && describeOffered(describeStatus) && !describeStatus.noteDismissed &&
    !describeStatus.downloading &&
    faceIndex.status === 'complete' && (scan?.completed ?? 0) > 0 && !busy && !(screen === 'people' && tab === 'search');

  let body = null;
  if (screen === 'review' && reviewSession) {
    body = html`<${MergeReview} session=${reviewSession} setSession=${setReviewSession} setSuggestions=${setSuggestions}
      onMerged=${reloadPeople} onDone=${back} />`;
  } else if (screen === 'people' && tab === 'albums') {
    body = openAlbum
      ? html`<${AlbumDetail} album=${openAlbum} folders=${folders} revision=${revision} onChanged=${setOpenAlbum}
          onDeleted=${() => setOpenAlbum(null)} onBrowsePeople=${() => switchTab('people')} />`
      : html`${strip}<${AlbumsView} search=${albumSearch}
          faces=${people.items.map((person) => person.representativeThumbnail).filter(Boolean).slice(0, 3)}
          onSelect=${(album) => setOpenAlbum(album)} onBrowsePeople=${() => switchTab('people')} />`;
  } else if (screen === 'people' && tab === 'search') {
    body = html`${strip}<${SearchView} filter=${searchFilter} setFilter=${setSearchFilter} folders=${folders}
      revision=${revision} indexing=${automaticRun || faceIndex.status === 'indexing'} describeReady=${describeReady}
      onOpenAlbum=${(album) => { setTab('albums'); setOpenAlbum(album); clearError(); }}
      onOpenPerson=${(person) => { setTab('people'); setOpenPerson(person); clearError(); }}
      offer=${html`<${DescribeModelCard} status=${describeStatus} setStatus=${setDescribeStatus} place="search" />`} />`;
  } else if (screen === 'people' && openPerson) {
    body = html`<${PersonDetail} person=${openPerson} revision=${revision}
      onChanged=${(person) => { setOpenPerson(person); reloadPeople(); }} />`;
  } else if (screen === 'people') {
    body = html`<${PeopleGallery} list=${people} search=${peopleSearch} setSearch=${setPeopleSearch} folders=${folders}
      scan=${scan} faceIndex=${faceIndex} analysis=${analysis} automaticRun=${automaticRun} busy=${busy}
      stopping=${stopping} onStop=${stop} onRetryScan=${rescan} suggestions=${suggestions} onReview=${review}
      onOpenPerson=${setOpenPerson} onOpenSettings=${openSettings} describeReady=${describeReady}
      onSearchPhotos=${searchPhotosFor} onError=${fail} />`;
  } else if (screen === 'settings') {
    body = html`<${SettingsView} library=${library} index=${faceIndex} analysis=${analysis} busy=${busy}
      includeSingles=${includeSingles} setIncludeSingles=${setIncludeSingles} language=${language} setLanguage=${setLanguage}
      updates=${updateStatus} setUpdates=${setUpdateStatus} describeModel=${describeStatus} setDescribeModel=${setDescribeStatus}
      onAnalyze=${analyze} onDetectorSize=${changeDetectorSize} onClear=${clearTheCatalog} onAddFolder=${addFolder}
      onRemoveFolder=${removeFolder} onRelinked=${setLibrary} onRescan=${rescan} />`;
  }

  return html`<div class="app-frame" data-screen=${screen} data-tab=${tab}>
    <${AppToolbar} screen=${screen} tab=${tab} mainView=${mainView} openPerson=${openPerson} openAlbum=${openAlbum}
      reviewSession=${reviewSession} peopleSearch=${peopleSearch} setPeopleSearch=${setPeopleSearch}
      albumSearch=${albumSearch} setAlbumSearch=${setAlbumSearch} peopleSort=${peopleSort} setPeopleSort=${setPeopleSort}
      scan=${scan} faceIndex=${faceIndex} automaticRun=${automaticRun} busy=${busy} stopButton=${stopButton}
      offered=${offered} onSwitch=${switchTab} onBack=${back} onNamePerson=${nameOpenPerson}
      onRenameAlbum=${renameOpenAlbum} onFindPeople=${findPeople} onOpenSettings=${openSettings} onError=${fail} />
    <main class="gallery-main">
      ${error ? html`<div class="app-error" role="alert"><span>${error}</span>
        <${Button} variant="ghost" size="icon" aria-label=${texts.dismissError} onClick=${clearError}>
          <${Icon} name="x" size=${16} /><//></div>` : null}
      ${showNote ? html`<${DescribeNote} onOpenSearch=${openSearch} setStatus=${setDescribeStatus} />` : null}
      ${exportProgress ? html`<${ExportStatusStrip} progress=${exportProgress} stopButton=${stopButton}
        fileManager=${fileManagerName()} onDismiss=${() => setExportProgress(null)} onError=${fail} />` : null}
      ${body}
    </main>
  </div>`;
}
