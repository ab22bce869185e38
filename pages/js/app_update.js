// The application-update panel (logic in app_update_model.js): the update
// state line, the release notes, a check button and the install of the
// version shown, offered only while the application is not busy. The page
// asks for a "resume" check when it gains the focus or becomes visible, and an
// "online" one when the network comes back. It sits on the main page and in
// the recovery view's "recovery-update-panel".
import { UpdatePanelModel, describeUpdate } from './app_update_model.js';
import { el } from './dom.js';
import { progress } from './controls.js';

export function mountUpdatePanel(root, { vk = window.__VK__, onChange = () => {} } = {}) {
  const view = {
    section: el('section', { class: 'app-update card', 'data-panel': 'app-update', 'aria-label': '应用更新' }),
    state: el('p', { class: 'app-update-state', role: 'status' }),
    installing: progress('安装更新'),
    notes: el('p', { class: 'app-update-notes', hidden: '' }),
    check: el('button', { type: 'button', class: 'app-update-check' }, '检查更新'),
    install: el('button', { type: 'button', class: 'app-update-install primary', hidden: '' }, '安装更新'),
    error: el('p', { class: 'app-update-error alert', role: 'alert', hidden: '' }),
  };
  view.section.append(el('h2', {}, '应用更新'), view.state, view.notes, view.installing.node,
    el('div', { class: 'actions' }, view.check, view.install), view.error);
  root.append(view.section);

  const model = new UpdatePanelModel(vk, () => render());
  function render() {
    const s = model.snapshot;
    const version = model.offeredVersion();
    view.state.textContent = describeUpdate(s);
    view.notes.textContent = version ? (s.status.notes ?? '') : '';
    view.notes.hidden = !version || !s.status.notes;
    view.check.disabled = !s || s.is_checking || s.is_installing || !s.status.configured;
    view.install.hidden = version === null;
    view.install.disabled = !model.canInstall();
    view.install.textContent = version ? `安装 ${version}` : '安装更新';
    view.error.textContent = model.errorLine();
    view.error.hidden = model.errorLine() === '';
    if (s?.is_installing) view.installing.show(null, '正在下载并安装…'); else view.installing.hide();
    view.section.dataset.revision = String(s?.revision ?? '');
    view.section.dataset.busy = String(model.activity.busy);
    onChange(s);
  }

  view.check.addEventListener('click', () => model.check('manual'));
  view.install.addEventListener('click', () => model.install());
  model.listen();
  window.addEventListener('focus', () => model.check('resume'));
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') model.check('resume'); });
  window.addEventListener('online', () => model.check('online'));
  render();
  model.load();
  return { view, model };
}

if (typeof window !== 'undefined' && window.__VK__) {
  const recovery = document.getElementById('recovery-update-panel');
  if (recovery) mountUpdatePanel(recovery);
}
