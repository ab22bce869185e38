// The main window's pictures: the program against the local stand-ins of its
// services (the platform-server peer with one account, the recognising
// speech-service peer) and the simulated world of scripts/sim-world.json (a
// connected keyboard) with a computer microphone and a week of history, the
// main window at 1280×800 in headless Chromium, one PNG per section in the
// light and the dark scheme, and the main states: signed out, signed in,
// dictating with a live text, an error shown beside a control, the keyboard
// connected (its section), its key map, a typed shortcut it refuses and the
// keyboard gone, a firmware
// transfer and a recovery inspection, an agent at work, a boot sound sync under
// way over USB to the keyboard peer's speaker, the file dialog saving (and
// asking before it replaces a file) and opening (an entry chosen, a path
// typed), the dictionary import's question before it replaces the words, then
// the first run's guided
// start, a hotkey recording waiting for its key, a recorded key that
// another function holds (a keyboard write the
// keyboard did not confirm is taken with the key map), and a tab that is no
// longer the window's page. scripts/screenshots runs main();
// the page test imports takeScreenshots().
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  agentHook, announced, buildDir as defaultBuildDir, controlClient, eventually, launchBrowser, openPage, root, showSection,
  startProgram,
} from '../tests/e2e/support.mjs';
import { issuedToken } from './local_run.mjs';
import { scriptedFirmware } from '../tests/e2e/scripted_firmware.mjs';
import { SECTIONS } from '../pages/js/sections.js';

const MIC_UID = 'screenshot-microphone';
const EDITOR = { name: 'Editor', bundle_id: 'com.vellumkey.local.editor', pid: 4100 };
const SENTENCE = 'hello world';
const DAY_MS = 24 * 60 * 60 * 1000;
const KEYBOARD_HID = { path: 'sim:keyboard-ble', bus: 'bluetooth', vendor_id: 0x3a02, product_id: 0x0630, usage_page: 1,
  usage: 6, product: 'Vellumkey AI', manufacturer: 'Marrowfen' };
// The keyboard's speaker collection on USB, its far side the keyboard peer.
const KEYBOARD_USB = { path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00,
  usage: 2, product: 'Vellumkey AI', manufacturer: 'Marrowfen' };
// The speaker leaves the first fragment of this payload block unanswered, so
// the sync waits there with the blocks before it stored (the program waits
// far longer for an answer than the pictures take).
const HELD_BLOCK = 4;
const gatt = (nn) => `7d2f4d10-6f6b-4a2d-8b01-6d46533200${nn}`;
const KEYBOARD_STATUS = {
  schema: 'ai_keyboard.config_status.v1', firmware: '1.6.2', phase: 'boot', status: 'ok', bytes: 120, crc16: 7,
  target_platform: 'macos', battery_percent: 80,
  capabilities: { semantic_actions: true, offline_platform_switch: true, usb_management_v1: true, auto_sleep_v1: false,
    content_v1: false },
  saved: true,
};
const SPEAKER_DATA_OPCODE = 4;

// A week of dictations, a few each day, the newest an hour ago.
function weekOfHistory(now) {
  const texts = ['明天上午十点开会，记得带上周报。', '把这段文字整理成三点。', 'Vellumkey 的语音输入很顺手。',
    '下午三点给客户回电话。', '请把合同的第二页再检查一遍。', '晚上一起吃饭吗？', '今天的进度已经同步到群里了。'];
  const entries = [];
  let id = 1;
  for (let day = 6; day >= 0; day -= 1) {
    const count = 2 + ((day * 5) % 4);
    for (let i = 0; i < count; i += 1) {
      const text = texts[(day + i) % texts.length];
      const at = now - day * DAY_MS - (count - i) * 47 * 60 * 1000 - 60 * 60 * 1000;
      entries.push({ id: id++, text, created_at: at, duration_ms: 2000 + i * 700, word_count: [...text].length });
    }
  }
  return entries;
}

const exited = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve();
  else child.on('exit', () => resolve());
});

