// The automatic run: the scan the page starts by itself (when it opens on a
// library, or after a folder is added or a rescan is asked for) and the
// analysis the core chains after it. It lasts until the core says that the
// scan and the chain after it have ended: the scan state of this run (or a
// later one) neither scanning nor holding the busy flag any more.
import { useEffect, useRef, useState } from 'preact/hooks';
import { beginLibraryIndex } from '../bridge/index.js';

export function useAutomaticRun({ jobs, mounted }) {
  const [automaticRun, setAutomaticRun] = useState(false);
  // While a scan start is under way the scan state on show is the last run's
  // and says nothing about this one.
  const [awaitingStart, setAwaitingStart] = useState(false);
  const autoStarted = useRef(false);

  const startScan = async () => {
    setAutomaticRun(true);
    setAwaitingStart(true);
    try {
      const state = await beginLibraryIndex();
      if (mounted.current && state) jobs.mergeScan(state);
    } finally {
      if (mounted.current) setAwaitingStart(false);
    }
  };

  return { automaticRun, setAutomaticRun, awaitingStart, autoStarted, startScan };
}

// Ends the automatic run once the scan and its chain are over.
export function useAutomaticRunEnd({ automaticRun, setAutomaticRun, awaitingStart, scan, chainRunning }) {
  useEffect(() => {
    if (!automaticRun || awaitingStart) return;
    if (scan?.status === 'scanning' || chainRunning) return;
    setAutomaticRun(false);
  }, [automaticRun, awaitingStart, scan?.status, chainRunning]);
}
