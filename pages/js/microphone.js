// The main page's computer microphone section: the input devices with the one
// a recording would use, the stored choice (the system default or a device),
// and the microphone test with its level meter. The test part of the snapshot
// is replaced by what the test commands answer; level and error events of
// another test are ignored; "computer-microphone-test-stopped" for this test
// ends it on the page (for another one the snapshot is read again); closing
// the page stops this page's test.
import { el, errorText } from './dom.js';

const SYSTEM_DEFAULT = '';

export function startMicrophone({ root = document.getElementById('app'), vk = window.__VK__ } = {}) {
  const view = {
    section: el('section', { id: 'microphone' }),
    select: el('select', { id: 'microphone-device' }),
    effective: el('p', { id: 'microphone-effective' }),
    test: el('button', { id: 'microphone-test', type: 'button' }, '测试麦克风'),
    meter: el('meter', { id: 'microphone-level', min: '0', max: '1', value: '0' }),
    signal: el('span', { id: 'microphone-signal' }),
    error: el('p', { id: 'microphone-error', role: 'alert', hidden: '' }),
  };
  view.section.append(el('h2', {}, '电脑麦克风'), view.select, view.effective, view.test, view.meter, view.signal,
    view.error);
  root.append(view.section);

  let snapshot = null;
  const testId = () => (snapshot?.test?.active ? snapshot.test.session_id : null);
  const fail = (e) => { view.error.textContent = errorText(e); view.error.hidden = false; };

  const renderTest = () => {
    const active = testId() !== null;
    view.test.textContent = active ? '停止测试' : '测试麦克风';
    view.section.dataset.testActive = String(active);
    if (!active) { view.meter.value = 0; view.signal.textContent = ''; }
  };
  const render = () => {
    const options = [el('option', { value: SYSTEM_DEFAULT }, '跟随系统默认')];
    for (const d of snapshot.devices) options.push(el('option', { value: d.id }, d.is_system_default ? `${d.name}（系统默认）` : d.name));
    if (snapshot.selected_device_id && !snapshot.devices.some((d) => d.id === snapshot.selected_device_id)) {
      options.push(el('option', { value: snapshot.selected_device_id }, `${snapshot.selected_device_name ?? snapshot.selected_device_id}（不可用）`));
    }
    view.select.replaceChildren(...options);
    view.select.value = snapshot.selected_device_id ?? SYSTEM_DEFAULT;
    view.effective.textContent = snapshot.effective_device_name
      ? `当前使用: ${snapshot.effective_device_name}${snapshot.fallback_reason ? '（所选麦克风不可用，已改用系统默认）' : ''}`
      : '未检测到可用麦克风';
    view.section.dataset.permission = snapshot.permission_status;
    renderTest();
  };
  const show = (next) => { snapshot = next; render(); view.error.hidden = true; };
  const setTest = (test) => { if (snapshot) { snapshot = { ...snapshot, test }; renderTest(); } };
  const reload = () => vk.invoke('get_computer_microphone_snapshot').then(show, fail);

  view.select.addEventListener('change', async () => {
    try {
      show(await vk.invoke('set_computer_microphone_selection', { deviceId: view.select.value || null }));
    } catch (e) {
      fail(e);
      if (snapshot) render();
    }
  });
  view.test.addEventListener('click', async () => {
    try {
      const id = testId();
      setTest(id === null
        ? await vk.invoke('start_computer_microphone_test')
        : await vk.invoke('stop_computer_microphone_test', { expectedSessionId: id }));
      view.error.hidden = true;
    } catch (e) {
      fail(e);
    }
  });

  vk.listen('computer-microphone-changed', ({ payload }) => show(payload));
  vk.listen('computer-microphone-test-level', ({ payload }) => {
    if (payload.session_id !== testId()) return;
    view.meter.value = payload.level;
    view.signal.textContent = payload.has_signal ? '有声音' : '没有声音';
    view.section.dataset.hasSignal = String(payload.has_signal);
  });
  vk.listen('computer-microphone-test-error', ({ payload }) => {
    if (payload.session_id === testId()) fail(payload.message);
  });
  vk.listen('computer-microphone-test-stopped', ({ payload }) => {
    if (payload.session_id === testId()) {
      setTest({ active: false, session_id: null, device_id: null, device_name: null });
      view.section.dataset.stopReason = payload.reason;
    } else {
      reload();
    }
  });
  window.addEventListener('pagehide', () => {
    const id = testId();
    if (id !== null) vk.invoke('stop_computer_microphone_test', { expectedSessionId: id }).catch(() => {});
  });
  reload();
  return view;
}

