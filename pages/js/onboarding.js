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
import { GUIDE, showSection } from './sections.js';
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

// The guide's steps, each built by its function from what the guide shares
// with them: `vk`, the window's `show`, the settings store, `fail` and `ok`
// for the guide's error line, `setState(text, tone)` for the step's badge and
// `showing()`, whether the step is the one shown. Each answers its body and
// what it does when it is seen (drawn, or passed before), entered (shown),
// left (another step, or the guide hidden) and refreshed (the guide shown
// again); each hook is optional.

// 1. The permissions.
function permissionsStep({ vk, fail, ok, setState }) {
  const permissions = permissionList(vk, {
    fail, ok,
    onStatus: (states) => {
      const missing = Object.values(states).filter((s) => s !== 'granted').length;
      setState(missing === 0 ? '已全部授权' : `还差 ${missing} 项`, missing === 0 ? 'ok' : 'warn');
    },
  });
  const body = el('div', {},
    el('p', {}, 'Vellumkey 要用到三项系统权限。点“请求权限”后，在系统弹出的窗口或“系统设置”里允许 Vellumkey，再回到这里。'),
    permissions.node);
  return { body, refresh: () => permissions.refresh() };
}

// 2. Signing in; signed in from the guide's button, the window comes back to the guide.
function accountStep({ show, setState }) {
  const toAccount = button('去登录', { class: 'primary' });
  const line = el('p', { class: 'status-line' });
  const body = el('div', {},
    el('p', {}, '文字由 Vellumkey 的语音服务识别，所以要先登录账号。没有账号可以在登录页注册一个。'),
    line, el('div', { class: 'actions' }, toAccount));
  let backFromAccount = false;
  const draw = () => {
    const state = document.body.dataset.account;
    const signedIn = state === 'signed-in';
    line.textContent = signedIn ? '已登录，可以开始听写了。' : '还没有登录。';
    toAccount.hidden = signedIn;
    setState(signedIn ? '已登录' : (state === 'signed-out' ? '未登录' : '…'), signedIn ? 'ok' : 'warn');
  };
  toAccount.addEventListener('click', () => { backFromAccount = true; show('account'); });
  window.addEventListener('vk:signed-in', () => {
    if (!backFromAccount) return;
    backFromAccount = false;
    show(GUIDE);
  });
  window.addEventListener('vk:section-shown', ({ detail }) => { if (detail !== 'account') backFromAccount = false; });
  new MutationObserver(draw).observe(document.body, { attributes: true, attributeFilter: ['data-account'] });
  draw();
  return { body };
}

// 3. The voice key and how it is used; done once the user has seen it.
function voiceKeyStep({ show, store, setState }) {
  const keyLine = el('p', { class: 'guide-key' });
  const editLine = el('p', { class: 'muted' });
  const modeInd = indicator();
  const mode = segmented('语音键的用法', HOTKEY_MODES,
    (value) => saveWith(modeInd, () => store.patch({ hotkey_mode: value })));
  mode.node.setAttribute('aria-describedby', modeInd.node.id);
  const changeKey = button('更改语音键');
  changeKey.addEventListener('click', () => show('dictation'));
  const body = el('div', {}, keyLine, editLine, el('div', { class: 'actions' }, mode.node, modeInd.node),
    el('div', { class: 'actions' }, changeKey));
  const caps = (text) => {
    const { caps: list, double } = hotkeyCaps(text);
    return [...list.map((c) => el('kbd', {}, c)), double ? '（连按两次）' : ''];
  };
  let settings = null;
  let seen = false;
  const drawState = () => {
    if (!settings) return;
    const key = hotkeyText(settings.unified_hotkey || 'RightMeta');
    if (seen) setState(`${key} · ${settings.hotkey_mode === 'toggle' ? '按一下' : '按住'}`, 'ok');
    else setState('未查看');
  };
  store.subscribe((s) => {
    settings = s;
    const key = s.unified_hotkey || 'RightMeta';
    const toggle = s.hotkey_mode === 'toggle';
    keyLine.replaceChildren('语音键是 ', ...caps(key), '。', voiceKeyText(s), '文字会写进你正在用的应用。');
    editLine.textContent = `选中一段文字后${toggle ? '按一下' : '按住'} ${hotkeyText(s.edit_hotkey || 'AltGr')}，可以用语音改写它。`;
    mode.value = toggle ? 'toggle' : 'hold';
    drawState();
  });
  return {
    body,
    seen: () => {
      if (seen) return;
      seen = true;
      drawState();
    },
  };
}

