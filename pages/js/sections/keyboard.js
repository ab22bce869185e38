// 键盘: the hardware keyboard, a card each: 连接 (its connection and status),
// 键盘设置 (name, sleep time, Wi-Fi), 按键 (the key map and its push) and
// 键盘麦克风 (the microphone test and the Bluetooth audio probe).
import { el } from '../dom.js';
import { settingsStore } from '../settings_store.js';
import { isShown } from '../main_window.js';
import { connectionCard } from './keyboard_connection.js';
import { settingsCard } from './keyboard_settings.js';
import { keysCard } from './keyboard_keys.js';
import { microphoneCard } from './keyboard_microphone.js';

export { BUILTIN_ACTIONS, actionText, deviceConfig, unconfirmedText } from './keyboard_keys.js';
export { micQuietText } from './keyboard_microphone.js';

export function start(panel, { vk = window.__VK__ } = {}) {
  const store = settingsStore(vk);
  const keyboard = () => store.current?.ai_keyboard;
  const deviceName = () => keyboard()?.device_name || 'Vellumkey AI';
  const patchKeyboard = (change) => {
    const current = keyboard();
    if (!current) throw new Error('设置尚未读取');
    return store.patch({ ai_keyboard: { ...current, ...change } });
  };
  const section = el('section', { id: 'keyboard' }, el('h1', {}, '键盘'));
  const shared = { vk, keyboard, deviceName, patchKeyboard, section };
  const connection = connectionCard(shared);
  const settings = settingsCard(shared);
  const keys = keysCard(shared, connection);
  const microphone = microphoneCard(shared);

  store.subscribe((s) => {
    const k = s.ai_keyboard;
    if (!k) return;
    settings.show(k);
    keys.draw();
  });
  window.addEventListener('vk:section-shown', ({ detail: id }) => {
    if (id !== 'keyboard') return;
    connection.poll();
    microphone.poll();
  });
  panel.append(section);
  if (isShown('keyboard')) connection.poll();
  microphone.read();
  return section;
}
