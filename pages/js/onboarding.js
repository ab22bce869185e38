// The permissions and the guided start. The three permissions as the system
// answers them now (read again after each request and whenever the window gets
// the focus) with their request buttons, shown in 关于与更新 with the
// input-monitoring settings and the permission assistant's dismissal, and in
// the guide. The guide (the window opens on it until onboarding is completed,
// and 关于与更新 opens it later) takes a new user through five steps, each with
// its state: the permissions, signing in, the voice key and how to use it, a
// microphone test and one practice dictation. The stored onboarding step is
// the step shown, so the guide resumes there; finishing it completes the
// onboarding, which puts the stored step back to 0.
import { el, errorText } from './dom.js';
import { badge, button, card, indicator, saveWith, segmented } from './controls.js';
import { hotkeyCaps, hotkeyText } from './keys.js';
import { settingsStore } from './settings_store.js';
import { pageController, subscribe } from './ptt_page.js';
import { GUIDE, showSection } from './main_window.js';
import { HOTKEY_MODES } from './sections/dictation.js';

const PERMISSIONS = [
  { key: 'accessibility', label: '辅助功能', why: '把文字写进其他应用', request: 'request_accessibility_permission' },
  { key: 'microphone', label: '麦克风', why: '听写时收音', request: 'request_microphone_permission' },
  { key: 'input_monitoring', label: '输入监控', why: '识别快捷键', request: 'request_input_monitoring_permission' },
];

const STATE_TEXT = {
  granted: ['已授权', 'ok'], denied: ['已拒绝', 'error'], not_determined: ['未请求', 'warn'],
  unavailable: ['无法确定', 'warn'], not_applicable: ['不适用', ''],
};

// The permission's state as one text: Accessibility answers a bool.
export function permissionState(status, key) {
  const value = status[key];
  if (key === 'accessibility') return value === true ? 'granted' : 'denied';
  return typeof value === 'string' ? value : 'unavailable';
}

// How long the guide's microphone test hears nothing before it says what to check.
const MIC_QUIET_MS = 4000;

// The guide's steps, in order; the stored onboarding step is an index here.
export const GUIDE_STEPS = Object.freeze([
  { id: 'permissions', title: '授予权限' },
  { id: 'account', title: '登录账号' },
  { id: 'key', title: '认识语音键' },
  { id: 'microphone', title: '测试麦克风' },
  { id: 'practice', title: '练习一次' },
]);

// The step shown for a stored step (one past the last shows the last).
export function guideStep(stored) {
  const n = Number.isInteger(stored) ? stored : 0;
  return Math.max(0, Math.min(n, GUIDE_STEPS.length - 1));
}

// How the voice key is used, in the user's words.
export function voiceKeyText(settings) {
  const key = hotkeyText(settings?.unified_hotkey || 'RightMeta');
  return settings?.hotkey_mode === 'toggle'
    ? `按一下 ${key} 开始说话，说完再按一下结束。`
    : `按住 ${key} 说话，说完松开。`;
}

// Sent on the window when a permission request returned: every part of the
// window that shows a permission reads it again. The core tells every window
// the same of the microphone ("computer-microphone-refresh-requested").
export const PERMISSIONS_CHANGED = 'vk:permissions-changed';

// Calls `read` whenever a permission may have changed: a request of this
// window returned, another window changed the microphone's, or the window got
// the focus back (from System Settings, say).
export function onPermissionsChanged(vk, read) {
  window.addEventListener(PERMISSIONS_CHANGED, read);
  window.addEventListener('focus', read);
  vk.listen('computer-microphone-refresh-requested', read);
}

