// The main page once the configuration passed its start-up gate (the event
// "vk:config-ready" of config_recovery.js): the start-up state line and the
// settings that exist so far, read with get_app_settings and changed with
// update_app_settings; "app-settings-changed" keeps every window current.
import { EDITABLE, errorText, newer, patchValue, settingEntries } from './settings_view.js';
import { createOverlayPreview } from './overlay_preview.js';
import { el } from './dom.js';

function control(key, value, kind) {
  if (kind === 'boolean') {
    const box = el('input', { type: 'checkbox', name: key, 'data-setting': key });
    box.checked = value === true;
    return box;
  }
  const input = el('input', { type: kind === 'text' ? 'text' : 'number', name: key, 'data-setting': key });
  if (kind === 'number') input.step = 'any';
  input.value = String(value);
  return input;
}

function render(view, snapshot) {
  view.revision.textContent = String(snapshot.settings_revision);
  view.list.replaceChildren();
  for (const [key, value] of settingEntries(snapshot)) {
    const kind = EDITABLE[key];
    const shown = kind ? control(key, value, kind)
      : el('code', { 'data-setting': key }, typeof value === 'object' ? JSON.stringify(value) : String(value));
    view.list.append(el('dt', {}, key), el('dd', {}, shown));
  }
}

export function startSettings({ root = document.getElementById('app'), vk = window.__VK__ } = {}) {
  const view = {
    section: el('section', { id: 'startup', 'data-state': 'ready' }),
    state: el('p', { id: 'startup-state' }, '配置已就绪'),
    revision: el('span', { id: 'settings-revision' }),
    list: el('dl', { id: 'settings-list' }),
    error: el('p', { id: 'settings-error', role: 'alert', hidden: '' }),
    preview: el('button', { id: 'overlay-preview', type: 'button' }, '预览悬浮窗'),
    previewState: el('p', { id: 'overlay-preview-state', role: 'status' }),
  };
  view.section.append(view.state, el('h2', {}, '设置 (revision ', view.revision, ')'), view.error,
    el('p', {}, view.preview), view.previewState, view.list);
  root.append(view.section);

  let current = null;
  const show = (snapshot) => {
    const next = newer(current, snapshot);
    if (next === current) return;
    current = next;
    render(view, current);
    document.body.dataset.settingsRevision = String(current.settings_revision);
  };
  const fail = (e) => {
    view.error.textContent = errorText(e);
    view.error.hidden = false;
  };

  view.list.addEventListener('change', async (event) => {
    const key = event.target.dataset.setting;
    const kind = EDITABLE[key];
    if (!kind) return;
    const value = patchValue(kind, kind === 'boolean' ? event.target.checked : event.target.value);
    if (value === undefined) { fail(`${key}: 无效的值`); return; }
    try {
      show(await vk.invoke('update_app_settings', { patch: { [key]: value } }));
      view.error.hidden = true;
    } catch (e) {
      fail(e);
      if (current) render(view, current);
    }
  });
  const preview = createOverlayPreview({
    vk,
    enabled: () => current?.overlay_enabled !== false,
    show: (text) => { view.previewState.textContent = text; },
  });
  view.preview.addEventListener('click', () => { preview(); });
  vk.listen('app-settings-changed', ({ payload }) => show(payload));
  vk.invoke('get_app_settings').then(show, fail);
  return view;
}

