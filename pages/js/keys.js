// Keys as a person knows them, for every place the page shows one: the key
// names of the hotkey settings, of the capture and of the keyboard's own
// hotkey syntax ("RightShift", "Return", "CommandOrControl+K",
// "DoubleTap:RightMeta", "Meta+Shift+K") read as the keys of a Mac keyboard
// (右 ⇧, ⏎, ⌘ K). Also the gesture the hotkey engine makes of a hotkey setting
// (as the core reads it before storing one), and a recorded hotkey in the
// keyboard's syntax. Pure, so it runs under node:test.

// Every spelling of a key the page reads, once: its cap (a side is named only
// where the key has one), its token in the keyboard's hotkey syntax (null:
// kept as written), the keys it covers as a combination's modifier in the
// hotkey engine (null: none) and the engine's key it names (null: none).
// The caps and the keyboard's syntax read a spelling in any case; the engine
// compares names exactly, so a spelling it knows is written as it spells it
// ("MetaRight"), and one only the page and the keyboard know in lower case
// ("rightgui").
const KEY_NAMES = [
  ['⌘', 'Meta', 'Meta', null, 'CommandOrControl', 'CmdOrCtrl', 'CtrlOrCmd', 'Meta', 'cmd', 'command'],
  ['⌘', 'Meta', null, null, 'gui', 'win'],
  ['左 ⌘', 'LeftMeta', null, 'LeftMeta', 'LeftMeta', 'MetaLeft', 'leftgui'],
  ['右 ⌘', 'RightMeta', null, 'RightMeta', 'RightMeta', 'MetaRight', 'rightgui'],
  ['⌥', 'Alt', 'Alt', 'Alt', 'Alt', 'option'],
  ['左 ⌥', 'Alt', null, null, 'leftalt', 'altleft', 'leftoption', 'optionleft'],
  ['右 ⌥', 'RightOption', null, 'AltGr', 'AltGr', 'rightalt', 'altright', 'rightoption', 'optionright'],
  ['⌃', 'Ctrl', 'Control', null, 'Control'],
  // The keyboard's syntax takes "ctrl" for the primary modifier: ⌘ on a Mac.
  ['⌃', 'Meta', 'Control', 'LeftControl', 'Ctrl'],
  ['左 ⌃', 'LeftControl', null, 'LeftControl', 'LeftControl', 'ControlLeft', 'leftctrl'],
  ['右 ⌃', 'RightControl', null, 'RightControl', 'RightControl', 'ControlRight', 'rightctrl'],
  ['⇧', 'Shift', 'Shift', null, 'Shift'],
  ['左 ⇧', 'LeftShift', null, 'LeftShift', 'LeftShift', 'ShiftLeft'],
  ['右 ⇧', 'RightShift', null, 'RightShift', 'RightShift', 'ShiftRight'],
  ['Fn', 'Fn', null, 'Fn', 'Fn', 'Function'],
  ['⏎', 'Return', null, 'Return', 'Enter'], ['⏎', null, null, 'Return', 'Return'],
  ['⇥', null, null, 'Tab', 'Tab'],
  ['空格', 'Space', null, null, 'spacebar'], ['空格', null, null, 'Space', 'Space'],
  ['⌫', null, null, 'Backspace', 'Backspace'], ['⌦', null, null, null, 'delete'],
  ['esc', 'Escape', null, null, 'esc'], ['esc', null, null, 'Escape', 'Escape'],
  ['↑', null, null, null, 'up', 'arrowup'], ['↓', null, null, null, 'down', 'arrowdown'],
  ['←', null, null, null, 'left', 'arrowleft'], ['→', null, null, null, 'right', 'arrowright'],
  ['⇞', null, null, null, 'pageup'], ['⇟', null, null, null, 'pagedown'], ['↖', null, null, null, 'home'],
  ['↘', null, null, null, 'end'],
];
const KEY_NAME = new Map(KEY_NAMES.flatMap(([cap, keyboard, combo, key, ...spellings]) =>
  spellings.map((s) => [s.toLowerCase(), { cap, keyboard, combo, key }])));
const keyName = (token) => KEY_NAME.get(token.toLowerCase());
const ENGINE_NAME = new Map(KEY_NAMES.flatMap(([, , combo, key, ...spellings]) =>
  spellings.filter((s) => s !== s.toLowerCase()).map((s) => [s, { combo, key }])));
// The engine's nine modifier keys, by their canonical names.
const ENGINE_MODIFIERS = new Set(['Alt', 'AltGr', 'LeftControl', 'RightControl', 'LeftMeta', 'RightMeta', 'LeftShift',
  'RightShift', 'Fn']);

// The engine's key a name spells exactly (its canonical name), or null.
function engineKey(name) {
  const named = ENGINE_NAME.get(name);
  if (named) return named.key;
  return /^([A-Z0-9]|F([1-9]|1[0-2]))$/.test(name) ? name : null;
}

// Trimmed as the core trims a setting: the Unicode White_Space characters.
const WHITE_SPACE = '[\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const ENDS = new RegExp(`^${WHITE_SPACE}+|${WHITE_SPACE}+$`, 'g');
const trimmed = (text) => text.replace(ENDS, '');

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

// The gesture the hotkey engine makes of a hotkey setting, read as the core
// reads one before it stores it: { gesture, parts }, gesture one comparable
// text (two settings with the same gesture are the same key to the engine),
// parts what to register ({ type, key } and a Combo's modifiers as written);
// both null for an empty setting. A name the engine does not know gives
// { unknown: the trimmed setting }: the core refuses to store it, and it
// matches no key.
export function hotkeyGesture(text) {
  const setting = trimmed(typeof text === 'string' ? text : '');
  if (setting === '') return { gesture: null, parts: null };
  const unknown = { unknown: setting };
  if (setting.length > 9 && setting[9] === ':' && setting.slice(0, 9).toLowerCase() === 'doubletap') {
    const key = engineKey(trimmed(setting.slice(10)));
    return key ? { gesture: `DoubleTap:${key}`, parts: { type: 'DoubleTap', key } } : unknown;
  }
  const tokens = setting.split('+').map(trimmed);
  const key = engineKey(tokens.at(-1));
  if (!key) return unknown;
  if (tokens.length === 1) {
    return ENGINE_MODIFIERS.has(key) ? { gesture: `SingleModifier:${key}`, parts: { type: 'SingleModifier', key } }
      : { gesture: `Combo:+${key}`, parts: { type: 'Combo', modifiers: [], key } };
  }
  // A modifier name stands for the keys it covers; a key's name there covers
  // none (the engine never matches it) and stays the key it names.
  const modifiers = tokens.slice(0, -1);
  const covered = new Set();
  for (const token of modifiers) {
    const combo = ENGINE_NAME.get(token)?.combo;
    const named = combo ? `#${combo}` : engineKey(token);
    if (!named) return unknown;
    covered.add(named);
  }
  return { gesture: `Combo:${[...covered].sort().join(',')}+${key}`, parts: { type: 'Combo', modifiers, key } };
}

export const sameHotkey = (a, b) => {
  const { gesture } = hotkeyGesture(a);
  return typeof gesture === 'string' && gesture === hotkeyGesture(b).gesture;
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
