// The library's global actions: the first folder and the ones added later,
// scans, finding people, stopping, removing a folder, clearing the catalog,
// the detector size and the analysis. A step that starts work holds the start
// buttons while it runs (`starting`), and the page counts as busy meanwhile.
import { useEffect, useState } from 'preact/hooks';
import {
  beginAnalysis, beginFaceIndex, clearCatalog, getFaceIndexState, getLibraryState, pickLibraryFolder, removeLibraryFolder,
  setDetectorSize, setLibraryFolder, stopOperation,
} from '../bridge/index.js';
import { texts } from '../texts/index.js';

// `jobsBusy`: whether a job of the core runs, as the page knows it.
export function useLibraryActions({ jobs, nav, run, mounted, fail, clearError, jobsBusy, setupFolder, setSetupFolder, reloadPeople }) {
  const { setLibrary, faceIndex, setFaceIndex, setAnalysis } = jobs;
  const { setScreen, setTab, setOpenPerson, setOpenAlbum, settingsFrom, closeAll } = nav;
  const { setAutomaticRun, startScan } = run;
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const busy = starting || jobsBusy;

  useEffect(() => {
    if (!busy) setStopping(false);
  }, [busy]);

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

  // Fails with the core's sentence shown; the step's own confirmation first.
  const confirmed = (question, step) => async (...args) => {
    if (!window.confirm(question(...args))) return;
    clearError();
    try {
      await step(...args);
    } catch (failure) {
      fail(failure);
    }
  };

  const clearTheCatalog = confirmed(() => texts.confirmRemoveCatalog, async () => {
    await clearCatalog();
    const [state, index] = await Promise.all([getLibraryState(), getFaceIndexState()]);
    setLibrary(state);
    setFaceIndex(index);
    reloadPeople();
    backToSetup();
  });

  const removeFolder = confirmed((folder) => texts.confirmRemoveFolder(folder.path), async (folder) => {
    const state = await removeLibraryFolder(folder.id);
    setLibrary(state);
    reloadPeople();
    if ((state?.folders ?? []).length === 0) backToSetup();
  });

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

  return {
    busy, starting, stopping, chooseFolder, startFromSetup, addFolder, rescan, findPeople, stop, clearTheCatalog,
    removeFolder, changeDetectorSize, analyze,
  };
}
