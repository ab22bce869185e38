// The 首页 section of the whole program against the local platform and speech
// peers (scripts/local_run.mjs), signed in: the speech service's state and the
// microphone as the program reports them, a dictation started and stopped
// with the section's buttons while the microphone plays "hello world" (the
// live text, then the result, which is shown and copied, never typed into the
// editor in front), and the practice box the voice key records into until
// another section is shown. The failure: pasting the last result before there
// is one shows the program's message beside the button. Signed out, the
// section says that dictation needs an account and leads to 账号, and cannot
// start nor practise; the guided start, opened from 关于与更新, signs in through 账号 and
// comes back, then practises one dictation with the voice key.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, buildDir, describedAs, eventually, freeUdpPort, programPath, showSection, stopAfterAll, test,
} from './support.mjs';
import { startLocal } from '../../scripts/local_run.mjs';
import { TRANSPORT_TEXT } from '../../pages/js/sections/home.js';

let local, scratch;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-home-'));
  const vocabulary = path.join(scratch, 'vocabulary.txt');
  await writeFile(vocabulary, 'hello world\n');
  local = await startLocal({ buildDir, vocabulary, agentPort: await freeUdpPort() });
});

stopAfterAll(() => ({ programs: [local], scratch }));

// One practice dictation with the voice key (in toggle mode from one press to
// the next) while the microphone plays "hello world", into `box`; answers
// what it typed elsewhere, which should be nothing.
async function practise(box) {
  const { next: since } = await local.events(0);
  await local.press({ play: false });
  if (local.toggle) await local.release();
  await eventually(async () => (await local.invoke('get_recording_status'))?.type === 'Listening',
    'the practice recording to listen', 20000);
  await local.play();
  await eventually(async () => /hello world/i.test(await box.inputValue()), 'the practice text', 30000);
  if (local.toggle) await local.press({ play: false });
  await local.release();
  return (await local.events(since)).events.filter((e) => e.kind === 'typed' || e.kind === 'pasted');
}

test('the state cards, a dictation from the buttons with its live text, and copy; paste refused before a result', async () => {
  const { page } = local;
  await page.waitForFunction(() => document.body.dataset.window === 'ready');
  await page.getByRole('tabpanel', { name: '首页' }).waitFor({ state: 'visible' });

  // The failure first: nothing to paste yet.
  const paste = page.getByRole('button', { name: '粘贴到当前应用' });
  await paste.click();
  await describedAs(paste, '当前没有可粘贴的识别结果。');

  // The cards say what the program reports.
  const card = (name) => page.getByRole('group', { name });
  const mic = await local.invoke('get_computer_microphone_snapshot');
  await card('麦克风').getByText(mic.effective_device_name, { exact: true }).waitFor();
  await eventually(async () => {
    const { status } = await local.invoke('get_transport_snapshot');
    return (await card('语音服务').locator('.badge').textContent()) === TRANSPORT_TEXT[status][0];
  }, 'the speech service state shown');

  // Before any recording the line says the preference (a fresh keyboard
  // configuration prefers its Bluetooth microphone), not a source used; it
  // comes with the settings, which the page reads on its own.
  const micLine = card('麦克风').locator('.status-line');
  await eventually(async () => (await micLine.textContent())
    === '录音来源：优先使用键盘（蓝牙），不可用时自动改用电脑麦克风', 'the preferred source shown');

  // The buttons' recording is recognised only, and the button says so.
  const { next: since } = await local.events(0);
  await describedAs(page.getByRole('button', { name: '开始录音' }), '用这里的按钮录音，文字只显示在下面，不会输入到其他应用。');
  await page.getByRole('button', { name: '开始录音' }).click();
  await eventually(async () => (await local.invoke('get_recording_status'))?.type === 'Listening',
    'the recording to listen', 20000);
  // Listening before any speech: recording, not idle, and it can stop.
  await eventually(async () => (await card('语音输入').locator('.badge').textContent()) === '正在录音',
    'the recording shown');
  assert.equal(await page.getByRole('button', { name: '停止录音' }).isDisabled(), false);
  await local.play();
  // The live text shows while the sentence is heard; the stop comes after it.
  const live = page.getByRole('status', { name: '实时文字' });
  await eventually(async () => /hello world/i.test(await live.textContent()), 'the live text', 30000);
  await page.getByRole('button', { name: '停止录音' }).click();
  const result = page.getByRole('status', { name: '上一次识别结果' });
  await eventually(async () => /hello world/i.test(await result.textContent()), 'the result shown', 30000);
  const text = await result.textContent();
  // No keyboard answers: the sound came from the computer, and the line says so and why.
  await eventually(async () => (await micLine.textContent())
    === '上次录音使用：电脑麦克风（键盘的蓝牙麦克风没有就绪，已自动改用电脑麦克风）', 'the source used', 20000);

  const copy = page.getByRole('button', { name: '复制' });
  await copy.click();
  await describedAs(copy, '已复制');
  const clip = await local.control.ask({ op: 'clipboard' });
  assert.deepEqual(clip.items, [[{ type: 'public.utf8-plain-text', data: Buffer.from(text).toString('base64') }]]);
  const typed = (await local.events(since)).events.filter((e) => e.kind === 'typed' || e.kind === 'pasted');
  assert.deepEqual(typed, [], 'a start from the section is recognition only');

  // The practice: the voice key records into the practice's own box (in toggle
  // mode from one press to the next), nothing is typed elsewhere, and showing
  // another section ends it.
  await page.getByRole('button', { name: '开始练习' }).focus();
  await page.keyboard.press('Space');
  // The button the practice replaced hands the focus to 结束练习.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), '结束练习');
  await page.getByText(local.toggle ? '按一下语音键开始说话，再按一下结束' : '按住语音键说话', { exact: true }).waitFor();
  const box = page.getByRole('textbox', { name: '练习结果' });
  assert.deepEqual(await practise(box), [], 'the practice types nowhere else');
  await page.getByText('识别完成', { exact: true }).waitFor();
  assert.match(await box.inputValue(), /hello world/i);
  await showSection(page, '历史');
  await showSection(page, '首页');
  await page.getByRole('button', { name: '开始练习' }).waitFor();
  await page.getByText('练习已结束').waitFor();

  // A new window shows the newest stored dictation, not "no result yet".
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.window === 'ready');
  await eventually(async () => /hello world/i.test(
    await page.getByRole('status', { name: '上一次识别结果' }).textContent()), 'the newest entry shown');
  assert.equal(await page.getByRole('button', { name: '复制' }).isEnabled(), true);
});