// The permission rows: their states and request buttons. `ids` gives the rows
// the element ids the 关于与更新 section has always had.
function permissionList(vk, { fail, ok, ids = false, onStatus = () => {} }) {
  const rows = {};
  const node = el('div', { class: 'permission-list', id: ids ? 'onboarding-permissions' : null });
  for (const p of PERMISSIONS) {
    const state = badge('…');
    if (ids) state.node.id = `permission-${p.key}`;
    state.node.dataset.permission = p.key;
    const request = el('button', { id: ids ? `request-${p.key}` : null, type: 'button', 'aria-label': `请求${p.label}权限` },
      '请求权限');
    rows[p.key] = { state, request };
    node.append(el('div', { class: 'row' },
      el('div', { class: 'row-label' }, p.label, el('span', { class: 'row-hint' }, p.why)),
      el('div', { class: 'row-control' }, state.node, request)));
  }
  const show = (status) => {
    const states = {};
    for (const p of PERMISSIONS) {
      const state = permissionState(status, p.key);
      const [text, tone] = STATE_TEXT[state] ?? ['无法确定', 'warn'];
      rows[p.key].state.set(text, tone);
      rows[p.key].state.node.dataset.state = state;
      rows[p.key].request.hidden = !ids && state === 'granted';
      // Nothing to ask for once the permission is given (or does not apply).
      rows[p.key].request.disabled = state === 'granted' || state === 'not_applicable';
      states[p.key] = state;
    }
    onStatus(states);
  };
  const refresh = () => vk.invoke('check_all_permissions').then(show, fail);
  for (const p of PERMISSIONS) {
    const b = rows[p.key].request;
    b.addEventListener('click', async () => {
      b.disabled = true;
      try {
        const answer = await vk.invoke(p.request);
        ok();
        rows[p.key].state.node.dataset.requested = String(answer);
      } catch (e) {
        fail(e);
      }
      b.disabled = false;
      await refresh();
      window.dispatchEvent(new CustomEvent(PERMISSIONS_CHANGED, { detail: node }));
    });
  }
  onPermissionsChanged(vk, (e) => { if (e?.detail !== node) refresh(); });
  refresh();
  return { node, refresh };
}

// 关于与更新's part: the permissions card and the guide's entry.
export function startOnboarding(root, { vk = window.__VK__ } = {}) {
  const error = el('p', { id: 'onboarding-error', class: 'alert', role: 'alert', hidden: '' });
  const fail = (e) => { error.textContent = errorText(e); error.hidden = false; };
  const act = async (command) => {
    try { await vk.invoke(command); error.hidden = true; } catch (e) { fail(e); }
  };
  const list = permissionList(vk, { fail, ok: () => { error.hidden = true; }, ids: true });
  const openInputMonitoring = el('button', { id: 'open-input-monitoring-settings', type: 'button' }, '打开输入监控设置');
  const dismiss = el('button', { id: 'dismiss-permission-assistant', type: 'button' }, '不再提示权限');
  const progress = el('p', { id: 'onboarding-progress' }, '…');
  const open = button('打开新手引导', { id: 'onboarding-open' });
  const section = el('div', { id: 'onboarding' },
    card('权限', list.node, el('div', { class: 'actions' }, openInputMonitoring, dismiss), error),
    card('新手引导', progress, el('div', { class: 'actions' }, open)));
  root.append(section);

  const refreshProgress = async () => {
    try {
      const [completed, at] = await Promise.all([vk.invoke('get_onboarding_completed'), vk.invoke('get_onboarding_step')]);
      section.dataset.completed = String(completed);
      section.dataset.step = String(at);
      const step = guideStep(at);
      progress.textContent = completed
        ? '新手引导已完成。想再看一遍权限、登录、语音键、麦克风和练习，可以重新打开。'
        : `新手引导还没有完成，上次停在第 ${step + 1} 步“${GUIDE_STEPS[step].title}”。`;
      open.textContent = completed ? '重新打开新手引导' : '继续新手引导';
    } catch (e) {
      fail(e);
    }
  };
  openInputMonitoring.addEventListener('click', () => act('open_input_monitoring_settings'));
  dismiss.addEventListener('click', () => act('dismiss_permission_assistant'));
  open.addEventListener('click', () => showSection(GUIDE));
  window.addEventListener('vk:onboarding-changed', refreshProgress);
  window.addEventListener('vk:section-shown', ({ detail }) => { if (detail === 'about') refreshProgress(); });
  refreshProgress();
  return section;
}

