// 首页: what the push-to-talk controller is doing (the speech phase, the live
// text, the last transcription), the speech service's connection, the
// microphone a recording would use, the latest error in the user's words, the
// start, stop and reset buttons (start only while signed in and idle, stop
// only while a recording can stop; signed out, a note leads to 账号), and the
// practice box. A start from here is
// recognition only: its text is shown, never typed anywhere; in the practice
// the voice key records into the practice's own box.
import { el, errorText } from '../dom.js';
import { badge, button, card, describedBy, focusFirst, indicator, saveWith } from '../controls.js';
import { errorMessage } from '../overlay_view.js';
import { pageController, subscribe } from '../ptt_page.js';
import { settingsStore } from '../settings_store.js';
import { showSection } from '../main_window.js';

const SPEECH_TEXT = { idle: ['空闲', ''], recording: ['正在听写', 'busy'], recognizing: ['正在识别', 'busy'] };
export const TRANSPORT_TEXT = {
  connected: ['已连接', 'ok'], connecting: ['正在连接…', 'busy'], disconnected: ['未连接', 'warn'],
};
export const SOURCE_TEXT = { computer: '电脑麦克风', wifi: '键盘（Wi-Fi）', bluetooth: '键盘（蓝牙）' };
// Why a recording that preferred the keyboard took its sound from the computer.
export const FALLBACK_TEXT = {
  bluetooth_not_ready: '键盘的蓝牙麦克风没有就绪', bluetooth_low_power: '键盘电量过低，蓝牙麦克风暂停使用',
  bluetooth_power_unavailable: '读不到键盘的电量，蓝牙麦克风暂停使用', wifi_not_ready: '键盘的 Wi-Fi 麦克风没有就绪',
};

// The line under the microphone card: the source a recording used (with why it
// differs from the preference), else the preference and what backs it up.
export function sourceLine(route, preference) {
  if (route?.effective) {
    const used = `${route.live ? '本次' : '上次'}录音使用：${SOURCE_TEXT[route.effective] ?? '电脑麦克风'}`;
    const why = FALLBACK_TEXT[route.reason];
    return why ? `${used}（${why}，已自动改用电脑麦克风）` : used;
  }
  if (!preference) return '';
  if (preference === 'computer') return '录音来源：电脑麦克风';
  return `录音来源：优先使用${SOURCE_TEXT[preference] ?? '键盘'}，不可用时自动改用电脑麦克风`;
}
const START_NOTE = '用这里的按钮录音，文字只显示在下面，不会输入到其他应用。';
const PRACTICE_SIGNED_OUT = '登录后才能练习。';
// After a final's failed delivery: where its text is.
const KEPT_TEXT = '这段文字已保存在“历史”里，可以从那里复制。';
const PRACTICE_TEXT = {
  idle: '按住语音键说话', toggleIdle: '按一下语音键开始说话，再按一下结束', starting: '正在开始…', recording: '正在听写', recognizing: '正在识别', done: '识别完成',
};

function statusCard(label, value, extra) {
  return el('div', { class: 'card', role: 'group', 'aria-label': label },
    el('div', { class: 'label' }, label), el('div', { class: 'value' }, value), extra);
}

