// The guided start and the permissions in headless Chromium, through the
// program's dispatcher over a simulated world whose permissions are all
// refused and whose microphone hears a tone: a first run opens on the guide,
// which shows each step with its state, leads to 账号, sets the voice key's
// use, tests the microphone, resumes at the stored step after a reload and
// completes the onboarding, after which 关于与更新 opens it again. Then the
// permission states in 关于与更新, the microphone request opening its privacy
// pane, and the permission assistant (the real program from the resource
// folder) started and dismissed.
import assert from 'node:assert/strict';
import { chmod, mkdtemp, readdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, controlClient, eventually, launchBrowser, openPage, programPath, showSection, startProgram, stopAfterAll,
  test, openSection,
} from './support.mjs';

let app, browser, scratch, home, opened, control;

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
    input_devices: [{ uid: 'mic-1', name: '内建麦克风', default: true, sample_rate: 48000, channels: 1, format: 'f32',
      source: 'tone:440' }],
    tools: { sw_vers: await tool('sw_vers', 'echo 12.7.4\n'), open: await tool('open', `echo "$1" >> '${opened}'\n`) },
  };
  const socket = path.join(scratch, 'control.sock');
  app = await startProgram({ home, world, control: socket });
  control = await eventually(() => controlClient(socket).catch(() => null), 'the control socket');
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], scratch }));

test('a first run opens on the guide, which resumes at the stored step and completes the onboarding', async () => {
  const main = await openPage(browser, app);
  await main.waitForFunction(() => document.body.dataset.window === 'ready');
  const guide = main.getByRole('region', { name: '新手引导' });
  await guide.waitFor({ state: 'visible' });
  assert.equal(await main.getByRole('tabpanel', { name: '首页' }).isVisible(), false);
  const heading = guide.getByRole('heading', { level: 2 });
  const stepButton = (n, title) => guide.getByRole('button', { name: `第 ${n} 步：${title}` });
  const stateOf = (n, title) => stepButton(n, title).locator('.badge');
  const shows = (n, title) => eventually(async () => (await heading.textContent()) === `第 ${n} 步，共 5 步：${title}`
    && (await stepButton(n, title).getAttribute('aria-current')) === 'step', `step ${n} shown`);
  const next = guide.getByRole('button', { name: '下一步' });

  // The permissions, each with its state, and the step's state.
  await shows(1, '授予权限');
  await eventually(async () => (await stateOf(1, '授予权限').textContent()) === '还差 3 项', 'the permissions step state');
  assert.deepEqual(await guide.locator('[data-permission]').allTextContents(), ['已拒绝', '已拒绝', '已拒绝']);
  await guide.getByRole('button', { name: '请求麦克风权限' }).waitFor();
  // A step not seen yet is not done.
  await eventually(async () => (await stateOf(3, '认识语音键').textContent()) === '未查看', 'the voice key step unseen');
  assert.equal(await stepButton(3, '认识语音键').evaluate((b) => b.parentElement.dataset.state), '');

  // Signing in: not signed in, and the button leads to 账号; 关于与更新 leads back.
  await next.click();
  await shows(2, '登录账号');
  // '…' until the account section has asked about the session.
  await eventually(async () => (await stateOf(2, '登录账号').textContent()) === '未登录', 'the sign-in step state');
  await guide.getByRole('button', { name: '去登录' }).click();
  await main.getByRole('tabpanel', { name: '账号' }).getByRole('button', { name: '登录', exact: true }).waitFor();
  assert.equal(await guide.isVisible(), false);
  await showSection(main, '关于与更新');
  const about = main.getByRole('tabpanel', { name: '关于与更新' });
  await about.getByText('新手引导还没有完成，上次停在第 2 步“登录账号”。').waitFor();
  await about.getByRole('button', { name: '继续新手引导' }).click();
  await shows(2, '登录账号');

  // The voice key as configured (a new configuration toggles), its use changed here.
  await next.click();
  await shows(3, '认识语音键');
  await guide.getByText('语音键是 右 ⌘。按一下 右 ⌘ 开始说话，说完再按一下结束。文字会写进你正在用的应用。').waitFor();
  await guide.getByRole('radio', { name: '按住说话' }).click();
  await guide.getByText('语音键是 右 ⌘。按住 右 ⌘ 说话，说完松开。文字会写进你正在用的应用。').waitFor();
  await eventually(async () => (await storedConfig()).hotkey_mode === 'hold', 'the hold mode stored');
  assert.equal(await stateOf(3, '认识语音键').textContent(), '右 ⌘ · 按住');
  await eventually(async () => (await storedConfig()).onboarding_step === 2, 'step 3 stored');

  // A reload resumes at the stored step.
  await main.reload();
  await main.waitForFunction(() => document.body.dataset.window === 'ready');
  await guide.waitFor({ state: 'visible' });
  await shows(3, '认识语音键');

  // The microphone test hears the tone, once the microphone is allowed.
  assert.deepEqual(await control.ask({ op: 'permissions', microphone: 'granted' }), { ok: true });
  await next.click();
  await shows(4, '测试麦克风');
  await guide.getByText('使用的麦克风：内建麦克风').waitFor();
  // A microphone that stays silent: the step says what to check.
  const quiet = guide.getByText(/^还没有听到声音。/);
  assert.deepEqual(await control.ask({ op: 'mic', uid: 'mic-1', source: 'silence' }), { ok: true });
  await guide.getByRole('button', { name: '开始测试' }).click();
  await quiet.waitFor();
  assert.equal(await stateOf(4, '测试麦克风').textContent(), '正在测试');
  await guide.getByRole('button', { name: '停止测试' }).click();
  await guide.getByRole('button', { name: '开始测试' }).waitFor();
  await control.ask({ op: 'mic', uid: 'mic-1', source: 'tone:440' });
  await guide.getByRole('button', { name: '开始测试' }).click();
  await eventually(async () => (await stateOf(4, '测试麦克风').textContent()) === '有声音', 'the microphone heard', 30000);
  assert.equal(await quiet.isVisible(), false);
  await guide.getByRole('button', { name: '停止测试' }).click();
  await guide.getByRole('button', { name: '开始测试' }).waitFor();
  await control.ask({ op: 'permissions', microphone: 'denied' });

  // The practice needs a login; finishing completes the onboarding and shows 首页.
  await next.click();
  await shows(5, '练习一次');
  // 下一步 gone at the last step, its focus is on 完成引导 in its place.
  const focused = () => main.evaluate(() => document.activeElement?.id || document.activeElement?.textContent);
  assert.equal(await focused(), '完成引导');
  await guide.getByText('练习要先登录（第 2 步）。').waitFor();
  // The step shown is stored after it is drawn.
  await eventually(async () => (await storedConfig()).onboarding_step === 4, 'step 5 stored');
  await guide.getByRole('button', { name: '完成引导' }).click();
  await main.getByRole('tabpanel', { name: '首页' }).waitFor({ state: 'visible' });
  // The guide gone, the focus is on the tab of the section shown.
  assert.equal(await focused(), 'tab-home');
  const stored = await eventually(async () => { const c = await storedConfig(); return c.onboarding_completed && c; },
    'the onboarding completed');
  assert.equal(stored.onboarding_step, 0);

  // Completed: the window opens on 首页; 关于与更新 opens the guide again, at its start.
  await main.reload();
  await main.waitForFunction(() => document.body.dataset.window === 'ready');
  await main.getByRole('tabpanel', { name: '首页' }).waitFor({ state: 'visible' });
  assert.equal(await guide.isVisible(), false);
  await showSection(main, '关于与更新');
  await about.getByText(/^新手引导已完成/).waitFor();
  await about.getByRole('button', { name: '重新打开新手引导' }).click();
  await shows(1, '授予权限');
  assert.equal(await main.getByRole('alert').count(), 0);
  await main.close();
});

