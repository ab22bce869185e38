// The main window's 开机提示音 section in headless Chromium, against the real
// program and the keyboard peer's speaker bridged to the simulated world's USB
// keyboard: the presets listed by name and kind, one chosen and synced with
// its steps and the result, and the keyboard's report read back; with no
// keyboard at all the sync is refused and the program's message shows beside
// its button; a file that is not audio is refused by its name as it is chosen.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, describedAs, launchBrowser, openSection, programPath, startProgram, stopAfterAll, test, toneWav,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/keyboard/keyboard_peer');
let scratch, browser, peer, tools;
const programs = [];

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-bootsound-section-'));
  // hidutil lists the keyboard on USB while its flag file exists.
  const hidutil = path.join(scratch, 'hidutil');
  const profiler = path.join(scratch, 'system_profiler');
  await writeFile(hidutil, `#!/bin/sh\n[ -f '${path.join(scratch, 'usb')}' ] && echo '{"type":"device","VendorID":12346,`
    + '"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42}\'\nexit 0\n');
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);
  tools = { hidutil, system_profiler: profiler };
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, peers: [peer], programs, scratch }));

async function start(name, world) {
  const program = await startProgram({ home: path.join(scratch, name), world });
  programs.push(program);
  return program;
}

test('with no keyboard the sync is refused and says why beside its button', async () => {
  const app = await start('none', { tools });
  const tab = await openSection(browser, app, '开机提示音');
  const panel = tab.getByRole('tabpanel', { name: '开机提示音' });
  await panel.getByRole('radio', { name: '晶亮启动' }).click();
  const sync = panel.getByRole('button', { name: '同步到键盘' });
  await sync.click();
  const message = await describedAs(sync, /^(?!正在).+。/, 'the refusal');
  await panel.getByRole('alert').filter({ hasText: message }).waitFor();
  assert.equal(await panel.locator('#bootsound-result').isHidden(), true);
  await tab.close();
});

test('a file of the user\'s longer than 8 s is refused in the import\'s own words', async () => {
  const file = path.join(scratch, '九秒.wav');
  await writeFile(file, toneWav(9, 8000));
  // The file chosen before, as the settings keep it.
  const home = path.join(scratch, 'long-file');
  await mkdir(path.join(home, '.vellum-key'), { recursive: true });
  await writeFile(path.join(home, '.vellum-key', 'config.json'),
    JSON.stringify({ speaker_boot_sound: { opening_source: { kind: 'file', path: file } } }));
  const program = await startProgram({ home, world: { tools } });
  programs.push(program);
  const tab = await openSection(browser, program, '开机提示音');
  const panel = tab.getByRole('tabpanel', { name: '开机提示音' });
  await panel.getByRole('radio', { name: '九秒.wav', checked: true }).waitFor();
  const sync = panel.getByRole('button', { name: '同步到键盘' });
  await sync.click();
  await describedAs(sync, '开机音不能超过 8 秒，请选择更短的音频');
  await tab.close();
});

test('a file that is not audio is refused when it is chosen, in the sync\'s words, naming it', async () => {
  const notes = path.join(scratch, 'notes.wav');
  const tone = path.join(scratch, 'tone.wav');
  await writeFile(notes, '这不是声音，只是一段文字。\n');
  await writeFile(tone, toneWav(1, 8000));
  const app = await start('not-audio', { tools });
  const tab = await openSection(browser, app, '开机提示音');
  const panel = tab.getByRole('tabpanel', { name: '开机提示音' });
  await panel.getByRole('radio', { name: 'Tarnwick', exact: true, checked: true }).waitFor();
  await tab.evaluate((paths) => {
    window.__VK__.listen('shell:dialog-request', ({ payload }) => {
      window.__VK__.invoke('plugin:dialog|answer', { id: payload.id, paths: [paths.shift()] });
    });
  }, [tone, notes]);
  const choose = panel.getByRole('button', { name: '选择音频文件…' });

  // A sound is taken, with its length.
  await choose.click();
  await panel.getByRole('radio', { name: 'tone.wav', checked: true }).waitFor();
  await describedAs(choose, '可以使用，长 1.0 秒');

  // The next is refused by its name, beside the line of the one kept.
  await choose.click();
  const words = '无法识别这个音频文件，请选择 WAV、MP3、M4A、AAC、FLAC 或 Ogg 文件';
  const refusal = `“notes.wav”不能使用：${words}`;
  await describedAs(choose, refusal);
  await panel.getByRole('alert').filter({ hasText: refusal }).waitFor();
  assert.equal(await panel.locator('#bootsound-file').textContent(), '已选择：tone.wav');
  assert.equal(await panel.getByRole('radio', { name: 'notes.wav' }).count(), 0, 'not taken as the choice');
  await panel.getByRole('radio', { name: 'tone.wav', checked: true }).waitFor();
  // The hint under the button names the kinds the refusal names.
  const kinds = (text) => text.match(/(?:用|选择) (.+) 文件/)[1].split(/、| 或 /);
  const hint = await panel.getByText(/^可以用 /).textContent();
  assert.deepEqual(kinds(hint), kinds(words));
  await tab.close();
});

