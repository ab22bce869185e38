// The main page's onboarding view: the three permissions as the system answers
// them now (read again after each request and whenever the window gets the
// focus), their request buttons, the permission assistant's dismissal, the
// onboarding progress kept in the configuration (the current step, the next
// step and completion), and the push-to-talk practice: while it shows, the
// voice key records into the practice's own text field and nothing is typed
// into another application.
import { pageController, subscribe } from './ptt_page.js';
import { el, errorText } from './dom.js';

const PERMISSIONS = [
  { key: 'accessibility', label: '辅助功能', request: 'request_accessibility_permission' },
  { key: 'microphone', label: '麦克风', request: 'request_microphone_permission' },
  { key: 'input_monitoring', label: '输入监控', request: 'request_input_monitoring_permission' },
];

const STATE_TEXT = {
  granted: '已授权', denied: '已拒绝', not_determined: '未请求', unavailable: '无法确定', not_applicable: '不适用',
};

// The permission's state as one text: Accessibility answers a bool.
export function permissionState(status, key) {
  const value = status[key];
  if (key === 'accessibility') return value === true ? 'granted' : 'denied';
  return typeof value === 'string' ? value : 'unavailable';
}

export function startOnboarding({ root = document.getElementById('app'), vk = window.__VK__ } = {}) {
  const view = {
    section: el('section', { id: 'onboarding' }),
    list: el('dl', { id: 'onboarding-permissions' }),
    rows: {},
    step: el('span', { id: 'onboarding-step' }),
    next: el('button', { id: 'onboarding-next', type: 'button' }, '下一步'),
    done: el('button', { id: 'onboarding-done', type: 'button' }, '完成引导'),
    openInputMonitoring: el('button', { id: 'open-input-monitoring-settings', type: 'button' }, '打开输入监控设置'),
    dismiss: el('button', { id: 'dismiss-permission-assistant', type: 'button' }, '关闭权限助手'),
    error: el('p', { id: 'onboarding-error', role: 'alert', hidden: '' }),
    practice: el('div', { id: 'onboarding-practice', 'data-state': 'closed' }),
    practiceStart: el('button', { id: 'practice-start', type: 'button' }, '练习语音输入'),
    practiceLeave: el('button', { id: 'practice-leave', type: 'button', hidden: '' }, '结束练习'),
    practiceState: el('p', { id: 'practice-state' }),
    practiceText: el('textarea', { id: 'practice-text', readonly: '', rows: '3' }),
  };
  for (const p of PERMISSIONS) {
    const state = el('span', { id: `permission-${p.key}` });
    const button = el('button', { id: `request-${p.key}`, type: 'button' }, `请求${p.label}权限`);
    view.rows[p.key] = { state, button };
    view.list.append(el('dt', {}, p.label), el('dd', {}, state, button));
  }
  view.practice.append(el('h3', {}, '练习'), view.practiceStart, view.practiceLeave, view.practiceState,
    view.practiceText);
  view.section.append(el('h2', {}, '权限与引导'), view.list, view.openInputMonitoring, view.dismiss,
    el('p', {}, '当前步骤: ', view.step), view.next, view.done, view.practice, view.error);
  root.append(view.section);

  const PRACTICE_TEXT = { idle: '按住语音键说话', starting: '正在开始…', recording: '正在听写', recognizing: '正在识别',
    done: '识别完成' };
  const controller = pageController(vk);
  subscribe('practice', (state) => {
    if (view.practice.dataset.state === 'closed') return;
    view.practice.dataset.state = state.ready ? state.phase : 'not-ready';
    view.practiceState.textContent = state.ready ? (state.failed ? '这次没有成功，请再试一次' : PRACTICE_TEXT[state.phase] ?? '')
      : '语音输入暂时无法练习，请稍后再试';
    if (state.preview !== undefined) view.practiceText.value = state.preview;
    else if (state.phase === 'done' || state.phase === 'starting') view.practiceText.value = state.text;
  });
  const closePractice = () => {
    view.practice.dataset.state = 'closed';
    view.practiceStart.hidden = false;
    view.practiceLeave.hidden = true;
    controller.leavePractice();
  };
  view.practiceStart.addEventListener('click', async () => {
    view.practice.dataset.state = 'opening';
    view.practiceStart.hidden = true;
    view.practiceLeave.hidden = false;
    view.practiceText.value = '';
    await controller.enterPractice();
  });
  view.practiceLeave.addEventListener('click', closePractice);

  const fail = (e) => { view.error.textContent = errorText(e); view.error.hidden = false; };
  const showPermissions = (status) => {
    for (const p of PERMISSIONS) {
      const state = permissionState(status, p.key);
      view.rows[p.key].state.textContent = STATE_TEXT[state] ?? state;
      view.rows[p.key].state.dataset.state = state;
    }
  };
  const refreshPermissions = () => vk.invoke('check_all_permissions').then(showPermissions, fail);
  const refreshProgress = async () => {
    try {
      const [completed, step] = await Promise.all([vk.invoke('get_onboarding_completed'), vk.invoke('get_onboarding_step')]);
      view.section.dataset.completed = String(completed);
      view.section.dataset.step = String(step);
      view.step.textContent = String(step);
      view.next.disabled = completed || step >= 255;
    } catch (e) {
      fail(e);
    }
  };
  const act = async (command, args) => {
    try {
      const answer = await vk.invoke(command, args);
      view.error.hidden = true;
      return answer;
    } catch (e) {
      fail(e);
      return undefined;
    }
  };

  for (const p of PERMISSIONS) {
    view.rows[p.key].button.addEventListener('click', async () => {
      view.rows[p.key].button.disabled = true;
      const answer = await act(p.request);
      if (answer !== undefined) view.rows[p.key].state.dataset.requested = String(answer);
      view.rows[p.key].button.disabled = false;
      await refreshPermissions();
    });
  }
  view.openInputMonitoring.addEventListener('click', () => act('open_input_monitoring_settings'));
  view.dismiss.addEventListener('click', () => act('dismiss_permission_assistant'));
  view.next.addEventListener('click', async () => {
    const step = Number(view.section.dataset.step ?? 0);
    await act('set_onboarding_step', { step: step + 1 });
    await refreshProgress();
  });
  view.done.addEventListener('click', async () => {
    await act('set_onboarding_completed');
    await refreshProgress();
  });
  window.addEventListener('focus', refreshPermissions);

  refreshPermissions();
  refreshProgress();
  return view;
}

