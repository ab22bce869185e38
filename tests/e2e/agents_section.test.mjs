// The main window's 编程助手 section in headless Chromium, against the real
// program with a USB keyboard in its simulated world: Claude Code installed
// from its row (its settings file written, the row says so), a hook run
// shown live as the agent working, the light test lighting the keyboard; with
// the keyboard unplugged the light test is refused and says why.
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  agentHook, before, describedAs, eventually, launchBrowser, openSection, programPath, startProgram, stopAfterAll, test,
} from './support.mjs';

let scratch, home, app, browser;
const listedFlag = () => path.join(scratch, 'keyboard-listed');

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-agents-section-'));
  home = path.join(scratch, 'home');
  // hidutil lists the keyboard on USB while its flag file exists.
  const hidutil = path.join(scratch, 'hidutil');
  await writeFile(hidutil, `#!/bin/sh\n[ -f '${listedFlag()}' ] && echo '{"type":"device","VendorID":12346,`
    + '"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42}\'\nexit 0\n');
  const profiler = path.join(scratch, 'system_profiler');
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);
  await writeFile(listedFlag(), '');
  app = await startProgram({ home, world: {
    hid_devices: [{ path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00,
      usage: 2, product: 'Vellumkey AI', manufacturer: 'Marrowfen' }],
    tools: { hidutil, system_profiler: profiler } } });
  const port = Number(app.env.VELLUMKEY_AGENT_PORT);
  await eventually(async () => (await app.appLog()).includes(`Agent status listener ready on 127.0.0.1:${port}`),
    'the agent listener');
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], scratch }));

// One hook run of the program beside the running one, as an agent makes it.
function hook(event) {
  const env = { ...app.env };
  delete env.VELLUMKEY_SIM_WORLD;
  return agentHook(env, event);
}

test('an agent installed, its run shown live, the light tested; unplugged, the light test says why', async () => {
  const tab = await openSection(browser, app, '编程助手');
  const panel = tab.getByRole('tabpanel', { name: '编程助手' });
  const claude = panel.getByRole('group', { name: 'Claude Code' });
  await claude.getByText('未安装').waitFor();
  assert.equal(await panel.getByRole('group', { name: 'Codex' }).count(), 1);

  // Installed from the keyboard: the row drawn again keeps the focus on its button.
  const install = claude.getByRole('button', { name: '安装 Claude Code' });
  await install.focus();
  await tab.keyboard.press('Space');
  await describedAs(claude.getByRole('button', { name: '重新安装 Claude Code' }), '已安装');
  assert.equal(await tab.evaluate(() => document.activeElement?.getAttribute('aria-label')), '重新安装 Claude Code');
  await claude.locator('.badge').getByText('已安装', { exact: true }).waitFor();
  assert.equal(await claude.locator('.badge').getAttribute('data-tone'), 'ok', 'installed reads as success');
  // The state and what it needs are two words, apart.
  assert.match(await claude.locator('.row-label').innerText(), /已安装 无需启用/);
  const settings = JSON.parse(await readFile(path.join(home, '.claude/settings.json'), 'utf8'));
  assert.match(JSON.stringify(settings.hooks), /--vellumkey-agent-hook --agent-event UserPromptSubmit --provider claude-code/);

  // A prompt submitted: the section hears the agent working.
  assert.equal(await hook('UserPromptSubmit'), 0);
  await tab.waitForFunction(() => document.getElementById('agents').dataset.agentState === 'running');
  // By the agent's name: neither its session nor its key is shown.
  await panel.getByText('正在工作 · Claude Code', { exact: true }).waitFor();

  const light = panel.getByRole('button', { name: '测试键盘灯' });
  await light.click();
  await describedAs(light, '键盘灯已亮起');
  // The runtime facts follow the newest status, the reply's or a later event's.
  await eventually(async () => /键盘\s+已显示在键盘上/.test(await panel.locator('#agents-runtime').innerText()),
    'the runtime facts to read 键盘 已显示在键盘上');

  await rm(listedFlag());
  await light.click();
  // The core's sentence, in the user's words.
  await describedAs(light, '当前没有检测到已连接的 Vellumkey AI，已跳过助手状态灯发送。');
  await panel.getByRole('alert').filter({ hasText: '已跳过' }).waitFor();
  // A refused test answers an error: the failed delivery arrives as an event.
  const facts = await eventually(async () => {
    const text = await panel.locator('#agents-runtime').innerText();
    return /键盘\s+发送到键盘失败/.test(text) && text;
  }, 'the runtime facts to read 键盘 发送到键盘失败');
  assert.doesNotMatch(facts, /Agent/);
  await tab.close();
});

// Claude Code under nvm (not on the program's search path), downgraded after
// the install: the row says its hooks do not run instead of 已安装. Without its
// package's record and with no node beside it the version cannot be told, and
// reinstalling is refused, naming the program, with the file left as it was.
test('a Claude Code too old for its hooks is no success, and one of unknown version is not written for', async () => {
  const prefix = path.join(home, '.nvm/versions/node/v20.11.1');
  const packageDir = path.join(prefix, 'lib/node_modules/@anthropic-ai/claude-code');
  await mkdir(path.join(prefix, 'bin'), { recursive: true });
  await mkdir(packageDir, { recursive: true });
  await writeFile(path.join(packageDir, 'cli.js'), '#!/usr/bin/env node\n');
  await chmod(path.join(packageDir, 'cli.js'), 0o755);
  await symlink('../lib/node_modules/@anthropic-ai/claude-code/cli.js', path.join(prefix, 'bin/claude'));
  await writeFile(path.join(packageDir, 'package.json'), '{"name": "@anthropic-ai/claude-code", "version": "2.1.87"}');

  const tab = await openSection(browser, app, '编程助手');
  const claude = tab.getByRole('tabpanel', { name: '编程助手' }).getByRole('group', { name: 'Claude Code' });
  await claude.locator('.badge').getByText('未生效', { exact: true }).waitFor();
  assert.equal(await claude.locator('.badge').getAttribute('data-tone'), 'warn');
  await claude.getByText('已安装的 Claude Code 版本为 2.1.87，过旧，不会运行 Vellumkey 的 Hook', { exact: false }).waitFor();

  await rm(path.join(packageDir, 'package.json'));
  const before = await readFile(path.join(home, '.claude/settings.json'), 'utf8');
  await claude.getByRole('button', { name: '重新安装 Claude Code' }).click();
  await describedAs(claude.getByRole('button', { name: '重新安装 Claude Code' }),
    new RegExp(`^无法确定 ${path.join(prefix, 'bin/claude').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} 的 Claude Code 版本，`
      + 'Vellumkey 没有写入它的设置文件'));
  assert.equal(await readFile(path.join(home, '.claude/settings.json'), 'utf8'), before);
  await tab.close();
});
