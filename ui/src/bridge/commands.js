// One wrapper for each command the interface uses. In the shell a wrapper
// sends exactly its listed argument keys through callCommand; in browser
// preview mode it never reaches for the shell: reads answer with an empty
// default, writes fail with a fixed English sentence (raised before any call,
// so it stays out of the error ring).
import { callCommand, inDesktopShell, recentErrorLines } from './ipc.js';

// Every command name that has a wrapper, in the order below, and the
// argument keys each one sends.
export const wrappedCommands = [];
export const commandArguments = {};

function nothing() {
  return undefined;
}

// name: the command; keys: the argument keys in the order of the wrapper's
// parameters; preview(...args): the browser-preview answer (a value, or a
// function of the arguments); options.nothing: resolve without a value.
function command(name, keys, preview, options = {}) {
  wrappedCommands.push(name);
  commandArguments[name] = keys.map(([key]) => key);
  return (...values) => {
    if (!inDesktopShell()) {
      try {
        return Promise.resolve(typeof preview === 'function' ? preview(...values) : clone(preview));
      } catch (failure) {
        return Promise.reject(failure);
      }
    }
    const args = {};
    keys.forEach(([key, fallback], i) => {
      args[key] = values[i] === undefined ? clone(fallback) : values[i];
    });
    const call = callCommand(name, args);
    return options.nothing ? call.then(nothing) : call;
  };
}

