// Push-to-talk end to end: the real program with a simulated machine (a
// microphone that plays a WAV file, a frontmost editor), the speech-service
// peer on loopback and the main page in headless Chromium. The outside
// keyboard's push-to-talk key, held past 800 ms and released over the control
// socket, starts and stops one session; the peer hears the WAV's audio and
// its final text is typed into the editor exactly once.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, controlClient, dictationWorld, EDITOR, eventually, launchBrowser, programPath,
  startProgram, stopAfterAll, test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/speech_service/speech_service_peer');
const FINAL_TEXT = 'hello from the push to talk test';
const WAV_SECONDS = 1.5;
let scratch, browser, app, peer, control, record;

const exited = (child) => new Promise((resolve) => child.on('exit', resolve));

// 16 kHz mono 16-bit: a voiced sound (a 180 Hz tone with two harmonics).
function voicedWav(seconds) {
  const rate = 16000;
  const n = Math.round(rate * seconds);
  const out = Buffer.alloc(44 + 2 * n);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + 2 * n, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i += 1) {
    const t = i / rate;
    const v = 0.2 * Math.sin(2 * Math.PI * 180 * t) + 0.1 * Math.sin(2 * Math.PI * 360 * t)
      + 0.05 * Math.sin(2 * Math.PI * 540 * t);
    out.writeInt16LE(Math.round(v * 32767), 44 + 2 * i);
  }
  return out;
}

// A token the program reads as valid for a week (only its expiry is looked at here).
function token() {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ sub: 'u-1', exp: Math.floor(Date.now() / 1000) + 7 * 86400 })}.sig`;
}

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build it first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-ptt-'));
  const bearer = token();
  record = path.join(scratch, 'speech.jsonl');
  const script = path.join(scratch, 'script.json');
  await writeFile(script, JSON.stringify({ rules: [{ on: { type: 'stream_end' }, send: [
    { text: `{"type":"stt_final","session_id":\${session_id},"text":"${FINAL_TEXT}"}` }] }] }));
  const peerChild = spawn(peerPath, ['--token', bearer, '--mode', 'scripted', '--script', script, '--record', record],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, port] = await announced(peerChild, /listening on ws:\/\/127\.0\.0\.1:(\d+)\/ws\/connect/, 'the speech peer');
  peer = { child: peerChild, exited: exited(peerChild) };

  const home = path.join(scratch, 'home');
  await mkdir(path.join(home, '.vellum-key'), { recursive: true });
  await writeFile(path.join(home, '.vellum-key', 'config.json'), JSON.stringify({
    config_schema_version: 1, platform_url: `ws://127.0.0.1:${port}`, hotkey_mode: 'hold', input_mode: 'simulated_typing',
    user_info: { user_id: 'u-1', email: 'user@example.com', nickname: null, avatar_url: null, email_verified: true,
      auth_providers: [] },
  }));
  const wav = path.join(scratch, 'voice.wav');
  await writeFile(wav, voicedWav(WAV_SECONDS));
  const socketPath = path.join(scratch, 'control.sock');
  app = {
    ...(await startProgram({
      home,
      world: dictationWorld(bearer),
      control: socketPath,
    })),
    wav,
  };
  control = await controlClient(socketPath);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], services: [peer], scratch }));

// The peer's record, whole lines only: it may be writing the last one.
const recorded = async () => (await readFile(record, 'utf8')).split('\n').slice(0, -1).filter(Boolean)
  .map((l) => JSON.parse(l));
const audioBytes = async () => (await recorded()).filter((e) => e.kind === 'binary')
  .reduce((sum, e) => sum + e.payload_bytes, 0);
const home = (page, attribute, value) => page.waitForFunction(
  ([a, v]) => document.querySelector('#home')?.dataset[a] === v, [attribute, value], { timeout: 20000 });

async function worldEvents() {
  const answer = await control.ask({ op: 'events', since: 0 });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.events;
}

test('the push-to-talk key held and released dictates once into the frontmost editor', async () => {
  const page = await browser.newPage();
  await page.goto(app.url);
  await home(page, 'mode', 'main');
  await home(page, 'hotkeys', 'registered');

  await control.ask({ op: 'key', key: 'RightMeta', down: true });
  const pressedAt = Date.now();
  await home(page, 'phase', 'recording');
  const heard = await audioBytes();
  assert.deepEqual(await control.ask({ op: 'mic', uid: 'desk', source: app.wav }), { ok: true });
  // Held until the peer has heard as much audio as the WAV holds since it began
  // playing, at real-time pace: past 800 ms.
  await eventually(async () => (await audioBytes()) >= heard + WAV_SECONDS * 16000 * 2, 'the WAV at the speech peer');
  assert.ok(Date.now() - pressedAt >= 800);
  assert.deepEqual(await control.ask({ op: 'key', key: 'RightMeta', down: false }), { ok: true, swallowed: true });

  const typedNow = async () => (await worldEvents()).filter((e) => e.kind === 'typed' || e.kind === 'pasted')
    .map(({ kind, text, app: to }) => ({ kind, text, app: to }));
  await eventually(async () => (await typedNow()).length > 0, 'the final text typed');
  assert.deepEqual(await typedNow(), [{ kind: 'typed', text: FINAL_TEXT, app: EDITOR }]);
  await home(page, 'phase', 'idle');
  assert.deepEqual(await page.evaluate(() => window.__VK__.invoke('get_recording_status')), { type: 'Idle' });

  // The peer heard one session: its config, its start, the audio, its end.
  const texts = (await recorded()).filter((e) => e.kind === 'text').map((e) => JSON.parse(e.text));
  const start = texts.find((m) => m.type === 'stream_start');
  assert.ok(start, JSON.stringify(texts));
  const audio = (await recorded()).filter((e) => e.kind === 'binary' && e.session_id === start.session_id);
  const bytes = audio.reduce((sum, e) => sum + e.payload_bytes, 0);
  assert.ok(bytes >= WAV_SECONDS * 16000 * 2 * 0.9, `${bytes} bytes of PCM for ${WAV_SECONDS} s`);
  assert.deepEqual(texts.filter((m) => m.type === 'stream_end').map((m) => m.session_id), [start.session_id]);

  // Later, nothing is typed again.
  await new Promise((r) => { setTimeout(r, 1500); });
  assert.deepEqual(await typedNow(), [{ kind: 'typed', text: FINAL_TEXT, app: EDITOR }]);
});
