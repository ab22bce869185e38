// What the main window shows a person, in the real program against the local
// stand-ins (signed in), with some history and dictionary words and a keyboard
// on Bluetooth: no raw setting key (snake_case), no JSON text, no internal id
// (a provider's id with its session, "claude-code:s1"), no all-caps
// placeholder ("UNKNOWN-DEVICE", "MAC_HID_SPAWN"), no English word outside the
// product's and its partners' names, units and file names, one colon style,
// and nothing wider than the smallest window (900×600), whose navigation
// shows every section. Every section is read as it first shows, in the light
// and the dark scheme, and again in the states that bring the core's and the
// servers' words onto the page: an agent at work, its light tested, the task
// monitor refused by the platform, the keyboard's configuration written and
// its microphone tested, the platform connection checked. Names the page
// shows from outside (a microphone's, an application's, a file's or a
// folder's) sit in an element marked translate="no" and are not read.
//
// offences() is the rule; every new part of the window passes it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { agentHook, before, buildDir, eventually, freeUdpPort, programPath, showSection, stopAfterAll, test } from './support.mjs';
import { startLocal } from '../../scripts/local_run.mjs';
import { SECTIONS } from '../../pages/js/sections.js';

let scratch, local;

// Names the page may show in Latin letters: the product's, its partners' and
// the carriers', units, the formats a boot sound may have, key caps and the
// glyph of the 词库 icon, and the text encoding a word list must have.
const NAMES = new Set(['Vellumkey', 'AI', 'Wi-Fi', 'USB', 'Codex', 'Claude', 'Code', 'RiviVariz', 'Desktop', 'macOS',
  'Tarnwick', 'bug', 'BOOT', 'ESP32-S3', 'MAC', 'KB', 'MB', 'GB', 'ms', 'Hz', 'fn', 'esc', 'Esc', 'App',
  'WAV', 'MP3', 'M4A', 'AAC', 'FLAC', 'OGG', 'Ogg', 'OPUS', 'AIFF', 'Aa', 'UTF-8']);
