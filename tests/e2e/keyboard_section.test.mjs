// The main window's 键盘 section in headless Chromium, against the real
// program and a simulated keyboard: on Bluetooth it shows the connection, reads
// the keyboard's status, changes a key's action on the drawn key map (a
// shortcut recorded by pressing it, or typed where it cannot be recorded,
// stored in the settings in the keyboard's syntax and shown as its keys) and
// pushes the configuration, showing the keyboard's read-back, and once the
// keyboard is gone says when its status was read;
// on USB, with the keyboard answering no management request, the status read
// fails and its message shows beside the button.
import assert from 'node:assert/strict';
import { chmod, mkdtemp, readFile, rename, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, controlClient, describedAs, eventually, freeUdpPort, launchBrowser, openSection, programPath, startProgram,
  stopAfterAll, test,
} from './support.mjs';

let scratch, browser;
const programs = [];

const gatt = (nn) => `7d2f4d10-6f6b-4a2d-8b01-6d46533200${nn}`;
const STATUS = {
  schema: 'ai_keyboard.config_status.v1', firmware: '1.6.2', phase: 'boot', status: 'ok', bytes: 120, crc16: 7,
  target_platform: 'macos', battery_percent: 80,
  capabilities: { semantic_actions: true, offline_platform_switch: true, usb_management_v1: true, auto_sleep_v1: false,
    content_v1: false },
  saved: true,
};
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

// A hidutil that lists the keyboard on `transport`.
async function hidutil(name, { vendor, product, transport }) {
  const file = path.join(scratch, `hidutil-${name}`);
  await writeFile(file, `#!/bin/sh\necho '{"type":"device","VendorID":${vendor},"ProductID":${product},`
    + `"Transport":"${transport}","Product":"Vellumkey AI","IORegistryEntryID":43}'\nexit 0\n`);
  await chmod(file, 0o755);
  return file;
}

async function start(name, world) {
  const home = path.join(scratch, name);
  const socket = path.join(scratch, `${name}.sock`);
  const program = await startProgram({ home, world: { permissions: { accessibility: true }, ...world }, control: socket });
  programs.push(program);
  program.control = await eventually(() => controlClient(socket).catch(() => null), 'the control socket');
  program.config = async () => JSON.parse(await readFile(path.join(home, '.vellum-key', 'config.json'), 'utf8'));
  return program;
}

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-keyboard-section-'));
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: programs.map((p) => p.control), programs, scratch }));

