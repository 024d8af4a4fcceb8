// The states of the core's jobs as the page knows them: the library (its
// folders and the scan), the face index, the analysis, the export and the
// update check, each kept current by its event. A state read at the start of
// the page gives way to an event that came while it was read.
import { useRef, useState } from 'preact/hooks';
import {
  mergeScanState, onAnalysisProgress, onExportProgress, onFaceIndexProgress, onLibraryFolders, onScanProgress,
  onUpdateStatus,
} from '../bridge/index.js';
import { settledLater, useSubscription } from './subscriptions.js';

export function useJobStates() {
  const [library, setLibrary] = useState(null);
  const [faceIndex, setFaceIndex] = useState(null);
  const [analysis, setAnalysis] = useState(null);
  const [exportProgress, setExportProgress] = useState(null);
  const [updateStatus, setUpdateStatus] = useState(null);
  // Which states an event brought before the first reads answered.
  const arrived = useRef({ faceIndex: false, analysis: false, exportProgress: false, updateStatus: false });
  // Scan states that came before the first library state, merged into it.
  const earlyScan = useRef(null);
  const libraryLoaded = useRef(false);
  // Settled once the scan events are listened to, which the first reads wait for.
  const scanListening = useRef(null);
  scanListening.current ??= settledLater();

  const mergeScan = (incoming) => setLibrary((current) => (current
    ? { ...current, scan: current.scan ? mergeScanState(current.scan, incoming) : incoming } : current));
  const scanProgress = (incoming) => {
    if (libraryLoaded.current) mergeScan(incoming);
    else earlyScan.current = mergeScanState(earlyScan.current, incoming);
  };

  return {
    library, setLibrary, faceIndex, setFaceIndex, analysis, setAnalysis, exportProgress, setExportProgress,
    updateStatus, setUpdateStatus, arrived, earlyScan, libraryLoaded, scanListening, mergeScan, scanProgress,
  };
}

// The events that keep the job states current, subscribed once for the life
// of the page.
export function useJobEvents(jobs, fail) {
  const { setLibrary, setFaceIndex, setAnalysis, setExportProgress, setUpdateStatus, arrived, scanListening } = jobs;
  useSubscription(onLibraryFolders, (list) => setLibrary((current) => (current ? { ...current, folders: list } : current)), fail);
  useSubscription(onScanProgress, jobs.scanProgress, fail, () => scanListening.current.settle());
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
}
