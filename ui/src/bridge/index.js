// The interface's only way to the core: command wrappers, event
// subscriptions, dialogs, the recent error ring and the data hooks of the views.
export {
  callCommand, clearRecentErrors, failureText, inDesktopShell, listenEvent, recentErrors, recentErrorLines, recordError,
  RECENT_ERROR_LIMIT,
} from './ipc.js';
export * from './commands.js';
export * from './events.js';
export { PagedList, usePagedList, PAGED_LIST_WINDOW } from './paged.js';
export { RevisionRefresher, useRevisionRefresh } from './revision.js';
export { mergeScanState, smoothEta, stepProgress, stepRate, useRate, formatRate, formatEta } from './progress.js';
export * from './format.js';