test('on Bluetooth: connected, the status read, a key\'s action chosen and the configuration pushed', async () => {
  const app = await start('ble', {
    hid_devices: [{ path: 'sim:keyboard-ble', bus: 'bluetooth', vendor_id: 0x3a02, product_id: 0x0630, usage_page: 1,
      usage: 6, product: 'Vellumkey AI', manufacturer: 'Marrowfen' }],
    tools: { hidutil: await hidutil('ble', { vendor: 0x3a02, product: 0x0630, transport: 'Bluetooth Low Energy' }) },
    bluetooth: { authorization: 3, state: 5, peripherals: [{ uuid: '5a1b2c3d-0000-4000-8000-0000000000a1',
      name: 'Vellumkey AI', connected: true, services: [{ uuid: gatt('01'), characteristics: [
        { uuid: gatt('02'), properties: 0x08 }, { uuid: gatt('03'), properties: 0x02, value: hex(JSON.stringify(STATUS)) },
        { uuid: gatt('07'), properties: 0x08 }, { uuid: gatt('08'), properties: 0x02 }] }] }] },
  });
  const tab = await openSection(browser, app, '键盘');
  const panel = tab.getByRole('tabpanel', { name: '键盘' });
  await panel.getByText('已连接（蓝牙）').waitFor();
  await panel.getByText('Vellumkey AI 已通过系统蓝牙连接。').waitFor();
  await panel.getByRole('combobox', { name: 'Wi-Fi 名称' }).fill('Office');
  await panel.getByRole('combobox', { name: 'Wi-Fi 名称' }).blur();
  await eventually(async () => (await app.config()).ai_keyboard.wifi_ssid === 'Office', 'the Wi-Fi name stored');

  // Pressed from the keyboard, the button is disabled while it reads and has the focus again after.
  const read = panel.getByRole('button', { name: '读取键盘状态' });
  await read.focus();
  await tab.keyboard.press('Space');
  await describedAs(read, '已读取');
  await eventually(() => tab.evaluate(() => document.activeElement?.textContent === '读取键盘状态'),
    'the focus back on 读取键盘状态');
  const status = panel.locator('#keyboard-status');
  assert.match(await status.innerText(), /固件版本\s+1\.6\.2/);
  assert.match(await status.innerText(), /电量\s+80%/);

  // The drawn key map: KEY1 talks; it becomes a shortcut recorded by pressing
  // it (Escape first cancels a recording), stored in the keyboard's syntax.
  const key1 = panel.getByRole('button', { name: '按键 1：按住说话' });
  await key1.click();
  await panel.getByRole('combobox', { name: '按键 1的动作' }).selectOption({ label: '快捷键' });
  const key = (name, down) => app.control.ask({ op: 'key', key: name, down });
  const shortcut = panel.getByRole('group', { name: '快捷键' });
  await shortcut.getByRole('button', { name: '录制快捷键', exact: true }).click();
  await shortcut.getByRole('button', { name: '取消录制快捷键' }).waitFor();
  await key('Escape', true);
  await key('Escape', false);
  await shortcut.getByRole('button', { name: '录制快捷键', exact: true }).click();
  await shortcut.getByRole('button', { name: '取消录制快捷键' }).waitFor();
  await key('LeftMeta', true);
  await key('LeftShift', true);
  await key('Return', true);
  await key('Return', false);
  await key('LeftShift', false);
  await key('LeftMeta', false);
  await eventually(async () => (await shortcut.locator('kbd').allTextContents()).join(' ') === '⌘ ⇧ ⏎', 'the caps');
  await panel.getByRole('button', { name: '确定' }).click();
  await panel.getByRole('button', { name: '按键 1：快捷键 ⌘ ⇧ ⏎' }).waitFor();
  await eventually(async () => (await app.config()).ai_keyboard.profiles[0].keys.KEY1.press.hotkey === 'Meta+Shift+Return',
    'the key stored');
  // Without Accessibility nothing can be recorded, and Esc ends a recording:
  // typed, the shortcut goes through the same translation.
  assert.deepEqual(await app.control.ask({ op: 'permissions', accessibility: false }), { ok: true });
  await panel.getByRole('button', { name: '按键 2：快捷键 ⏎' }).click();
  await shortcut.getByRole('button', { name: '录制快捷键', exact: true }).click();
  await panel.getByRole('alert').filter({ hasText: '辅助功能' }).waitFor();
  const typed = panel.getByRole('textbox', { name: '输入快捷键' });
  await typed.fill('cmd + shift + esc');
  await typed.press('Enter');
  await eventually(async () => (await shortcut.locator('kbd').allTextContents()).join(' ') === '⌘ ⇧ esc', 'the typed caps');
  await panel.getByRole('button', { name: '确定' }).click();
  await panel.getByRole('button', { name: '按键 2：快捷键 ⌘ ⇧ esc' }).waitFor();
  await eventually(async () => (await app.config()).ai_keyboard.profiles[0].keys.KEY2.press.hotkey === 'Meta+Shift+Escape',
    'the typed key stored');
  // What is not a combination of the keyboard's key names is refused beside the
  // field, on Enter and on 确定, and the key keeps its shortcut.
  await typed.fill('hello');
  await typed.press('Enter');
  const refusal = '“hello”不是键盘的按键名称。请按“录制”再按下快捷键，或输入用 + 连起的按键名称，如 Meta+Shift+Return';
  await describedAs(typed, refusal);
  await panel.getByRole('button', { name: '确定' }).click();
  await panel.getByRole('alert').filter({ hasText: refusal }).waitFor();
  assert.equal(await tab.evaluate(() => document.activeElement?.getAttribute('aria-label')), '输入快捷键');
  await panel.getByRole('button', { name: '按键 2：快捷键 ⌘ ⇧ esc' }).waitFor();
  assert.equal((await app.config()).ai_keyboard.profiles[0].keys.KEY2.press.hotkey, 'Meta+Shift+Escape');
  // Closed, the focus goes back to the key.
  await panel.getByRole('button', { name: '关闭' }).click();
  assert.equal(await tab.evaluate(() => document.activeElement?.getAttribute('aria-label')), '按键 2：快捷键 ⌘ ⇧ esc');
  assert.deepEqual(await app.control.ask({ op: 'permissions', accessibility: true }), { ok: true });
  // The encoder's press becomes 复制.
  await panel.getByRole('button', { name: '旋钮按下：切换滚动方向' }).click();
  await panel.getByRole('combobox', { name: '旋钮按下的动作' }).selectOption({ label: '复制' });
  await panel.getByRole('button', { name: '确定' }).click();
  await panel.getByRole('button', { name: '旋钮按下：复制' }).waitFor();

  // The push: the keyboard's read-back (this one keeps its stored record, so it
  // is not confirmed): a warning, what it means and a read of the keyboard to check.
  const push = panel.getByRole('button', { name: '写入键盘' });
  await push.click();
  await describedAs(push, '已写入，键盘尚未确认');
  assert.equal(await panel.locator('.indicator', { hasText: '已写入，键盘尚未确认' }).getAttribute('data-state'), 'warn');
  const readBack = await panel.locator('#keyboard-readback').innerText();
  assert.match(readBack, /通过\s+蓝牙/);
  assert.match(readBack, /键盘确认\s+未确认/);
  assert.match(readBack, /键盘上的配置\s+120 字节，已保存/);
  const written = Number(/写入大小\s+(\d+) 字节/.exec(readBack)[1]);
  await panel.getByRole('status').filter({ hasText: `键盘上的配置是 120 字节，这次写入的是 ${written} 字节，键盘可能还在使用之前的配置。` })
    .waitFor();
  const recheck = panel.getByRole('button', { name: '重新读取键盘状态' });
  await recheck.click();
  await describedAs(recheck, '键盘上的配置仍是 120 字节，与这次写入不一致，请再写入一次');
  // The network settings went with the configuration (each write an 11-byte
  // frame header and a slice of it): the keyboard learns its Wi-Fi only this way.
  const sent = (await app.control.ask({ op: 'events', since: 0 })).events
    .filter((e) => e.kind === 'ble' && e.op === 'write' && e.characteristic?.toLowerCase() === gatt('02'))
    .map((e) => Buffer.from(e.value, 'hex').subarray(11).toString('utf8')).join('').replace(/\0+$/, '');
  assert.equal(JSON.parse(sent).wifi_ssid, 'Office');

  // The keyboard gone: what was read stays, said to be of when it was read.
  assert.equal(await panel.locator('#keyboard-status-age').isHidden(), true);
  // The system lists it no more (the tool replaced, not rewritten, as it may be running).
  await writeFile(path.join(scratch, 'hidutil-none'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  await rename(path.join(scratch, 'hidutil-none'), path.join(scratch, 'hidutil-ble'));
  await app.control.ask({ op: 'hid_detach', path: 'sim:keyboard-ble' });
  await tab.waitForFunction(() => !['connected', undefined].includes(document.getElementById('keyboard').dataset.connection));
  const age = panel.locator('#keyboard-status-age');
  await age.waitFor();
  assert.match(await age.innerText(), /^上次读取于 \d{4}-\d{2}-\d{2} \d{2}:\d{2}，键盘现在未连接。$/);
  assert.match(await status.innerText(), /电量\s+80%/);
  await tab.close();
});

test('on USB with no management answer: the status read fails and says why beside its button', async () => {
  const app = await start('usb', {
    hid_devices: [{ path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00,
      usage: 2, product: 'Vellumkey AI', manufacturer: 'Marrowfen' }],
    tools: { hidutil: await hidutil('usb', { vendor: 0x303a, product: 0x1006, transport: 'USB' }) },
  });
  const tab = await openSection(browser, app, '键盘');
  const panel = tab.getByRole('tabpanel', { name: '键盘' });
  await panel.getByText('已连接（USB）').waitFor();
  const read = panel.getByRole('button', { name: '读取键盘状态' });
  await read.click();
  const message = await describedAs(read, /.+[。.]$/, 'the refusal');
  assert.ok(!/正在/.test(message), message);
  await panel.getByRole('alert').filter({ hasText: message }).waitFor();
  assert.equal(await panel.locator('#keyboard-status').isHidden(), true);

  // The microphone test with no Wi-Fi set: after a few quiet seconds it says what is missing.
  const port = panel.getByRole('spinbutton', { name: '音频端口' });
  await port.fill(String(await freeUdpPort()));
  await port.blur();
  await eventually(async () => String((await app.config()).ai_keyboard.audio_port) === await port.inputValue(),
    'the port stored');
  await panel.getByRole('button', { name: '测试键盘麦克风' }).click();
  await panel.getByText('正在等待键盘的声音…').waitFor();
  await panel.getByText('还没有收到键盘的声音：键盘还没有设置 Wi-Fi。请在“键盘设置”里填写 Wi-Fi 名称和密码，再点“写入键盘”。')
    .waitFor({ timeout: 30000 });
  await panel.getByRole('button', { name: '停止键盘麦克风测试' }).click();
  await tab.close();
});