test('the permissions in 关于与更新: their states, a request and the assistant', async () => {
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

  await main.close();
});

test('a microphone granted in the guide, or in another window, shows at once wherever the permission shows', async () => {
  assert.deepEqual(await control.ask({ op: 'permissions', microphone: 'undetermined' }), { ok: true });
  const main = await openSection(browser, app, '麦克风');
  const microphone = main.getByRole('tabpanel', { name: '麦克风' });
  const unasked = microphone.getByText('还没有请求麦克风权限。');
  await unasked.waitFor();

  // The guide's request: the system grants it (the world's dialog says yes).
  await showSection(main, '关于与更新');
  const about = main.getByRole('tabpanel', { name: '关于与更新' });
  await main.waitForFunction(() => document.getElementById('permission-microphone')?.dataset.state === 'not_determined');
  await about.getByRole('button', { name: /新手引导$/ }).click();
  const guide = main.getByRole('region', { name: '新手引导' });
  await guide.getByRole('button', { name: '第 1 步：授予权限' }).click();
  await guide.getByRole('button', { name: '请求麦克风权限' }).click();
  await eventually(async () => (await guide.locator('[data-permission="microphone"]').getAttribute('data-state')) === 'granted',
    'the guide to show the grant');
  // The window's other places read it again without a reload or the focus.
  await main.waitForFunction(() => document.getElementById('permission-microphone').dataset.state === 'granted');
  await showSection(main, '麦克风');
  await main.waitForFunction(() => document.getElementById('microphone').dataset.permission === 'granted');
  assert.equal(await unasked.count(), 0);

  // Granted where this window did not ask (here through the command alone, as another window would).
  await control.ask({ op: 'permissions', microphone: 'undetermined' });
  await main.reload();
  await main.waitForFunction(() => document.body.dataset.window === 'ready');
  await showSection(main, '麦克风');
  await unasked.waitFor();
  assert.equal(await main.evaluate(() => window.__VK__.invoke('request_microphone_permission')), 'granted');
  await main.waitForFunction(() => document.getElementById('microphone').dataset.permission === 'granted');
  assert.equal(await unasked.count(), 0);
  await control.ask({ op: 'permissions', microphone: 'denied' });
  await main.close();
});
