// The settings commands from the real pages in headless Chromium, through the
// program's dispatcher: the settings view, a patch and its announcement to
// every window, refused arguments and the platform-address check.
import assert from 'node:assert/strict';
import { mkdtemp, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, launchBrowser, openPage as openTab, programPath, startProgram, stopAfterAll, test,
} from './support.mjs';

const CONFIG_ERROR = { kind: 'Config', code: 'operation_failed', message: '操作暂时未能完成。请稍后重试。' };

let app, browser, scratch, home;

async function openPage(page) {
  const tab = await openTab(browser, app, page);
  // Collects this page's settings announcements.
  await tab.evaluate(() => {
    window.settingsEvents = [];
    window.__VK__.listen('app-settings-changed', (e) => window.settingsEvents.push(e.payload));
  });
  // An announcement made before the page's connection is up never reaches it:
  // once a command has been answered over it, it is.
  await tab.evaluate(() => window.__VK__.invoke('get_app_settings'));
  return tab;
}

const storedConfig = async () => JSON.parse(await readFile(path.join(home, '.vellum-key', 'config.json'), 'utf8'));

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-settings-'));
  home = path.join(scratch, 'home');
  app = await startProgram({ home });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], scratch }));

test('a patch from the main page is saved and announced to every window with its revision', async () => {
  const main = await openPage('index.html');
  const overlay = await openPage('waveform.html');

  const initial = await main.evaluate(() => window.__VK__.invoke('get_app_settings'));
  assert.equal(initial.settings_revision, 0);
  assert.equal(initial.unified_hotkey, 'RightMeta');

  const updated = await main.evaluate(() => window.__VK__.invoke('update_app_settings', {
    patch: { overlay_opacity: 5, max_recording_duration_secs: 1000, unified_hotkey: '  F9 ', input_mode: 'apple_script_paste' },
  }));
  assert.equal(updated.settings_revision, 1);
  assert.equal(updated.overlay_opacity, 1);
  assert.equal(updated.max_recording_duration_secs, 210);
  assert.equal(updated.unified_hotkey, 'F9');
  assert.equal(updated.input_mode, 'clipboard_paste');

  for (const tab of [main, overlay]) {
    await tab.waitForFunction(() => window.settingsEvents.length === 1);
    assert.deepEqual(await tab.evaluate(() => window.settingsEvents), [updated]);
  }
  const stored = await storedConfig();
  assert.equal(stored.overlay_opacity, 1);
  assert.equal(stored.input_mode, 'clipboard_paste');
  assert.equal(await main.evaluate(() => window.__VK__.invoke('get_input_mode')), 'clipboard_paste');
  await overlay.close();
  await main.close();
});

test('refused arguments and addresses change nothing', async () => {
  const main = await openPage('index.html');
  const before = await storedConfig();
  const outcomes = await main.evaluate(async () => {
    const out = [];
    const calls = [
      ['update_app_settings', {}],
      ['update_app_settings', { patch: { ai_keyboard: { sleep_after_minutes: 7 } } }],
      ['set_platform_config', { platformUrl: 'ws://platform.example' }],
      ['set_platform_config', { platformUrl: '   ' }],
    ];
    for (const [cmd, args] of calls) {
      try { await window.__VK__.invoke(cmd, args); out.push('resolved'); } catch (e) { out.push(e); }
    }
    return out;
  });
  assert.deepEqual(outcomes, [
    'invalid args `patch` for command `update_app_settings`: command update_app_settings missing required key patch',
    'invalid args `patch` for command `update_app_settings`: 休眠时长只能是 5、10、15、30、60 分钟或从不（0）。',
    CONFIG_ERROR,
    CONFIG_ERROR,
  ]);
  assert.deepEqual(await storedConfig(), before);
  assert.deepEqual(await main.evaluate(() => window.settingsEvents), []);

  assert.equal(await main.evaluate(() => window.__VK__.invoke('set_platform_config', { platformUrl: ' wss://platform.example ' })),
    '配置已更新');
  await main.waitForFunction(() => window.settingsEvents.length === 1);
  const [announced] = await main.evaluate(() => window.settingsEvents);
  assert.equal(announced.platform_url, 'wss://platform.example');
  assert.equal(announced.settings_revision, 2);
  assert.equal((await storedConfig()).platform_url, 'wss://platform.example');
  await main.close();
});
