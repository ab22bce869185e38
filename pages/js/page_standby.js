// What a page shows while it is not its window's page (another page of the
// window connected after it, see bridge.js): a notice over the whole page, which
// leaves the rest inert, saying so and offering to make this page the window's
// page again. Started by both pages with the bridge.
import { el } from './dom.js';

const WINDOW_NAMES = { main: '主窗口', waveform: '悬浮窗' };

export const STANDBY_TEXTS = {
  title: (name) => `${name}已在另一个页面中打开`,
  standby: (name) => `${name}同一时间只在一个页面中工作。这个页面不再更新，也不会执行操作。`,
  free: (name) => `打开${name}的另一个页面已关闭。这个页面不再更新，也不会执行操作。`,
  claim: '在这个页面中使用',
};

export function startPageStandby({ vk = window.__VK__ } = {}) {
  const name = WINDOW_NAMES[vk.label] ?? WINDOW_NAMES.main;
  let notice = null;
  const line = el('p', { id: 'page-standby-text' });

  function build() {
    const claim = el('button', { type: 'button', class: 'primary' }, STANDBY_TEXTS.claim);
    claim.addEventListener('click', () => vk.claim());
    notice = el('dialog', { class: 'question page-standby', role: 'alertdialog', 'aria-modal': 'true',
      'aria-labelledby': 'page-standby-title', 'aria-describedby': 'page-standby-text' },
    el('h2', { id: 'page-standby-title' }, STANDBY_TEXTS.title(name)), line,
    el('div', { class: 'actions question-actions' }, claim));
    // Escape does not take the notice away: the page behind it stays inert.
    notice.addEventListener('cancel', (e) => e.preventDefault());
    document.body.append(notice);
  }

  function show(state) {
    document.body.dataset.page = state;
    if (state === 'window') return;
    if (!notice) build();
    line.textContent = (state === 'free' ? STANDBY_TEXTS.free : STANDBY_TEXTS.standby)(name);
    if (!notice.open) notice.showModal();
  }

  vk.onPageState(show);
  show(vk.pageState());
}

if (typeof window !== 'undefined' && window.__VK__?.onPageState) startPageStandby();