// Writes the pictures into `dir`; answers their paths in the order taken.
export async function takeScreenshots({ dir, buildDir = defaultBuildDir, size = { width: 1280, height: 800 },
  log = () => {} } = {}) {
  await mkdir(dir, { recursive: true });
  const run = await mkdtemp(path.join(tmpdir(), 'vellumkey-screenshots-'));
  await chmod(run, 0o700);
  const children = [];
  let program = null;
  let browser = null;
  let control = null;
  const written = [];
  try {
    const credentials = { email: 'local@vellumkey.test', password: randomBytes(18).toString('base64url') };
    const accountFile = path.join(run, 'account.json');
    await writeFile(accountFile, JSON.stringify(credentials), { mode: 0o600 });
    const vocabulary = path.join(run, 'vocabulary.txt');
    await writeFile(vocabulary, `${SENTENCE}\n`);
    const wav = path.join(run, 'hello-world.wav');
    execFileSync('espeak-ng', ['-s', '140', '-w', wav, SENTENCE], { stdio: 'ignore' });

    const speechArgs = ['--mode', 'recognising', '--vocabulary', vocabulary];
    for (let n = 1; n <= 16; n += 1) speechArgs.push('--token', issuedToken(n));
    const speech = spawn(path.join(buildDir, 'tests/peers/speech_service/speech_service_peer'), speechArgs,
      { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(speech);
    const [, speechPort] = await announced(speech, /listening on ws:\/\/127\.0\.0\.1:(\d+)/, 'the speech-service peer');
    const platform = spawn(path.join(buildDir, 'tests/peers/platform_server/platform_server_peer'),
      ['--speech-service-port', speechPort, '--account', accountFile], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(platform);
    const [, platformPort] = await announced(platform, /listening on http:\/\/127\.0\.0\.1:(\d+)/,
      'the platform-server peer');

    const home = path.join(run, 'home');
    await mkdir(path.join(home, '.vellum-key'), { recursive: true });
    await writeFile(path.join(home, '.vellum-key', 'history.json'), JSON.stringify({ entries: weekOfHistory(Date.now()) }));
    await writeFile(path.join(home, '.vellum-key', 'dictionary.json'),
      JSON.stringify({ text: 'Vellumkey\n语音输入\n周报\n客户' }));
    // The keyboard on Bluetooth as the system lists it, while its flag file is
    // there, and on USB while the other one is.
    const keyboardFlag = path.join(run, 'keyboard-present');
    const usbFlag = path.join(run, 'keyboard-usb');
    await writeFile(keyboardFlag, '');
    const hidutil = path.join(run, 'hidutil');
    await writeFile(hidutil, `#!/bin/sh\n[ -f '${keyboardFlag}' ] && echo '{"type":"device","VendorID":14850,`
      + '"ProductID":1584,"Transport":"Bluetooth Low Energy","Product":"Vellumkey AI","IORegistryEntryID":43}\'\n'
      + `[ -f '${usbFlag}' ] && echo '{"type":"device","VendorID":12346,`
      + '"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42}\'\nexit 0\n');
    await chmod(hidutil, 0o755);
    const simWorld = JSON.parse(readFileSync(path.join(root, 'scripts/sim-world.json'), 'utf8'));
    // The world's keyboard reads back a configuration of 120 bytes as its status
    // (a second keyboard beside it would make which one a write reaches a matter
    // of the adapter's listing order).
    const statusCharacteristic = simWorld.bluetooth.peripherals[0].services[0].characteristics
      .find((c) => c.uuid === gatt('03'));
    statusCharacteristic.value = Buffer.from(JSON.stringify(KEYBOARD_STATUS)).toString('hex');
    const world = {
      ...simWorld,
      hid_devices: [KEYBOARD_HID],
      tools: { hidutil },
      permissions: { accessibility: true, input_monitoring: true, microphone: 'granted' },
      frontmost_app: EDITOR,
      input_devices: [{ uid: MIC_UID, name: '内建麦克风', default: true, sample_rate: 48000, channels: 1, format: 'f32',
        source: 'silence' }],
    };
    const socket = path.join(run, 'control.sock');
    program = await startProgram({
      home, world, control: socket, executable: path.join(buildDir, 'src/app/vellumkey'),
      env: { VELLUMKEY_SIM_PASTEBOARD: path.join(run, 'pasteboard') },
    });
    control = await eventually(() => controlClient(socket).catch(() => null), 'the control socket');

    browser = await launchBrowser(path.join(run, 'chromium-profile'),
      { viewport: size, locale: 'zh-CN', handleSIGINT: false, handleSIGTERM: false });
    let page = await openPage(browser, program);
    await page.waitForFunction(() => document.body.dataset.window === 'ready');
    const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__VK__.invoke(c, a), [cmd, args]);
    await invoke('set_platform_config', { platformUrl: `ws://127.0.0.1:${platformPort}` });

    let n = 0;
    const shot = async (name, scheme) => {
      await page.emulateMedia({ colorScheme: scheme });
      // What a section loads on being shown has arrived once the network is idle
      // and two frames were drawn.
      await page.waitForLoadState('networkidle').catch(() => {});
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      n += 1;
      const file = path.join(dir, `${String(n).padStart(2, '0')}-${name}-${scheme}.png`);
      await page.screenshot({ path: file });
      written.push(file);
      log(file);
    };
    const both = async (name) => { await shot(name, 'light'); await shot(name, 'dark'); };

    // Signed out.
    await showSection(page, '账号');
    await page.getByRole('button', { name: '登录', exact: true }).waitFor();
    await both('account-signed-out');

    // Signed in: the sign-in through the section's own fields.
    await page.getByRole('textbox', { name: '邮箱' }).fill(credentials.email);
    await page.getByRole('textbox', { name: '密码', exact: true }).fill(credentials.password);
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.getByRole('button', { name: '退出登录' }).waitFor();
    await both('account-signed-in');

    // Every section as it is now (the history holds a week of entries).
    const ids = { home: 'home', dictation: 'dictation', overlay: 'overlay', microphone: 'microphone',
      history: 'history-week', dictionary: 'dictionary', account: null, about: 'about' };
    for (const s of SECTIONS) {
      const name = s.id in ids ? ids[s.id] : s.id;
      if (name === null) continue;
      await showSection(page, s.title);
      if (s.id === 'history') await page.getByRole('list', { name: '历史记录' }).getByRole('listitem').first().waitFor();
      if (s.id === 'keyboard') await page.getByText('已连接（蓝牙）').waitFor();
      await both(name);
    }

    // The keyboard's key map with a key chosen, then the keyboard gone.
    await showSection(page, '键盘');
    await page.getByRole('button', { name: /^按键 2：/ }).click();
    await page.getByRole('group', { name: '按键布局' }).scrollIntoViewIfNeeded();
    await both('keyboard-keymap');
    // A typed shortcut the keyboard cannot send, refused beside its field.
    const typedShortcut = page.getByRole('textbox', { name: '输入快捷键' });
    await typedShortcut.fill('hello');
    await typedShortcut.press('Enter');
    await page.getByRole('alert').filter({ hasText: '“hello”不是键盘的按键名称' }).waitFor();
    await both('keyboard-shortcut-refused');
    await page.getByRole('button', { name: '关闭' }).click();
    // A configuration written that the keyboard did not confirm: the keyboard on
    // Bluetooth reads back its older, shorter configuration. A write that did not
    // reach it yet is tried again, within a minute.
    const push = page.getByRole('button', { name: '写入键盘' });
    const said = () => push.evaluate((b) => document.getElementById(b.getAttribute('aria-describedby')).textContent);
    const writeDeadline = Date.now() + 60000;
    for (;;) {
      await push.click();
      await eventually(async () => !/正在/.test(await said()), 'the keyboard write to end', 60000);
      if (await page.getByRole('button', { name: '重新读取键盘状态' }).isVisible()) break;
      if (Date.now() > writeDeadline) throw new Error(`the keyboard write: ${await said()}`);
      await new Promise((r) => setTimeout(r, 500));
    }
    await page.locator('#keyboard-unconfirmed').scrollIntoViewIfNeeded();
    await both('keyboard-unconfirmed');
    await rm(keyboardFlag);
    await control.ask({ op: 'hid_detach', path: KEYBOARD_HID.path });
    await page.waitForFunction(() => !['connected', undefined].includes(document.getElementById('keyboard').dataset.connection));
    await page.getByRole('heading', { name: '键盘', exact: true }).scrollIntoViewIfNeeded();
    await both('keyboard-absent');

    // Dictating: the live text while the microphone plays the sentence.
    await showSection(page, '首页');
    await page.getByRole('button', { name: '开始录音' }).click();
    await eventually(async () => (await invoke('get_recording_status'))?.type === 'Listening', 'the recording to listen');
    await control.ask({ op: 'mic', uid: MIC_UID, source: wav });
    const live = page.getByRole('status', { name: '实时文字' });
    await eventually(async () => /hello/i.test(await live.textContent()), 'the live text', 30000);
    await both('home-dictating');
    await page.getByRole('button', { name: '停止录音' }).click();
    await eventually(async () => /hello/i.test(await page.getByRole('status', { name: '上一次识别结果' }).textContent()),
      'the result', 30000);
    await both('home-result');

    // An error beside a control: a longest recording out of range.
    await showSection(page, '听写');
    const duration = page.getByRole('spinbutton', { name: '最长录音时间' });
    await duration.fill('300');
    await duration.press('Enter');
    await duration.scrollIntoViewIfNeeded();
    await both('dictation-error');

    // An agent at work: Claude Code installed from its row, then a hook run as it makes one, beside the program.
    await showSection(page, '编程助手');
    await page.getByRole('button', { name: '安装 Claude Code' }).click();
    await page.getByRole('button', { name: '重新安装 Claude Code' }).waitFor();
    const hookEnv = { ...program.env };
    for (const name of ['VELLUMKEY_SIM_WORLD', 'VELLUMKEY_SIM_CONTROL']) delete hookEnv[name];
    await agentHook(hookEnv, 'UserPromptSubmit', { program: path.join(buildDir, 'src/app/vellumkey') });
    await page.waitForFunction(() => document.getElementById('agents').dataset.agentState === 'running');
    await both('agents-running');

    // A boot sound sync under way: the keyboard on USB with the peer's speaker
    // behind it, the default preset synced until the held block.
    const speakerScript = path.join(run, 'speaker-script.json');
    await writeFile(speakerScript, JSON.stringify([{ action: 'silence', opcode: SPEAKER_DATA_OPCODE, block: HELD_BLOCK }]));
    const bridge = path.join(run, 'keyboard.sock');
    const speaker = spawn(path.join(buildDir, 'tests/peers/keyboard/keyboard_peer'),
      ['speaker', '--hid-bridge', bridge, '--script', speakerScript], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(speaker);
    await announced(speaker, /speaker hid bridge on/, 'the keyboard peer');
    await writeFile(usbFlag, '');
    const attached = await control.ask({ op: 'hid_attach', device: { ...KEYBOARD_USB, bridge } });
    if (!attached.ok) throw new Error(`the USB keyboard: ${attached.error}`);
    await showSection(page, '开机提示音');
    const bootsound = page.getByRole('tabpanel', { name: '开机提示音' });
    await bootsound.getByRole('radio', { name: 'Tarnwick', exact: true }).click();
    await bootsound.getByRole('radio', { name: 'Tarnwick', exact: true, checked: true }).waitFor();
    await bootsound.getByRole('button', { name: '同步到键盘' }).click();
    // The bytes of the blocks stored before the held one (4096 each), as the bar's label shows them.
    const heldAt = `${((HELD_BLOCK * 4096) / 1024).toFixed(1)} KB / `;
    await page.waitForFunction((held) => {
      const s = document.getElementById('bootsound');
      return s.dataset.syncPhase === 'running'
        && s.querySelector('[aria-current="step"]')?.dataset.stage === 'payload'
        && s.querySelector('.progress-label')?.textContent.startsWith(held);
    }, heldAt);
    await bootsound.getByRole('progressbar', { name: '提示音同步' }).scrollIntoViewIfNeeded();
    await both('bootsound-syncing');
    // The keyboard unplugged ends the held sync, so the program stops idle.
    await rm(usbFlag);
    await control.ask({ op: 'hid_detach', path: KEYBOARD_USB.path });
    await page.waitForFunction(() => document.getElementById('bootsound').dataset.syncPhase === 'failed');

    // The firmware flows, which this build's program refuses (it has no catalog key): a page whose firmware
    // commands a scripted updater answers, a transfer half-way and a recovery inspection.
    await browser.addInitScript(scriptedFirmware);
    const flows = await openPage(browser, program);
    await showSection(flows, '固件');
    const firmware = flows.getByRole('tabpanel', { name: '固件' });
    await firmware.getByRole('button', { name: '检查更新' }).click();
    flows.once('dialog', (d) => d.accept());
    await firmware.getByRole('button', { name: '安装更新' }).click();
    await flows.evaluate(() => window.__fw.setUpdate({ phase: 'transferring', completed_bytes: 393216,
      total_bytes: 1048576, message: '正在传输固件…' }));
    await firmware.getByText('384 KB / 1.0 MB').waitFor();
    await page.close();
    page = flows;
    await both('firmware-transferring');
    // The recovery waits for the update to end: it needs the keyboard the update was writing to.
    await flows.evaluate(() => window.__fw.setUpdate({ phase: 'succeeded', message: '键盘固件已更新到 1.7.0。' }));
    await flows.waitForFunction(() => document.getElementById('firmware').dataset.updatePhase === 'succeeded');
    const inspect = firmware.getByRole('button', { name: '检测键盘' });
    await inspect.click();
    await firmware.getByRole('alert').filter({ hasText: 'BOOT' }).waitFor();
    await inspect.click();
    await firmware.getByText('aa:bb:cc:dd:ee:ff').waitFor();
    // The card's end: the findings, the confirmations the write asks for, and nothing after them.
    await firmware.getByRole('region', { name: '固件修复' }).evaluate((card) => card.scrollIntoView({ block: 'end' }));
    await both('firmware-recovery-inspected');

    // The file dialog: the history exported (the default name over a file of
    // that name, then the replace question) and the dictionary imported, in a
    // folder of the user's.
    const documents = path.join(home, '文档');
    await mkdir(path.join(documents, '旧的导出'), { recursive: true });
    await mkdir(path.join(home, '下载'), { recursive: true });
    for (const [name, text] of [['vellum-key-history.json', '[]'], ['客户名单.txt', '客户\n'.repeat(40)],
      ['会议纪要.txt', '会议\n'.repeat(300)], ['产品术语.txt', 'Vellumkey\n'], ['季度报告.pdf', 'x'.repeat(184320)]]) {
      await writeFile(path.join(documents, name), text);
    }
    // The export shows once the section has read its entries; a read refused on
    // a loaded machine is tried again with a new load of the page.
    let firstTry = true;
    await eventually(async () => {
      if (!firstTry) await page.reload();
      firstTry = false;
      await showSection(page, '历史');
      return page.getByRole('list', { name: '历史记录' }).getByRole('listitem').first()
        .waitFor({ timeout: 10000 }).then(() => true, () => false);
    }, 'the history entries', 60000);
    await page.getByRole('button', { name: '导出…' }).click();
    const saving = page.getByRole('dialog', { name: '导出历史记录' });
    await saving.getByRole('option', { name: '文档' }).dblclick();
    await saving.getByRole('option', { name: 'vellum-key-history.json' }).waitFor();
    await saving.getByRole('textbox', { name: '存储为' }).focus();
    await both('file-dialog-save');
    await saving.getByRole('button', { name: '存储' }).click();
    const replacing = page.getByRole('alertdialog', { name: '替换文件？' });
    await replacing.waitFor();
    await both('file-dialog-replace');
    await replacing.getByRole('button', { name: '取消' }).click();
    await saving.getByRole('button', { name: '取消' }).click();
    await saving.waitFor({ state: 'detached' });
    await showSection(page, '词库');
    await page.getByRole('tabpanel', { name: '词库' }).getByRole('button', { name: '导入…' }).click();
    const opening = page.getByRole('dialog', { name: '导入词库' });
    await opening.getByRole('option', { name: '文档' }).dblclick();
    await opening.getByRole('option', { name: '会议纪要.txt' }).click();
    await both('file-dialog-open');
    // What a long folder does not list is reached by its name or path in the field.
    const typed = opening.getByRole('textbox', { name: '名称或路径' });
    await typed.fill(path.join(documents, '会议纪要.txt'));
    await typed.focus();
    await both('file-dialog-open-path');
    // Opened: the import asks before it replaces the words there.
    await opening.getByRole('button', { name: '打开' }).click();
    await opening.waitFor({ state: 'detached' });
    const importing = page.getByRole('alertdialog', { name: '替换词库？' });
    await importing.waitFor();
    await both('dictionary-import-question');
    await importing.getByRole('button', { name: '取消' }).click();
    await importing.waitFor({ state: 'hidden' });


    // The first run: onboarding is not completed yet, so a new window opens on the guide.
    await page.close();
    page = await openPage(browser, program);
    await page.waitForFunction(() => document.body.dataset.window === 'ready');
    await page.getByRole('region', { name: '新手引导' }).getByText('已全部授权').waitFor();
    await both('first-run');
    // The guide's microphone test hearing nothing says what to check.
    const guide = page.getByRole('region', { name: '新手引导' });
    await guide.getByRole('button', { name: '第 4 步：测试麦克风' }).click();
    await guide.getByRole('button', { name: '开始测试' }).click();
    await guide.getByText(/^还没有听到声音。/).waitFor();
    await both('guide-microphone-quiet');
    await guide.getByRole('button', { name: '停止测试' }).click();
    await guide.getByRole('button', { name: '第 1 步：授予权限' }).click();

    // A key conflict: 右 ⇧ recorded as the voice key, then for 打开历史.
    await showSection(page, '听写');
    const recordKey = async (label, key) => {
      await page.getByRole('button', { name: `录制${label}` }).click();
      await page.getByRole('button', { name: `取消录制${label}` }).waitFor();
      await control.ask({ op: 'key', key, down: true });
      await control.ask({ op: 'key', key, down: false });
    };
    // A recording waiting for its key, which says how to cancel it.
    await page.getByRole('button', { name: '录制语音输入键' }).click();
    await page.getByRole('button', { name: '取消录制语音输入键' }).waitFor();
    await both('hotkey-recording');
    await page.getByRole('button', { name: '取消录制语音输入键' }).click();
    await page.getByRole('button', { name: '录制语音输入键' }).waitFor();
    await recordKey('语音输入键', 'RightShift');
    await eventually(async () => (await page.getByRole('group', { name: '语音输入键' }).locator('kbd').allTextContents())
      .join(' ') === '右 ⇧', 'the recorded voice key');
    await recordKey('打开历史', 'RightShift');
    const conflict = page.getByRole('group', { name: '打开历史：按键冲突' });
    await conflict.getByRole('button', { name: '改用于打开历史' }).waitFor();
    await conflict.scrollIntoViewIfNeeded();
    await both('key-conflict');

    // A second tab on the window's address takes the window: this one says so.
    const other = await openPage(browser, program);
    await page.getByRole('alertdialog', { name: '主窗口已在另一个页面中打开' }).waitFor();
    await both('page-standby');
    await other.close();

    return written;
  } finally {
    control?.close();
    await browser?.close().catch(() => {});
    if (program) {
      const timer = setTimeout(() => program.stop('SIGKILL'), 10000);
      await program.stop();
      clearTimeout(timer);
    }
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited(child);
      clearTimeout(timer);
    }
    await rm(run, { recursive: true, force: true });
  }
}

async function main() {
  const args = process.argv.slice(2);
  let size = { width: 1280, height: 800 };
  let dir = null;
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === '--size') {
      const m = /^(\d+)x(\d+)$/.exec(args[++i] ?? '');
      if (!m) throw new Error('--size takes WIDTHxHEIGHT');
      size = { width: Number(m[1]), height: Number(m[2]) };
    } else if (dir === null && !args[i].startsWith('-')) {
      dir = path.resolve(args[i]);
    } else {
      throw new Error(`unknown argument ${args[i]}`);
    }
  }
  dir ??= path.join(root, 'build/screenshots');
  const files = await takeScreenshots({ dir, size });
  for (const f of files) console.log(f);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => { console.error(`scripts/screenshots: ${e.message}`); process.exit(1); });
}
