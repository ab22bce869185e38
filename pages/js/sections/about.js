// 关于与更新: the version and this computer's device id with the platform
// address (get_device_info), the configuration's state, the application
// update with its state and progress, the permissions and the way back into
// the guided start (onboarding.js), and
// putting the settings back to their defaults. (A configuration that needs
// recovery is dealt with before the window shows: config_recovery.js.)
import { el, errorText } from '../dom.js';
import { button, card, describedBy, indicator, saveWith } from '../controls.js';
import { mountUpdatePanel } from '../app_update.js';
import { startOnboarding } from '../onboarding.js';
import { settingsStore } from '../settings_store.js';

const PROFILE_TEXT = { development: '开发版', production: '正式版' };

export function start(panel, { vk = window.__VK__, confirmAction = (text) => window.confirm(text) } = {}) {
  const version = el('dd', {}, '…');
  const profile = el('dd', {}, '…');
  const device = el('dd', { class: 'mono' }, '…');
  const platform = el('dd', { class: 'mono' }, '…');
  const config = el('dd', {}, '…');
  const section = el('section', { id: 'about' }, el('h1', {}, '关于与更新'),
    card('关于 Vellumkey', el('dl', { class: 'facts' },
      el('dt', {}, '版本'), version, el('dt', {}, '版本类型'), profile, el('dt', {}, '设备编号'), device,
      el('dt', {}, '平台地址'), platform, el('dt', {}, '配置文件'), config)));
  panel.append(section);

  mountUpdatePanel(section, { vk, onChange: (s) => { if (s?.status?.current_version) version.textContent = s.status.current_version; } });
  const readInfo = () => vk.invoke('get_device_info').then((info) => {
    // The core's stand-in when the hardware id cannot be read is not an id to show.
    device.textContent = info.device_id === 'UNKNOWN-DEVICE' ? '未能读取本机编号' : info.device_id;
    platform.textContent = info.platform_url;
  }, (e) => { device.textContent = errorText(e); });
  readInfo();
  settingsStore(vk).subscribe(() => readInfo());
  vk.invoke('get_config_startup_status').then((status) => {
    config.textContent = status?.state === 'ready' ? '正常' : '需要恢复';
    profile.textContent = PROFILE_TEXT[status?.runtime_profile] ?? '';
  }, (e) => { config.textContent = errorText(e); });

  startOnboarding(section, { vk });

  const resetInd = indicator();
  const reset = button('恢复默认设置', { class: 'danger' });
  reset.addEventListener('click', () => {
    if (!confirmAction('把所有设置恢复为默认值？账号、历史和词库不受影响。')) return;
    saveWith(resetInd, async () => settingsStore(vk).accept(await vk.invoke('reset_app_settings')), '已恢复默认设置');
  });
  section.append(card('恢复默认设置', el('p', { class: 'muted small' }, '把听写、悬浮窗、麦克风等设置恢复为默认值。'),
    el('div', { class: 'actions' }, describedBy(reset, resetInd), resetInd.node)));
  return section;
}
