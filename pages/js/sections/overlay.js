// 悬浮窗: the floating pill that shows a dictation: whether it shows, whether
// it shows the live text, how opaque it is, where it sits, and a preview of it.
import { el } from '../dom.js';
import { button, card, describedBy, indicator, saveWith, segmented, settingRow, slider, toggle } from '../controls.js';
import { createOverlayPreview } from '../overlay_preview.js';
import { settingsStore } from '../settings_store.js';

export const POSITIONS = [{ value: 'top', label: '屏幕顶部' }, { value: 'bottom', label: '屏幕底部' }];
export const ANCHORS = [{ value: 'mouse', label: '跟随鼠标所在屏幕' }, { value: 'fixed', label: '固定在主屏幕' }];

export function start(panel, { vk = window.__VK__ } = {}) {
  const store = settingsStore(vk);
  const section = el('section', { id: 'overlay-settings' }, el('h1', {}, '悬浮窗'),
    el('p', { class: 'muted' }, '听写时屏幕上出现的小窗，显示音量和识别中的文字。'));
  panel.append(section);
  const updaters = [];
  const bound = (key, make) => {
    const ind = indicator();
    const control = make((value) => saveWith(ind, () => store.patch({ [key]: value })));
    updaters.push((s) => { control.value = s[key]; });
    return [control, ind];
  };
  const [enabled, enabledInd] = bound('overlay_enabled', (save) => toggle('显示悬浮窗', save));
  const [live, liveInd] = bound('overlay_live_preview', (save) => toggle('显示实时文字', save));
  const [opacity, opacityInd] = bound('overlay_opacity',
    (save) => slider('不透明度', { min: 0.2, max: 1, step: 0.05 }, (v) => `${Math.round(v * 100)}%`, save));
  const [position, positionInd] = bound('overlay_position', (save) => segmented('位置', POSITIONS, save));
  const [anchor, anchorInd] = bound('overlay_anchor_mode', (save) => segmented('所在屏幕', ANCHORS, save));

  const previewInd = indicator();
  const previewButton = button('预览悬浮窗');
  const preview = createOverlayPreview({
    vk,
    enabled: () => store.current?.overlay_enabled !== false,
    show: (text) => { if (text) previewInd.error(text); else previewInd.saved('已显示预览'); },
  });
  previewButton.addEventListener('click', () => { preview(); });

  section.append(
    card('显示',
      settingRow('显示悬浮窗', enabled, { indicator: enabledInd }),
      settingRow('显示实时文字', live, { indicator: liveInd, hint: '边说边显示识别出的文字' }),
      settingRow('不透明度', opacity, { indicator: opacityInd })),
    card('位置',
      settingRow('位置', position, { indicator: positionInd }),
      settingRow('所在屏幕', anchor, { indicator: anchorInd })),
    card('预览', el('p', { class: 'muted small' }, '让悬浮窗显示两秒，看看它的样子。'),
      el('div', { class: 'actions' }, describedBy(previewButton, previewInd), previewInd.node)));

  store.subscribe((s) => {
    for (const u of updaters) u(s);
    for (const c of [live, opacity, position, anchor]) c.disabled = !s.overlay_enabled;
  });
  return section;
}
