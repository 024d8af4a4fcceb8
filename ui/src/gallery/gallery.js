// A test-only page that draws every shared widget in its states, in the
// language given by ?lang=en|ar. It is built with the interface but never
// packed into the program; the interface tests and the end-to-end test open it.
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import '../style.css';
import './gallery.css';
import * as bridge from '../bridge/index.js';
import { FilterBar, useFilterLookups } from '../views/search-filters/FilterBar.js';
import { emptyFilter } from '../views/search-filters/filter.js';
import { PanelHarness } from './panels.js';
import logo from '../kavro-logo.png';
import { applyDocumentLanguage, formatNumber, setLanguage, texts } from '../texts/index.js';
import {
  Button, Fan, FilterPopover, FilterPopoverHead, ICON_SHAPES, Icon, InlineTitle, Input, Keycap, LightboxTop, LoadMore,
  PhotoMenu, Progress, Segmented, Separator, Toolbar, fileManagerName, html, isTypingTarget, offlineNote,
  originalMenuItems,
} from '../widgets/index.js';

const params = new URLSearchParams(location.search);
setLanguage(params.get('lang') === 'ar' ? 'ar' : 'en');
applyDocumentLanguage();

// Small drawn "photos" (data addresses pass the page's policy).
function photo(sky, ground, sun) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120"><defs><linearGradient id="s" x1="0" y1="0" x2="0" y2="1">` +
    `<stop offset="0" stop-color="${sky}"/><stop offset="1" stop-color="#fff"/></linearGradient></defs>` +
    `<rect width="120" height="120" fill="url(#s)"/><circle cx="84" cy="36" r="14" fill="${sun}"/>` +
    `<path d="M0 86 Q30 62 60 82 T120 76 V120 H0Z" fill="${ground}"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}
const photos = [photo('#7fb2e5', '#4f8a4b', '#ffd36b'), photo('#f5a37a', '#8a5a3c', '#fff1b8'), photo('#9ad0c2', '#2f6d62', '#ffffff')];

const log = { saves: [], errors: [], selected: [], closes: [], changes: [], loads: [], firstPages: [], filters: [] };
window.__gallery = { log, bridge, texts, fileManagerName, isTypingTarget, revision: 1 };

function Section({ id, title, children, wide }) {
  return html`<section class=${wide ? 'gallery-section is-wide' : 'gallery-section'} data-section=${id}>
    <h2 class="gallery-section-title">${title}</h2>
    <div class="gallery-section-body">${children}</div>
  </section>`;
}

function Icons() {
  return html`<div class="gallery-icons">
    ${Object.keys(ICON_SHAPES).map((name) => html`<figure class="gallery-icon" data-icon=${name}>
      <${Icon} name=${name} size=${24} /><figcaption>${name}</figcaption>
    </figure>`)}
    <figure class="gallery-icon" data-icon="unknown"><${Icon} name="no-such-icon" /><figcaption>unknown</figcaption></figure>
  </div>`;
}

function Buttons() {
  return html`<div class="gallery-stack">
    <div class="gallery-row" data-testid="variants">
      ${['default', 'secondary', 'ghost', 'destructive', 'danger'].map((variant) => html`<${Button} variant=${variant}>${texts.save}<//>`)}
    </div>
    <div class="gallery-row" data-testid="sizes">
      <${Button} size="sm" variant="secondary">${texts.loadMore}<//>
      <${Button} size="lg" icon="plus">${texts.create}<//>
      <${Button} size="icon" variant="ghost" aria-label=${texts.editName}><${Icon} name="pencil" size=${16} /><//>
      <${Button} disabled>${texts.saving}<//>
      <${Button} variant="secondary" icon="arrow-right">${texts.nextPhoto}<//>
    </div>
    <div class="gallery-row">
      <${Button}>${texts.findPeople}<${Keycap}>F<//><//>
      <${Button} variant="secondary">${texts.search}<${Keycap}>/<//><//>
      <${Button} asChild variant="secondary"><a href="#buttons" data-testid="as-child">${texts.openSettings}</a><//>
    </div>
  </div>`;
}

function Fields() {
  const [text, setText] = useState('');
  return html`<div class="gallery-stack">
    <${Input} placeholder=${texts.photoFolderPath} aria-label=${texts.photoFolderPath} data-testid="plain-input" />
    <form class="gallery-form" onSubmit=${(e) => e.preventDefault()}><${Input} placeholder=${texts.albumName} aria-label=${texts.albumName} /></form>
    <label class="search-box">
      <${Icon} name="search" size=${17} />
      <input value=${text} placeholder=${texts.searchPeople} aria-label=${texts.searchPeople} onInput=${(e) => setText(e.currentTarget.value)} />
      ${text ? html`<button type="button" class="search-clear" aria-label=${texts.clearSearch} onClick=${() => setText('')}><${Icon} name="x" size=${14} /></button>` : null}
    </label>
  </div>`;
}

function Progresses() {
  return html`<div class="gallery-stack">
    <${Progress} value=${40} label=${texts.photoScanProgress} />
    <${Progress} value=${130} label=${texts.faceIndexProgress} />
    <${Progress} label=${texts.photoAnalysisProgress} />
    <${Separator} />
    <p class="gallery-note">${texts.progressLabel(1234, 5678, bridge.formatRate(12.4), bridge.formatEta(185))}</p>
  </div>`;
}

function Segments() {
  const [language, setChoice] = useState('en');
  const [composition, setComposition] = useState('any');
  const counts = { any: 1234, single: 700, group: 500, unclassified: 34 };
  return html`<div class="gallery-stack is-start">
    <${Segmented} label=${texts.settings} value=${language} onChange=${(v) => { log.changes.push(v); setChoice(v); }}
      options=${[{ value: 'en', label: 'English', language: 'en' }, { value: 'ar', label: 'العربية', language: 'ar' }]} />
    <${Segmented} label=${texts.compositionAll} value=${composition} onChange=${setComposition}
      options=${bridge.compositionOptions().map((o) => ({ value: o.value,
        label: html`${o.label}<span class="segmented-count">${formatNumber(counts[o.value])}</span>` }))} />
    <div class="gallery-switch" role="tablist">
      <button type="button" class="is-active" role="tab" aria-selected="true">${texts.people}</button>
      <button type="button" role="tab" aria-selected="false">${texts.albums}</button>
      <button type="button" role="tab" aria-selected="false">${texts.search}</button>
    </div>
  </div>`;
}

function Fans() {
  const placeholder = html`<${Icon} name="people" size=${28} />`;
  const cases = [
    ['count-0', { count: 0 }, placeholder],
    ['count-1', { count: 1, sources: photos }],
    ['count-2', { count: 2, sources: photos }],
    ['count-3', { sources: photos }],
    ['count-5', { count: 5, sources: photos, open: true }],
    ['two-sources', { sources: photos.slice(0, 2), glow: true }],
    ['missing', { sources: ['data:image/png;base64,AAAA', photos[1], photos[2]] }, placeholder],
    ['caption', { sources: photos, caption: 'Amira', style: { width: '110px' } }],
    ['caption-muted', { count: 3, caption: texts.noFolderYet, captionMuted: true, style: { width: '110px' } }, placeholder],
  ];
  return html`<div class="gallery-fans">
    ${cases.map(([id, props, children]) => html`<div class="gallery-fan" data-fan=${id}>
      <${Fan} ...${props}>${children}<//><span class="gallery-note">${id}</span>
    </div>`)}
  </div>`;
}

function Toolbars() {
  const meta = html`<span class="toolbar-meta">${bridge.photoCountText(1234)}</span>`;
  const back = html`<${Button} variant="ghost" icon="arrow-left" aria-label=${texts.backToPeople}><//>`;
  const search = html`<label class="search-box"><${Icon} name="search" size=${17} /><input placeholder=${texts.searchAlbums} aria-label=${texts.searchAlbums} /></label>`;
  return html`<div class="gallery-stack gallery-toolbars">
    <div data-toolbar="title"><${Toolbar} title=${texts.people} end=${meta} /></div>
    <div data-toolbar="start"><${Toolbar} start=${back} title=${texts.possibleMatches} end=${meta} /></div>
    <div data-toolbar="both"><${Toolbar} start=${back} center=${search} title=${texts.albums}
      end=${html`<${Button} size="sm" variant="secondary" icon="plus">${texts.newAlbum}<//>`} /></div>
    <div data-toolbar="inline"><${Toolbar} start=${back} center=${html`<${TitleDemo} />`} /></div>
  </div>`;
}

function TitleDemo({ allowEmpty = false, initial = 'Amira' }) {
  const [value, setValue] = useState(initial);
  const save = (text) => {
    log.saves.push(text);
    if (window.__gallery.failNextSave) {
      window.__gallery.failNextSave = false;
      return Promise.reject('Could not rename: disk full');
    }
    setValue(text);
    return Promise.resolve();
  };
  return html`<${InlineTitle} value=${value} fallback=${texts.unknownPerson(12)} placeholder=${texts.addAName}
    allowEmpty=${allowEmpty} onSave=${save} onError=${(e) => log.errors.push(e)} />`;
}

// A paged list over 900 made-up items, 60 a page.
function fetchPage(cursor) {
  const first = cursor === null ? 0 : Number(cursor);
  log.loads.push(first);
  if (cursor === null) log.firstPages.push(performance.now());
  const items = Array.from({ length: Math.min(60, 900 - first) }, (_, i) => ({ id: first + i + 1 }));
  const next = first + 60 < 900 ? String(first + 60) : null;
  return Promise.resolve({ items, total: 900, nextCursor: next, revision: window.__gallery.revision });
}

// Lists under other keys: each first page waits until the test answers it
// (window.__gallery.answer(key)), with items numbered from the key's base.
const held = new Map();
function heldPage(key) {
  return new Promise((resolve) => held.set(key, () => resolve({
    items: Array.from({ length: 3 }, (_, i) => ({ id: Number(key.slice(1)) + i })), total: 3, nextCursor: null, revision: 1,
  })));
}
window.__gallery.answer = (key) => held.get(key)?.();
window.__gallery.asked = (key) => held.has(key);

function Paged() {
  const [key, setKey] = useState('gallery');
  window.__gallery.setListKey = setKey;
  const list = bridge.usePagedList(key, (cursor) => (key === 'gallery' ? fetchPage(cursor) : heldPage(key)),
    (e) => log.errors.push(e));
  window.__gallery.shownItems = list.items.map((item) => item.id);
  const [backendRevision, setBackendRevision] = useState(undefined);
  bridge.useRevisionRefresh(list, backendRevision, (e) => log.errors.push(e), 1000);
  window.__gallery.list = list;
  window.__gallery.setBackendRevision = setBackendRevision;
  const still = { items: Array.from({ length: 600 }, (_, i) => ({ id: i })), start: 60, total: 900, hasMore: true,
    loadingMore: false, reload: () => Promise.resolve(), loadMore: () => {} };
  return html`<div class="gallery-stack">
    <div data-testid="live-list"><${LoadMore} list=${list} onError=${(e) => log.errors.push(e)} /></div>
    <div data-testid="still-list"><${LoadMore} list=${still} /></div>
  </div>`;
}

function Popover() {
  const [open, setOpen] = useState(true);
  window.__gallery.openPopover = () => setOpen(true);
  return html`<div class="gallery-popover-stage"><div class="gallery-anchor" data-testid="popover-anchor">
    <${Button} variant="secondary" size="sm" icon="chevron-down" onClick=${() => setOpen(!open)}>${texts.people}<//>
    ${open ? html`<${FilterPopover} label=${texts.people} onClose=${() => { log.closes.push('popover'); setOpen(false); }}>
      <${FilterPopoverHead} title=${texts.people} hint=${texts.findAPerson} />
      <form onSubmit=${(e) => e.preventDefault()}>
        <${Input} placeholder=${texts.findAPerson} aria-label=${texts.findAPerson} data-testid="claims-escape"
          onKeyDown=${(e) => { if (e.key === 'Escape' && e.currentTarget.value) { e.preventDefault(); e.currentTarget.value = ''; } }} />
      </form>
    <//>` : null}
  </div></div>`;
}

// The search filter bar over the library folders of a scripted shell, drawn
// only when the address asks for it (?filters), since it reads from the core.
const galleryFolders = [{ id: 1, path: '/home/me/Pictures', volumeLabel: 'This computer', availability: 'available' }];
function Filters() {
  const [value, setValue] = useState(emptyFilter);
  const onError = (failure) => log.errors.push(bridge.failureText(failure));
  const lookups = useFilterLookups(value, galleryFolders, onError);
  window.__gallery.filter = value;
  const change = (next) => {
    log.filters.push(next);
    setValue(next);
  };
  return html`<div class="gallery-filters"><${FilterBar} value=${value} onChange=${change} lookups=${lookups}
    onError=${onError} onClearAll=${() => change(emptyFilter())} /></div>`;
}

const offline = { originalAvailable: false, volumeLabel: 'Trip disk', originalStatus: 'disconnected', path: '/media/trip/IMG_2041.jpg' };

function Menu() {
  const [at, setAt] = useState(null);
  const stage = useRef(null);
  window.__gallery.openMenu = (x, y) => setAt({ x, y });
  // Drawn open inside its stage, at the stage's start corner.
  useEffect(() => {
    const box = stage.current.getBoundingClientRect();
    const rtl = getComputedStyle(stage.current).direction === 'rtl';
    setAt({ x: rtl ? box.right - 24 : box.left + 24, y: box.top + 12 });
  }, []);
  const manager = fileManagerName();
  const groups = [
    originalMenuItems(offline, manager, () => log.selected.push('open'), () => log.selected.push('reveal')),
    [],
    [{ label: texts.addToAlbum, icon: 'album', select: () => log.selected.push('album') },
      { label: texts.select, icon: 'check', select: () => log.selected.push('select') }],
  ];
  return html`<div class="gallery-stack">
    <div ref=${stage} class="gallery-menu-stage" data-testid="menu-stage" onContextMenu=${(e) => { e.preventDefault(); setAt({ x: e.clientX, y: e.clientY }); }}>
      ${at ? html`<${PhotoMenu} x=${at.x} y=${at.y} groups=${groups} note=${offlineNote(offline)}
        onClose=${() => { log.closes.push('menu'); setAt(null); }} />` : null}
    </div>
    <div class="gallery-lightbox">
      <${LightboxTop} fileName="IMG_2041 (1).jpg" fileManager=${manager} busy=${false}
        onOpenOriginal=${() => log.selected.push('lightbox-open')} onReveal=${() => log.selected.push('lightbox-reveal')}
        onClose=${() => log.selected.push('lightbox-close')} />
    </div>
    <p class="gallery-note" data-testid="original-text">${bridge.originalUnavailableText(offline)}</p>
  </div>`;
}

function Messages() {
  return html`<div class="gallery-stack">
    <div class="app-error" role="alert"><span>${texts.couldNotOpenCatalog}</span>
      <${Button} variant="ghost" size="icon" aria-label=${texts.dismissError}><${Icon} name="x" size=${16} /><//></div>
    <p class="form-error">${texts.noOneMatchesSearch('a-very-long-search-text-without-any-spaces-that-must-break-anywhere')}</p>
    <div class="result-load-more">${bridge.formatRate(9.96)} · ${bridge.formatEta(59.2)} · ${bridge.formatEta(3600)} · ${bridge.formatDayTimeText('2023-05-04T18:30:00')}</div>
  </div>`;
}

function EmptyStates() {
  return html`<div class="gallery-empty">
    <section class="fan-state" aria-labelledby="g-empty-1" data-testid="fan-state">
      <${Fan} glow open class="fan-state-fan"><${Icon} name="people" size=${30} /><//>
      <h2 id="g-empty-1">${texts.noFacesTitle}</h2>
      <p class="fan-state-lede">${texts.noFacesLede}</p>
      <${Button} class="fan-state-action" variant="secondary">${texts.openSettings}<//>
    </section>
    <section class="fan-state is-working" aria-labelledby="g-empty-2" data-testid="fan-working">
      <${Fan} glow class="fan-state-fan"><${Icon} name="people" size=${30} /><//>
      <h2 id="g-empty-2">${texts.findingTitle}</h2>
      <p class="fan-state-lede">${texts.findingLede}</p>
    </section>
  </div>`;
}

function Gallery() {
  return html`<div class="app-frame">
    <${Toolbar} start=${html`<span class="brand"><img class="brand-mark" src=${logo} alt="" />Kavro</span>`}
      title=${texts.settings} />
    <main class="gallery-main gallery-page">
      <${Section} id="icons" title="Icon" wide><${Icons} /><//>
      <${Section} id="buttons" title="Button · Keycap"><${Buttons} /><//>
      <${Section} id="fields" title="Input"><${Fields} /><//>
      <${Section} id="progress" title="Progress · Separator"><${Progresses} /><//>
      <${Section} id="segmented" title="Segmented" wide><${Segments} /><//>
      <${Section} id="fans" title="Fan" wide><${Fans} /><//>
      <${Section} id="toolbars" title="Toolbar · InlineTitle" wide><${Toolbars} /><//>
      <${Section} id="titles" title="InlineTitle">
        <div data-testid="title-strict"><${TitleDemo} /></div>
        <div data-testid="title-empty"><${TitleDemo} allowEmpty initial="Trip" /></div>
      <//>
      <${Section} id="paged" title="LoadMore"><${Paged} /><//>
      <${Section} id="popover" title="FilterPopover"><${Popover} /><//>
      ${params.has('filters') ? html`<${Section} id="filters" title="FilterBar" wide><${Filters} /><//>` : null}
      <${Section} id="menu" title="PhotoMenu · LightboxTop" wide><${Menu} /><//>
      <${Section} id="messages" title="Messages"><${Messages} /><//>
      <${Section} id="empty" title="Empty states" wide><${EmptyStates} /><//>
    </main>
  </div>`;
}

const root = document.getElementById('root') ?? document.body.appendChild(document.createElement('div'));
render(params.has('panels') ? html`<${PanelHarness} />` : html`<${Gallery} />`, root);
window.__gallery.ready = true;
