// The start of the page: the first reads of the library, the face index, the
// analysis, the export and the update check (each giving way to an event that
// came while it was read), the screen they lead to, and the scan the page
// starts by itself on a library that has folders, unless the core is at work
// already (a page loaded again after its web view's process ended).
import { useEffect } from 'preact/hooks';
import {
  getAnalysisState, getExportProgress, getFaceIndexState, getLibraryState, getUpdateStatus, mergeScanState,
} from '../bridge/index.js';

// `listening`: the promises the first reads wait for, so that the end of a run
// the first read still shows running cannot fall between the read and the
// subscription to its events.
export function useStartUp({ jobs, run, mounted, fail, listening, setBooting, setSetupFolder, setScreen }) {
  const {
    setLibrary, setFaceIndex, setAnalysis, setExportProgress, setUpdateStatus, arrived, earlyScan, libraryLoaded,
  } = jobs;
  const { autoStarted, setAutomaticRun, startScan } = run;

  useEffect(() => {
    const analysisRead = getAnalysisState().then((answer) => {
      if (mounted.current && !arrived.current.analysis && answer?.progress) setAnalysis(answer.progress);
      return answer?.progress ?? null;
    }, () => null);
    const exportRead = getExportProgress().then((answer) => {
      if (mounted.current && !arrived.current.exportProgress && answer?.status === 'running') setExportProgress(answer);
      return answer ?? null;
    }, () => null);

    // The core at work already: a run of its own is followed, not started again.
    const coreAtWork = async (state, index) => {
      if (state.scan?.chainRunning === true) {
        setAutomaticRun(true);
        return true;
      }
      const [analysisNow, exportNow] = await Promise.all([analysisRead, exportRead]);
      return state.scan?.status === 'scanning' || index?.status === 'indexing' || analysisNow?.status === 'running' ||
        exportNow?.status === 'running';
    };

    (async () => {
      let state;
      let index;
      await Promise.all(listening.map((settled) => settled.promise));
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
      if (list.length === 0 || autoStarted.current) return;
      autoStarted.current = true;
      if (await coreAtWork(state, index) || !mounted.current) return;
      startScan().catch((failure) => {
        autoStarted.current = false;
        setAutomaticRun(false);
        fail(failure);
      });
    })();
    getUpdateStatus().then((answer) => {
      if (mounted.current && !arrived.current.updateStatus && answer) setUpdateStatus(answer);
    }, () => {});
  }, []);
}
