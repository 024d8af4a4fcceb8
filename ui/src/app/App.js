// The root view: starts the page, holds the state every view shares, decides
// which screen is shown, draws the toolbar and carries the library's global
// actions (folders, scans, finding people, stopping, clearing).
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  beginAnalysis, beginFaceIndex, beginLibraryIndex, clearCatalog,
  getAnalysisState, getExportProgress, getFaceIndexState, getLibraryState, getMergeSuggestions, getPeople, getPeoplePage,
  mergeScanState, namePerson, onAnalysisProgress, onCatalogDamaged, onExportProgress, onFaceIndexProgress, onLibraryFolders,
  onScanProgress, onUpdateStatus, getUpdateStatus, personName, photoCountText, pickLibraryFolder,
  removeLibraryFolder, renameAlbum, setDetectorSize, setLibraryFolder, stopOperation, usePagedList,
  useRevisionRefresh,
} from '../bridge/index.js';
import { texts, translateError, useLanguage } from '../texts/index.js';
import { Button, Icon, InlineTitle, Input, Segmented, Toolbar, cx, fileManagerName, html } from '../widgets/index.js';
import { PeopleGallery, ProgressStrip, StopButton } from '../views/people/PeopleGallery.js';
import { newReviewSession, reviewPosition } from '../views/review/session.js';
import { emptyFilter, splitPeopleFromDescription } from '../views/search-filters/filter.js';
import { describeOffered, useDescribeModelStatus } from '../views/settings/describe.js';
import { CatalogErrorScreen, LoadingScreen, SetupPage } from '../views/setup/SetupPage.js';
import { hosted } from './hosted.js';
import './app.css';

export const TABS = ['people', 'albums', 'search'];

