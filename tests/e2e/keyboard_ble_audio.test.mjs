// The keyboard's Bluetooth audio probe in the real program, through the page:
// the keyboard (keyboard_peer ble) is a connected peripheral of the simulated
// world and answers the program's writes over the control socket. A 10 s probe
// runs to completed with its WAV on disk, a stop ends one cancelled, and a
// refused Start ends one failed with its text. The 键盘 card's 测试蓝牙收音
// runs one, and says in the window's words why one is refused or failed.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtemp, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, launchBrowser, openPage, programPath, showSection, startProgram, stopAfterAll, test,
} from './support.mjs';
import { probeFailureText, probeLineText } from '../../pages/js/sections/keyboard_microphone.js';

const peerPath = path.join(buildDir, 'tests/peers/keyboard/keyboard_peer');

let scratch, browser, app, page, controlSocket;
const peers = [];

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-ble-audio-'));
  const world = path.join(scratch, 'world.json');
  await writeFile(world, execFileSync(peerPath, ['ble', '--print-world']));
  controlSocket = path.join(scratch, 'control.sock');
  app = await startProgram({ home: path.join(scratch, 'home'), world, control: controlSocket });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
  page = await openPage(browser, app);
});

stopAfterAll(() => ({ browser, peers, programs: [app], scratch }), { signal: 'SIGKILL' });

// The keyboard, scripted by `args`, until the test ends it; it follows the
// program's writes once it says it is ready.
async function startPeer(args) {
  const peer = spawn(peerPath, ['ble', '--control', controlSocket, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  peers.push(peer);
  await announced(peer, /keyboard_peer ble ready/, 'keyboard_peer ble');
  return peer;
}
async function stopPeer(peer) {
  if (peer.exitCode !== null) return;
  const ended = new Promise((resolve) => peer.on('exit', resolve));
  peer.kill('SIGTERM');
  await ended;
}

const invoke = (name, args) => page.evaluate(([n, a]) => window.__VK__.invoke(n, a), [name, args]);
const probeState = () => invoke('get_ai_keyboard_ble_audio_probe_state');

// Polls the probe's state until `done` holds; every phase seen is recorded.
async function until(what, done, seen, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const s = await probeState();
    if (seen.at(-1) !== s.phase) seen.push(s.phase);
    if (done(s)) return s;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; phases ${seen.join(' ')}; error ${s.error}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a 10 s probe runs to completed with its recording on disk', async () => {
  const peer = await startPeer(['--audio', 'tone:440']);
  const started = await invoke('start_ai_keyboard_ble_audio_probe', { preferredDeviceName: '', durationSecs: 10 });
  assert.equal(started.phase, 'starting');
  assert.equal(started.requested_duration_secs, 10);
  assert.notEqual(started.session_id, '');
  const seen = ['starting'];
  const done = await until('completed', (s) => ['completed', 'cancelled', 'failed'].includes(s.phase), seen);
  assert.equal(done.phase, 'completed', `error ${done.error}`);
  // The phases move forward only (a poll may miss stopping).
  const order = ['starting', 'running', 'stopping', 'completed'];
  const at = seen.map((p) => order.indexOf(p));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), `phases ${seen.join(' ')}`);
  assert.ok(seen.includes('running'), `phases ${seen.join(' ')}`);
  assert.equal(done.session_id, started.session_id);
  assert.equal(done.error, null);
  // 25 frames a second at real-time pace; a loaded machine may lose a few to gaps.
  assert.ok(done.frames + done.gap_frames >= 240, `frames ${done.frames} gaps ${done.gap_frames}`);
  assert.ok(done.elapsed_ms >= 10000, `elapsed ${done.elapsed_ms}`);
  assert.ok(done.rms_milli > 0);
  assert.equal(path.basename(path.dirname(done.output_path)), 'ble-audio-probes');
  const file = await stat(done.output_path);
  assert.equal(file.size, 44 + 1280 * (done.frames + done.gap_frames));
  assert.equal(file.mode & 0o777, 0o600);
  await stopPeer(peer);
});

test('a stop answers stopping and the probe ends cancelled', async () => {
  const peer = await startPeer(['--audio', 'silence']);
  const started = await invoke('start_ai_keyboard_ble_audio_probe', { preferredDeviceName: '', durationSecs: 60 });
  assert.equal(started.phase, 'starting', 'a start after an end replaces the old probe');
  const seen = ['starting'];
  await until('running', (s) => s.phase === 'running' && s.frames >= 10, seen);
  const stopping = await invoke('stop_ai_keyboard_ble_audio_probe');
  assert.equal(stopping.phase, 'stopping');
  const done = await until('the end', (s) => !['running', 'stopping'].includes(s.phase), seen);
  assert.equal(done.phase, 'cancelled', `error ${done.error}`);
  assert.equal(done.error, null);
  const file = await stat(done.output_path);
  assert.equal(file.size, 44 + 1280 * (done.frames + done.gap_frames));
  await stopPeer(peer);
});

