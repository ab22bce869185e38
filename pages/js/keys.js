// Keys as a person knows them, for every place the page shows one: the key
// names of the hotkey settings, of the capture and of the keyboard's own
// hotkey syntax ("RightShift", "Return", "CommandOrControl+K",
// "DoubleTap:RightMeta", "Meta+Shift+K") read as the keys of a Mac keyboard
// (右 ⇧, ⏎, ⌘ K). Also when two hotkey settings mean the same gesture, and a
// recorded hotkey in the keyboard's syntax. Pure, so it runs under node:test.
import { hotkeySpec } from './ptt_controller.js';

// By lower-case name. A side is named only where the key has one.
const KEY_TEXT = {
  commandorcontrol: '⌘', cmdorctrl: '⌘', ctrlorcmd: '⌘', cmd: '⌘', command: '⌘', meta: '⌘', gui: '⌘', win: '⌘',
  leftmeta: '左 ⌘', metaleft: '左 ⌘', leftgui: '左 ⌘', rightmeta: '右 ⌘', metaright: '右 ⌘', rightgui: '右 ⌘',
  alt: '⌥', option: '⌥', leftalt: '左 ⌥', altleft: '左 ⌥', leftoption: '左 ⌥', optionleft: '左 ⌥',
  altgr: '右 ⌥', rightalt: '右 ⌥', altright: '右 ⌥', rightoption: '右 ⌥', optionright: '右 ⌥',
  control: '⌃', ctrl: '⌃', leftcontrol: '左 ⌃', controlleft: '左 ⌃', leftctrl: '左 ⌃',
  rightcontrol: '右 ⌃', controlright: '右 ⌃', rightctrl: '右 ⌃',
  shift: '⇧', leftshift: '左 ⇧', shiftleft: '左 ⇧', rightshift: '右 ⇧', shiftright: '右 ⇧',
  fn: 'Fn', function: 'Fn',
  return: '⏎', enter: '⏎', tab: '⇥', space: '空格', spacebar: '空格', backspace: '⌫', delete: '⌦',
  escape: 'esc', esc: 'esc',
  up: '↑', arrowup: '↑', down: '↓', arrowdown: '↓', left: '←', arrowleft: '←', right: '→', arrowright: '→',
  pageup: '⇞', pagedown: '⇟', home: '↖', end: '↘',
};

// One key name as its cap: a letter in upper case, a function key as F5.
export function keyText(name) {
  const token = String(name ?? '').trim();
  const lower = token.toLowerCase();
  if (Object.hasOwn(KEY_TEXT, lower)) return KEY_TEXT[lower];
  if (token.length === 1 || /^f\d{1,2}$/.test(lower)) return token.toUpperCase();
  return token;
}

// The caps of a hotkey setting: { caps: ['⌘', 'K'], double } (caps empty for none).
export function hotkeyCaps(text) {
  const trimmed = typeof text === 'string' ? text.trim() : '';
  if (trimmed === '') return { caps: [], double: false };
  const double = /^doubletap:/i.test(trimmed);
  const body = double ? trimmed.slice(10) : trimmed;
  const caps = body.split('+').map((t) => t.trim()).filter((t) => t !== '').map(keyText);
  return { caps, double };
}

// A hotkey setting as one line of text ("⌘ K", "右 ⌘ 连按两次", "未设置").
export function hotkeyText(text) {
  const { caps, double } = hotkeyCaps(text);
  if (caps.length === 0) return '未设置';
  return `${caps.join(' ')}${double ? ' 连按两次' : ''}`;
}

// Combination modifiers by the keys they cover.
const MODIFIER_FAMILY = {
  alt: 'Alt', option: 'Alt', ctrl: 'Control', control: 'Control', shift: 'Shift', meta: 'Meta', cmd: 'Meta',
  command: 'Meta', commandorcontrol: 'Meta', cmdorctrl: 'Meta', ctrlorcmd: 'Meta',
};

// The gesture a hotkey setting stands for, as one comparable text; null for none.
// Two settings with the same identity are the same key to the engine.
export function hotkeyIdentity(text) {
  const spec = hotkeySpec(text);
  if (!spec) return null;
  if (spec.type !== 'Combo') return `${spec.type}:${spec.key}`;
  const modifiers = [...new Set(spec.modifiers.map((m) => MODIFIER_FAMILY[m.toLowerCase()] ?? m))].sort();
  return `Combo:${[...modifiers, spec.key].join('+')}`;
}

export const sameHotkey = (a, b) => {
  const id = hotkeyIdentity(a);
  return id !== null && id === hotkeyIdentity(b);
};

// A recorded hotkey in the keyboard's hotkey syntax: each token by the
// keyboard's names (for a Mac), the modifiers once each in the keyboard's
// order, then the other keys; "DoubleTap:" kept.
const KEYBOARD_TOKEN = {
  commandorcontrol: 'Meta', cmdorctrl: 'Meta', ctrlorcmd: 'Meta', ctrl: 'Meta', cmd: 'Meta', command: 'Meta',
  control: 'Ctrl', leftcontrol: 'LeftControl', controlleft: 'LeftControl', leftctrl: 'LeftControl',
  rightcontrol: 'RightControl', controlright: 'RightControl', rightctrl: 'RightControl',
  option: 'Alt', alt: 'Alt', leftalt: 'Alt', altleft: 'Alt', leftoption: 'Alt', optionleft: 'Alt',
  altgr: 'RightOption', rightalt: 'RightOption', altright: 'RightOption', rightoption: 'RightOption',
  optionright: 'RightOption', meta: 'Meta', gui: 'Meta', win: 'Meta', leftmeta: 'LeftMeta', metaleft: 'LeftMeta',
  leftgui: 'LeftMeta', rightmeta: 'RightMeta', metaright: 'RightMeta', rightgui: 'RightMeta', shift: 'Shift',
  leftshift: 'LeftShift', shiftleft: 'LeftShift', rightshift: 'RightShift', shiftright: 'RightShift', fn: 'Fn',
  function: 'Fn', enter: 'Return', esc: 'Escape', spacebar: 'Space',
};
const KEYBOARD_MODIFIERS = ['Ctrl', 'LeftControl', 'RightControl', 'Alt', 'AltGr', 'RightOption', 'Fn', 'Meta',
  'LeftMeta', 'RightMeta', 'Shift', 'LeftShift', 'RightShift'];

function keyboardToken(token) {
  const trimmed = token.trim();
  const lower = trimmed.toLowerCase();
  if (Object.hasOwn(KEYBOARD_TOKEN, lower)) return KEYBOARD_TOKEN[lower];
  if (trimmed.length === 1) return trimmed.toUpperCase();
  if (/^f0*([1-9]|1[0-2])$/.test(lower)) return lower.toUpperCase();
  return trimmed;
}

export function keyboardHotkey(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return '';
  const colon = trimmed.indexOf(':');
  if (colon === 9 && trimmed.slice(0, 9).toLowerCase() === 'doubletap') {
    const inner = keyboardHotkey(trimmed.slice(10));
    return inner === '' ? '' : `DoubleTap:${inner}`;
  }
  const modifiers = [];
  const keys = [];
  for (const token of trimmed.split('+').map(keyboardToken).filter((t) => t !== '')) {
    if (!KEYBOARD_MODIFIERS.includes(token)) keys.push(token);
    else if (!modifiers.includes(token)) modifiers.push(token);
  }
  modifiers.sort((a, b) => KEYBOARD_MODIFIERS.indexOf(a) - KEYBOARD_MODIFIERS.indexOf(b));
  return [...modifiers, ...keys].join('+');
}