test('a preset chosen and synced over USB, with its steps and result, then the keyboard\'s report', async () => {
  await writeFile(path.join(scratch, 'usb'), '');
  const bridge = path.join(scratch, 'keyboard.sock');
  peer = spawn(peerPath, ['speaker', '--hid-bridge', bridge, '--record', path.join(scratch, 'record.jsonl')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  await announced(peer, /speaker hid bridge on/, 'keyboard_peer');
  const app = await start('home-usb', {
    hid_devices: [{ path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00,
      usage: 2, product: 'Vellumkey AI', manufacturer: 'Marrowfen', bridge }],
    tools,
  });
  const tab = await openSection(browser, app, '开机提示音');
  const panel = tab.getByRole('tabpanel', { name: '开机提示音' });
  await tab.evaluate(() => {
    window.syncStates = [];
    window.channels = [];
    window.__VK__.listen('speaker-assets-sync-state-changed', ({ payload }) => window.syncStates.push(payload.phase));
    // What the channel badge said while the sync ran.
    const badge = document.querySelector('#bootsound .badge');
    new MutationObserver(() => {
      if (document.getElementById('bootsound').dataset.syncPhase === 'running') window.channels.push(badge.textContent);
    }).observe(badge, { childList: true, characterData: true, subtree: true });
  });

  // The six presets by name and kind, the default chosen from the settings.
  const presets = panel.getByRole('radiogroup', { name: '开机提示音' });
  await presets.getByRole('radio', { name: 'Tarnwick', exact: true }).waitFor();
  assert.equal(await presets.getByRole('radio').count(), 7);
  // The choice comes from the settings, which may arrive after the list.
  await presets.getByRole('radio', { name: 'Tarnwick', exact: true, checked: true }).waitFor();
  assert.match(await presets.getByRole('radio', { name: 'Tarnwick', exact: true }).innerText(), /语音 · 1\.7 秒 .* 默认/);
  assert.match(await presets.getByRole('radio', { name: '极简启动' }).innerText(), /提示音 · 0\.26 秒/);

  await presets.getByRole('radio', { name: '极简启动' }).click();
  const sync = panel.getByRole('button', { name: '同步到键盘' });
  await sync.click();
  await describedAs(sync, '已同步“极简启动”');
  await tab.waitForFunction(() => document.getElementById('bootsound').dataset.syncPhase === 'succeeded');
  const states = await tab.evaluate(() => window.syncStates);
  assert.equal(states[0], 'running');
  assert.equal(states[states.length - 1], 'succeeded');
  // Over USB the badge names the USB channel, never the idle Wi-Fi state.
  const channels = await tab.evaluate(() => window.channels);
  assert.ok(channels.includes('USB 已连接'), channels.join(' | '));
  assert.deepEqual(channels.filter((c) => /Wi-Fi/.test(c)), []);
  const result = await panel.locator('#bootsound-result').innerText();
  assert.match(result, /提示音\s+极简启动/);
  assert.match(result, /通过\s+USB/);
  assert.match(result, /键盘版本\s+1/);
  const steps = panel.getByRole('list', { name: '同步步骤' });
  assert.equal(await steps.locator('[data-done="true"]').count(), 7);

  const read = panel.getByRole('button', { name: '读取键盘上的提示音' });
  await read.click();
  await describedAs(read, '已读取');
  assert.match(await panel.locator('#bootsound-device').innerText(), /键盘上的提示音\s+第 1 版/);
  await tab.close();
});
