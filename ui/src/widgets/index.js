// The shared widgets that every view is built from.
export { cx, html } from './html.js';
export { Icon, ICON_SHAPES } from './icons.js';
export { Button, Input, Keycap, LoadMore, Progress, Segmented, Separator, StepSpinner } from './controls.js';
export { Fan } from './fan.js';
export { DayField } from './day-field.js';
export { FilterPopover, FilterPopoverHead, PhotoMenu, offlineNote, originalMenuItems } from './menus.js';
export { InlineTitle, LightboxStage, LightboxTop, Toolbar, fileManagerName, isTypingTarget } from './bars.js';