// A write in browser preview mode.
function refuse(message) {
  return () => {
    throw new Error(message);
  };
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

const arg = (key, fallback) => [key, fallback];

// --- browser preview state -------------------------------------------------

export const PREVIEW_LIBRARY_KEY = 'kavro.library-state';

function idleScan() {
  return { status: 'idle', stage: 'idle', totalKnown: true, total: 0, completed: 0, failed: 0 };
}

export function defaultPreviewLibraryState() {
  return { folders: [], catalogPath: 'Local app data / kavro / catalog.sqlite', scan: idleScan() };
}

export function previewLibraryState() {
  try {
    const text = window.localStorage.getItem(PREVIEW_LIBRARY_KEY);
    if (text === null) return defaultPreviewLibraryState();
    const state = JSON.parse(text);
    if (state !== null && typeof state === 'object' && !Array.isArray(state)) return state;
  } catch {
    // unreadable storage or text that is not JSON: the default
  }
  return defaultPreviewLibraryState();
}

function storePreviewLibraryState(state) {
  try {
    window.localStorage.setItem(PREVIEW_LIBRARY_KEY, JSON.stringify(state));
  } catch {
    // storage refused: the preview forgets the folder
  }
  return state;
}

export function emptyPage() {
  return { items: [], total: 0, nextCursor: null };
}

const desktopOnly = {
  library: 'Open the Kavro desktop app to change the library.',
  relink: 'Source relinking requires the Kavro desktop app.',
  original: 'Open the Kavro desktop app to open the original file.',
  reveal: 'Open the Kavro desktop app to show the original file.',
  faces: 'Correcting faces requires the Kavro desktop app.',
  merge: 'Merging people requires the Kavro desktop app.',
  cover: 'Choosing a cover requires the Kavro desktop app.',
  automatic: 'Automatic albums require the Kavro desktop app.',
  adding: 'Adding photos requires the Kavro desktop app.',
  creating: 'Creating albums requires the Kavro desktop app.',
  export: 'Open the Kavro desktop app to export photos.',
};

// --- library (folders, catalog, operations) --------------------------------

export const getLibraryState = command('get_library_state', [], () => previewLibraryState());
export const setLibraryFolder = command('set_library_folder', [arg('folder')], (folder) => storePreviewLibraryState({
  ...previewLibraryState(),
  folders: [{ id: 1, path: folder, volumeLabel: 'This computer', available: true, availability: 'available', photoCount: 0 }],
  scan: idleScan(),
}));
export const removeLibraryFolder = command('remove_library_folder', [arg('folderId')], refuse(desktopOnly.library));
export const previewRelinkSource = command('preview_relink_source', [arg('folderId'), arg('newPath')], refuse(desktopOnly.relink));
export const applyRelinkSource = command('apply_relink_source', [arg('folderId'), arg('newPath')], refuse(desktopOnly.relink));
export const clearCatalog = command('clear_catalog', [], () => {
  storePreviewLibraryState(defaultPreviewLibraryState());
}, { nothing: true });
export const stopOperation = command('stop_operation', [], nothing, { nothing: true });

// --- scan, originals, failures ---------------------------------------------

export const beginLibraryIndex = command('begin_library_index', [], refuse(
  'Open the Kavro desktop app to build your people index. The browser preview cannot process photos.'));
export const getPhotoFailures = command('get_photo_failures', [], []);
export const revealInFolder = command('reveal_in_folder', [arg('faceId')], refuse(desktopOnly.reveal), { nothing: true });
export const openOriginal = command('open_original', [arg('faceId')], refuse(desktopOnly.original), { nothing: true });

// --- face analysis ---------------------------------------------------------

export const getFaceIndexState = command('get_face_index_state', [], {
  status: 'idle', total: 0, completed: 0, failed: 0, faces: 0, people: 0, modelVersion: 'Desktop app required', detectorSize: 640,
});
export const setDetectorSize = command('set_detector_size', [arg('detectorSize')],
  refuse('Open the Kavro desktop app to change face detection.'));
export const beginFaceIndex = command('begin_face_index', [],
  refuse('Open the Kavro desktop app to find people. The browser preview cannot process photos.'));
export const getAnalysisState = command('get_analysis_state', [], {
  progress: { stage: 'idle', status: 'idle', total: 0, completed: 0, failed: 0, revision: 0 },
  details: { read: 0, pending: 0, failed: 0, withDate: 0, withLocation: 0 },
  composition: { analyzed: 0, pending: 0, failed: 0, overrides: 0 },
});
export const beginAnalysis = command('begin_analysis', [], refuse('Open the Kavro desktop app to analyze photos.'));
export const getPhotoComposition = command('get_photo_composition', [arg('photoId'), arg('personId', null)],
  refuse('Open the Kavro desktop app to see photo composition.'));
export const setPhotoComposition = command('set_photo_composition',
  [arg('photoId'), arg('composition'), arg('personId', null)], refuse('Correcting composition requires the Kavro desktop app.'));
export const searchByPhoto = command('search_by_photo', [arg('path')], refuse('Open the Kavro desktop app to search by photo.'));

// --- people ----------------------------------------------------------------

export const getPeoplePage = command('get_people_page',
  [arg('includeSingles', false), arg('search', ''), arg('sort', 'photos'), arg('cursor', null)], () => emptyPage());
const getPeopleCall = command('get_people', [arg('ids')], []);
// An empty list of ids needs no call.
export function getPeople(ids) {
  if (Array.isArray(ids) && ids.length === 0) return Promise.resolve([]);
  return getPeopleCall(ids);
}
export const getPersonPhotosPage = command('get_person_photos_page',
  [arg('personId'), arg('cursor', null), arg('filter', null)], () => emptyPage());
export const getPersonCompositionCounts = command('get_person_composition_counts',
  [arg('personId'), arg('collectionId', null)], { all: 0, single: 0, group: 0, unclassified: 0 });
export const namePerson = command('name_person', [arg('personId'), arg('name')],
  refuse('Naming people requires the Kavro desktop app.'), { nothing: true });
export const ignoreFace = command('ignore_face', [arg('faceId')], refuse(desktopOnly.faces), { nothing: true });
export const rejectFace = command('reject_face', [arg('faceId')], refuse(desktopOnly.faces), { nothing: true });
export const rejectPerson = command('reject_person', [arg('personId')], refuse(desktopOnly.faces), { nothing: true });
export const mergePeople = command('merge_people', [arg('sourceId'), arg('targetId')], refuse(desktopOnly.merge));
export const moveFace = command('move_face', [arg('faceId'), arg('personId')],
  refuse('Moving faces requires the Kavro desktop app.'), { nothing: true });
export const getMergeSuggestions = command('get_merge_suggestions', [], []);
export const confirmMergeSuggestion = command('confirm_merge_suggestion', [arg('leftId'), arg('rightId')],
  refuse(desktopOnly.merge));
export const dismissMergeSuggestion = command('dismiss_merge_suggestion', [arg('leftId'), arg('rightId')],
  refuse('Reviewing possible matches requires the Kavro desktop app.'), { nothing: true });
export const setPersonCoverImage = command('set_person_cover_image', [arg('personId'), arg('path')], refuse(desktopOnly.cover));
export const setPersonCoverFromFace = command('set_person_cover_from_face', [arg('personId'), arg('faceId')],
  refuse(desktopOnly.cover));
export const resetPersonCover = command('reset_person_cover', [arg('personId')], refuse(desktopOnly.cover));

// --- updates and the diagnostic report --------------------------------------

export const getUpdateStatus = command('get_update_status', [], null);
export const setUpdateCheck = command('set_update_check', [arg('enabled')],
  refuse('Open the Kavro desktop app to change the update check.'));
export const checkForUpdates = command('check_for_updates', [], refuse('Open the Kavro desktop app to check for updates.'));
export const installUpdate = command('install_update', [], refuse('Open the Kavro desktop app to install updates.'));
const getDiagnosticReportCall = command('get_diagnostic_report', [arg('recentErrors'), arg('copy', false)],
  refuse('Open the Kavro desktop app to create a diagnostic report.'));
// The report carries the ring as it stands when it is asked for.
export function getDiagnosticReport(copy = false) {
  return getDiagnosticReportCall(recentErrorLines(), copy);
}

// --- albums and collections ------------------------------------------------

export const listAlbums = command('list_albums', [arg('search', ''), arg('photoId', null)], []);
export const getAlbumPage = command('get_album_page', [arg('albumId'), arg('cursor', null)],
  refuse('Open the Kavro desktop app to open albums.'));
export const createAlbum = command('create_album', [arg('name'), arg('photoIds', [])], refuse(desktopOnly.creating));
export const createCollectionCommand = command('create_collection_command', [arg('collection')], refuse(desktopOnly.creating));
export const renameAlbum = command('rename_album', [arg('albumId'), arg('name')],
  refuse('Renaming albums requires the Kavro desktop app.'));
export const deleteAlbum = command('delete_album', [arg('albumId')],
  refuse('Deleting albums requires the Kavro desktop app.'), { nothing: true });
export const addPhotosToAlbum = command('add_photos_to_album', [arg('albumId'), arg('photoIds')],
  refuse('Adding photos to albums requires the Kavro desktop app.'));
export const removePhotosFromAlbum = command('remove_photos_from_album', [arg('albumId'), arg('photoIds')],
  refuse('Removing photos from albums requires the Kavro desktop app.'));
export const restoreAlbumExclusions = command('restore_album_exclusions', [arg('albumId')], refuse(desktopOnly.automatic));
export const updateAlbumDetails = command('update_album_details', [arg('albumId'), arg('details')],
  refuse('Editing albums requires the Kavro desktop app.'));
export const setAlbumCover = command('set_album_cover', [arg('albumId'), arg('photoId')], refuse(desktopOnly.cover));
export const previewAlbumRule = command('preview_album_rule', [arg('albumId'), arg('rule')], refuse(desktopOnly.automatic));
export const updateAlbumRule = command('update_album_rule', [arg('albumId'), arg('rule')], refuse(desktopOnly.automatic));
export const undoAlbumRule = command('undo_album_rule', [arg('albumId')], refuse(desktopOnly.automatic));
export const getEventSuggestions = command('get_event_suggestions', [arg('albumId')], []);
export const previewAlbumAssignment = command('preview_album_assignment', [arg('albumId'), arg('scope')],
  refuse(desktopOnly.adding));
export const assignToAlbum = command('assign_to_album', [arg('albumId'), arg('scope')], refuse(desktopOnly.adding));
export const resolveFolderScope = command('resolve_folder_scope', [arg('path')],
  refuse('Choosing folders requires the Kavro desktop app.'));
export const openPhoto = command('open_photo', [arg('photoId')], refuse(desktopOnly.original), { nothing: true });
export const revealPhoto = command('reveal_photo', [arg('photoId')], refuse(desktopOnly.reveal), { nothing: true });

// --- search and export -----------------------------------------------------

export const searchPhotos = command('search_photos', [arg('filter'), arg('cursor', null)],
  () => ({ photos: emptyPage(), missingDates: 0, problems: [] }));
export const prepareExport = command('prepare_export', [arg('scope')], refuse(desktopOnly.export));
export const beginExport = command('begin_export', [arg('scope'), arg('destination'), arg('nameByDate')],
  refuse(desktopOnly.export));
export const getExportProgress = command('get_export_progress', [], null);
export const revealExport = command('reveal_export', [], refuse('Open the Kavro desktop app to show the zip.'),
  { nothing: true });

// --- search by description -------------------------------------------------

export const getDescribeModelStatus = command('get_describe_model_status', [], null);
export const downloadDescribeModel = command('download_describe_model', [],
  refuse('Open the Kavro desktop app to download search by description.'));
export const stopDescribeModelDownload = command('stop_describe_model_download', [], nothing, { nothing: true });
export const removeDescribeModel = command('remove_describe_model', [],
  refuse('Open the Kavro desktop app to remove search by description.'));
export const dismissDescribeNote = command('dismiss_describe_note', [], refuse('Open the Kavro desktop app.'));
export const pickPeopleFromDescription = command('pick_people_from_description', [arg('text')],
  (text) => ({ people: [], rest: text }));
