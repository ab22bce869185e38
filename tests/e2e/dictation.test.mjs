// The 听写 section of the real program in headless Chromium, its controls found
// by role and name: the choices, a hotkey recorded by pressing it on the
// simulated keyboard (a lone modifier and a combination; a key another
// function holds saved only once moved there, the other function then put
// back; Escape cancelling a recording), the longest
// recording refused out of range and then saved, the correction mode with its
// custom style, and the clean-up rules as fields, each landing in config.json.
// The failures: recording a hotkey without Accessibility shows the program's
// message beside the control and keeps the old key; a key another window gave
// to another function while this page had not heard of it yet is refused by
// the program and asked about again, never stored twice.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, controlClient, describedAs, eventually, launchBrowser, openSection, programPath, showSection, startProgram,
  stopAfterAll, test,
} from './support.mjs';

let scratch, home, browser, app, control;

const storedConfig = async () => JSON.parse(await readFile(path.join(home, '.vellum-key', 'config.json'), 'utf8'));
const stored = (check, what) => eventually(async () => {
  try { return check(await storedConfig()); } catch { return false; }
}, what);

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-dictation-'));
  home = path.join(scratch, 'home');
  const socket = path.join(scratch, 'control.sock');
  app = await startProgram({
    home, control: socket,
    world: { permissions: { accessibility: true, input_monitoring: true, microphone: 'granted' } },
  });
  control = await eventually(() => controlClient(socket).catch(() => null), 'the control socket');
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], scratch }));

const key = (name, down) => control.ask({ op: 'key', key: name, down });

