// The main window once the configuration passed its start-up gate: the
// navigation column on the left, one section at a time on the right. The shown
// section is kept in the tab's session storage, so a reload shows it again
// (the address's fragment is the shell's secret and stays as it is).
// data-section on the body names the shown one; "vk:section-shown" on the
// window (detail: the id) tells a section it is shown. Until onboarding is
// completed a new window opens on the guided start (its own view beside the
// sections, GUIDE); the sections stay a click away. The guide is handed the
// window's show; any part asks for a view with showSection (sections.js).
import { focusFirst, keepFocusWhileDisabled } from './controls.js';
import { el, whenConfigReady } from './dom.js';
import { startFileDialogs } from './file_dialog.js';
import { DEFAULT_SECTION, GUIDE, SECTIONS, SHOW_REQUEST, sectionModule, showSection } from './sections.js';

const STORAGE_KEY = 'vellumkey.section';

function storedSection() {
  try { return window.sessionStorage.getItem(STORAGE_KEY); } catch { return null; }
}

function storeSection(id) {
  try { window.sessionStorage.setItem(STORAGE_KEY, id); } catch { /* private mode: not kept */ }
}

export async function startMainWindow({ root = document.getElementById('app'), vk = window.__VK__ } = {}) {
  if (vk) startFileDialogs({ vk, background: () => root });
  keepFocusWhileDisabled(root);
  const nav = el('nav', { class: 'nav', 'aria-label': '主导航' }, el('div', { class: 'nav-brand', 'aria-hidden': 'true' }, 'Vellumkey'));
  const list = el('div', { role: 'tablist', 'aria-orientation': 'vertical', 'aria-label': '功能', class: 'stack' });
  const content = el('main', { class: 'content' });
  const tabs = new Map();
  const panels = new Map();
  for (const s of SECTIONS) {
    if (s.group) list.append(el('div', { class: 'nav-group', 'aria-hidden': 'true' }, s.group));
    const tab = el('button', {
      type: 'button', role: 'tab', id: `tab-${s.id}`, 'aria-controls': `section-${s.id}`, 'aria-selected': 'false',
      tabindex: '-1', 'data-section': s.id,
    }, el('span', { class: 'nav-icon', 'aria-hidden': 'true' }, s.icon ?? ''), el('span', {}, s.title));
    const panel = el('div', { role: 'tabpanel', id: `section-${s.id}`, 'aria-labelledby': `tab-${s.id}`, hidden: true,
      'data-section': s.id });
    tab.addEventListener('click', () => show(s.id, { focus: false }));
    tabs.set(s.id, tab);
    panels.set(s.id, panel);
    list.append(tab);
    content.append(panel);
  }
  nav.append(list);
  const guide = el('section', { id: 'guide-view', class: 'guide-view', 'aria-label': '新手引导', hidden: true });
  let guideStarted = null;
  content.append(guide);
  const frame = el('div', { class: 'window' }, nav, content);
  root.append(frame);

  list.addEventListener('keydown', (e) => {
    const ids = SECTIONS.map((s) => s.id);
    const at = ids.indexOf(document.body.dataset.section);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: ids.length - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    show(ids[(next + ids.length) % ids.length], { focus: true });
  });

  function show(id, { focus }) {
    const isGuide = id === GUIDE;
    if (!isGuide && !panels.has(id)) id = DEFAULT_SECTION;
    const from = content.contains(document.activeElement) ? document.activeElement : null;
    for (const [key, tab] of tabs) {
      const on = key === id;
      tab.setAttribute('aria-selected', String(on));
      // With the guide shown the first tab keeps the navigation reachable by Tab.
      tab.tabIndex = on || (isGuide && key === SECTIONS[0].id) ? 0 : -1;
      panels.get(key).hidden = !on;
    }
    guide.hidden = !isGuide;
    if (isGuide && !guideStarted) {
      guideStarted = import('./onboarding.js').then((m) => m.startGuide(guide, { vk, show: (to) => show(to, { focus: false }) }));
    }
    if (focus && !isGuide) tabs.get(id).focus();
    // A control of the view left (去登录, 完成引导, …) hands the focus to the
    // view shown: its tab, or the guide's first control.
    else if (from && from.getClientRects().length === 0) {
      if (isGuide) focusFirst(...guide.querySelectorAll('button, input, select, textarea'));
      else tabs.get(id).focus();
    }
    content.scrollTop = 0;
    document.body.dataset.section = id;
    storeSection(id);
    window.dispatchEvent(new CustomEvent('vk:section-shown', { detail: id }));
  }

  const stored = storedSection();
  show(stored && stored !== GUIDE ? stored : DEFAULT_SECTION, { focus: false });
  // Every section starts with the window, in the order of the list, once all
  // are loaded: a section that follows another's window event (the account's
  // "vk:signed-in") is listening before any is sent.
  const modules = await Promise.all(SECTIONS.map((s) => import(sectionModule(s.id))));
  modules.forEach((m, i) => {
    try { m.start(panels.get(SECTIONS[i].id)); } catch (e) { console.error(e); }
  });
  window.addEventListener(SHOW_REQUEST, ({ detail }) => show(detail, { focus: false }));
  // Until onboarding is completed a new window opens on the guide, and so does
  // a reload of it.
  const completed = stored && stored !== GUIDE ? true
    : await Promise.resolve(vk?.invoke('get_onboarding_completed')).catch(() => true);
  if (completed === false) {
    show(GUIDE, { focus: false });
    await guideStarted.catch((e) => console.error(e));
  }
  document.body.dataset.window = 'ready';
  return { show };
}

export { showSection };

// Whether section `id` is the one shown.
export const isShown = (id) => document.body.dataset.section === id;

if (typeof window !== 'undefined' && window.__VK__) whenConfigReady(() => { startMainWindow(); });