// Subscribes once for the life of the view; a subscription that completes
// after the view went is ended at once. `onSettled` runs once the
// subscription is in place or has failed.
function useSubscription(subscribe, handler, onFailure, onSettled) {
  const latest = useRef(handler);
  latest.current = handler;
  const failed = useRef(onFailure);
  failed.current = onFailure;
  useEffect(() => {
    let live = true;
    let stop = null;
    subscribe((payload) => live && latest.current(payload)).then((unlisten) => {
      if (live) stop = unlisten;
      else unlisten?.();
    }, (failure) => live && failed.current?.(failure)).finally(() => onSettled?.());
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}

// A promise with its resolve function, settled later by a subscription.
function settledLater() {
  let settle;
  const promise = new Promise((resolve) => { settle = resolve; });
  return { promise, settle };
}

export function App() {
  const [language, setLanguage] = useLanguage();
  // The window is titled in the interface's language; the shell follows the page's title.
  useEffect(() => { document.title = texts.windowTitle; }, [language]);
  const [booting, setBooting] = useState(true);
  const [library, setLibrary] = useState(null);
  const [faceIndex, setFaceIndex] = useState(null);
  const [analysis, setAnalysis] = useState(null);
  const [exportProgress, setExportProgress] = useState(null);
  const [updateStatus, setUpdateStatus] = useState(null);
  const [describeStatus, setDescribeStatus] = useDescribeModelStatus();
  const [screen, setScreen] = useState('setup');
  const [tab, setTab] = useState('people');
  const [setupFolder, setSetupFolder] = useState('');
  const [peopleSearch, setPeopleSearch] = useState('');
  const [albumSearch, setAlbumSearch] = useState('');
  const [peopleSort, setPeopleSort] = useState('photos');
  const [includeSingles, setIncludeSingles] = useState(false);
  const [openPerson, setOpenPerson] = useState(null);
  const [openAlbum, setOpenAlbum] = useState(null);
  const [searchFilter, setSearchFilter] = useState(emptyFilter);
  const [suggestions, setSuggestions] = useState([]);
  const [reviewSession, setReviewSession] = useState(null);
  const [error, setErrorText] = useState(null);
  // The core's sentence once it found the catalog damaged: from then on only
  // the catalog error screen is shown.
  const [damaged, setDamaged] = useState(null);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [automaticRun, setAutomaticRun] = useState(false);
  // While a scan start is under way the scan state on show is the last run's
  // and says nothing about this one.
  const [awaitingStart, setAwaitingStart] = useState(false);
  const autoStarted = useRef(false);
  const mounted = useRef(true);
  const arrived = useRef({ faceIndex: false, analysis: false, exportProgress: false, updateStatus: false });
  // Scan states that came before the first library state, merged into it.
  const earlyScan = useRef(null);
  const libraryLoaded = useRef(false);
  // Where settings was opened from, for its back button.
  const settingsFrom = useRef(null);
  const scanListening = useRef(null);
  scanListening.current ??= settledLater();
  const damageListening = useRef(null);
  damageListening.current ??= settledLater();
  useEffect(() => () => { mounted.current = false; }, []);

  const fail = (failure) => mounted.current && setErrorText(translateError(failure));
  const clearError = () => setErrorText(null);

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
  const reloadPeople = () => Promise.resolve().then(() => people.reload()).catch(fail);

  const mergeScan = (incoming) => setLibrary((current) => (current
    ? { ...current, scan: current.scan ? mergeScanState(current.scan, incoming) : incoming } : current));
  const scanProgress = (incoming) => {
    if (libraryLoaded.current) mergeScan(incoming);
    else earlyScan.current = mergeScanState(earlyScan.current, incoming);
  };

  // --- start of the page --------------------------------------------------------
  const startScan = async () => {
    setAutomaticRun(true);
    setAwaitingStart(true);
    try {
      const state = await beginLibraryIndex();
      if (mounted.current && state) mergeScan(state);
    } finally {
      if (mounted.current) setAwaitingStart(false);
    }
  };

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
  useSubscription(onLibraryFolders, (list) => setLibrary((current) => (current ? { ...current, folders: list } : current)), fail);
  useSubscription(onScanProgress, scanProgress, fail, () => scanListening.current.settle());
  useSubscription(onFaceIndexProgress, (state) => {
    arrived.current.faceIndex = true;
    setFaceIndex(state);
  }, fail);
  useSubscription(onAnalysisProgress, (progress) => {
    arrived.current.analysis = true;
    setAnalysis(progress);
  }, fail);
  useSubscription(onExportProgress, (progress) => {
    arrived.current.exportProgress = true;
    setExportProgress(progress);
  });
  useSubscription(onUpdateStatus, (status) => {
    arrived.current.updateStatus = true;
    setUpdateStatus(status);
  });

  // --- the automatic run ------------------------------------------------------
  // It lasts until the core says that the scan and the chain after it have
  // ended: the scan state of this run (or a later one) neither scanning nor
  // holding the busy flag any more.
  useEffect(() => {
    if (!automaticRun || awaitingStart) return;
    if (scan?.status === 'scanning' || chainRunning) return;
    setAutomaticRun(false);
  }, [automaticRun, awaitingStart, scan?.status, chainRunning]);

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

  const scanAndShowPeople = async () => {
    await startScan();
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
    setOpenPerson(null);
    setOpenAlbum(null);
    setReviewSession(null);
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

  const openSearch = () => {
    setOpenPerson(null);
    setOpenAlbum(null);
    setReviewSession(null);
    clearError();
    setTab('search');
    setScreen('people');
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

  // Settings keeps the place it was opened from (the tab and an open album
  // stay as they are; an open person is closed and comes back on return).
  const openSettings = () => {
    settingsFrom.current = openPerson;
    setOpenPerson(null);
    clearError();
    setScreen('settings');
  };

  // From settings, back to where the user was; the person is read again, and
  // stays closed when settings made them go (a folder removed, faces found
  // anew).
  const backFromSettings = () => {
    const person = settingsFrom.current;
    settingsFrom.current = null;
    clearError();
    setScreen('people');
    if (!person) return;
    setOpenPerson(person);
    getPeople([person.id]).then(([fresh] = []) => {
      if (!mounted.current) return;
      setOpenPerson((shown) => (shown?.id !== person.id ? shown : fresh ?? null));
    }, () => {});
  };

  const back = () => {
    if (screen === 'settings') {
      backFromSettings();
      return;
    }
    if (!openPerson && openAlbum) setOpenAlbum(null);
    setOpenPerson(null);
    setReviewSession(null);
    clearError();
    setScreen('people');
  };

  const switchTab = (next) => {
    setTab(next);
    setOpenAlbum(null);
    clearError();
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

  const backLabel = openPerson ? texts.people : (openAlbum || tab === 'albums') ? texts.albums
    : tab === 'search' ? texts.search : texts.people;
  const start = mainView
    ? html`<${ViewSwitch} tab=${tab} onSwitch=${switchTab} />`
    : html`<${Button} variant="ghost" size="sm" class="toolbar-back" onClick=${back}>
        <${Icon} name="arrow-left" size=${16} />${backLabel}<//>`;
  const title = screen === 'review' ? texts.possibleMatches : screen === 'settings' ? texts.settings
    : openPerson ? personName(openPerson) : openAlbum ? openAlbum.name
    : tab === 'albums' ? texts.albums : tab === 'search' ? texts.search : texts.people;

  let center = null;
  if (screen === 'people' && openPerson) {
    center = html`<${InlineTitle} value=${openPerson.name ?? ''} fallback=${personName(openPerson)}
      placeholder=${texts.addAName} allowEmpty=${true} onSave=${nameOpenPerson} onError=${fail} />`;
  } else if (screen === 'people' && openAlbum) {
    center = html`<${InlineTitle} value=${openAlbum.name} placeholder=${texts.albumName} onSave=${renameOpenAlbum} onError=${fail} />`;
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
    ${showFindPeople ? html`<${Button} variant="secondary" size="sm" disabled=${busy} onClick=${findPeople}>${findLabel}<//>` : null}
    ${screen === 'settings' && busy ? stopButton : null}
    ${screen !== 'settings' && screen !== 'review' ? html`<${Button} variant="ghost" size="icon"
      class=${cx('settings-button', offered ? 'has-update-dot' : '')}
      aria-label=${offered ? texts.settingsUpdateAvailable : texts.settings}
      title=${offered ? texts.versionAvailable(offered.version) : undefined} onClick=${openSettings}>
      <${Icon} name="settings" size=${19} /><//>` : null}`;

  const showNote = describeStatus?.supported && describeOffered(describeStatus) && !describeStatus.noteDismissed &&
    !describeStatus.downloading &&
    faceIndex.status === 'complete' && (scan?.completed ?? 0) > 0 && !busy && !(screen === 'people' && tab === 'search');

  const { SettingsView, DescribeNote, DescribeModelCard, MergeReview, PersonDetail, SearchView, AlbumsView, AlbumDetail,
    ExportStatusStrip } = hosted;

  let body = null;
  if (screen === 'review' && reviewSession) {
    body = html`<${MergeReview} session=${reviewSession} setSession=${setReviewSession} setSuggestions=${setSuggestions}
      onMerged=${reloadPeople} onDone=${back} />`;
  } else if (screen === 'people' && tab === 'albums') {
    body = openAlbum
      ? (AlbumDetail ? html`<${AlbumDetail} album=${openAlbum} folders=${folders} revision=${revision} onChange=${setOpenAlbum}
          onDeleted=${() => setOpenAlbum(null)} onBrowsePeople=${() => switchTab('people')} onError=${fail} />` : null)
      : html`${strip}${AlbumsView ? html`<${AlbumsView} search=${albumSearch}
          faces=${people.items.map((person) => person.representativeThumbnail).filter(Boolean).slice(0, 3)}
          onSelect=${(album) => setOpenAlbum(album)} onCreated=${() => {}} onBrowsePeople=${() => switchTab('people')}
          onError=${fail} />` : null}`;
  } else if (screen === 'people' && tab === 'search') {
    body = html`${strip}${SearchView ? html`<${SearchView} filter=${searchFilter} setFilter=${setSearchFilter} folders=${folders}
      revision=${revision} indexing=${automaticRun || faceIndex.status === 'indexing'} describeReady=${describeReady}
      onOpenAlbum=${(album) => { setTab('albums'); setOpenAlbum(album); clearError(); }}
      onOpenPerson=${(person) => { setTab('people'); setOpenPerson(person); clearError(); }}
      offer=${html`<${DescribeModelCard} status=${describeStatus} setStatus=${setDescribeStatus} place="search" />`}
      onError=${fail} />` : null}`;
  } else if (screen === 'people' && openPerson) {
    body = PersonDetail ? html`<${PersonDetail} person=${openPerson} revision=${revision}
      onChange=${(person) => { setOpenPerson(person); reloadPeople(); }} onError=${fail} />` : null;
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
    <${Toolbar} start=${start} title=${title} center=${center} end=${end} />
    <main class="gallery-main">
      ${error ? html`<div class="app-error" role="alert"><span>${error}</span>
        <${Button} variant="ghost" size="icon" aria-label=${texts.dismissError} onClick=${clearError}>
          <${Icon} name="x" size=${16} /><//></div>` : null}
      ${showNote ? html`<${DescribeNote} onOpenSearch=${openSearch} setStatus=${setDescribeStatus} />` : null}
      ${exportProgress && ExportStatusStrip ? html`<${ExportStatusStrip} progress=${exportProgress} stopButton=${stopButton}
        fileManager=${fileManagerName()} onDismiss=${() => setExportProgress(null)} onError=${fail} />` : null}
      ${body}
    </main>
  </div>`;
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
