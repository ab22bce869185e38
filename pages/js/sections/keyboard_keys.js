// 键盘's 按键 card: the key map drawn as the keyboard is (eight keys and the
// encoder; a click on one chooses its action), the push of the configuration
// with the keyboard's read-back, and a re-read when the keyboard did not
// confirm it.
import { el } from '../dom.js';
import { button, card, describedBy, indicator, keyCaps, saveWith } from '../controls.js';
import { recordHotkey } from '../hotkey_capture.js';
import { hotkeyText, keyboardHotkey, typedKeyboardShortcut } from '../keys.js';
import { keyboardError, shouldReadStatusFirst } from '../keyboard_error.js';
import { TRANSPORT_TEXT } from './keyboard_connection.js';

// What a key can do, by its stored name.
export const BUILTIN_ACTIONS = Object.freeze([
  ['voice_ptt_hold', '按住说话'], ['edit_ptt_hold', '按住编辑'], ['select_all', '全选'], ['copy', '复制'],
  ['paste', '粘贴'], ['undo', '撤销'], ['scroll_axis_toggle', '切换滚动方向'], ['disabled', '不使用'],
]);
const BUILTIN_TEXT = Object.fromEntries(BUILTIN_ACTIONS);
const KEYS = ['KEY1', 'KEY2', 'KEY3', 'KEY4', 'KEY5', 'KEY6', 'KEY7', 'KEY8'];
const ENCODER = [['left', '旋钮左转'], ['press', '旋钮按下'], ['right', '旋钮右转']];
const HOST_PREFIX = 'host_action:';
const HOTKEY_MISSING = '请按“录制”，再按下这个键要发送的快捷键；也可以直接输入，如 Meta+Shift+Return';
// A typed shortcut with names the keyboard does not know.
export const hotkeyUnknownText = (names) => `${names.map((n) => `“${n}”`).join('、')}不是键盘的按键名称。`
  + '请按“录制”再按下快捷键，或输入用 + 连起的按键名称，如 Meta+Shift+Return';

// An action as a person reads it.
export function actionText(action, hostActions = {}) {
  if (typeof action === 'string') {
    if (action.startsWith(HOST_PREFIX)) {
      const bound = hostActions[action.slice(HOST_PREFIX.length)];
      return `打开 ${bound?.display_name ?? '应用'}`;
    }
    return BUILTIN_TEXT[action] ?? '自定义动作';
  }
  // A shortcut as its key caps read ("Return" as ⏎), not the setting's key names.
  if (action && typeof action.hotkey === 'string') return `快捷键 ${hotkeyText(action.hotkey)}`;
  if (action && typeof action.text === 'string') return `输入“${action.text}”`;
  return '未设置';
}

// The configuration the keyboard takes, from the stored record: the sleep time
// only when the keyboard says it can change it.
export function deviceConfig(keyboard, { sleep = true } = {}) {
  const config = { schema: 'ai_keyboard.v1', target_platform: keyboard.target_platform, profiles: keyboard.profiles };
  if (sleep && typeof keyboard.sleep_after_minutes === 'number') config.sleep_after_minutes = keyboard.sleep_after_minutes;
  // The network settings travel with the push: the keyboard learns its Wi-Fi only this way.
  for (const key of NETWORK_KEYS) if (keyboard[key] !== undefined) config[key] = keyboard[key];
  return config;
}
const NETWORK_KEYS = ['wifi_ssid', 'wifi_password', 'audio_host', 'audio_port', 'speaker_sync_key', 'speaker_sync_key_epoch'];

// What a push the keyboard did not confirm means, from its read-back.
export function unconfirmedText(pushed) {
  const status = pushed.status;
  if (!status) return '键盘没有读回状态，无法确认这次写入是否生效。请读取键盘状态确认后，再决定是否重新写入。';
  if (status.bytes !== pushed.bytes) {
    return `键盘上的配置是 ${status.bytes} 字节，这次写入的是 ${pushed.bytes} 字节，键盘可能还在使用之前的配置。`
      + '请读取键盘状态确认；如果仍不一致，请保持键盘连接后再写入一次。';
  }
  return '键盘收到了这次的配置，但还没有确认保存。请读取键盘状态确认；如果仍未保存，请保持键盘连接后再写入一次。';
}

