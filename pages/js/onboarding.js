// The permissions and the onboarding progress, as the 关于与更新 section shows
// them: the three permissions as the system answers them now (read again after
// each request and whenever the window gets the focus) with their request
// buttons, the input-monitoring settings, the permission assistant's
// dismissal, and the onboarding progress kept in the configuration (the
// current step, the next step and completion).
import { el, errorText } from './dom.js';
import { badge, card } from './controls.js';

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

export function startOnboarding(root, { vk = window.__VK__ } = {}) {
  const rows = {};
  const list = el('div', { id: 'onboarding-permissions' });
  for (const p of PERMISSIONS) {
    const state = badge('…');
    state.node.id = `permission-${p.key}`;
    const button = el('button', { id: `request-${p.key}`, type: 'button', 'aria-label': `请求${p.label}权限` }, '请求权限');
    rows[p.key] = { state: state.node, badge: state, button };
    list.append(el('div', { class: 'row' },
      el('div', { class: 'row-label' }, p.label, el('span', { class: 'row-hint' }, p.why)),
      el('div', { class: 'row-control' }, state.node, button)));
  }
  const openInputMonitoring = el('button', { id: 'open-input-monitoring-settings', type: 'button' }, '打开输入监控设置');
  const dismiss = el('button', { id: 'dismiss-permission-assistant', type: 'button' }, '不再提示权限');
  const error = el('p', { id: 'onboarding-error', class: 'alert', role: 'alert', hidden: '' });
  const step = el('span', { id: 'onboarding-step' });
  const progressText = el('span', { class: 'muted' });
  const next = el('button', { id: 'onboarding-next', type: 'button' }, '下一步');
  const done = el('button', { id: 'onboarding-done', type: 'button' }, '完成引导');
  const section = el('div', { id: 'onboarding' },
    card('权限', list, el('div', { class: 'actions' }, openInputMonitoring, dismiss), error),
    card('新手引导', el('p', {}, '当前步骤：第 ', step, ' 步 ', progressText), el('div', { class: 'actions' }, next, done)));
  root.append(section);

  const fail = (e) => { error.textContent = errorText(e); error.hidden = false; };
  const showPermissions = (status) => {
    for (const p of PERMISSIONS) {
      const state = permissionState(status, p.key);
      const [text, tone] = STATE_TEXT[state] ?? ['无法确定', 'warn'];
      rows[p.key].badge.set(text, tone);
      rows[p.key].state.dataset.state = state;
      // Nothing to ask for once the permission is given (or does not apply).
      rows[p.key].button.disabled = state === 'granted' || state === 'not_applicable';
    }
  };
  const refreshPermissions = () => vk.invoke('check_all_permissions').then(showPermissions, fail);
  const refreshProgress = async () => {
    try {
      const [completed, at] = await Promise.all([vk.invoke('get_onboarding_completed'), vk.invoke('get_onboarding_step')]);
      section.dataset.completed = String(completed);
      section.dataset.step = String(at);
      step.textContent = String(at);
      progressText.textContent = completed ? '（已完成）' : '';
      next.disabled = completed || at >= 255;
    } catch (e) {
      fail(e);
    }
  };
  const act = async (command, args) => {
    try {
      const answer = await vk.invoke(command, args);
      error.hidden = true;
      return answer;
    } catch (e) {
      fail(e);
      return undefined;
    }
  };

  for (const p of PERMISSIONS) {
    rows[p.key].button.addEventListener('click', async () => {
      rows[p.key].button.disabled = true;
      const answer = await act(p.request);
      if (answer !== undefined) rows[p.key].state.dataset.requested = String(answer);
      rows[p.key].button.disabled = false;
      await refreshPermissions();
    });
  }
  openInputMonitoring.addEventListener('click', () => act('open_input_monitoring_settings'));
  dismiss.addEventListener('click', () => act('dismiss_permission_assistant'));
  next.addEventListener('click', async () => {
    await act('set_onboarding_step', { step: Number(section.dataset.step ?? 0) + 1 });
    await refreshProgress();
  });
  done.addEventListener('click', async () => {
    await act('set_onboarding_completed');
    await refreshProgress();
  });
  window.addEventListener('focus', refreshPermissions);

  refreshPermissions();
  refreshProgress();
  return section;
}