export function start(panel, { vk = window.__VK__ } = {}) {
  const speech = badge(SPEECH_TEXT.idle[0]);
  const transport = badge('…');
  const transportDetail = el('div', { class: 'small muted status-line' });
  const mic = el('span', { translate: 'no' }, '…');
  const micSource = el('div', { class: 'small muted status-line' });
  // What was said is the user's own text, in whatever language (translate="no": not the page's words).
  const preview = el('p', { class: 'preview', role: 'status', 'aria-label': '实时文字', translate: 'no' });
  const transcript = el('div', { class: 'transcript', role: 'status', 'aria-label': '上一次识别结果', translate: 'no' });
  const copy = button('复制');
  const paste = button('粘贴到当前应用');
  const resultInd = indicator();
  const startB = button('开始录音', { class: 'primary' });
  // A start from here is recognition only: said beside the button, as nothing else would tell.
  const startNote = el('span', { class: 'muted small', id: 'home-start-note' }, START_NOTE);
  startB.setAttribute('aria-describedby', startNote.id);
  const stopB = button('停止录音');
  const resetB = button('重置');
  const error = el('p', { class: 'alert', role: 'alert', hidden: true });
  const toAccount = button('去登录', { class: 'primary' });
  toAccount.addEventListener('click', () => showSection('account'));
  const signedOut = el('div', { class: 'notice', role: 'group', 'aria-label': '需要登录', hidden: true },
    el('p', {}, '听写要用 Vellumkey 的语音服务，请先登录账号。登录后就能用语音键或下面的按钮开始。'),
    el('div', { class: 'actions' }, toAccount));
  const section = el('section', { id: 'home', 'data-speech': 'idle', 'data-phase': 'idle', 'data-mode': 'none' });

  const practiceStart = button('开始练习');
  const practiceWhy = el('span', { class: 'muted small', id: 'home-practice-why', hidden: true }, PRACTICE_SIGNED_OUT);
  practiceStart.setAttribute('aria-describedby', practiceWhy.id);
  const practiceLeave = button('结束练习', { hidden: true });
  const practiceState = el('p', { class: 'status-line', role: 'status' }, '在这里试一试语音输入，文字只会出现在下面的框里。');
  const practiceText = el('textarea', { rows: '3', readonly: true, 'aria-label': '练习结果' });
  const practice = el('div', { 'data-state': 'closed' }, practiceState, practiceText,
    el('div', { class: 'actions' }, practiceStart, practiceLeave, practiceWhy));

  section.append(
    el('h1', {}, '首页'),
    el('div', { class: 'home-status' },
      statusCard('语音输入', speech.node),
      statusCard('语音服务', transport.node, transportDetail),
      statusCard('麦克风', mic, micSource)),
    card('听写', signedOut, preview, el('h3', {}, '上一次识别结果'), transcript,
      el('div', { class: 'actions' }, describedBy(copy, resultInd), describedBy(paste, resultInd), resultInd.node),
      el('div', { class: 'actions' }, startB, stopB, resetB, startNote), error),
    card('练习', practice));
  panel.append(section);

  // The speech and recording state, from the controller.
  const controller = pageController(vk);
  let last = '';
  // A new window shows the newest stored dictation until this one makes its own.
  let newest = '';
  const show = (state) => {
    section.dataset.speech = state.speechPhase;
    section.dataset.phase = state.phase;
    section.dataset.mode = state.mode;
    section.dataset.session = state.sessionId ?? '';
    section.dataset.hotkeys = state.hotkeysAcknowledged ? 'registered' : 'pending';
    // A recording that can stop is not idle, before any speech is heard too.
    const [text, tone] = state.speechPhase === 'idle' && state.stoppable
      ? [state.phase === 'starting' ? '正在准备…' : '正在录音', 'busy']
      : SPEECH_TEXT[state.speechPhase] ?? ['空闲', ''];
    speech.set(text, tone);
    preview.textContent = state.partialPreview;
    last = state.lastTranscription || newest;
    transcript.textContent = last || '还没有识别结果';
    transcript.classList.toggle('muted', last === '');
    copy.disabled = last === '';
    shownState = state;
    showButtons();
  };
  // The buttons follow the recording and the account.
  let shownState = null;
  const showButtons = () => {
    const account = document.body.dataset.account;
    signedOut.hidden = account !== 'signed-out';
    section.dataset.account = account ?? '';
    const idle = ['idle', 'displaying'].includes(shownState?.phase) && shownState?.mode !== 'practice';
    startB.disabled = account !== 'signed-in' || !idle;
    stopB.disabled = !shownState?.stoppable;
    // The practice records through the speech service too.
    practiceStart.disabled = account !== 'signed-in';
    practiceWhy.hidden = account === 'signed-in' || practiceStart.hidden;
  };
  new MutationObserver(showButtons).observe(document.body, { attributes: true, attributeFilter: ['data-account'] });
  subscribe('update', show);
  subscribe('report', (report) => {
    error.textContent = report.undelivered ? `${errorMessage(report)}${KEPT_TEXT}` : errorMessage(report);
    error.dataset.code = report.code;
    error.hidden = false;
  });
  const act = (work) => () => { error.hidden = true; work(); };
  startB.addEventListener('click', act(() => controller.homeStart()));
  stopB.addEventListener('click', act(() => controller.homeStop()));
  resetB.addEventListener('click', act(() => controller.homeReset()));
  show(controller.viewState());

  const readNewest = () => vk.invoke('get_history_page', { limit: 1, cursor: null }).then((page) => {
    newest = page?.items?.[0]?.text ?? '';
    show(controller.viewState());
  }, () => {});
  vk.listen('history-changed', () => readNewest());
  readNewest();

  copy.addEventListener('click', () => saveWith(resultInd,
    () => vk.invoke('copy_text_to_clipboard', { text: last }), '已复制'));
  paste.addEventListener('click', () => saveWith(resultInd, () => vk.invoke('paste_last_transcription'), '已粘贴'));

  // The speech service's connection.
  const showTransport = (snapshot) => {
    if (!snapshot || typeof snapshot !== 'object') return;
    const [text, tone] = TRANSPORT_TEXT[snapshot.status] ?? ['未连接', 'warn'];
    transport.set(text, tone);
    section.dataset.transport = snapshot.status;
    transportDetail.textContent = snapshot.status === 'disconnected' && snapshot.last_error ? snapshot.last_error : '';
  };
  vk.listen('transport-state-changed', ({ payload }) => showTransport(payload));
  vk.invoke('get_transport_snapshot').then(showTransport, (e) => { transportDetail.textContent = errorText(e); });

  // The microphone a recording would use, and where recordings take their sound from.
  const showMic = (snapshot) => {
    mic.textContent = snapshot?.effective_device_name ?? '未检测到麦克风';
  };
  vk.listen('computer-microphone-changed', ({ payload }) => showMic(payload));
  vk.invoke('get_computer_microphone_snapshot').then(showMic, () => {});
  // The source a recording actually used comes with the runtime snapshot while
  // its session lasts; the page keeps the last one once the session ends.
  let preference = '';
  let route = null;
  let revision = -1;
  const drawSource = () => { micSource.textContent = sourceLine(route, preference); };
  const showRuntime = (snapshot) => {
    if (!snapshot || typeof snapshot.revision !== 'number' || snapshot.revision <= revision) return;
    revision = snapshot.revision;
    if (snapshot.effective_microphone_source) {
      route = { effective: snapshot.effective_microphone_source, reason: snapshot.microphone_fallback_reason, live: true };
    } else if (route && snapshot.phase === 'idle') {
      route = { ...route, live: false };
    }
    drawSource();
  };
  vk.listen('runtime-state-changed', ({ payload }) => showRuntime(payload));
  // The first report is the controller's own read of it.
  subscribe('update', () => showRuntime(controller.lastSnapshot));
  showRuntime(controller.lastSnapshot);
  settingsStore(vk).subscribe((s) => {
    preference = s.ai_keyboard?.microphone_source ?? '';
    drawSource();
  });

  // The practice.
  subscribe('practice', (state) => {
    if (practice.dataset.state === 'closed') return;
    practice.dataset.state = state.ready ? state.phase : 'not-ready';
    practiceState.textContent = state.ready
      ? (state.failed ? '这次没有成功，请再试一次'
        : (state.phase === 'idle' && controller.toggleMode?.() ? PRACTICE_TEXT.toggleIdle : PRACTICE_TEXT[state.phase]) ?? '')
      : '语音输入暂时无法练习，请稍后再试';
    if (state.preview !== undefined) practiceText.value = state.preview;
    else if (state.phase === 'done' || state.phase === 'starting') practiceText.value = state.text;
  });
  practiceStart.addEventListener('click', async () => {
    practice.dataset.state = 'opening';
    const focused = document.activeElement === practiceStart;
    practiceStart.hidden = true;
    practiceLeave.hidden = false;
    showButtons();
    if (focused) practiceLeave.focus();
    practiceText.value = '';
    await controller.enterPractice();
  });
  // The practice ends when another section is shown: the voice key types again.
  window.addEventListener('vk:section-shown', ({ detail }) => {
    if (detail !== 'home' && practice.dataset.state !== 'closed') practiceLeave.click();
  });
  practiceLeave.addEventListener('click', () => {
    practice.dataset.state = 'closed';
    const focused = document.activeElement === practiceLeave;
    practiceStart.hidden = false;
    practiceLeave.hidden = true;
    showButtons();
    if (focused) focusFirst(practiceStart, startB);
    practiceState.textContent = '练习已结束';
    controller.leavePractice();
  });
  return section;
}
