// The main page's onboarding view in headless Chromium, through the
// program's dispatcher over a simulated world whose permissions are all
// refused: the states shown, the microphone request opening its privacy pane,
// the permission assistant (the real program from the resource folder) started
// and dismissed, and the onboarding step and completion kept in config.json.
import assert from 'node:assert/strict';
import { chmod, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, eventually, launchBrowser, openPage, programPath, startProgram, test, openSection } from './support.mjs';

let app, browser, scratch, home, opened;

const storedConfig = async () => JSON.parse(await readFile(path.join(home, '.vellum-key', 'config.json'), 'utf8'));

// The command lines of the running assistants the program started.
async function assistants() {
  const out = [];
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const [cmdline, stat] = await Promise.all([readFile(`/proc/${pid}/cmdline`, 'utf8'), readFile(`/proc/${pid}/stat`, 'utf8')]);
      const args = cmdline.split('\0').filter((a) => a !== '');
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (state !== 'Z' && args[0]?.endsWith('/vellum-key-permission-assistant')
        && args.includes('--parent-pid') && args[args.indexOf('--parent-pid') + 1] === String(app.child.pid)) {
        out.push(args.slice(1));
      }
    } catch { /* gone meanwhile */ }
  }
  return out;
}

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-onboarding-'));
  home = path.join(scratch, 'home');
  opened = path.join(scratch, 'opened');
  const tool = async (name, body) => {
    const file = path.join(scratch, name);
    await writeFile(file, `#!/bin/sh\n${body}`);
    await chmod(file, 0o755);
    return file;
  };
  const world = {
    permissions: { accessibility: false, microphone: 'denied', input_monitoring: false },
    tools: { sw_vers: await tool('sw_vers', 'echo 12.7.4\n'), open: await tool('open', `echo "$1" >> '${opened}'\n`) },
  };
  app = await startProgram({ home, world });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

test('the onboarding view shows, requests and keeps its progress', async () => {
  const main = await openSection(browser, app, '关于与更新');
  await main.waitForFunction(() => document.getElementById('permission-input_monitoring')?.dataset.state === 'denied');
  const states = await main.evaluate(() => ['accessibility', 'microphone', 'input_monitoring']
    .map((k) => document.getElementById(`permission-${k}`).dataset.state));
  assert.deepEqual(states, ['denied', 'denied', 'denied']);
  assert.equal(await main.textContent('#permission-microphone'), '已拒绝');

  // A refused microphone is not asked again: its privacy pane opens (macOS 12 here).
  await main.getByRole('button', { name: '请求麦克风权限' }).click();
  await main.waitForFunction(() => document.getElementById('permission-microphone').dataset.requested === 'denied');
  const url = await eventually(async () => existsSync(opened) && (await readFile(opened, 'utf8')), 'the pane to open');
  assert.equal(url, 'x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone\n');

  // Accessibility: the assistant runs even after the prompt, with its fixed command line.
  await main.getByRole('button', { name: '请求辅助功能权限' }).click();
  await main.waitForFunction(() => document.getElementById('permission-accessibility').dataset.requested === 'false');
  const [started] = await eventually(async () => { const a = await assistants(); return a.length === 1 && a; }, 'the assistant');
  assert.deepEqual(started.slice(0, 2), ['--permission', 'accessibility']);
  assert.equal(started[2], '--app-name');
  assert.equal(started[4], '--app-bundle');
  assert.equal(started[5], programPath);
  assert.equal(started[3], 'vellumkey');
  // Input Monitoring replaces it; dismissing ends it.
  await main.getByRole('button', { name: '请求输入监控权限' }).click();
  await main.waitForFunction(() => document.getElementById('permission-input_monitoring').dataset.requested === 'denied');
  const [replaced] = await eventually(async () => {
    const a = await assistants();
    return a.length === 1 && a[0][1] === 'input_monitoring' && a;
  }, 'the replacement');
  assert.equal(replaced[1], 'input_monitoring');
  await main.getByRole('button', { name: '不再提示权限' }).click();
  await eventually(async () => (await assistants()).length === 0, 'the assistant to end');

  // The progress: two steps, then completion puts the step back to 0.
  assert.equal(await main.getAttribute('#onboarding', 'data-completed'), 'false');
  assert.equal(await main.textContent('#onboarding-step'), '0');
  await main.getByRole('button', { name: '下一步' }).click();
  await main.waitForFunction(() => document.getElementById('onboarding-step').textContent === '1');
  await main.getByRole('button', { name: '下一步' }).click();
  await main.waitForFunction(() => document.getElementById('onboarding-step').textContent === '2');
  assert.equal((await storedConfig()).onboarding_step, 2);
  await main.getByRole('button', { name: '完成引导' }).click();
  await main.waitForFunction(() => document.getElementById('onboarding').dataset.completed === 'true');
  assert.equal(await main.textContent('#onboarding-step'), '0');
  const stored = await storedConfig();
  assert.equal(stored.onboarding_completed, true);
  assert.equal(stored.onboarding_step, 0);
  assert.equal(await main.getByRole('button', { name: '下一步' }).isDisabled(), true);
  assert.equal(await main.getByRole('alert').count(), 0);
  await main.close();
});
