// 键盘's 键盘设置 card: the stored device name, sleep time and Wi-Fi settings,
// with what this computer suggests for the network.
import { el } from '../dom.js';
import { button, card, describedBy, indicator, saveWith, settingRow } from '../controls.js';

const SLEEP_CHOICES = [[5, '5 分钟'], [10, '10 分钟'], [15, '15 分钟'], [30, '30 分钟'], [60, '60 分钟'], [0, '从不']];

// Builds the card into `section`; show(keyboard) writes the stored record into
// the fields the user is not typing in.
export function settingsCard({ vk, patchKeyboard, section }) {
  const nameInput = el('input', { type: 'text', 'aria-label': '键盘名称', maxlength: '64' });
  const nameInd = indicator();
  nameInput.addEventListener('change', () => {
    const value = nameInput.value.trim();
    if (value === '') { nameInd.error('请输入键盘名称'); return; }
    saveWith(nameInd, () => patchKeyboard({ device_name: value }));
  });
  const sleepSelect = el('select', { 'aria-label': '自动休眠' },
    ...SLEEP_CHOICES.map(([v, t]) => el('option', { value: String(v) }, t)));
  const sleepInd = indicator();
  sleepSelect.addEventListener('change', () => saveWith(sleepInd, () => patchKeyboard({ sleep_after_minutes: Number(sleepSelect.value) })));
  const ssid = el('input', { type: 'text', 'aria-label': 'Wi-Fi 名称', list: 'keyboard-ssids' });
  const ssids = el('datalist', { id: 'keyboard-ssids' });
  const password = el('input', { type: 'password', 'aria-label': 'Wi-Fi 密码', autocomplete: 'off' });
  const host = el('input', { type: 'text', 'aria-label': '电脑地址' });
  const port = el('input', { type: 'number', min: '1', max: '65535', 'aria-label': '音频端口' });
  const wifiInd = indicator();
  const suggest = button('填入本机网络');
  const warnings = el('p', { class: 'muted small', id: 'keyboard-network-warnings' });
  const saveWifi = () => {
    const p = Number(port.value);
    if (!Number.isInteger(p) || p < 1 || p > 65535) { wifiInd.error('端口应在 1 到 65535 之间'); return; }
    saveWith(wifiInd, () => patchKeyboard({ wifi_ssid: ssid.value.trim(), wifi_password: password.value,
      audio_host: host.value.trim(), audio_port: p }));
  };
  for (const input of [ssid, password, host, port]) input.addEventListener('change', saveWifi);
  suggest.addEventListener('click', async () => {
    wifiInd.clear();
    try {
      const d = await vk.invoke('get_ai_keyboard_network_defaults');
      ssids.replaceChildren(...(d.wifi_ssids ?? []).map((s) => el('option', { value: s })));
      if (d.wifi_ssid) ssid.value = d.wifi_ssid;
      if (d.audio_host) host.value = d.audio_host;
      if (d.audio_port) port.value = String(d.audio_port);
      warnings.textContent = (d.warnings ?? []).join('；');
      if (d.wifi_ssid || d.audio_host) saveWifi();
    } catch (e) { wifiInd.error(e); }
  });
  section.append(card('键盘设置',
    settingRow('键盘名称', nameInput, { indicator: nameInd, hint: '连接时按这个名字寻找键盘' }),
    settingRow('自动休眠', sleepSelect, { indicator: sleepInd, hint: '多久不用后键盘进入休眠' }),
    el('h3', {}, 'Wi-Fi 收音'),
    settingRow('Wi-Fi 名称', el('span', {}, ssid, ssids)),
    settingRow('Wi-Fi 密码', password),
    settingRow('电脑地址', host, { hint: '键盘把声音发到这台电脑的局域网地址' }),
    settingRow('音频端口', port),
    el('div', { class: 'actions' }, describedBy(suggest, wifiInd), wifiInd.node),
    warnings));

  const show = (k) => {
    if (document.activeElement !== nameInput) nameInput.value = k.device_name;
    sleepSelect.value = String(k.sleep_after_minutes ?? 30);
    if (document.activeElement !== ssid) ssid.value = k.wifi_ssid;
    if (document.activeElement !== password) password.value = k.wifi_password;
    if (document.activeElement !== host) host.value = k.audio_host;
    if (document.activeElement !== port) port.value = String(k.audio_port);
  };
  return { show };
}
