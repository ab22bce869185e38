// 键盘's 连接 card: the connection (polled while the section is shown), a
// read of the keyboard's status as it reports it (once the keyboard has gone
// since, with when it was read), and the recovery button of a
// keyboard error whose recovery is a settings pane (a restart is left to the
// message: restarting is the start-up flow's).
import { el, errorText, timeText } from '../dom.js';
import { badge, button, card, describedBy, indicator } from '../controls.js';
import { keyboardError, recoveryButton } from '../keyboard_error.js';
import { isShown } from '../main_window.js';

const CONNECTION_POLL_MS = 2000;

const CONNECTION_TEXT = {
  connected: ['已连接', 'ok'], disconnected: ['未连接', 'warn'], not_found: ['未找到键盘', 'warn'],
  paired_not_connected: ['已配对，未连接', 'warn'], error: ['无法检测', 'error'],
};
export const TRANSPORT_TEXT = { usb: 'USB', bluetooth: '蓝牙' };
const RECOVERY_TEXT = {
  open_input_monitoring_settings: '打开输入监控设置', repair_bluetooth_pairing: '打开蓝牙设置',
};

// Builds the card into `section`. Gives the connection's poll, the status
// shown (showStatus, lastStatus) and showKeyboardError, which the 按键 card's
// push and re-read share.
export function connectionCard({ vk, deviceName, section }) {
  const state = badge('正在检测…');
  const detail = el('p', { class: 'status-line', id: 'keyboard-detail' });
  const readButton = button('读取键盘状态');
  const readInd = indicator();
  const bluetooth = button('打开蓝牙设置');
  const facts = el('dl', { class: 'facts', id: 'keyboard-status', hidden: true });
  const age = el('p', { class: 'muted small', id: 'keyboard-status-age', hidden: true });
  const recovery = button('', { hidden: true });
  section.append(card('连接',
    el('div', { class: 'actions' }, el('span', {}, '连接状态'), state.node),
    detail,
    el('div', { class: 'actions' }, describedBy(readButton, readInd), bluetooth, recovery, readInd.node),
    age, facts));

  let lastStatus = null;
  // When the facts shown were read, and whether the keyboard went away since:
  // then they are what it said then, not what it is now.
  let readAt = 0;
  let stale = false;
  let connected = true;
  const showAge = () => {
    age.hidden = !lastStatus || !stale;
    facts.dataset.stale = String(!age.hidden);
    if (age.hidden) return;
    age.textContent = connected ? `上次读取于 ${timeText(readAt)}，之后键盘断开过，请点“读取键盘状态”更新。`
      : `上次读取于 ${timeText(readAt)}，键盘现在未连接。`;
  };
  const showConnected = (now) => {
    connected = now;
    if (!now) stale = true;
    showAge();
  };
  const showStatus = (status) => {
    lastStatus = status;
    readAt = Date.now();
    stale = false;
    showAge();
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
      showConnected(c.status === 'connected');
    } catch (e) {
      state.set('无法检测', 'error');
      detail.textContent = errorText(e);
      showConnected(false);
    }
    if (isShown('keyboard')) connectionTimer = setTimeout(pollConnection, CONNECTION_POLL_MS);
  };

  return { poll: pollConnection, showStatus, showKeyboardError, lastStatus: () => lastStatus };
}
