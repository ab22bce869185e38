// Keys without a page: a key name as its cap, the gesture a hotkey setting
// means (and so when two are the same key), a recorded hotkey in the
// keyboard's syntax, a typed one and the names in it the keyboard does not
// know, what recording a key another function holds would offer, and the
// guide's stored step and voice-key words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  hotkeyCaps, hotkeyGesture, hotkeyText, keyText, keyboardHotkey, sameHotkey, typedKeyboardShortcut,
} from '../../pages/js/keys.js';
import { hotkeyConflict, HOTKEYS } from '../../pages/js/sections/dictation.js';
import { GUIDE_STEPS, guideStep, voiceKeyText } from '../../pages/js/onboarding.js';

test('a key reads as the key a person knows, never its internal name', () => {
  const cases = [
    ['Return', '⏎'], ['Enter', '⏎'], ['Backspace', '⌫'], ['RightShift', '右 ⇧'], ['LeftShift', '左 ⇧'], ['Shift', '⇧'],
    ['RightMeta', '右 ⌘'], ['CommandOrControl', '⌘'], ['Meta', '⌘'], ['Alt', '⌥'], ['AltGr', '右 ⌥'],
    ['RightOption', '右 ⌥'], ['Control', '⌃'], ['LeftControl', '左 ⌃'], ['Fn', 'Fn'], ['Tab', '⇥'], ['Space', '空格'],
    ['Escape', 'esc'], ['Up', '↑'], ['ArrowLeft', '←'], ['k', 'K'], ['f5', 'F5'], ['7', '7'], ['F13', 'F13'],
  ];
  for (const [name, cap] of cases) assert.equal(keyText(name), cap, name);
  assert.deepEqual(hotkeyCaps('CommandOrControl+Shift+Return'), { caps: ['⌘', '⇧', '⏎'], double: false });
  assert.deepEqual(hotkeyCaps('doubletap:RightMeta'), { caps: ['右 ⌘'], double: true });
  assert.deepEqual(hotkeyCaps('  '), { caps: [], double: false });
  assert.equal(hotkeyText('Meta+Backspace'), '⌘ ⌫');
  assert.equal(hotkeyText('DoubleTap:RightShift'), '右 ⇧ 连按两次');
  assert.equal(hotkeyText(''), '未设置');
});

// The same cases as the core's check of the hotkeys a settings patch stores: one file.
const GESTURE_CASES = JSON.parse(readFileSync(new URL('../../src/settings/testdata/hotkey_gesture_cases.json',
  import.meta.url), 'utf8'));

test('two settings are the same key when the engine makes the same gesture of them, as the core reads them', () => {
  const gestures = [];
  for (const group of GESTURE_CASES.gestures) {
    const { gesture } = hotkeyGesture(group[0]);
    assert.equal(typeof gesture, 'string', JSON.stringify(group[0]));
    for (const setting of group) {
      assert.equal(hotkeyGesture(setting).gesture, gesture, `${JSON.stringify(setting)} = ${JSON.stringify(group[0])}`);
      assert.equal(sameHotkey(setting, group[0]), true, JSON.stringify(setting));
    }
    assert.equal(gestures.includes(gesture), false, `${JSON.stringify(group[0])} is a gesture of its own`);
    gestures.push(gesture);
  }
  assert.ok(gestures.length > 20);
  for (const setting of GESTURE_CASES.empty) {
    assert.deepEqual(hotkeyGesture(setting), { gesture: null, parts: null }, JSON.stringify(setting));
    assert.equal(sameHotkey(setting, setting), false);
  }
  for (const setting of GESTURE_CASES.unknown) {
    const read = hotkeyGesture(setting);
    assert.deepEqual(read, { unknown: setting }, JSON.stringify(setting));
    assert.equal(sameHotkey(setting, setting), false, JSON.stringify(setting));
  }
});

// The same cases as the core's translation of the voice and edit keys: one file.
const KEYBOARD_CASES = JSON.parse(readFileSync(new URL('../../src/config/testdata/ai_keyboard_hotkey_cases.json',
  import.meta.url), 'utf8')).cases;

