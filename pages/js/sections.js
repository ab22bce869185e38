// The main window's sections, in the order of the navigation column. Each is
// one module under js/sections/ whose start(panel) builds the section into its
// panel once the configuration is ready; every section starts with the window
// (they follow the account and the settings even while not shown) and one is
// shown at a time. A section is added by adding its file and its line here.
export const SECTIONS = Object.freeze([
  { id: 'home', title: '首页', icon: '⌂', group: '语音输入' },
  { id: 'dictation', title: '听写', icon: '✎' },
  { id: 'overlay', title: '悬浮窗', icon: '▭' },
  { id: 'microphone', title: '麦克风', icon: '◎' },
  { id: 'history', title: '历史', icon: '☰' },
  { id: 'dictionary', title: '词库', icon: 'Aa' },
  { id: 'keyboard', title: '键盘', icon: '⌨', group: '硬件' },
  { id: 'firmware', title: '固件', icon: '⇪' },
  { id: 'bootsound', title: '开机提示音', icon: '♪' },
  { id: 'agents', title: '编程助手', icon: '⚙' },
  { id: 'account', title: '账号', icon: '☺', group: '应用' },
  { id: 'about', title: '关于与更新', icon: 'ⓘ' },
]);

export const DEFAULT_SECTION = 'home';

// The guided start: a view of the window beside the sections, not in the list.
export const GUIDE = 'guide';

// Sent on the window to have it show a section or the guide (detail: the id).
export const SHOW_REQUEST = 'vk:show-request';

// Shows section `id` (or the guide, GUIDE) in the main window, once it has started.
export function showSection(id) { window.dispatchEvent(new CustomEvent(SHOW_REQUEST, { detail: id })); }

// The module of a section.
export const sectionModule = (id) => `./sections/${id}.js`;
