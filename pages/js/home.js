// The main page's home section: what the push-to-talk controller is doing
// (the speech phase, the live preview, the last transcription, the latest
// error) and the start, stop and reset buttons. A start from here is
// recognition only: its text is shown, never typed anywhere.
import { pageController, subscribe } from './ptt_page.js';
import { el } from './dom.js';

const SPEECH_TEXT = { idle: '空闲', recording: '正在听写', recognizing: '正在识别' };

export function startHome({ root = document.getElementById('app'), vk = window.__VK__ } = {}) {
  const view = {
    section: el('section', { id: 'home', 'data-speech': 'idle', 'data-phase': 'idle', 'data-mode': 'none' }),
    speech: el('span', { id: 'home-speech' }, SPEECH_TEXT.idle),
    preview: el('p', { id: 'home-preview' }),
    transcript: el('p', { id: 'home-transcript' }),
    start: el('button', { id: 'home-start', type: 'button' }, '开始录音'),
    stop: el('button', { id: 'home-stop', type: 'button' }, '停止录音'),
    reset: el('button', { id: 'home-reset', type: 'button' }, '重置'),
    error: el('p', { id: 'home-error', role: 'alert', hidden: '' }),
  };
  view.section.append(el('h2', {}, '语音输入'), el('p', {}, '状态：', view.speech), view.preview, view.transcript,
    view.start, view.stop, view.reset, view.error);
  root.append(view.section);

  const controller = pageController(vk);
  const show = (state) => {
    view.section.dataset.speech = state.speechPhase;
    view.section.dataset.phase = state.phase;
    view.section.dataset.mode = state.mode;
    view.section.dataset.session = state.sessionId ?? '';
    view.section.dataset.hotkeys = state.hotkeysAcknowledged ? 'registered' : 'pending';
    view.speech.textContent = SPEECH_TEXT[state.speechPhase] ?? state.speechPhase;
    view.preview.textContent = state.partialPreview;
    view.transcript.textContent = state.lastTranscription;
    view.stop.disabled = !state.stoppable;
  };
  subscribe('update', show);
  subscribe('report', (report) => {
    view.error.textContent = `出错了（${report.code}）`;
    view.error.dataset.code = report.code;
    view.error.hidden = false;
  });
  const act = (work) => () => {
    view.error.hidden = true;
    work();
  };
  view.start.addEventListener('click', act(() => controller.homeStart()));
  view.stop.addEventListener('click', act(() => controller.homeStop()));
  view.reset.addEventListener('click', act(() => controller.homeReset()));
  show(controller.viewState());
  return view;
}