// 4. The microphone test, with advice once a running test has heard nothing for a while.
function microphoneStep({ vk, fail, ok, setState }) {
  const name = el('p', { class: 'status-line' });
  const testButton = button('开始测试');
  const meter = el('meter', { min: '0', max: '1', value: '0', 'aria-label': '输入音量' });
  const signal = el('span', { class: 'indicator', role: 'status' });
  const quiet = el('p', { class: 'status-line', role: 'status', hidden: true },
    '还没有听到声音。请确认麦克风没有静音，靠近一些再说几句；如果用的不是这个麦克风，可以在“麦克风”里换一个。');
  const body = el('div', {},
    el('p', {}, '点“开始测试”，对着麦克风说几句话。音量条跟着动，就说明收音正常。'),
    name, el('div', { class: 'actions' }, testButton, meter, signal), quiet);
  let session = null;
  let heard = false;
  let quietTimer = null;
  const awaitSound = () => {
    clearTimeout(quietTimer);
    quietTimer = setTimeout(() => { if (session) quiet.hidden = false; }, MIC_QUIET_MS);
  };
  const drawTest = (test) => {
    session = test?.active ? test.session_id : null;
    testButton.textContent = session ? '停止测试' : '开始测试';
    if (!session) { meter.value = 0; clearTimeout(quietTimer); }
    if (heard) setState('有声音', 'ok');
    else setState(session ? '正在测试' : '未测试', session ? 'busy' : '');
  };
  const stop = async () => {
    if (!session) return;
    try { drawTest(await vk.invoke('stop_computer_microphone_test', { expectedSessionId: session })); } catch (e) {
      fail(e);
    }
  };
  testButton.addEventListener('click', async () => {
    if (session) { await stop(); return; }
    signal.textContent = '';
    quiet.hidden = true;
    try {
      drawTest(await vk.invoke('start_computer_microphone_test'));
      ok();
      if (session) awaitSound();
    } catch (e) { fail(e); }
  });
  const drawMicrophone = (snapshot) => {
    name.textContent = snapshot?.effective_device_name
      ? `使用的麦克风：${snapshot.effective_device_name}` : '没有找到可用的麦克风。';
  };
  vk.listen('computer-microphone-changed', ({ payload }) => drawMicrophone(payload));
  vk.listen('computer-microphone-test-level', ({ payload }) => {
    if (!session || payload.session_id !== session) return;
    meter.value = payload.level;
    signal.textContent = payload.has_signal ? '有声音' : '没有声音';
    if (payload.has_signal) { quiet.hidden = true; awaitSound(); }
    if (payload.has_signal && !heard) { heard = true; setState('有声音', 'ok'); }
  });
  vk.listen('computer-microphone-test-error', ({ payload }) => {
    if (session && payload.session_id === session) fail(payload.message);
  });
  vk.listen('computer-microphone-test-stopped', ({ payload }) => {
    if (session && payload.session_id === session) drawTest(null);
  });
  window.addEventListener('pagehide', () => { stop(); });
  vk.invoke('get_computer_microphone_snapshot').then(drawMicrophone, () => drawMicrophone(null));
  drawTest(null);
  return { body, leave: stop };
}

// 5. One practice dictation, while the step is shown and the user is signed in.
function practiceStep({ vk, store, setState, showing }) {
  const controller = pageController(vk);
  const how = el('p', { class: 'guide-practice-how' });
  const line = el('p', { class: 'status-line', role: 'status' });
  const text = el('textarea', { rows: '3', readonly: true, 'aria-label': '引导练习结果' });
  const body = el('div', {}, how, line, text);
  let practicing = false;
  const enter = async () => {
    if (practicing) return;
    if (document.body.dataset.account !== 'signed-in') {
      line.textContent = '练习要先登录（第 2 步）。';
      return;
    }
    practicing = true;
    line.textContent = '正在准备…';
    await controller.enterPractice();
  };
  const leave = () => {
    if (!practicing) return;
    practicing = false;
    controller.leavePractice();
  };
  const PHASE_TEXT = { idle: '请用语音键说一句话', starting: '正在开始…', recording: '正在听写…', recognizing: '正在识别…',
    done: '识别完成' };
  subscribe('practice', (state) => {
    if (!practicing) return;
    line.textContent = state.ready
      ? (state.failed ? '这次没有成功，请再试一次' : PHASE_TEXT[state.phase] ?? '')
      : '现在无法练习，请稍后再试';
    if (state.preview !== undefined) text.value = state.preview;
    else if (state.phase === 'done' || state.phase === 'starting') text.value = state.text;
    if (state.phase === 'done' && state.text) setState('已完成', 'ok');
  });
  store.subscribe((s) => { how.textContent = `${voiceKeyText(s)}说一句话试试。这里只是练习，文字只出现在下面的框里。`; });
  // Signed in while the step is shown: the practice begins.
  new MutationObserver(() => {
    if (document.body.dataset.account === 'signed-in' && showing()) enter();
  }).observe(document.body, { attributes: true, attributeFilter: ['data-account'] });
  setState('未练习');
  return { body, enter, leave };
}

