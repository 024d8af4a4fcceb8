// The views that the shell hosts on its screens and tabs but that live in
// their own folders. A slot left null draws nothing: the shell's routes,
// toolbar and state are in place before every view is.
import { DescribeModelCard, DescribeNote } from '../views/settings/describe.js';
import { MatchesStrip, MergeReview } from '../views/review/MergeReview.js';
import { SettingsView } from '../views/settings/SettingsView.js';
import { PersonDetail } from '../views/person/PersonDetail.js';
import { ExportStatusStrip } from '../views/export/ExportPanel.js';
import { SearchView } from '../views/search/SearchView.js';
import { AlbumDetail, AlbumsView } from '../views/albums/AlbumsView.js';

export const hosted = {
  SettingsView,
  DescribeNote,
  DescribeModelCard,
  MergeReview,
  MatchesStrip,
  // PersonDetail({person, revision, onChange, onError})
  PersonDetail,
  // SearchView({filter, setFilter, folders, revision, onOpenAlbum, onOpenPerson, indexing, describeReady, offer, onError})
  SearchView,
  // AlbumsView({search, faces, onSelect, onCreated, onBrowsePeople, onError})
  AlbumsView,
  // AlbumDetail({album, folders, revision, onChange, onDeleted, onBrowsePeople, onError})
  AlbumDetail,
  // ExportStatusStrip({progress, stopButton, fileManager, onDismiss, onError})
  ExportStatusStrip,
};
