// 键盘: the hardware keyboard. Its connection (polled while the section is
// shown), its status as it reports it, the stored device name, sleep time and
// Wi-Fi settings (with what this computer suggests), the key map drawn as the
// keyboard is (eight keys and the encoder; a click on one chooses its action),
// the push of that configuration with the keyboard's read-back, the keyboard
// microphone test and the Bluetooth audio probe. A keyboard error whose
// recovery is a settings pane gets its button (a restart is left to the
// message: restarting is the start-up flow's).
import { el, errorText } from '../dom.js';
import { badge, button, card, describedBy, indicator, keyCaps, saveWith, settingRow } from '../controls.js';
import { recordHotkey } from '../hotkey_capture.js';
import { hotkeyText, keyboardHotkey } from '../keys.js';
import { keyboardError, recoveryButton, shouldReadStatusFirst } from '../keyboard_error.js';
import { settingsStore } from '../settings_store.js';
import { isShown } from '../main_window.js';

const CONNECTION_POLL_MS = 2000;
const MIC_POLL_MS = 500;
const PROBE_POLL_MS = 500;
const PROBE_SECONDS = 5;
// How long the microphone test waits for the keyboard's first packet before saying what is missing.
const MIC_QUIET_MS = 5000;

const CONNECTION_TEXT = {
  connected: ['已连接', 'ok'], disconnected: ['未连接', 'warn'], not_found: ['未找到键盘', 'warn'],
  paired_not_connected: ['已配对，未连接', 'warn'], error: ['无法检测', 'error'],
};
const TRANSPORT_TEXT = { usb: 'USB', bluetooth: '蓝牙' };
const SLEEP_CHOICES = [[5, '5 分钟'], [10, '10 分钟'], [15, '15 分钟'], [30, '30 分钟'], [60, '60 分钟'], [0, '从不']];
const RECOVERY_TEXT = {
  open_input_monitoring_settings: '打开输入监控设置', repair_bluetooth_pairing: '打开蓝牙设置',
};
const PROBE_PHASE_TEXT = {
  idle: '未开始', starting: '正在开始…', connecting: '正在连接…', streaming: '正在接收…', running: '正在接收…',
  stopping: '正在停止…', completed: '已完成', stopped: '已停止', failed: '失败', cancelled: '已取消',
};

// What a key can do, by its stored name.
export const BUILTIN_ACTIONS = Object.freeze([
  ['voice_ptt_hold', '按住说话'], ['edit_ptt_hold', '按住编辑'], ['select_all', '全选'], ['copy', '复制'],
  ['paste', '粘贴'], ['undo', '撤销'], ['scroll_axis_toggle', '切换滚动方向'], ['disabled', '不使用'],
]);
const BUILTIN_TEXT = Object.fromEntries(BUILTIN_ACTIONS);
const KEYS = ['KEY1', 'KEY2', 'KEY3', 'KEY4', 'KEY5', 'KEY6', 'KEY7', 'KEY8'];
const ENCODER = [['left', '旋钮左转'], ['press', '旋钮按下'], ['right', '旋钮右转']];
const HOST_PREFIX = 'host_action:';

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
  if (action && typeof action.text === 'string') return `输入「${action.text}」`;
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

// What the keyboard microphone test is missing when no packet came: from the
// keyboard settings, then from what the listener heard of the keyboard.
export function micQuietText(keyboard, status) {
  if (!keyboard?.wifi_ssid?.trim()) return '还没有收到键盘的声音：键盘还没有设置 Wi-Fi。请在「键盘设置」里填写 Wi-Fi 名称和密码，再点「写入键盘」。';
  if (!keyboard.audio_host?.trim() || !keyboard.audio_port) {
    return '还没有收到键盘的声音：还没有填写电脑地址和音频端口。请点「填入本机网络」，再点「写入键盘」。';
  }
  if (!status.wifi_control_peer) {
    return '还没有收到键盘的声音：键盘没有通过 Wi-Fi 连上这台电脑。请点「写入键盘」把 Wi-Fi 设置写入键盘，并确认键盘和电脑连着同一个 Wi-Fi。';
  }
  if (!status.wifi_control_ready) return '还没有收到键盘的声音：键盘的 Wi-Fi 连接已经中断。请唤醒键盘，确认它仍在同一个 Wi-Fi 里。';
  return '键盘已通过 Wi-Fi 连上，但还没有发来声音。请对着键盘说话，或停止后重新测试。';
}

const newId = () => (crypto.randomUUID ? crypto.randomUUID() : '00000000-0000-4000-8000-000000000000'.replace(/0/g,
  () => Math.floor(Math.random() * 16).toString(16)));