test('the choices, a recorded hotkey, the longest recording, correction and clean-up rules are saved', async () => {
  const page = await openSection(browser, app, '听写');

  // Choices.
  await page.getByRole('radio', { name: '按住说话' }).click();
  await stored((c) => c.hotkey_mode === 'hold', 'hold mode stored');
  await describedAs(page.getByRole('radiogroup', { name: '语音键的用法' }), '已保存');
  await page.getByRole('radio', { name: '系统粘贴' }).click();
  await stored((c) => c.input_mode === 'clipboard_paste', 'the input mode stored');
  await describedAs(page.getByRole('radiogroup', { name: '文字输入方式' }), '已保存');
  assert.equal(await page.evaluate(() => window.__VK__.invoke('get_input_mode')), 'clipboard_paste');

  // A lone modifier, pressed and let go, becomes the voice key.
  const voiceKey = page.getByRole('group', { name: '语音输入键' });
  await page.getByRole('button', { name: '录制语音输入键' }).click();
  await page.getByRole('button', { name: '取消录制语音输入键' }).waitFor();
  assert.equal(await voiceKey.locator('.keycaps').innerText(), '请按下新的快捷键（按 Esc 取消）…');
  await key('RightShift', true);
  await key('RightShift', false);
  await stored((c) => c.unified_hotkey === 'RightShift', 'the recorded voice key');
  await eventually(async () => (await voiceKey.locator('kbd').allTextContents()).join(' ') === '右 ⇧', 'the caps');

  // The same key for 打开历史: nothing is saved until the user chooses; keeping changes nothing.
  const history = page.getByRole('group', { name: '打开历史', exact: true });
  const conflict = page.getByRole('group', { name: '打开历史：按键冲突' });
  const recordHistoryKey = async (name) => {
    await page.getByRole('button', { name: '录制打开历史', exact: true }).click();
    await page.getByRole('button', { name: '取消录制打开历史' }).waitFor();
    await key(name, true);
    await key(name, false);
  };
  await recordHistoryKey('RightShift');
  await conflict.getByRole('alert')
    .filter({ hasText: '右 ⇧ 已是“语音输入键”的快捷键。改用于“打开历史”后，“语音输入键”恢复为默认的 右 ⌘。' }).waitFor();
  assert.equal((await storedConfig()).history_hotkey, '');
  await conflict.getByRole('button', { name: '保留原来的设置' }).click();
  await describedAs(history, '未更改');
  assert.equal(await conflict.isVisible(), false);
  // The question's buttons gone, the focus is back on 录制.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '录制打开历史');
  let config = await storedConfig();
  assert.deepEqual([config.unified_hotkey, config.history_hotkey], ['RightShift', '']);
  // Moving it: 打开历史 gets the key, 语音输入键 its default.
  await recordHistoryKey('RightShift');
  await conflict.getByRole('button', { name: '改用于打开历史' }).click();
  await describedAs(history, '已保存');
  config = await storedConfig();
  assert.deepEqual([config.unified_hotkey, config.history_hotkey], ['RightMeta', 'RightShift']);
  await eventually(async () => (await voiceKey.locator('kbd').allTextContents()).join(' ') === '右 ⌘', 'the voice caps');
  await eventually(async () => (await history.locator('kbd').allTextContents()).join(' ') === '右 ⇧', 'the history caps');

  // Escape cancels a recording, on the simulated keyboard or in the page; nothing is saved.
  const editKey = page.getByRole('group', { name: '改写键' });
  await page.getByRole('button', { name: '录制改写键', exact: true }).click();
  await page.getByRole('button', { name: '取消录制改写键' }).waitFor();
  await key('Escape', true);
  await key('Escape', false);
  await page.getByRole('button', { name: '录制改写键', exact: true }).waitFor();
  await page.getByRole('button', { name: '录制改写键', exact: true }).click();
  await page.getByRole('button', { name: '取消录制改写键' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '录制改写键', exact: true }).waitFor();
  assert.equal((await storedConfig()).edit_hotkey, 'AltGr');
  assert.equal((await editKey.locator('kbd').allTextContents()).join(' '), '右 ⌥');
  // The capture ended: keys reach the world again.
  assert.deepEqual(await key('A', true), { ok: true, swallowed: false });
  await key('A', false);
  // A combination: a key with a modifier held.
  await page.getByRole('button', { name: '录制打开历史', exact: true }).click();
  await page.getByRole('button', { name: '取消录制打开历史' }).waitFor();
  await key('LeftControl', true);
  await key('H', true);
  await key('H', false);
  await key('LeftControl', false);
  await stored((c) => c.history_hotkey === 'Control+H', 'the recorded combination');
  await eventually(async () => (await page.getByRole('group', { name: '打开历史' }).locator('kbd').allTextContents())
    .join(' ') === '⌃ H', 'the combination caps');
  // Cleared from the keyboard: 清除 goes with the key, the focus to 录制 beside it;
  // a function without a key offers no 清除.
  assert.equal(await page.getByRole('button', { name: '清除粘贴上一次结果' }).count(), 0);
  await page.getByRole('button', { name: '清除打开历史' }).focus();
  await page.keyboard.press('Space');
  await stored((c) => c.history_hotkey === '', 'the cleared hotkey');
  await page.getByRole('button', { name: '清除打开历史' }).waitFor({ state: 'hidden' });
  await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label') === '录制打开历史'),
    'the focus on 录制打开历史');

  // The longest recording: out of range is refused on the page and kept in the field.
  const duration = page.getByRole('spinbutton', { name: '最长录音时间' });
  await duration.fill('300');
  await duration.press('Enter');
  await describedAs(duration, '请输入 30 到 210 之间的数（秒）');
  assert.equal(await duration.inputValue(), '300');
  assert.equal((await storedConfig()).max_recording_duration_secs, 180);
  await duration.fill('90');
  await duration.press('Enter');
  await stored((c) => c.max_recording_duration_secs === 90, 'the longest recording');
  await describedAs(duration, '已保存');
  await page.getByRole('switch', { name: '按回车键结束听写' }).click();
  await stored((c) => c.enter_stops_recording === false, 'Enter no longer stops');

  // Correction: the custom style's field shows only for the custom mode.
  const style = page.getByRole('textbox', { name: '自定义风格说明' });
  assert.equal(await style.isVisible(), false);
  await page.getByRole('radio', { name: '自定义风格' }).click();
  await stored((c) => c.correction_mode === 'custom', 'the custom correction mode');
  await style.fill('语气正式');
  await style.blur();
  await stored((c) => c.custom_style_description === '语气正式', 'the custom style');

  // Clean-up: a switch, the punctuation style and a replacement rule as fields.
  await page.getByRole('switch', { name: '去掉口头语' }).click();
  await stored((c) => c.post_process.remove_filler_words === true, 'the filler switch');
  await page.getByRole('radio', { name: '中文标点' }).click();
  await stored((c) => c.post_process.punctuation_style === 'chinese', 'the punctuation style');
  await page.getByRole('button', { name: '添加规则' }).click();
  await page.getByRole('textbox', { name: '第 1 条规则：原文' }).fill('威尔康');
  await page.getByRole('textbox', { name: '第 1 条规则：替换为' }).fill('Vellumkey');
  await page.getByRole('textbox', { name: '第 1 条规则：替换为' }).blur();
  await stored((c) => c.post_process.replacement_rules_text === '威尔康 => Vellumkey', 'the replacement rule');
  await page.getByRole('button', { name: '添加规则' }).click();
  await page.getByRole('textbox', { name: '第 2 条规则：原文' }).fill('嗯嗯');
  await page.getByRole('textbox', { name: '第 2 条规则：原文' }).blur();
  await stored((c) => c.post_process.replacement_rules_text === '威尔康 => Vellumkey\n嗯嗯 =>', 'a deleting rule');
  await page.getByRole('button', { name: '删除第 1 条规则' }).click();
  await stored((c) => c.post_process.replacement_rules_text === '嗯嗯 =>', 'the rule removed');
  // The program answers what it stored (the file is written before the reply).
  await eventually(async () => JSON.stringify(await page.evaluate(() => window.__VK__.invoke('get_post_process_settings')))
    === JSON.stringify((await storedConfig()).post_process), 'the stored clean-up settings read back');

  // A reload shows what is stored, in the same section.
  await page.reload();
  await page.getByRole('tabpanel', { name: '听写' }).waitFor({ state: 'visible' });
  await eventually(async () => (await page.getByRole('radio', { name: '按住说话' }).getAttribute('aria-checked')) === 'true',
    'the stored hotkey mode shown');
  await eventually(async () => (await page.getByRole('textbox', { name: '第 1 条规则：原文' }).inputValue()
    .catch(() => '')) === '嗯嗯', 'the stored rule shown');
  await page.close();
});

