// The main page's computer microphone section in headless Chromium, through
// the program's dispatcher over a simulated world of input devices: the
// device list, a choice stored and announced, and the microphone test whose
// level meter moves with a tone and stops, and the source of recordings; a
// test the program refuses (no microphone at all) shows its message.
import assert from 'node:assert/strict';
import { mkdtemp, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, describedAs, eventually, launchBrowser, openSection, programPath, startProgram, stopAfterAll, test,
} from './support.mjs';

let app, browser, scratch, home;

const WORLD = {
  permissions: { microphone: 'granted' },
  input_devices: [
    { uid: 'b', name: 'beta', source: 'silence' },
    { uid: 'A', name: 'Alpha', source: 'tone:440' },
    { uid: 'a', name: 'alpha' },
    { uid: 'z', name: 'Zed', default: true, source: 'tone:440' },
    { uid: 'b', name: 'beta again' },
  ],
};

const device = (id, name, isDefault = false) =>
  ({ id: `coreaudio:${id}`, name, is_system_default: isDefault, is_communications_default: false });
const DEVICES = [device('z', 'Zed', true), device('A', 'Alpha'), device('a', 'alpha'), device('b', 'beta')];
const IDLE_TEST = { active: false, session_id: null, device_id: null, device_name: null };

const storedConfig = async () => JSON.parse(await readFile(path.join(home, '.vellum-key', 'config.json'), 'utf8'));

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-microphone-'));
  home = path.join(scratch, 'home');
  app = await startProgram({ home, world: WORLD });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], scratch }));

test('the section lists the devices, stores a choice and tests the microphone', async () => {
  const main = await openSection(browser, app, '麦克风');
  const picker = main.getByRole('combobox', { name: '使用的麦克风' });
  await eventually(async () => (await picker.locator('option').count()) === 5, 'the devices listed');
  await main.evaluate(() => {
    window.micEvents = [];
    for (const name of ['app-settings-changed', 'computer-microphone-changed', 'computer-microphone-test-stopped']) {
      window.__VK__.listen(name, () => window.micEvents.push(name));
    }
  });

  const snapshot = await main.evaluate(() => window.__VK__.invoke('get_computer_microphone_snapshot'));
  assert.deepEqual(snapshot, {
    permission_status: 'granted', selection_mode: 'system_default', selected_device_id: null,
    selected_device_name: null, selected_device_available: true, effective_device_id: 'coreaudio:z',
    effective_device_name: 'Zed', fallback_reason: null, devices: DEVICES, test: IDLE_TEST,
  });
  const effective = main.getByText(/^当前使用：/);
  assert.equal(await effective.textContent(), '当前使用：Zed');
  const testButton = () => main.getByRole('button', { name: /^(测试麦克风|停止测试)$/ });
  const level = main.getByRole('meter', { name: '输入音量' });

  // The test: the meter moves with the tone, then the page stops it.
  await main.getByRole('button', { name: '测试麦克风' }).click();
  await main.getByRole('button', { name: '停止测试' }).waitFor();
  await eventually(async () => (await level.evaluate((m) => m.value)) > 0.5, 'the meter to move');
  assert.equal(await main.getByText('有声音', { exact: true }).isVisible(), true);
  await main.getByRole('button', { name: '停止测试' }).click();
  await main.getByRole('button', { name: '测试麦克风' }).waitFor();
  assert.equal(await level.evaluate((m) => m.value), 0);

  // A choice made on the page while a test runs: the test stops first.
  await main.getByRole('button', { name: '测试麦克风' }).click();
  await main.getByRole('button', { name: '停止测试' }).waitFor();
  await picker.selectOption({ label: 'Alpha' });
  await eventually(async () => (await effective.textContent()) === '当前使用：Alpha', 'Alpha in use');
  await describedAs(picker, '已保存');
  await main.waitForFunction(() => window.micEvents.length === 3);
  assert.deepEqual(await main.evaluate(() => window.micEvents),
    ['computer-microphone-test-stopped', 'app-settings-changed', 'computer-microphone-changed']);
  assert.equal(await main.getAttribute('#microphone', 'data-stop-reason'), 'selection_changed');
  await testButton().filter({ hasText: '测试麦克风' }).waitFor();
  const stored = await storedConfig();
  assert.equal(stored.computer_microphone_device_id, 'coreaudio:A');
  assert.equal(stored.computer_microphone_device_name, 'Alpha');

  // Back to the system default: both keys go.
  await picker.selectOption({ label: '跟随系统默认' });
  await eventually(async () => (await effective.textContent()) === '当前使用：Zed', 'Zed in use again');
  const after = await storedConfig();
  assert.equal('computer_microphone_device_id' in after, false);
  assert.equal('computer_microphone_device_name' in after, false);

  // Where recordings take their sound from: the keyboard record keeps its other values.
  await main.getByRole('radio', { name: '电脑麦克风' }).click();
  await describedAs(main.getByRole('radiogroup', { name: '录音来源' }), '已保存');
  const keyboard = (await storedConfig()).ai_keyboard;
  assert.equal(keyboard.microphone_source, 'computer');
  assert.equal(keyboard.device_name, 'Vellumkey AI');
  await main.close();
});

test('without a microphone the test is refused and the program\'s message shows beside its button', async () => {
  const bare = await startProgram({ home: path.join(scratch, 'bare-home'), world: { permissions: { microphone: 'granted' }, input_devices: [] } });
  try {
    const main = await openSection(browser, bare, '麦克风');
    await main.getByText('未检测到可用麦克风').waitFor();
    await main.getByRole('button', { name: '测试麦克风' }).click();
    await main.getByRole('alert').filter({ hasText: '音频功能暂时不可用。请检查设备连接后重试。' }).waitFor();
    await main.getByRole('button', { name: '测试麦克风' }).waitFor();
    await main.close();
  } finally {
    await bare.stop();
  }
});