test('测试蓝牙收音 runs a test from the card and says why one is refused or failed', async () => {
  await showSection(page, '键盘');
  const card = page.getByRole('tabpanel', { name: '键盘' });
  const line = card.locator('#keyboard-probe-line');
  const alert = (text) => card.getByRole('alert').filter({ hasText: text });
  const startButton = card.getByRole('button', { name: '测试蓝牙收音' });

  // A probe already runs (started as another window would): the card's start is refused saying so.
  let peer = await startPeer(['--audio', 'tone:440']);
  await invoke('start_ai_keyboard_ble_audio_probe', { preferredDeviceName: '', durationSecs: 60 });
  await startButton.click();
  await alert('蓝牙收音测试已经在进行。请等它结束，或先点“停止”。').waitFor();
  await invoke('stop_ai_keyboard_ble_audio_probe');
  await until('the other probe to end', (s) => ['completed', 'cancelled', 'failed'].includes(s.phase), []);

  // The card's own test runs, counts its frames and stops.
  await startButton.click();
  await page.waitForFunction(() => /^正在接收…，收到 (?!0\.0 )\d+\.\d 秒声音$/
    .test(document.getElementById('keyboard-probe-line').textContent));
  assert.equal((await probeState()).requested_duration_secs, 10);
  await card.getByRole('button', { name: '停止蓝牙收音测试' }).click();
  await page.waitForFunction(() => document.getElementById('keyboard-probe-line').textContent.startsWith('已取消，'));
  assert.equal(await card.getByRole('alert').count(), 0, await line.textContent());
  await stopPeer(peer);

  // A keyboard that refuses the Start: the failure in the user's words, not the core's.
  peer = await startPeer(['--start', 'reject:2:1']);
  await startButton.click();
  await alert('键盘没有接受蓝牙收音').waitFor();
  assert.doesNotMatch(await card.getByRole('alert').textContent(), /[A-Za-z]{3,}/);
  assert.equal(await page.getAttribute('#keyboard', 'data-probe-phase'), 'failed');
  // The sentence beside the button stands alone: no count before it.
  assert.equal(await line.textContent(), '');
  await stopPeer(peer);
});

test('the probe\'s line counts seconds of sound, and a finished test says whether any went missing', () => {
  const cases = [
    [{ phase: 'idle', frames: 0 }, ''],
    [{ phase: 'running', frames: 80, gap_frames: 0 }, '正在接收…，收到 3.2 秒声音'],
    [{ phase: 'cancelled', frames: 3, gap_frames: 1 }, '已取消，收到 0.1 秒声音'],
    [{ phase: 'completed', frames: 250, gap_frames: 0, invalid_frames: 0 }, '已完成：收到 10.0 秒声音，声音完整。'],
    [{ phase: 'completed', frames: 240, gap_frames: 8, invalid_frames: 2 },
      '已完成：收到 9.6 秒声音，其中约 0.4 秒没有收到。请让键盘靠近电脑，再测一次。'],
    [{ phase: 'failed', frames: 0, gap_frames: 0 }, ''],
  ];
  for (const [snapshot, line] of cases) assert.equal(probeLineText(snapshot), line, snapshot.phase);
});

test('each failure of the probe is told by what happened, in the user\'s words', () => {
  const cases = [
    ['config: RE Dedizoda BLE 音频探针管理通道在当前就绪期限内仍未完成；后续显式操作会接管仍在运行的底层任务', /^没有通过蓝牙连上键盘/],
    ['BLE audio V5 Start rejected: NotReady detail=1', /^键盘没有接受蓝牙收音/],
    ['BLE audio V5 control rejected while probing: Busy', /^键盘没有接受蓝牙收音/],
    ['BLE audio characteristic lacks notify', /^键盘没有接受蓝牙收音/],
    ['no BLE audio frame arrived within 5 seconds', /^键盘开始收音后没有发来声音/],
    ['write BLE PCM failed: No space left on device', /^测试录音没能保存/],
    ['create BLE probe WAV failed: Read-only file system', /^测试录音没能保存/],
    ['BLE audio sequence jumped by 130 frames', /^蓝牙连接中断了/],
    ['BLE audio probe drain timed out for session 42', /^蓝牙连接中断了/],
    ['BLE notification pump stopped', /^蓝牙连接中断了/],
    ['something the page has never seen', /^蓝牙收音测试没有完成/],
  ];
  for (const [failure, words] of cases) {
    const text = probeFailureText(failure);
    assert.match(text, words, failure);
    assert.doesNotMatch(text, /[A-Za-z]{3,}/, failure);
  }
  // A library of the program that cannot be opened is no fault of the keyboard or its firmware.
  assert.equal(probeFailureText('BLE Opus decoder library cannot be opened: libopus.so.0: cannot open shared object file'),
    '这台电脑缺少蓝牙音频解码组件，无法测试蓝牙收音。请重新安装 App 后重试。');
  assert.match(probeFailureText('create BLE Opus decoder failed: opus_decoder_create: memory allocation failed'),
    /^键盘没有接受蓝牙收音/);
});

test('a refused Start ends the probe failed with the refusal', async () => {
  const peer = await startPeer(['--start', 'reject:2:1']);
  const started = await invoke('start_ai_keyboard_ble_audio_probe', { preferredDeviceName: '', durationSecs: 10 });
  assert.equal(started.phase, 'starting');
  const done = await until('the end', (s) => ['completed', 'cancelled', 'failed'].includes(s.phase), ['starting']);
  assert.equal(done.phase, 'failed');
  assert.equal(done.error, 'BLE audio V5 Start rejected: NotReady detail=1');
  assert.equal(done.frames, 0);
  await stopPeer(peer);

  // The tray's quit still ends the program with 0.
  const tray = await browser.newPage();
  const url = new URL(page.url());
  await tray.goto(`${url.origin}/_shell/tray${url.hash}`);
  await tray.getByRole('button', { name: '退出' }).click();
  const { code, signal } = await app.exited;
  assert.equal(signal, null, app.stderr());
  assert.equal(code, 0, app.stderr());
});