test('without Accessibility a hotkey cannot be recorded: the message beside it, the old key kept', async () => {
  assert.deepEqual(await control.ask({ op: 'permissions', accessibility: false }), { ok: true });
  const page = await openSection(browser, app, '听写');
  const voiceKey = page.getByRole('group', { name: '语音输入键' });
  const before = (await storedConfig()).unified_hotkey;
  await page.getByRole('button', { name: '录制语音输入键' }).click();
  await describedAs(voiceKey, '请先在系统设置中授予 Vellum Key“辅助功能”权限，然后再录入自定义快捷键');
  await page.getByRole('button', { name: '录制语音输入键' }).waitFor();
  assert.equal((await storedConfig()).unified_hotkey, before);
  // The caps show the stored key once this page's settings have arrived.
  await eventually(async () => (await voiceKey.locator('kbd').allTextContents()).join(' ') === '右 ⌘', 'the old caps');
  assert.deepEqual(await control.ask({ op: 'permissions', accessibility: true }), { ok: true });
  await page.close();
});

test('a key another window gave away while this page had not heard of it is asked about again, not stored twice', async () => {
  const page = await browser.newPage();
  // Events named in __heldEvents are dropped, as if still on their way.
  await page.addInitScript(() => {
    window.__heldEvents = new Set();
    const add = WebSocket.prototype.addEventListener;
    WebSocket.prototype.addEventListener = function addEventListener(type, fn, ...rest) {
      if (type !== 'message') return add.call(this, type, fn, ...rest);
      return add.call(this, type, (m) => {
        try { if (window.__heldEvents.has(JSON.parse(m.data).event)) return; } catch { /* not an event */ }
        fn(m);
      }, ...rest);
    };
  });
  await page.goto(`${app.origin}/index.html#${app.secret}`);
  await showSection(page, '听写');
  await page.waitForFunction(() => document.body.dataset.settingsRevision !== undefined);
  const before = await storedConfig();
  assert.deepEqual([before.paste_last_hotkey, before.history_hotkey], ['', '']);
  // Another window gives F7 to 粘贴上一次结果; this page's view still has it free.
  await page.evaluate(() => window.__heldEvents.add('app-settings-changed'));
  await page.evaluate(() => window.__VK__.invoke('update_app_settings', { patch: { paste_last_hotkey: 'F7' } }));

  await page.getByRole('button', { name: '录制打开历史', exact: true }).click();
  await page.getByRole('button', { name: '取消录制打开历史' }).waitFor();
  await key('F7', true);
  await key('F7', false);
  const conflict = page.getByRole('group', { name: '打开历史：按键冲突' });
  await conflict.getByRole('alert')
    .filter({ hasText: 'F7 已是“粘贴上一次结果”的快捷键。改用于“打开历史”后，“粘贴上一次结果”将没有快捷键。' }).waitFor();
  let config = await storedConfig();
  assert.deepEqual([config.paste_last_hotkey, config.history_hotkey], ['F7', '']);
  const revision = async () => (await page.evaluate(() => window.__VK__.invoke('get_app_settings'))).settings_revision;
  const asked = await revision();
  await conflict.getByRole('button', { name: '改用于打开历史' }).click();
  await describedAs(page.getByRole('group', { name: '打开历史', exact: true }), '已保存');
  config = await storedConfig();
  assert.deepEqual([config.paste_last_hotkey, config.history_hotkey], ['', 'F7']);
  // Moving is one change: there is never a moment with the key on both, or on neither.
  assert.equal(await revision(), asked + 1);
  await page.close();
});