// The guide, built into `host` once; `show(id)` shows a section of the window.
export function startGuide(host, { vk = window.__VK__, show = showSection } = {}) {
  const store = settingsStore(vk);
  const controller = pageController(vk);
  const error = el('p', { class: 'alert', role: 'alert', hidden: true });
  const fail = (e) => { error.textContent = errorText(e); error.hidden = false; };
  const ok = () => { error.hidden = true; };
  let at = 0;
  let completed = false;
  const stepState = GUIDE_STEPS.map(() => badge('…'));
  const stepList = GUIDE_STEPS.map((s, i) => el('li', {},
    el('button', { type: 'button', class: 'guide-step-button', 'aria-label': `第 ${i + 1} 步：${s.title}` },
      el('span', { class: 'guide-step-number', 'aria-hidden': 'true' }, String(i + 1)),
      el('span', { class: 'guide-step-title' }, s.title), stepState[i].node)));
  const setState = (i, text, tone = '') => {
    stepState[i].set(text, tone);
    stepList[i].dataset.state = tone;
  };

  // 1. Permissions.
  const permissions = permissionList(vk, {
    fail, ok,
    onStatus: (states) => {
      const missing = Object.values(states).filter((s) => s !== 'granted').length;
      setState(0, missing === 0 ? '已全部授权' : `还差 ${missing} 项`, missing === 0 ? 'ok' : 'warn');
    },
  });
  const permissionsBody = el('div', {},
    el('p', {}, 'Vellumkey 要用到三项系统权限。点“请求权限”后，在系统弹出的窗口或“系统设置”里允许 Vellumkey，再回到这里。'),
    permissions.node);

  // 2. Signing in.
  const toAccount = button('去登录', { class: 'primary' });
  const accountLine = el('p', { class: 'status-line' });
  const accountBody = el('div', {},
    el('p', {}, '文字由 Vellumkey 的语音服务识别，所以要先登录账号。没有账号可以在登录页注册一个。'),
    accountLine, el('div', { class: 'actions' }, toAccount));
  let backFromAccount = false;
  const showAccount = () => {
    const state = document.body.dataset.account;
    const signedIn = state === 'signed-in';
    accountLine.textContent = signedIn ? '已登录，可以开始听写了。' : '还没有登录。';
    toAccount.hidden = signedIn;
    setState(1, signedIn ? '已登录' : (state === 'signed-out' ? '未登录' : '…'), signedIn ? 'ok' : 'warn');
    showPractice();
    if (signedIn && at === 4 && !host.hidden) enterPractice();
  };
  toAccount.addEventListener('click', () => { backFromAccount = true; show('account'); });
  // Signed in from the guide's button: back to the guide.
  window.addEventListener('vk:signed-in', () => {
    if (!backFromAccount) return;
    backFromAccount = false;
    show(GUIDE);
  });
  new MutationObserver(showAccount).observe(document.body, { attributes: true, attributeFilter: ['data-account'] });

  // 3. The voice key.
  const keyLine = el('p', { class: 'guide-key' });
  const editLine = el('p', { class: 'muted' });
  const modeInd = indicator();
  const mode = segmented('语音键的用法', HOTKEY_MODES,
    (value) => saveWith(modeInd, () => store.patch({ hotkey_mode: value })));
  mode.node.setAttribute('aria-describedby', modeInd.node.id);
  const changeKey = button('更改语音键');
  changeKey.addEventListener('click', () => show('dictation'));
  const keyBody = el('div', {}, keyLine, editLine, el('div', { class: 'actions' }, mode.node, modeInd.node),
    el('div', { class: 'actions' }, changeKey));
  const caps = (text) => {
    const { caps: list, double } = hotkeyCaps(text);
    return [...list.map((c) => el('kbd', {}, c)), double ? '（连按两次）' : ''];
  };
  let settings = null;
  // The step is done once the user has seen it (here, or before the step stored).
  let keySeen = false;
  const showKeyState = () => {
    if (!settings) return;
    const key = hotkeyText(settings.unified_hotkey || 'RightMeta');
    if (keySeen) setState(2, `${key} · ${settings.hotkey_mode === 'toggle' ? '按一下' : '按住'}`, 'ok');
    else setState(2, '未查看');
  };
  const sawKey = () => {
    if (keySeen) return;
    keySeen = true;
    showKeyState();
  };
  const showKey = (s) => {
    settings = s;
    const key = s.unified_hotkey || 'RightMeta';
    const toggle = s.hotkey_mode === 'toggle';
    keyLine.replaceChildren('语音键是 ', ...caps(key), '。', voiceKeyText(s), '文字会写进你正在用的应用。');
    editLine.textContent = `选中一段文字后${toggle ? '按一下' : '按住'} ${hotkeyText(s.edit_hotkey || 'AltGr')}，可以用语音改写它。`;
    mode.value = toggle ? 'toggle' : 'hold';
    showKeyState();
    showPractice();
  };

  // 4. The microphone test.
  const micName = el('p', { class: 'status-line' });
  const micTest = button('开始测试');
  const meter = el('meter', { min: '0', max: '1', value: '0', 'aria-label': '输入音量' });
  const signal = el('span', { class: 'indicator', role: 'status' });
  const micQuiet = el('p', { class: 'status-line', role: 'status', hidden: true },
    '还没有听到声音。请确认麦克风没有静音，靠近一些再说几句；如果用的不是这个麦克风，可以在“麦克风”里换一个。');
  const micBody = el('div', {},
    el('p', {}, '点“开始测试”，对着麦克风说几句话。音量条跟着动，就说明收音正常。'),
    micName, el('div', { class: 'actions' }, micTest, meter, signal), micQuiet);
  let micSession = null;
  let heard = false;
  // The advice shows once a running test has heard nothing for a while.
  let quietTimer = null;
  const awaitSound = () => {
    clearTimeout(quietTimer);
    quietTimer = setTimeout(() => { if (micSession) micQuiet.hidden = false; }, MIC_QUIET_MS);
  };
  const showMicTest = (test) => {
    micSession = test?.active ? test.session_id : null;
    micTest.textContent = micSession ? '停止测试' : '开始测试';
    if (!micSession) { meter.value = 0; clearTimeout(quietTimer); }
    if (heard) setState(3, '有声音', 'ok');
    else setState(3, micSession ? '正在测试' : '未测试', micSession ? 'busy' : '');
  };
  const stopMicTest = async () => {
    if (!micSession) return;
    try { showMicTest(await vk.invoke('stop_computer_microphone_test', { expectedSessionId: micSession })); } catch (e) {
      fail(e);
    }
  };
  micTest.addEventListener('click', async () => {
    if (micSession) { await stopMicTest(); return; }
    signal.textContent = '';
    micQuiet.hidden = true;
    try {
      showMicTest(await vk.invoke('start_computer_microphone_test'));
      ok();
      if (micSession) awaitSound();
    } catch (e) { fail(e); }
  });
  const showMic = (snapshot) => {
    micName.textContent = snapshot?.effective_device_name
      ? `使用的麦克风：${snapshot.effective_device_name}` : '没有找到可用的麦克风。';
  };
  vk.listen('computer-microphone-changed', ({ payload }) => showMic(payload));
  vk.listen('computer-microphone-test-level', ({ payload }) => {
    if (!micSession || payload.session_id !== micSession) return;
    meter.value = payload.level;
    signal.textContent = payload.has_signal ? '有声音' : '没有声音';
    if (payload.has_signal) { micQuiet.hidden = true; awaitSound(); }
    if (payload.has_signal && !heard) { heard = true; setState(3, '有声音', 'ok'); }
  });
  vk.listen('computer-microphone-test-error', ({ payload }) => {
    if (micSession && payload.session_id === micSession) fail(payload.message);
  });
  vk.listen('computer-microphone-test-stopped', ({ payload }) => {
    if (micSession && payload.session_id === micSession) showMicTest(null);
  });

  // 5. One practice dictation.
  const practiceLine = el('p', { class: 'status-line', role: 'status' });
  const practiceText = el('textarea', { rows: '3', readonly: true, 'aria-label': '引导练习结果' });
  const practiceBody = el('div', {}, el('p', { class: 'guide-practice-how' }), practiceLine, practiceText);
  let practicing = false;
  let practiced = false;
  function showPractice() {
    if (!settings) return;
    practiceBody.firstChild.textContent = `${voiceKeyText(settings)}说一句话试试。这里只是练习，文字只出现在下面的框里。`;
  }
  const enterPractice = async () => {
    if (practicing) return;
    if (document.body.dataset.account !== 'signed-in') {
      practiceLine.textContent = '练习要先登录（第 2 步）。';
      return;
    }
    practicing = true;
    practiceLine.textContent = '正在准备…';
    await controller.enterPractice();
  };
  const leavePractice = () => {
    if (!practicing) return;
    practicing = false;
    controller.leavePractice();
  };
  const PHASE_TEXT = { idle: '请用语音键说一句话', starting: '正在开始…', recording: '正在听写…', recognizing: '正在识别…',
    done: '识别完成' };
  subscribe('practice', (state) => {
    if (!practicing) return;
    practiceLine.textContent = state.ready
      ? (state.failed ? '这次没有成功，请再试一次' : PHASE_TEXT[state.phase] ?? '')
      : '现在无法练习，请稍后再试';
    if (state.preview !== undefined) practiceText.value = state.preview;
    else if (state.phase === 'done' || state.phase === 'starting') practiceText.value = state.text;
    if (state.phase === 'done' && state.text) { practiced = true; setState(4, '已完成', 'ok'); }
  });

  // The frame: the steps with their states, the shown step and the way on.
  const bodies = [permissionsBody, accountBody, keyBody, micBody, practiceBody];
  const heading = el('h2', {});
  const back = button('上一步');
  const next = button('下一步', { class: 'primary' });
  const finish = button('完成引导', { class: 'primary' });
  const later = button('稍后再说', { class: 'link' });
  const stepPanel = el('div', { class: 'card guide-step', role: 'group' }, heading, ...bodies,
    el('div', { class: 'actions guide-actions' }, back, next, finish, later), error);
  host.append(
    el('h1', {}, '开始使用 Vellumkey'),
    el('p', { class: 'muted' }, '跟着这五步做一遍，就可以用语音输入了。可以随时离开，下次从这一步继续；以后在“关于与更新”里也能再打开。'),
    el('div', { class: 'guide' }, el('ol', { class: 'guide-steps', 'aria-label': '引导步骤' }, ...stepList), stepPanel));

  function render() {
    const step = GUIDE_STEPS[at];
    host.dataset.step = step.id;
    host.dataset.completed = String(completed);
    heading.textContent = `第 ${at + 1} 步，共 ${GUIDE_STEPS.length} 步：${step.title}`;
    stepPanel.setAttribute('aria-label', step.title);
    bodies.forEach((b, i) => { b.hidden = i !== at; });
    stepList.forEach((li, i) => {
      const b = li.firstChild;
      if (i === at) b.setAttribute('aria-current', 'step'); else b.removeAttribute('aria-current');
    });
    if (at === 2) sawKey();
    back.disabled = at === 0;
    next.hidden = at === GUIDE_STEPS.length - 1;
    finish.hidden = !next.hidden;
  }
  const shown = () => !host.hidden;
  // Shows step i and stores it, so that the guide resumes there.
  let moves = 0;
  const go = async (i) => {
    moves += 1;
    if (at === 3 && i !== 3) await stopMicTest();
    at = guideStep(i);
    render();
    if (at === 4 && shown()) enterPractice(); else leavePractice();
    try { await vk.invoke('set_onboarding_step', { step: at }); ok(); } catch (e) { fail(e); }
  };
  stepList.forEach((li, i) => li.firstChild.addEventListener('click', () => go(i)));
  back.addEventListener('click', () => go(at - 1));
  next.addEventListener('click', () => go(at + 1));
  later.addEventListener('click', () => show('home'));
  finish.addEventListener('click', async () => {
    if (!completed) {
      try { await vk.invoke('set_onboarding_completed'); } catch (e) { fail(e); return; }
    }
    completed = true;
    at = 0;
    ok();
    window.dispatchEvent(new CustomEvent('vk:onboarding-changed'));
    show('home');
  });

  // Each time the guide is shown: where the user left it; leaving it ends the test and the practice.
  const resume = async () => {
    const before = moves;
    try {
      const [done, stored] = await Promise.all([vk.invoke('get_onboarding_completed'), vk.invoke('get_onboarding_step')]);
      completed = done === true;
      // A step the user chose meanwhile stands.
      if (moves === before) at = guideStep(stored);
      if (completed || guideStep(stored) > 2) sawKey();
    } catch (e) {
      fail(e);
    }
    render();
    permissions.refresh();
    if (at === 4) enterPractice();
  };
  window.addEventListener('vk:section-shown', ({ detail }) => {
    if (detail !== 'account') backFromAccount = false;
    if (detail === GUIDE) { resume(); return; }
    stopMicTest();
    leavePractice();
  });
  window.addEventListener('pagehide', () => { stopMicTest(); });
  vk.invoke('get_computer_microphone_snapshot').then(showMic, () => showMic(null));
  store.subscribe(showKey);
  showAccount();
  showMicTest(null);
  setState(4, '未练习');
  render();
  return resume();
}
