// Keys as a person knows them, for every place the page shows one: the key
// names of the hotkey settings, of the capture and of the keyboard's own
// hotkey syntax ("RightShift", "Return", "CommandOrControl+K",
// "DoubleTap:RightMeta", "Meta+Shift+K") read as the keys of a Mac keyboard
// (右 ⇧, ⏎, ⌘ K). Also when two hotkey settings mean the same gesture, and a
// recorded hotkey in the keyboard's syntax. Pure, so it runs under node:test.
import { hotkeySpec } from './ptt_controller.js';

// Every spelling of a key the page reads (lower case), once: its cap (a side
// is named only where the key has one), its token in the keyboard's hotkey
// syntax (null: kept as written) and, for a combination modifier, the keys it
// covers as the engine matches them (null for others).
const KEY_NAMES = [
  ['⌘', 'Meta', 'Meta', 'commandorcontrol', 'cmdorctrl', 'ctrlorcmd', 'cmd', 'command', 'meta'],
  ['⌘', 'Meta', null, 'gui', 'win'],
  ['左 ⌘', 'LeftMeta', null, 'leftmeta', 'metaleft', 'leftgui'],
  ['右 ⌘', 'RightMeta', null, 'rightmeta', 'metaright', 'rightgui'],
  ['⌥', 'Alt', 'Alt', 'alt', 'option'],
  ['左 ⌥', 'Alt', null, 'leftalt', 'altleft', 'leftoption', 'optionleft'],
  ['右 ⌥', 'RightOption', null, 'altgr', 'rightalt', 'altright', 'rightoption', 'optionright'],
  ['⌃', 'Ctrl', 'Control', 'control'],
  // The keyboard's syntax takes "ctrl" for the primary modifier: ⌘ on a Mac.
  ['⌃', 'Meta', 'Control', 'ctrl'],
  ['左 ⌃', 'LeftControl', null, 'leftcontrol', 'controlleft', 'leftctrl'],
  ['右 ⌃', 'RightControl', null, 'rightcontrol', 'controlright', 'rightctrl'],
  ['⇧', 'Shift', 'Shift', 'shift'],
  ['左 ⇧', 'LeftShift', null, 'leftshift', 'shiftleft'],
  ['右 ⇧', 'RightShift', null, 'rightshift', 'shiftright'],
  ['Fn', 'Fn', null, 'fn', 'function'],
  ['⏎', 'Return', null, 'enter'], ['⏎', null, null, 'return'],
  ['⇥', null, null, 'tab'],
  ['空格', 'Space', null, 'spacebar'], ['空格', null, null, 'space'],
  ['⌫', null, null, 'backspace'], ['⌦', null, null, 'delete'],
  ['esc', 'Escape', null, 'esc'], ['esc', null, null, 'escape'],
  ['↑', null, null, 'up', 'arrowup'], ['↓', null, null, 'down', 'arrowdown'],
  ['←', null, null, 'left', 'arrowleft'], ['→', null, null, 'right', 'arrowright'],
  ['⇞', null, null, 'pageup'], ['⇟', null, null, 'pagedown'], ['↖', null, null, 'home'], ['↘', null, null, 'end'],
];
const KEY_NAME = new Map(KEY_NAMES.flatMap(([cap, keyboard, family, ...spellings]) =>
  spellings.map((s) => [s, { cap, keyboard, family }])));
const keyName = (token) => KEY_NAME.get(token.toLowerCase());

// One key name as its cap: a letter in upper case, a function key as F5.
export function keyText(name) {
  const token = String(name ?? '').trim();
  const known = keyName(token);
  if (known) return known.cap;
  if (token.length === 1 || /^f\d{1,2}$/i.test(token)) return token.toUpperCase();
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

// The gesture a hotkey setting stands for, as one comparable text; null for none.
// Two settings with the same identity are the same key to the engine.
export function hotkeyIdentity(text) {
  const spec = hotkeySpec(text);
  if (!spec) return null;
  if (spec.type !== 'Combo') return `${spec.type}:${spec.key}`;
  const modifiers = [...new Set(spec.modifiers.map((m) => keyName(m)?.family ?? m))].sort();
  return `Combo:${[...modifiers, spec.key].join('+')}`;
}

export const sameHotkey = (a, b) => {
  const id = hotkeyIdentity(a);
  return id !== null && id === hotkeyIdentity(b);
};

// A recorded hotkey in the keyboard's hotkey syntax: each token by the
// keyboard's names (for a Mac), the modifiers once each in the keyboard's
// order, then the other keys; "DoubleTap:" kept.
const KEYBOARD_MODIFIERS = ['Ctrl', 'LeftControl', 'RightControl', 'Alt', 'AltGr', 'RightOption', 'Fn', 'Meta',
  'LeftMeta', 'RightMeta', 'Shift', 'LeftShift', 'RightShift'];

function keyboardToken(token) {
  const trimmed = token.trim();
  const known = keyName(trimmed)?.keyboard;
  if (known) return known;
  // Only an ASCII letter changes case, as in the core's translation.
  if (/^[\x00-\x7f]$/.test(trimmed)) return trimmed.toUpperCase();
  if (/^f0*([1-9]|1[0-2])$/i.test(trimmed)) return trimmed.toUpperCase();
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

// The names a key of the keyboard can send, as its syntax spells them: its
// modifiers and the keys a recording can take.
const KEYBOARD_KEYS = ['Return', 'Tab', 'Space', 'Backspace', 'Escape',
  ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`), ...'0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'];
const KEYBOARD_NAMES = new Set([...KEYBOARD_MODIFIERS, ...KEYBOARD_KEYS]);
const KEYBOARD_KEY = new Map(KEYBOARD_KEYS.map((k) => [k.toLowerCase(), k]));

// A shortcut typed for a key of the keyboard: { hotkey, unknown }, the
// shortcut in the keyboard's syntax (a recorded one's translation, a key's
// name taken in any case) and the names in it the keyboard does not know
// (none: it can be sent).
export function typedKeyboardShortcut(text) {
  const named = String(text ?? '').split('+').map((t) => KEYBOARD_KEY.get(t.trim().toLowerCase()) ?? t).join('+');
  const hotkey = keyboardHotkey(named);
  const unknown = hotkey === '' ? [] : hotkey.split('+').filter((t) => !KEYBOARD_NAMES.has(t));
  return { hotkey, unknown };
}