export function start(panel, { vk = window.__VK__ } = {}) {
  const store = settingsStore(vk);
  const keyboard = () => store.current?.ai_keyboard;
  const deviceName = () => keyboard()?.device_name || 'Vellumkey AI';
  const patchKeyboard = (change) => {
    const current = keyboard();
    if (!current) throw new Error('设置尚未读取');
    return store.patch({ ai_keyboard: { ...current, ...change } });
  };
  const section = el('section', { id: 'keyboard' }, el('h1', {}, '键盘'));

  // Connection and status.
  const state = badge('正在检测…');
  const detail = el('p', { class: 'status-line', id: 'keyboard-detail' });
  const readButton = button('读取键盘状态');
  const readInd = indicator();
  const bluetooth = button('打开蓝牙设置');
  const facts = el('dl', { class: 'facts', id: 'keyboard-status', hidden: true });
  const recovery = button('', { hidden: true });
  section.append(card('连接',
    el('div', { class: 'actions' }, el('span', {}, '连接状态'), state.node),
    detail,
    el('div', { class: 'actions' }, describedBy(readButton, readInd), bluetooth, recovery, readInd.node),
    facts));

  let lastStatus = null;
  const showStatus = (status) => {
    lastStatus = status;
    facts.hidden = !status;
    if (!status) { facts.replaceChildren(); return; }
    const battery = status.battery_percent !== null && status.battery_percent !== undefined
      ? `${status.battery_percent}%` : '未报告';
    const rows = [['固件版本', status.firmware || '未知'], ['电量', battery],
      ['配置', status.saved ? '已保存在键盘上' : '尚未保存'],
      ['休眠时长', status.sleep_after_minutes === null || status.sleep_after_minutes === undefined ? '未报告'
        : status.sleep_after_minutes === 0 ? '从不' : `${status.sleep_after_minutes} 分钟`],
      ['调整休眠', status.capabilities?.auto_sleep_v1 ? '支持' : '不支持']];
    facts.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
  };
  const showKeyboardError = (e, ind) => {
    ind.error(e);
    const found = recoveryButton(keyboardError(e));
    const rec = found && RECOVERY_TEXT[found] ? found : null;
    recovery.hidden = rec === null;
    if (rec) { recovery.textContent = RECOVERY_TEXT[rec]; recovery.dataset.recovery = rec; }
  };
  recovery.addEventListener('click', () => {
    const rec = recovery.dataset.recovery;
    if (rec === 'repair_bluetooth_pairing') vk.invoke('open_bluetooth_settings').catch((e) => readInd.error(e));
    else if (rec === 'open_input_monitoring_settings') vk.invoke('open_input_monitoring_settings').catch((e) => readInd.error(e));
  });
  readButton.addEventListener('click', async () => {
    readButton.disabled = true;
    readInd.saving();
    recovery.hidden = true;
    try {
      const read = await vk.invoke('read_ai_keyboard_status', { preferredDeviceName: deviceName() });
      showStatus(read.status);
      if (read.message) readInd.error(read.message); else readInd.saved('已读取');
      section.dataset.transport = read.transport ?? '';
    } catch (e) {
      showKeyboardError(e, readInd);
    } finally {
      readButton.disabled = false;
    }
  });
  bluetooth.addEventListener('click', () => vk.invoke('open_bluetooth_settings').catch((e) => readInd.error(e)));

  let connectionTimer = null;
  const pollConnection = async () => {
    clearTimeout(connectionTimer);
    if (!isShown('keyboard')) return;
    try {
      const c = await vk.invoke('get_ai_keyboard_connection_state', { preferredDeviceName: deviceName() });
      const [text, tone] = CONNECTION_TEXT[c.status] ?? ['未知', ''];
      state.set(c.status === 'connected' && c.transport ? `${text}（${TRANSPORT_TEXT[c.transport] ?? c.transport}）` : text, tone);
      // A failed detection's text carries the diagnosis after its sentence (tool codes, errno texts): the sentence is the user's.
      detail.textContent = c.status === 'error' ? (c.detail ?? '').split(/\[|；/)[0].trim() : c.detail ?? '';
      section.dataset.connection = c.status;
    } catch (e) {
      state.set('无法检测', 'error');
      detail.textContent = errorText(e);
    }
    if (isShown('keyboard')) connectionTimer = setTimeout(pollConnection, CONNECTION_POLL_MS);
  };

  // Settings.
  const nameInput = el('input', { type: 'text', 'aria-label': '键盘名称', maxlength: '64' });
  const nameInd = indicator();
  nameInput.addEventListener('change', () => {
    const value = nameInput.value.trim();
    if (value === '') { nameInd.error('请输入键盘名称'); return; }
    saveWith(nameInd, () => patchKeyboard({ device_name: value }));
  });
  const sleepSelect = el('select', { 'aria-label': '自动休眠' },
    ...SLEEP_CHOICES.map(([v, t]) => el('option', { value: String(v) }, t)));
  const sleepInd = indicator();
  sleepSelect.addEventListener('change', () => saveWith(sleepInd, () => patchKeyboard({ sleep_after_minutes: Number(sleepSelect.value) })));
  const ssid = el('input', { type: 'text', 'aria-label': 'Wi-Fi 名称', list: 'keyboard-ssids' });
  const ssids = el('datalist', { id: 'keyboard-ssids' });
  const password = el('input', { type: 'password', 'aria-label': 'Wi-Fi 密码', autocomplete: 'off' });
  const host = el('input', { type: 'text', 'aria-label': '电脑地址' });
  const port = el('input', { type: 'number', min: '1', max: '65535', 'aria-label': '音频端口' });
  const wifiInd = indicator();
  const suggest = button('填入本机网络');
  const warnings = el('p', { class: 'muted small', id: 'keyboard-network-warnings' });
  const saveWifi = () => {
    const p = Number(port.value);
    if (!Number.isInteger(p) || p < 1 || p > 65535) { wifiInd.error('端口应在 1 到 65535 之间'); return; }
    saveWith(wifiInd, () => patchKeyboard({ wifi_ssid: ssid.value.trim(), wifi_password: password.value,
      audio_host: host.value.trim(), audio_port: p }));
  };
  for (const input of [ssid, password, host, port]) input.addEventListener('change', saveWifi);
  suggest.addEventListener('click', async () => {
    wifiInd.clear();
    try {
      const d = await vk.invoke('get_ai_keyboard_network_defaults');
      ssids.replaceChildren(...(d.wifi_ssids ?? []).map((s) => el('option', { value: s })));
      if (d.wifi_ssid) ssid.value = d.wifi_ssid;
      if (d.audio_host) host.value = d.audio_host;
      if (d.audio_port) port.value = String(d.audio_port);
      warnings.textContent = (d.warnings ?? []).join('；');
      if (d.wifi_ssid || d.audio_host) saveWifi();
    } catch (e) { wifiInd.error(e); }
  });
  section.append(card('键盘设置',
    settingRow('键盘名称', nameInput, { indicator: nameInd, hint: '连接时按这个名字寻找键盘' }),
    settingRow('自动休眠', sleepSelect, { indicator: sleepInd, hint: '多久不用后键盘进入休眠' }),
    el('h3', {}, 'Wi-Fi 收音'),
    settingRow('Wi-Fi 名称', el('span', {}, ssid, ssids)),
    settingRow('Wi-Fi 密码', password),
    settingRow('电脑地址', host, { hint: '键盘把声音发到这台电脑的局域网地址' }),
    settingRow('音频端口', port),
    el('div', { class: 'actions' }, describedBy(suggest, wifiInd), wifiInd.node),
    warnings));

  // The key map.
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
    // A hotkey is recorded by pressing it, and kept in the keyboard's syntax.
    const hotkey = keyCaps('快捷键', {
      record: recordHotkey(vk, mapInd),
      onChange: (text) => { hotkey.value = keyboardHotkey(text); },
    });
    editorHotkey = hotkey;
    const appSelect = el('select', { 'aria-label': '要打开的应用', hidden: true });
    const appPath = el('input', { type: 'text', 'aria-label': '应用路径', placeholder: '/Applications/…app', hidden: true });
    const apply = button('确定', { class: 'primary' });
    const close = button('关闭');
    const showFields = () => {
      value.hidden = kind.value !== 'text';
      hotkey.node.hidden = kind.value !== 'hotkey';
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
        if (hotkey.value === '') { mapInd.error('请按“录制”，再按下这个键要发送的快捷键'); return; }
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
    });
    editor.replaceChildren(el('h3', {}, slotLabel(slot)),
      el('div', { class: 'actions' }, kind, value, hotkey.node, appSelect, appPath, apply, close));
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
      const config = deviceConfig(current, { sleep: lastStatus?.capabilities?.auto_sleep_v1 === true });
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

  // The keyboard microphone test and the Bluetooth audio probe.
  const micButton = button('测试键盘麦克风');
  const micInd = indicator();
  const micMeter = el('meter', { min: '0', max: '1', value: '0', 'aria-label': '键盘麦克风音量' });
  const micLine = el('span', { class: 'muted small', id: 'keyboard-mic-line' });
  const probeButton = button('测试蓝牙收音');
  const probeInd = indicator();
  const probeLine = el('span', { class: 'muted small', id: 'keyboard-probe-line' });
  section.append(card('键盘麦克风',
    el('p', { class: 'muted small' }, '通过 Wi-Fi 收到键盘的声音时，音量条会跟着动。'),
    el('div', { class: 'actions' }, describedBy(micButton, micInd), micMeter, micLine, micInd.node),
    el('h3', {}, '蓝牙收音测试'),
    el('p', { class: 'muted small' }, `通过蓝牙从键盘收音 ${PROBE_SECONDS} 秒，看声音是否完整。`),
    el('div', { class: 'actions' }, describedBy(probeButton, probeInd), probeLine, probeInd.node)));

  let mic = null;
  let micTimer = null;
  const showMic = (s) => {
    mic = s;
    micButton.textContent = s.active ? '停止测试' : '测试键盘麦克风';
    micButton.setAttribute('aria-label', s.active ? '停止键盘麦克风测试' : '测试键盘麦克风');
    micMeter.value = s.active ? Math.min(1, (s.last_rms ?? 0) * 4) : 0;
    const quiet = s.active && s.packets === 0 && (s.uptime_ms ?? 0) >= MIC_QUIET_MS;
    micLine.textContent = s.active ? (s.packets > 0 ? `已收到 ${s.packets} 个音频包`
      : quiet ? micQuietText(keyboard(), s) : '正在等待键盘的声音…') : '';
    section.dataset.micQuiet = String(quiet);
    section.dataset.micActive = String(s.active);
    if (s.last_error) micInd.error(s.last_error);
  };
  const pollMic = async () => {
    clearTimeout(micTimer);
    if (!mic?.active || !isShown('keyboard')) return;
    try { showMic(await vk.invoke('get_ai_keyboard_mic_test_status')); } catch (e) { micInd.error(e); }
    if (mic?.active) micTimer = setTimeout(pollMic, MIC_POLL_MS);
  };
  micButton.addEventListener('click', async () => {
    micInd.clear();
    try {
      showMic(await vk.invoke(mic?.active ? 'stop_ai_keyboard_mic_test' : 'start_ai_keyboard_mic_test'));
      pollMic();
    } catch (e) { micInd.error(e); }
  });

  let probe = null;
  let probeTimer = null;
  const probeRunning = (p) => p && !['idle', 'completed', 'stopped', 'failed', 'cancelled'].includes(p.phase);
  const showProbe = (p) => {
    probe = p;
    const running = probeRunning(p);
    probeButton.textContent = running ? '停止' : '测试蓝牙收音';
    probeButton.setAttribute('aria-label', running ? '停止蓝牙收音测试' : '测试蓝牙收音');
    const phase = PROBE_PHASE_TEXT[p.phase] ?? '进行中';
    probeLine.textContent = p.phase === 'idle' ? '' : `${phase}，收到 ${p.frames} 帧，丢失 ${p.gap_frames} 帧`;
    section.dataset.probePhase = p.phase;
    if (p.error) probeInd.error(p.error);
  };
  const pollProbe = async () => {
    clearTimeout(probeTimer);
    if (!probeRunning(probe) || !isShown('keyboard')) return;
    try { showProbe(await vk.invoke('get_ai_keyboard_ble_audio_probe_state')); } catch (e) { probeInd.error(e); }
    if (probeRunning(probe)) probeTimer = setTimeout(pollProbe, PROBE_POLL_MS);
  };
  probeButton.addEventListener('click', async () => {
    probeInd.clear();
    try {
      showProbe(probeRunning(probe)
        ? await vk.invoke('stop_ai_keyboard_ble_audio_probe')
        : await vk.invoke('start_ai_keyboard_ble_audio_probe',
          { preferredDeviceName: deviceName(), durationSecs: PROBE_SECONDS }));
      pollProbe();
    } catch (e) { probeInd.error(e); }
  });

  store.subscribe((s) => {
    const k = s.ai_keyboard;
    if (!k) return;
    if (document.activeElement !== nameInput) nameInput.value = k.device_name;
    sleepSelect.value = String(k.sleep_after_minutes ?? 30);
    if (document.activeElement !== ssid) ssid.value = k.wifi_ssid;
    if (document.activeElement !== password) password.value = k.wifi_password;
    if (document.activeElement !== host) host.value = k.audio_host;
    if (document.activeElement !== port) port.value = String(k.audio_port);
    drawMap();
  });
  window.addEventListener('vk:section-shown', ({ detail: id }) => {
    if (id !== 'keyboard') return;
    pollConnection();
    pollMic();
    pollProbe();
  });
  panel.append(section);
  if (isShown('keyboard')) pollConnection();
  vk.invoke('get_ai_keyboard_mic_test_status').then(showMic, () => {});
  vk.invoke('get_ai_keyboard_ble_audio_probe_state').then(showProbe, () => {});
  return section;
}