// Signs out through 账号's button.
async function signOut(page) {
  await showSection(page, '账号');
  await page.getByRole('button', { name: '退出登录' }).click();
  await page.getByRole('button', { name: '登录', exact: true }).waitFor();
}

// Signs in through 账号's own fields (the section is shown).
async function signIn(page) {
  const account = page.getByRole('tabpanel', { name: '账号' });
  await account.getByRole('textbox', { name: '邮箱' }).fill(local.credentials.email);
  await account.getByRole('textbox', { name: '密码', exact: true }).fill(local.credentials.password);
  await account.getByRole('button', { name: '登录', exact: true }).click();
}

test('signed out, 首页 says dictation needs an account, leads to 账号 and cannot start', async () => {
  const { page } = local;
  await signOut(page);
  await showSection(page, '首页');
  const home = page.getByRole('tabpanel', { name: '首页' });
  const note = home.getByRole('group', { name: '需要登录' });
  await note.getByText('听写要用 Vellumkey 的语音服务，请先登录账号。', { exact: false }).waitFor();
  const start = home.getByRole('button', { name: '开始录音' });
  const stop = home.getByRole('button', { name: '停止录音' });
  assert.equal(await start.isDisabled(), true);
  assert.equal(await stop.isDisabled(), true);
  assert.equal(await home.getByRole('alert').count(), 0);
  // The practice needs the speech service as well.
  const practice = home.getByRole('button', { name: '开始练习' });
  assert.equal(await practice.isDisabled(), true);
  await describedAs(practice, '登录后才能练习。');
  await home.getByText('登录后才能练习。').waitFor();
  await note.getByRole('button', { name: '去登录' }).click();
  await page.getByRole('tabpanel', { name: '账号' }).waitFor({ state: 'visible' });
  // The section left from its button, the focus is on the tab of the one shown.
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'tab-account');
  await signIn(page);
  await page.getByRole('button', { name: '退出登录' }).waitFor();
  await showSection(page, '首页');
  await eventually(async () => !(await start.isDisabled()), 'the start button enabled');
  assert.equal(await note.isVisible(), false);
  assert.equal(await stop.isDisabled(), true);
  assert.equal(await practice.isDisabled(), false);
  assert.equal(await home.getByText('登录后才能练习。').isVisible(), false);
});

test('the guide, opened from 关于与更新, signs in through 账号, comes back and practises one dictation', async () => {
  const { page } = local;
  await signOut(page);
  await showSection(page, '关于与更新');
  await page.getByRole('button', { name: '重新打开新手引导' }).click();
  const guide = page.getByRole('region', { name: '新手引导' });
  await guide.getByRole('button', { name: '第 2 步：登录账号' }).click();
  await guide.getByText('还没有登录。').waitFor();
  await guide.getByRole('button', { name: '去登录' }).click();
  await page.getByRole('tabpanel', { name: '账号' }).waitFor({ state: 'visible' });
  await signIn(page);
  await guide.getByText('已登录，可以开始听写了。').waitFor();
  assert.equal(await guide.getByRole('button', { name: '第 2 步：登录账号' }).locator('.badge').textContent(), '已登录');

  // One practice dictation with the voice key, into the guide's own box.
  await guide.getByRole('button', { name: '第 5 步：练习一次' }).click();
  await guide.getByText('请用语音键说一句话').waitFor();
  await page.waitForFunction(() => {
    const h = document.querySelector('#home');
    return h?.dataset.mode === 'practice' && h.dataset.hotkeys === 'registered';
  }, null, { timeout: 20000 });
  assert.deepEqual(await practise(guide.getByRole('textbox', { name: '引导练习结果' })), [],
    'the practice types nowhere else');
  await eventually(async () => (await guide.getByRole('button', { name: '第 5 步：练习一次' }).locator('.badge')
    .textContent()) === '已完成', 'the practice step done', 30000);
  // Leaving the guide ends the practice: the voice key is the main one again.
  await showSection(page, '首页');
  await page.waitForFunction(() => document.querySelector('#home')?.dataset.mode === 'main');
});