const SNAKE = /\b[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]+\b/g;
const JSON_TEXT = /[{[]\s*"|"\s*:\s*["{[\d]|\\u[0-9a-f]{4}/g;
const PROVIDER_KEY = /\b[a-z][a-z0-9]*(?:-[a-z0-9]+)*:(?!\/\/)[a-z0-9][\w.-]*/g;
const PLACEHOLDER = /\b[A-Z]{2,}(?:[_-][A-Z]{2,})+\b/g;
// A word: letters, with digits and inner hyphens ("MP3", "Wi-Fi", "ESP32-S3").
const WORD = /[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*/g;
const ASCII_COLON = /[\u4e00-\u9fff]: /g;
// What is neither words nor ids: addresses, file names, e-mails, identifiers and versions.
const NOT_WORDS = [/\b[a-z][a-z0-9+.-]*:\/\/\S+/gi, /\S+@\S+/g, /[^\s，。、：；（）「」]+\.(?:json|txt|wav|mp3|m4a|aac|flac|ogg|opus|aiff|bin|log)\b/gi,
  /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi, /\b(?:[0-9a-f]{2}:){5}[0-9a-f]{2}\b/gi,
  /<[a-z]+>/g];

// What in `text` a person should not see, each as "where: what".
export function offences(where, text) {
  const found = [];
  for (const m of text.matchAll(JSON_TEXT)) found.push(`${where}: ${m[0]}`);
  let words = text;
  for (const pattern of NOT_WORDS) words = words.replace(pattern, ' ');
  for (const pattern of [SNAKE, PROVIDER_KEY, PLACEHOLDER, ASCII_COLON]) {
    for (const m of words.matchAll(pattern)) found.push(`${where}: ${m[0]}`);
  }
  for (const [w] of words.matchAll(WORD)) {
    if (/[A-Za-z].*[A-Za-z]/.test(w) && !NAMES.has(w)) found.push(`${where}: ${w}`);
  }
  return found;
}

const KEYBOARD_STATUS = {
  schema: 'ai_keyboard.config_status.v1', firmware: '1.6.2', phase: 'boot', status: 'ok', bytes: 120, crc16: 7,
  target_platform: 'macos', battery_percent: 80,
  capabilities: { semantic_actions: true, offline_platform_switch: true, usb_management_v1: true, auto_sleep_v1: false,
    content_v1: false },
  saved: true,
};
const gatt = (nn) => `7d2f4d10-6f6b-4a2d-8b01-6d46533200${nn}`;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-texts-'));
  const home = path.join(scratch, 'home');
  const data = path.join(home, '.vellum-key');
  await mkdir(data, { recursive: true });
  const base = Date.now() - 2 * 60 * 60 * 1000;
  const entries = Array.from({ length: 6 }, (_, i) => ({
    id: i + 1, text: `第 ${i + 1} 条记录`, created_at: base + i * 60000, duration_ms: 1500, word_count: 5 }));
  await writeFile(path.join(data, 'history.json'), JSON.stringify({ entries }));
  await writeFile(path.join(data, 'dictionary.json'), JSON.stringify({ text: 'Vellumkey\n语音输入' }));
  const hidutil = path.join(scratch, 'hidutil');
  await writeFile(hidutil, '#!/bin/sh\necho \'{"type":"device","VendorID":14850,"ProductID":1584,'
    + '"Transport":"Bluetooth Low Energy","Product":"Vellumkey AI","IORegistryEntryID":43}\'\nexit 0\n');
  await chmod(hidutil, 0o755);
  local = await startLocal({
    buildDir, home, agentPort: await freeUdpPort(),
    world: {
      hid_devices: [{ path: 'sim:keyboard-ble', bus: 'bluetooth', vendor_id: 0x3a02, product_id: 0x0630, usage_page: 1,
        usage: 6, product: 'Vellumkey AI', manufacturer: 'Marrowfen' }],
      tools: { hidutil },
      bluetooth: { authorization: 3, state: 5, peripherals: [{ uuid: '5a1b2c3d-0000-4000-8000-0000000000a1',
        name: 'Vellumkey AI', connected: true, services: [{ uuid: gatt('01'), characteristics: [
          { uuid: gatt('02'), properties: 0x08 },
          { uuid: gatt('03'), properties: 0x02, value: Buffer.from(JSON.stringify(KEYBOARD_STATUS)).toString('hex') },
          { uuid: gatt('07'), properties: 0x08 }, { uuid: gatt('08'), properties: 0x02 }] }] }] },
    },
  });
  await local.page.setViewportSize({ width: 900, height: 600 });
});

stopAfterAll(() => ({ programs: [local], scratch }));

// Each section's sign that it has drawn the replies it asked for on starting
// and on being shown (the settings, which every section follows, besides).
const DRAWN = {
  home: () => document.getElementById('home').dataset.transport !== undefined,
  microphone: () => document.getElementById('microphone').dataset.permission !== undefined,
  history: () => document.body.dataset.historyLoaded !== undefined
    && document.getElementById('history-activity').dataset.bins !== undefined
    && document.getElementById('history-daily').dataset.days !== undefined,
  dictionary: () => document.getElementById('dictionary').dataset.loaded === 'true'
    && document.getElementById('dictionary').dataset.busy === undefined,
  keyboard: () => ['connection', 'micActive', 'probePhase']
    .every((k) => document.getElementById('keyboard').dataset[k] !== undefined),
  firmware: () => ['updatePhase', 'recoveryPhase']
    .every((k) => document.getElementById('firmware').dataset[k] !== undefined),
  bootsound: () => ['channel', 'syncPhase'].every((k) => document.getElementById('bootsound').dataset[k] !== undefined),
  agents: () => ['installed', 'agentState'].every((k) => document.getElementById('agents').dataset[k] !== undefined)
    && document.querySelector('#agents [aria-label="任务监控"] .badge').textContent !== '…',
  account: () => document.getElementById('account').dataset.step !== 'loading',
  about: () => [...document.querySelectorAll('#about .facts dd')].every((d) => d.textContent !== '…'),
};

// The navigation and the panel of section `title` as they read now, without the
// names from outside, once the section has drawn what its replies brought.
async function shown(page, title) {
  const { id } = SECTIONS.find((s) => s.title === title);
  const drawn = DRAWN[id] ?? (() => true);
  await eventually(async () => await page.evaluate(() => document.body.dataset.settingsRevision !== undefined)
    && page.evaluate(drawn), `${title} to draw its replies`);
  const read = (node) => {
    let text = node.innerText;
    for (const name of node.querySelectorAll('[translate="no"]')) {
      if (name.innerText) text = text.split(name.innerText).join(' ');
    }
    return text;
  };
  const panel = page.getByRole('tabpanel', { name: title, exact: true });
  return `${await page.locator('nav').evaluate(read)}\n${await panel.evaluate(read)}`;
}

test('the rules catch what a person should not see, and pass the names and numbers the page shows', () => {
  const caught = (text) => offences('t', text).map((o) => o.slice(3));
  for (const [text, bad] of [['正在工作 · claude-code:s1', 'claude-code:s1'], ['设备编号 UNKNOWN-DEVICE', 'UNKNOWN-DEVICE'],
    ['[MAC_HID_SPAWN] phase=spawn', 'MAC_HID_SPAWN'], ['登录并连接 Not Found', 'Found'], ['问题 Agent 状态写入失败', 'Agent'],
    ['已选择: 开机.wav', '择: '], ['录音来源 computer', 'computer']]) {
    assert.ok(caught(text).includes(bad), `${text}: ${caught(text).join(' | ')}`);
  }
  assert.deepEqual(caught('Vellumkey AI 已通过 Wi-Fi 连接 wss://example.com/a_b，导出到 vellum-key-history.json，'
    + 'Claude Code、Codex，ESP32-S3，5a1b2c3d-0000-4000-8000-0000000000a1，12:30，1.0 MB，aa:bb:cc:dd:ee:ff'), []);
});

for (const colorScheme of ['light', 'dark']) {
  test(`every section's visible text, ${colorScheme}: only the user's words, nothing wider than the window`, async () => {
    const { page } = local;
    await page.emulateMedia({ colorScheme });
    await page.waitForFunction(() => document.body.dataset.window === 'ready');
    const found = [];
    for (const { title } of SECTIONS) {
      await showSection(page, title);
      found.push(...offences(title, await shown(page, title)));
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 900, `${title} is ${wide} px wide at 900 px`);
      // The whole navigation, the product's name first, fits the window's height.
      const nav = await page.locator('nav').evaluate((n) => ({ scroll: n.scrollHeight, client: n.clientHeight }));
      assert.ok(nav.scroll <= nav.client, `the navigation needs ${nav.scroll} px of ${nav.client} at ${title}`);
    }
    assert.deepEqual(found, []);
    const icon = await page.evaluate(async () => (await fetch(document.querySelector('link[rel~="icon"]').href)).status);
    assert.equal(icon, 200, 'the window has its icon');
  });
}

// One hook run beside the program, as Claude Code makes one.
function hook(event) {
  const env = { ...local.program.env };
  for (const name of ['VELLUMKEY_SIM_WORLD', 'VELLUMKEY_SIM_CONTROL']) delete env[name];
  return agentHook(env, event);
}

test('the states that bring the core\'s and the servers\' words: only the user\'s words', async () => {
  const { page } = local;
  await page.emulateMedia({ colorScheme: 'light' });
  const found = [];
  const read = async (title, what) => found.push(...offences(`${title} (${what})`, await shown(page, title)));

  // An agent at work, its light tested, the task monitor refused by the platform.
  await showSection(page, '编程助手');
  const agents = page.getByRole('tabpanel', { name: '编程助手' });
  await agents.getByRole('button', { name: '安装 Claude Code' }).click();
  await agents.getByRole('button', { name: '重新安装 Claude Code' }).waitFor();
  assert.equal(await hook('UserPromptSubmit'), 0);
  await page.waitForFunction(() => document.getElementById('agents').dataset.agentState === 'running');
  await agents.getByText('正在工作 · Claude Code', { exact: true }).waitFor();
  const light = agents.getByRole('button', { name: '测试键盘灯' });
  await light.click();
  await eventually(async () => !/正在/.test(await light.evaluate((b) => document.getElementById(
    b.getAttribute('aria-describedby')).textContent)), 'the light test to end', 30000);
  const connect = agents.getByRole('button', { name: '登录并连接' });
  await connect.click();
  await eventually(async () => !/正在|^$/.test(await connect.evaluate((b) => document.getElementById(
    b.getAttribute('aria-describedby')).textContent)), 'the task monitor to answer');
  await read('编程助手', 'at work, light, monitor');

  // The keyboard: its status read, its configuration written, its microphone tested.
  await showSection(page, '键盘');
  const keyboard = page.getByRole('tabpanel', { name: '键盘' });
  await keyboard.getByText('已连接（蓝牙）').waitFor();
  await keyboard.getByRole('button', { name: '读取键盘状态' }).click();
  await page.locator('#keyboard-status').waitFor();
  await keyboard.getByRole('button', { name: '写入键盘' }).click();
  await page.locator('#keyboard-readback').waitFor();
  const port = keyboard.getByRole('spinbutton', { name: '音频端口' });
  const audioPort = String(await freeUdpPort());
  await port.fill(audioPort);
  await port.blur();
  // A settings view that arrives before the save's own answer puts the old port back in the field.
  await eventually(async () => String((await local.invoke('get_app_settings')).ai_keyboard.audio_port) === audioPort
    && await port.inputValue() === audioPort, 'the port stored');
  await keyboard.getByRole('button', { name: '测试键盘麦克风' }).click();
  await page.waitForFunction(() => document.getElementById('keyboard').dataset.micQuiet === 'true', null,
    { timeout: 30000 });
  await read('键盘', 'written, microphone');

  // The platform connection checked, signed in.
  await showSection(page, '账号');
  const check = page.getByRole('button', { name: '检查连接' });
  await check.click();
  await eventually(async () => !/正在|^$/.test(await check.evaluate((b) => document.getElementById(
    b.getAttribute('aria-describedby')).textContent)), 'the check to answer');
  await read('账号', 'checked');

  // The dictionary: the question before an import, then a file that is not UTF-8 refused.
  await showSection(page, '词库');
  const latin1 = path.join(scratch, 'latin1.txt');
  await writeFile(latin1, Buffer.from('caf\xe9\n', 'latin1'));
  await page.evaluate((file) => {
    window.__VK__.listen('shell:dialog-request', ({ payload }) => {
      if (payload.options?.title === '导入词库') window.__VK__.invoke('plugin:dialog|answer', { id: payload.id, paths: [file] });
    });
  }, latin1);
  await page.getByRole('tabpanel', { name: '词库' }).getByRole('button', { name: '导入…' }).click();
  const question = page.getByRole('alertdialog', { name: '替换词库？' });
  await question.waitFor();
  // Asked while the import waits, so read by itself, without the file's name.
  found.push(...offences('词库 (import question)', await question.evaluate((n) => {
    let text = n.innerText;
    for (const name of n.querySelectorAll('[translate="no"]')) text = text.split(name.innerText).join(' ');
    return text;
  })));
  await question.getByRole('button', { name: '导入并替换' }).click();
  await page.waitForFunction(() => document.getElementById('dictionary-status').textContent.includes('UTF-8'));
  await read('词库', 'not UTF-8');

  for (const title of ['固件', '开机提示音', '关于与更新', '首页']) {
    await showSection(page, title);
    await read(title, 'after');
  }
  assert.deepEqual(found, []);
});