const newId = () => (crypto.randomUUID ? crypto.randomUUID() : '00000000-0000-4000-8000-000000000000'.replace(/0/g,
  () => Math.floor(Math.random() * 16).toString(16)));

// Builds the card into `section`; draw() shows the stored map. The status a
// push or re-read brings goes to the 连接 card (`connection`).
export function keysCard({ vk, keyboard, deviceName, patchKeyboard, section }, connection) {
  const { showStatus, showKeyboardError } = connection;
  const board = el('div', { class: 'keyboard-map', role: 'group', 'aria-label': '按键布局' });
  const keyButtons = new Map();
  for (const key of KEYS) {
    const b = el('button', { type: 'button', class: 'keyboard-key', 'data-key': key });
    keyButtons.set(key, b);
    board.append(b);
  }
  const encoder = el('div', { class: 'keyboard-encoder', role: 'group', 'aria-label': '旋钮' });
  for (const [part] of ENCODER) {
    const b = el('button', { type: 'button', class: 'keyboard-key', 'data-encoder': part });
    keyButtons.set(`encoder.${part}`, b);
    encoder.append(b);
  }
  const editor = el('div', { class: 'keyboard-editor', hidden: true, role: 'group', 'aria-label': '按键动作' });
  const mapInd = indicator();
  const pushButton = button('写入键盘', { class: 'primary' });
  const pushInd = indicator();
  const readBack = el('dl', { class: 'facts', id: 'keyboard-readback', hidden: true });
  // A write the keyboard did not confirm: what it means, and a read of the keyboard to check it.
  const unconfirmed = el('p', { class: 'note-warn small', id: 'keyboard-unconfirmed', role: 'status', hidden: true });
  const recheck = button('重新读取键盘状态', { hidden: true });
  const recheckInd = indicator();
  section.append(card('按键',
    el('p', { class: 'muted small' }, '点一个按键或旋钮，选择它的动作；改好后写入键盘。'),
    el('div', { class: 'keyboard-board' }, board, encoder),
    editor, mapInd.node,
    el('div', { class: 'actions' }, describedBy(pushButton, pushInd), pushInd.node),
    readBack, unconfirmed,
    el('div', { class: 'actions' }, describedBy(recheck, recheckInd), recheckInd.node)));

  const profile = () => keyboard()?.profiles?.[0];
  const slotLabel = (slot) => (slot.startsWith('encoder.')
    ? ENCODER.find(([p]) => `encoder.${p}` === slot)[1] : `按键 ${slot.slice(3)}`);
  const actionOf = (slot) => {
    const p = profile();
    if (!p) return undefined;
    return slot.startsWith('encoder.') ? p.encoder?.[slot.slice(8)] : p.keys?.[slot]?.press;
  };
  const drawMap = () => {
    const hostActions = keyboard()?.host_actions ?? {};
    for (const [slot, b] of keyButtons) {
      const text = actionText(actionOf(slot), hostActions);
      b.replaceChildren(el('span', { class: 'keyboard-key-name' }, slotLabel(slot)), el('span', {}, text));
      b.setAttribute('aria-label', `${slotLabel(slot)}：${text}`);
    }
  };
  const saveAction = (slot, action, hostAction) => saveWith(mapInd, () => {
    const current = keyboard();
    if (!current) throw new Error('设置尚未读取');
    const [first, ...rest] = current.profiles;
    const next = slot.startsWith('encoder.')
      ? { ...first, encoder: { ...first.encoder, [slot.slice(8)]: action } }
      : { ...first, keys: { ...first.keys, [slot]: { ...(first.keys[slot] ?? {}), press: action } } };
    const change = { profiles: [next, ...rest] };
    if (hostAction) change.host_actions = { ...current.host_actions, ...hostAction };
    return patchKeyboard(change);
  }, '已保存，写入键盘后生效');

  let apps = null;
  // The open editor's hotkey recording, ended with the editor or the section.
  let editorHotkey = null;
  window.addEventListener('vk:section-shown', ({ detail }) => { if (detail !== 'keyboard') editorHotkey?.cancel?.(); });
  const openEditor = async (slot) => {
    editorHotkey?.cancel?.();
    for (const [s, b] of keyButtons) b.setAttribute('aria-pressed', String(s === slot));
    const current = actionOf(slot);
    const kind = el('select', { 'aria-label': `${slotLabel(slot)}的动作` },
      ...BUILTIN_ACTIONS.map(([v, t]) => el('option', { value: v }, t)),
      el('option', { value: 'hotkey' }, '快捷键'), el('option', { value: 'text' }, '输入文字'),
      el('option', { value: 'app' }, '打开应用'));
    const value = el('input', { type: 'text', 'aria-label': '要输入的文字', hidden: true });
    // A hotkey is recorded by pressing it, or typed where recording cannot
    // serve (without Accessibility trust, or for Esc, which ends a
    // recording); either way kept in the keyboard's syntax.
    const hotkey = keyCaps('快捷键', {
      record: recordHotkey(vk, mapInd),
      onChange: (text) => { hotkey.value = keyboardHotkey(text); typed.value = ''; typedInd.clear(); },
    });
    const typed = el('input', { type: 'text', 'aria-label': '输入快捷键', placeholder: '或输入，如 Meta+Shift+Return',
      autocomplete: 'off', spellcheck: 'false', hidden: true });
    // What the typed shortcut lacks is said beside it; only names the keyboard knows are taken.
    const typedInd = indicator();
    describedBy(typed, typedInd);
    const takeTyped = () => {
      if (typed.value.trim() === '') return true;
      const { hotkey: text, unknown } = typedKeyboardShortcut(typed.value);
      if (text === '') { typedInd.error(HOTKEY_MISSING); return false; }
      if (unknown.length > 0) { typedInd.error(hotkeyUnknownText(unknown)); return false; }
      hotkey.value = text;
      typedInd.clear();
      mapInd.clear();
      return true;
    };
    typed.addEventListener('change', takeTyped);
    editorHotkey = hotkey;
    const appSelect = el('select', { 'aria-label': '要打开的应用', hidden: true });
    const appPath = el('input', { type: 'text', 'aria-label': '应用路径', placeholder: '/Applications/…app', hidden: true });
    const apply = button('确定', { class: 'primary' });
    const close = button('关闭');
    const showFields = () => {
      value.hidden = kind.value !== 'text';
      hotkey.node.hidden = kind.value !== 'hotkey';
      typed.hidden = kind.value !== 'hotkey';
      typedInd.node.hidden = kind.value !== 'hotkey';
      if (kind.value !== 'hotkey') hotkey.cancel?.();
      appSelect.hidden = kind.value !== 'app';
      appPath.hidden = kind.value !== 'app';
    };
    if (typeof current === 'string' && !current.startsWith(HOST_PREFIX)) kind.value = current;
    else if (typeof current === 'string') kind.value = 'app';
    else if (current?.hotkey !== undefined) { kind.value = 'hotkey'; hotkey.value = current.hotkey; }
    else if (current?.text !== undefined) { kind.value = 'text'; value.value = current.text; }
    kind.addEventListener('change', async () => {
      showFields();
      if (kind.value === 'app' && apps === null) {
        try { apps = await vk.invoke('list_host_applications'); } catch (e) { apps = []; mapInd.error(e); }
        appSelect.replaceChildren(el('option', { value: '' }, apps.length ? '选择应用…' : '没有找到应用，请填写路径'),
          ...apps.map((a, i) => el('option', { value: String(i) }, a.display_name)));
      }
    });
    apply.addEventListener('click', async () => {
      if (kind.value === 'hotkey') {
        if (!takeTyped()) { typed.focus(); return; }
        if (hotkey.value === '') { mapInd.error(HOTKEY_MISSING); return; }
        // One stored before the keyboard's names were checked is not sent on.
        const { unknown } = typedKeyboardShortcut(hotkey.value);
        if (unknown.length > 0) { typedInd.error(hotkeyUnknownText(unknown)); typed.focus(); return; }
        await saveAction(slot, { hotkey: hotkey.value });
      } else if (kind.value === 'text') {
        if (value.value.trim() === '') { mapInd.error('请填写要输入的文字'); return; }
        await saveAction(slot, { text: value.value });
      } else if (kind.value === 'app') {
        let app = appSelect.value !== '' ? apps?.[Number(appSelect.value)] : null;
        if (!app) {
          if (appPath.value.trim() === '') { mapInd.error('请选择应用或填写应用路径'); return; }
          try { app = await vk.invoke('describe_host_application', { path: appPath.value.trim() }); } catch (e) {
            mapInd.error(e); return;
          }
        }
        const id = newId();
        await saveAction(slot, `${HOST_PREFIX}${id}`,
          { [id]: { kind: 'launch_application', display_name: app.display_name, target: app.target } });
      } else {
        await saveAction(slot, kind.value);
      }
    });
    close.addEventListener('click', () => {
      hotkey.cancel?.();
      editor.hidden = true;
      for (const b of keyButtons.values()) b.setAttribute('aria-pressed', 'false');
      // Back to the key the editor was for.
      keyButtons.get(slot).focus();
    });
    editor.replaceChildren(el('h3', {}, slotLabel(slot)),
      el('div', { class: 'actions' }, kind, value, hotkey.node, typed, appSelect, appPath, apply, close, typedInd.node));
    showFields();
    editor.hidden = false;
    kind.focus();
  };
  for (const [slot, b] of keyButtons) b.addEventListener('click', () => openEditor(slot));

  let lastPush = null;
  const offerRecheck = (text) => {
    unconfirmed.textContent = text;
    unconfirmed.hidden = false;
    recheck.hidden = false;
    recheckInd.clear();
  };
  recheck.addEventListener('click', async () => {
    recheck.disabled = true;
    recheckInd.saving();
    recheckInd.node.textContent = '正在读取…';
    try {
      const read = await vk.invoke('read_ai_keyboard_status', { preferredDeviceName: deviceName() });
      showStatus(read.status);
      const s = read.status;
      if (!s) { recheckInd.error(read.message || '键盘没有回复状态，请保持键盘连接后再试'); return; }
      if (lastPush && s.bytes === lastPush.bytes && s.saved) {
        recheckInd.saved('键盘上的配置与这次写入一致');
        unconfirmed.hidden = true;
        recheck.hidden = true;
      } else {
        recheckInd.warn(lastPush ? `键盘上的配置仍是 ${s.bytes} 字节，与这次写入不一致，请再写入一次` : '已读取');
      }
    } catch (e) {
      showKeyboardError(e, recheckInd);
    } finally {
      recheck.disabled = false;
    }
  });

  pushButton.addEventListener('click', async () => {
    const current = keyboard();
    if (!current) return;
    pushButton.disabled = true;
    pushInd.saving();
    readBack.hidden = true;
    unconfirmed.hidden = true;
    recheck.hidden = true;
    recheckInd.clear();
    try {
      const config = deviceConfig(current, { sleep: connection.lastStatus()?.capabilities?.auto_sleep_v1 === true });
      const pushed = await vk.invoke('push_ai_keyboard_config',
        { configJson: JSON.stringify(config), preferredDeviceName: deviceName() });
      lastPush = pushed;
      if (pushed.confirmed) pushInd.saved('已写入，键盘已确认');
      else {
        pushInd.warn('已写入，键盘尚未确认');
        offerRecheck(unconfirmedText(pushed));
      }
      section.dataset.pushConfirmed = String(pushed.confirmed);
      const rows = [['通过', TRANSPORT_TEXT[pushed.transport] ?? '未知'], ['写入大小', `${pushed.bytes} 字节`],
        ['键盘确认', pushed.confirmed ? '已确认' : '未确认']];
      if (pushed.status) {
        showStatus(pushed.status);
        rows.push(['键盘上的配置', `${pushed.status.bytes} 字节，${pushed.status.saved ? '已保存' : '未保存'}`]);
      }
      readBack.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
      readBack.hidden = false;
    } catch (e) {
      showKeyboardError(e, pushInd);
      lastPush = null;
      if (shouldReadStatusFirst(keyboardError(e))) {
        offerRecheck('这次写入可能已经到达键盘。请先读取键盘状态，确认后再决定是否重新写入。');
      }
    } finally {
      pushButton.disabled = false;
    }
  });

  return { draw: drawMap };
}