const STEP_BUILDERS = { permissions: permissionsStep, account: accountStep, key: voiceKeyStep,
  microphone: microphoneStep, practice: practiceStep };

// The guide, built into `host` once; `show(id)` is the window's, showing a section or the guide.
export function startGuide(host, { vk = window.__VK__, show }) {
  const store = settingsStore(vk);
  const error = el('p', { class: 'alert', role: 'alert', hidden: true });
  const fail = (e) => { error.textContent = errorText(e); error.hidden = false; };
  const ok = () => { error.hidden = true; };
  let at = 0;
  let completed = false;
  const shown = () => !host.hidden;
  const stepState = GUIDE_STEPS.map(() => badge('…'));
  const stepList = GUIDE_STEPS.map((s, i) => el('li', {},
    el('button', { type: 'button', class: 'guide-step-button', 'aria-label': `第 ${i + 1} 步：${s.title}` },
      el('span', { class: 'guide-step-number', 'aria-hidden': 'true' }, String(i + 1)),
      el('span', { class: 'guide-step-title' }, s.title), stepState[i].node)));
  const steps = GUIDE_STEPS.map((s, i) => STEP_BUILDERS[s.id]({
    vk, show, store, fail, ok,
    setState: (text, tone = '') => {
      stepState[i].set(text, tone);
      stepList[i].dataset.state = tone;
    },
    showing: () => at === i && shown(),
  }));

  // The frame: the steps with their states, the shown step and the way on.
  const heading = el('h2', {});
  const back = button('上一步');
  const next = button('下一步', { class: 'primary' });
  const finish = button('完成引导', { class: 'primary' });
  const later = button('稍后再说', { class: 'link' });
  const stepPanel = el('div', { class: 'card guide-step', role: 'group' }, heading, ...steps.map((s) => s.body),
    el('div', { class: 'actions guide-actions' }, back, next, finish, later), error);
  host.append(
    el('h1', {}, '开始使用 Vellumkey'),
    el('p', { class: 'muted' }, '跟着这五步做一遍，就可以用语音输入了。可以随时离开，下次从这一步继续；以后在“关于与更新”里也能再打开。'),
    el('div', { class: 'guide' }, el('ol', { class: 'guide-steps', 'aria-label': '引导步骤' }, ...stepList), stepPanel));

  function render() {
    const focused = document.activeElement;
    const step = GUIDE_STEPS[at];
    host.dataset.step = step.id;
    host.dataset.completed = String(completed);
    heading.textContent = `第 ${at + 1} 步，共 ${GUIDE_STEPS.length} 步：${step.title}`;
    stepPanel.setAttribute('aria-label', step.title);
    steps.forEach((s, i) => { s.body.hidden = i !== at; });
    stepList.forEach((li, i) => {
      const b = li.firstChild;
      if (i === at) b.setAttribute('aria-current', 'step'); else b.removeAttribute('aria-current');
    });
    steps[at].seen?.();
    back.disabled = at === 0;
    next.hidden = at === GUIDE_STEPS.length - 1;
    finish.hidden = !next.hidden;
    // The way on that had the focus and went hands it to the one in its place.
    if (focused === next && next.hidden) finish.focus();
    else if (focused === back && back.disabled) next.focus();
  }
  // Shows step i and stores it, so that the guide resumes there.
  let moves = 0;
  const go = async (i) => {
    moves += 1;
    const to = guideStep(i);
    if (to !== at) await steps[at].leave?.();
    at = to;
    render();
    if (shown()) steps[at].enter?.();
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
      // The steps before the stored one were passed (all of them, once completed).
      steps.forEach((s, i) => { if (completed || i < guideStep(stored)) s.seen?.(); });
    } catch (e) {
      fail(e);
    }
    render();
    steps.forEach((s) => s.refresh?.());
    steps[at].enter?.();
  };
  window.addEventListener('vk:section-shown', ({ detail }) => {
    if (detail === GUIDE) { resume(); return; }
    steps.forEach((s) => s.leave?.());
  });
  render();
  return resume();
}