test('a recorded hotkey in the keyboard\'s syntax, modifiers once each in the keyboard\'s order, as the core writes it', () => {
  assert.ok(KEYBOARD_CASES.length > 0);
  for (const [recorded, keyboard] of KEYBOARD_CASES) assert.equal(keyboardHotkey(recorded), keyboard, JSON.stringify(recorded));
});

test('a shortcut typed for a key of the keyboard: its translation, and the names the keyboard does not know', () => {
  const cases = [
    ['cmd + shift + esc', 'Meta+Shift+Escape', []],
    ['cmd+space', 'Meta+Space', []],
    ['ctrl+return', 'Meta+Return', []],
    ['control+tab', 'Ctrl+Tab', []],
    ['option+f5', 'Alt+F5', []],
    ['rightmeta', 'RightMeta', []],
    ['Meta+Shift+Backspace', 'Meta+Shift+Backspace', []],
    ['', '', []],
    ['hello', 'hello', ['hello']],
    ['shift+hello+world', 'Shift+hello+world', ['hello', 'world']],
    ['meta+é', 'Meta+é', ['é']],
    ['Meta+F13', 'Meta+F13', ['F13']],
    ['Meta+Up', 'Meta+Up', ['Up']],
    ['doubletap:rightmeta', 'DoubleTap:RightMeta', ['DoubleTap:RightMeta']],
  ];
  for (const [typed, hotkey, unknown] of cases) {
    assert.deepEqual(typedKeyboardShortcut(typed), { hotkey, unknown }, JSON.stringify(typed));
  }
});

test('a key another function holds: move it (clearing or resetting that one) or keep the old one', () => {
  const settings = { unified_hotkey: 'RightShift', edit_hotkey: 'AltGr', enter_hotkey: 'Return', paste_last_hotkey: 'F5',
    history_hotkey: '' };
  const fn = (key) => HOTKEYS.find((h) => h.key === key);
  const values = (c) => c?.choices.map((x) => x.value);

  assert.equal(hotkeyConflict(settings, fn('history_hotkey'), 'F6'), null);
  // Its own key again is no conflict.
  assert.equal(hotkeyConflict(settings, fn('unified_hotkey'), 'rightshift'), null);

  // The voice key cannot be without a key: moving puts back its default.
  const voice = hotkeyConflict(settings, fn('history_hotkey'), 'RightShift');
  assert.equal(voice.holder.key, 'unified_hotkey');
  assert.deepEqual(values(voice), ['move', 'keep']);
  assert.equal(voice.text, '右 ⇧ 已是“语音输入键”的快捷键。改用于“打开历史”后，“语音输入键”恢复为默认的 右 ⌘。');
  // An optional one is left without a key.
  const paste = hotkeyConflict(settings, fn('history_hotkey'), 'F5');
  assert.equal(paste.holder.key, 'paste_last_hotkey');
  assert.equal(paste.text, 'F5 已是“粘贴上一次结果”的快捷键。改用于“打开历史”后，“粘贴上一次结果”将没有快捷键。');
  // The holder's default is the key itself, or another function's: only keeping.
  const own = hotkeyConflict({ ...settings, unified_hotkey: 'RightMeta' }, fn('history_hotkey'), 'RightMeta');
  assert.deepEqual(values(own), ['keep']);
  assert.match(own.text, /默认键 右 ⌘ 就是这个键/);
  const taken = hotkeyConflict({ ...settings, history_hotkey: 'RightMeta' }, fn('paste_last_hotkey'), 'RightShift');
  assert.deepEqual(values(taken), ['keep']);
  assert.match(taken.text, /默认键 右 ⌘ 已是“打开历史”的快捷键/);
});

test('the guide resumes at the stored step and says how the voice key is used', () => {
  assert.equal(GUIDE_STEPS.length, 5);
  for (const [stored, shown] of [[0, 0], [3, 3], [4, 4], [5, 4], [255, 4], [undefined, 0], [-1, 0]]) {
    assert.equal(guideStep(stored), shown, String(stored));
  }
  assert.equal(voiceKeyText({ unified_hotkey: 'RightShift', hotkey_mode: 'hold' }), '按住 右 ⇧ 说话，说完松开。');
  assert.equal(voiceKeyText({ unified_hotkey: 'Control+H', hotkey_mode: 'toggle' }), '按一下 ⌃ H 开始说话，说完再按一下结束。');
});
