// 麦克风: the computer microphone (the input devices with the one a recording
// would use, the stored choice: the system default or a device) with its test
// and live level meter, and where recordings take their sound from (the
// computer or the keyboard over Wi-Fi or Bluetooth).
//
// The test part of the snapshot is replaced by what the test commands answer;
// level and error events of another test are ignored;
// "computer-microphone-test-stopped" for this test ends it on the page (for
// another one the snapshot is read again); closing the page stops this page's
// test. The permission is read again whenever it may have changed (a request
// in any window, the focus back from System Settings), and
// "computer-microphone-refresh-requested" reloads the whole snapshot.
import { el } from '../dom.js';
import { button, card, describedBy, indicator, saveWith, segmented, settingRow } from '../controls.js';
import { settingsStore } from '../settings_store.js';
import { SOURCE_TEXT } from './home.js';
import { onPermissionsChanged } from '../onboarding.js';

const SYSTEM_DEFAULT = '';
export const SOURCES = Object.entries(SOURCE_TEXT).map(([value, label]) => ({ value, label }));
const PERMISSION_TEXT = { denied: '麦克风权限被拒绝：请在系统设置中允许 Vellumkey 使用麦克风。',
  not_determined: '还没有请求麦克风权限。', restricted: '麦克风权限受到限制。' };

export function start(panel, { vk = window.__VK__ } = {}) {
  const select = el('select', { id: 'microphone-device', translate: 'no' });
  const selectInd = indicator();
  const effective = el('p', { id: 'microphone-effective', class: 'status-line' });
  const permission = el('p', { class: 'alert', hidden: true });
  const test = button('测试麦克风', { id: 'microphone-test' });
  const meter = el('meter', { id: 'microphone-level', min: '0', max: '1', value: '0', 'aria-label': '输入音量' });
  const signal = el('span', { id: 'microphone-signal', class: 'indicator' });
  const testInd = indicator();
  const section = el('section', { id: 'microphone' }, el('h1', {}, '麦克风'));
  const sourceInd = indicator();
  const store = settingsStore(vk);
  const source = segmented('录音来源', SOURCES, (value) => saveWith(sourceInd, () => {
    const keyboard = store.current?.ai_keyboard;
    if (!keyboard) throw new Error('设置尚未读取');
    return store.patch({ ai_keyboard: { ...keyboard, microphone_source: value } });
  }));
  store.subscribe((s) => { source.value = s.ai_keyboard?.microphone_source ?? 'computer'; });

  section.append(
    card('电脑麦克风',
      settingRow('使用的麦克风', select, { indicator: selectInd }),
      effective, permission,
      el('h3', {}, '测试'),
      el('p', { class: 'muted small' }, '对着麦克风说话，音量条会跟着动。'),
      el('div', { class: 'actions' }, describedBy(test, testInd), meter, signal, testInd.node)),
    card('录音来源',
      settingRow('录音来源', source, { indicator: sourceInd, hint: '听写时从哪里收音；用键盘收音需要连接键盘' })));
  panel.append(section);

  let snapshot = null;
  const testId = () => (snapshot?.test?.active ? snapshot.test.session_id : null);

  const renderPermission = () => {
    section.dataset.permission = snapshot.permission_status;
    permission.textContent = PERMISSION_TEXT[snapshot.permission_status] ?? '';
    permission.hidden = permission.textContent === '';
  };
  const renderTest = () => {
    const active = testId() !== null;
    test.textContent = active ? '停止测试' : '测试麦克风';
    section.dataset.testActive = String(active);
    if (!active) { meter.value = 0; signal.textContent = ''; }
  };
  const render = () => {
    const options = [el('option', { value: SYSTEM_DEFAULT }, '跟随系统默认')];
    for (const d of snapshot.devices) {
      options.push(el('option', { value: d.id }, d.is_system_default ? `${d.name}（系统默认）` : d.name));
    }
    if (snapshot.selected_device_id && !snapshot.devices.some((d) => d.id === snapshot.selected_device_id)) {
      options.push(el('option', { value: snapshot.selected_device_id },
        `${snapshot.selected_device_name ?? '所选麦克风'}（不可用）`));
    }
    select.replaceChildren(...options);
    select.value = snapshot.selected_device_id ?? SYSTEM_DEFAULT;
    // The device's name is the system's, not the page's words.
    if (snapshot.effective_device_name) {
      effective.replaceChildren('当前使用：', el('span', { translate: 'no' }, snapshot.effective_device_name),
        snapshot.fallback_reason ? '（所选麦克风不可用，已改用系统默认）' : '');
    } else {
      effective.textContent = '未检测到可用麦克风';
    }
    renderPermission();
    renderTest();
  };
  const show = (next) => { snapshot = next; render(); };
  const setTest = (t) => { if (snapshot) { snapshot = { ...snapshot, test: t }; renderTest(); } };
  const reload = () => vk.invoke('get_computer_microphone_snapshot').then(show, (e) => selectInd.error(e));

  select.addEventListener('change', async () => {
    const done = await saveWith(selectInd,
      () => vk.invoke('set_computer_microphone_selection', { deviceId: select.value || null }));
    if (done) show(done); else if (snapshot) render();
  });
  test.addEventListener('click', async () => {
    const id = testId();
    testInd.clear();
    try {
      setTest(id === null
        ? await vk.invoke('start_computer_microphone_test')
        : await vk.invoke('stop_computer_microphone_test', { expectedSessionId: id }));
    } catch (e) {
      testInd.error(e);
    }
  });

  vk.listen('computer-microphone-changed', ({ payload }) => show(payload));
  vk.listen('computer-microphone-test-level', ({ payload }) => {
    if (payload.session_id !== testId()) return;
    meter.value = payload.level;
    signal.textContent = payload.has_signal ? '有声音' : '没有声音';
    section.dataset.hasSignal = String(payload.has_signal);
  });
  vk.listen('computer-microphone-test-error', ({ payload }) => {
    if (payload.session_id === testId()) testInd.error(payload.message);
  });
  vk.listen('computer-microphone-test-stopped', ({ payload }) => {
    if (payload.session_id === testId()) {
      setTest({ active: false, session_id: null, device_id: null, device_name: null });
      section.dataset.stopReason = payload.reason;
    } else {
      reload();
    }
  });
  onPermissionsChanged(vk, () => vk.invoke('check_microphone_permission').then((status) => {
    if (snapshot) { snapshot = { ...snapshot, permission_status: status }; renderPermission(); }
  }, () => {}));
  vk.listen('computer-microphone-refresh-requested', () => reload());
  window.addEventListener('pagehide', () => {
    const id = testId();
    if (id !== null) vk.invoke('stop_computer_microphone_test', { expectedSessionId: id }).catch(() => {});
  });
  reload();
  return section;
}
