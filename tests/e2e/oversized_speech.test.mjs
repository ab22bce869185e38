// A speech service that answers a session's start with a 15 MiB partial, while
// the user holds the push-to-talk key for 1.8 s in hold mode: the microphone
// must be off by about a second after the release at the latest, the page must
// stay responsive and show the session's error, and nothing must be typed. A
// second session shows the release guard alone, with a page that is busy when
// the key comes up; a third the same in toggle mode, with a page that is busy
// at the press that should stop.
// How long the microphone stayed on after the release is counted from the
// control socket's answer to the key-up to the capture's "Computer audio
// releasing" line in the program's log.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, controlClient, dictationWorld, eventually, launchBrowser, programPath, startProgram, stopAfterAll,
  test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/speech_service/speech_service_peer');
const HOLD_MS = 1800;
const FINAL_TEXT = 'typed once after all';
const PARTIAL_BYTES = 15 * 1024 * 1024;
// The release guard's second, with room for a loaded machine.
const MIC_AFTER_RELEASE_LIMIT_MS = 2500;
// How long the test watches for the microphone to go off.
const WATCH_MS = 20000;
let scratch, browser, app, peer, control, record;

const exited = (child) => new Promise((resolve) => child.on('exit', resolve));

// A token the program reads as valid for a week (only its expiry is looked at here).
function token() {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ sub: 'u-1', exp: Math.floor(Date.now() / 1000) + 7 * 86400 })}.sig`;
}

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build it first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-oversized-'));
  const bearer = token();
  record = path.join(scratch, 'speech.jsonl');
  const script = path.join(scratch, 'script.json');
  const partial = `{"type":"stt_partial","session_id":\${session_id},"text":"${'字'.repeat(PARTIAL_BYTES / 3)}"}`;
  await writeFile(script, JSON.stringify({ rules: [
    { on: { type: 'stream_start', session_id: 1 }, send: [{ text: partial }] },
    { on: { type: 'stream_end' }, send: [{ text: `{"type":"stt_final","session_id":\${session_id},"text":"${FINAL_TEXT}"}` }] },
  ] }));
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
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({
    home,
    world: dictationWorld(bearer),
    control: socketPath,
  });
  control = await controlClient(socketPath);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], services: [peer], scratch }));

// The peer's record, whole lines only: it may be writing the last one.
const recorded = async () => (await readFile(record, 'utf8')).split('\n').slice(0, -1).filter(Boolean)
  .map((l) => JSON.parse(l));
const home = (page, attribute, value) => page.waitForFunction(
  ([a, v]) => document.querySelector('#home')?.dataset[a] === v, [attribute, value], { timeout: 20000 });

// How long after `released` (ms) the capture of `session` logged its release,
// 0 when it did so before; null when it has not by the time WATCH_MS passed.
async function micOnAfter(session, released) {
  try {
    const off = await eventually(() => loggedAt(new RegExp(`Computer audio releasing: session=${session}\\b`)),
      'the microphone to go off', WATCH_MS);
    return Math.max(0, off - released);
  } catch {
    return null;
  }
}
const shown = (ms) => (ms === null ? `more than ${WATCH_MS} ms` : `${ms} ms`);

// The session whose stream_start the peer heard after `count` earlier ones.
const nthStart = (count) => eventually(async () => (await recorded()).filter((e) => e.kind === 'text')
  .map((e) => JSON.parse(e.text)).filter((m) => m.type === 'stream_start')[count], 'the session\'s stream_start');

// The log time of the first app.log line matching `pattern`, in ms, or null.
// A line begins "[2026-12-17 01:19:50.492 +00:00]".
async function loggedAt(pattern) {
  const line = (await app.appLog()).split('\n').find((l) => pattern.test(l));
  const at = line?.match(/^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})(?: ([+-]\d\d:\d\d))?\]/);
  return at ? new Date(`${at[1]}T${at[2]}${at[3] ?? ''}`).getTime() : null;
}

// Holds the page's thread for 5 s; resolves once it is really held (its
// console line arrives while it is busy: on a loaded machine the script can
// start late), with `over`, the end of the hold.
async function stalled(page) {
  const holding = new Promise((resolve) => {
    page.on('console', (m) => { if (m.text() === 'vk-stall') resolve(); });
  });
  const over = page.evaluate(() => {
    console.log('vk-stall');
    const end = Date.now() + 5000;
    while (Date.now() < end) { /* busy */ }
  });
  await holding;
  return { over };
}

test('a 15 MiB partial ends the session and the microphone is off within a second of the release', async () => {
  const page = await browser.newPage();
  await page.goto(app.url);
  await home(page, 'mode', 'main');
  await home(page, 'hotkeys', 'registered');

  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: true })).ok, true);
  const pressedAt = Date.now();
  const session = (await nthStart(0)).session_id;
  await new Promise((r) => { setTimeout(r, Math.max(0, pressedAt + HOLD_MS - Date.now())); });
  assert.deepEqual(await control.ask({ op: 'key', key: 'RightMeta', down: false }), { ok: true, swallowed: true });
  // The event tap has taken the release when the socket answers. (The log's
  // own line for it may come late: before the mend the page stalled the queue
  // to the pages behind the partial.)
  const released = Date.now();
  const onAfterRelease = await micOnAfter(session, released);
  console.log(`oversized partial: microphone on after the release: ${shown(onAfterRelease)}`);
  assert.ok(onAfterRelease !== null && onAfterRelease <= MIC_AFTER_RELEASE_LIMIT_MS,
    `the microphone stayed on ${shown(onAfterRelease)} after the release`);

  // The page was never handed the text: it answers, shows the session's
  // error and comes back to idle; nothing was typed.
  const status = await page.evaluate(() => window.__VK__.invoke('get_recording_status'));
  assert.notEqual(status.type, 'Listening');
  await home(page, 'phase', 'idle');
  const alert = await page.waitForFunction(() => {
    const a = document.querySelector('#home [role=alert]');
    return a && !a.hidden ? a.dataset.code : null;
  }, null, { timeout: 20000 });
  assert.ok(['service_unavailable', 'recognition_failed'].includes(await alert.jsonValue()));
  const events = await control.ask({ op: 'events', since: 0 });
  assert.deepEqual(events.events.filter((e) => e.kind === 'typed' || e.kind === 'pasted'), []);
  await page.close();
});

// The guard on its own: a page that is busy when the key comes up (here a
// script that holds its thread for 5 s) sends no stop; the recording side
// stops the session a second after the release, and the text is still
// delivered once the page answers again.
test('a stalled page: the recording side stops a hold-mode session a second after the release', async () => {
  const page = await browser.newPage();
  await page.goto(app.url);
  await home(page, 'mode', 'main');
  await home(page, 'hotkeys', 'registered');
  await home(page, 'transport', 'connected');

  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: true })).ok, true);
  const pressedAt = Date.now();
  const session = (await nthStart(1)).session_id;
  await home(page, 'phase', 'recording');
  await new Promise((r) => { setTimeout(r, Math.max(0, pressedAt + HOLD_MS - 200 - Date.now())); });
  // The release waits until the page's thread is really held.
  const { over: stall } = await stalled(page);
  await new Promise((r) => { setTimeout(r, Math.max(0, pressedAt + HOLD_MS - Date.now())); });
  const releasing = Date.now();
  assert.deepEqual(await control.ask({ op: 'key', key: 'RightMeta', down: false }), { ok: true, swallowed: true });
  const released = Date.now();

  const onAfterRelease = await micOnAfter(session, released);
  console.log(`stalled page: microphone on after the release: ${shown(onAfterRelease)}`);
  assert.ok(onAfterRelease !== null && onAfterRelease <= MIC_AFTER_RELEASE_LIMIT_MS,
    `the microphone stayed on ${shown(onAfterRelease)} after the release`);
  // The guard's stop, not another: a second after the release, not before.
  // The program took the key-up between the ask and its answer, so the second
  // is counted from the ask (a loaded machine can answer late).
  const sinceAsked = await micOnAfter(session, releasing);
  assert.ok(sinceAsked >= 900, `${sinceAsked} ms after the key-up was sent`);
  assert.match(await app.appLog(), new RegExp(`由录音端自行停止: session=${session} shortcut=unified`));
  await stall;

  const typed = async () => (await control.ask({ op: 'events', since: 0 })).events
    .filter((e) => e.kind === 'typed' || e.kind === 'pasted').map((e) => e.text);
  await eventually(async () => (await typed()).length > 0, 'the final text typed');
  assert.deepEqual(await typed(), [FINAL_TEXT]);
  await home(page, 'phase', 'idle');
  await page.close();
});

// Toggle mode: the press that should stop comes while the page is busy; the
// recording side stops the session a second after it.
test('a stalled page: the recording side stops a toggle-mode session a second after the stop press', async () => {
  const page = await browser.newPage();
  await page.goto(app.url);
  await home(page, 'mode', 'main');
  await page.evaluate(() => window.__VK__.invoke('update_app_settings', { patch: { hotkey_mode: 'toggle' } }));
  // A fresh load reads the settings as they are now.
  await page.reload();
  await home(page, 'mode', 'main');
  await home(page, 'hotkeys', 'registered');
  await home(page, 'transport', 'connected');

  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: true })).ok, true);
  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: false })).ok, true);
  const session = (await nthStart(2)).session_id;
  await home(page, 'phase', 'recording');
  const { over: stall } = await stalled(page);
  const pressing = Date.now();
  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: true })).ok, true);
  const pressed = Date.now();
  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: false })).ok, true);

  const onAfterPress = await micOnAfter(session, pressed);
  console.log(`stalled page, toggle mode: microphone on after the stop press: ${shown(onAfterPress)}`);
  assert.ok(onAfterPress !== null && onAfterPress <= MIC_AFTER_RELEASE_LIMIT_MS,
    `the microphone stayed on ${shown(onAfterPress)} after the stop press`);
  // A second after the press, counted from the ask as above.
  const sinceAsked = await micOnAfter(session, pressing);
  assert.ok(sinceAsked >= 900, `${sinceAsked} ms after the key-down was sent`);
  assert.match(await app.appLog(), new RegExp(`由录音端自行停止: session=${session} shortcut=unified`));
  await stall;

  const typed = async () => (await control.ask({ op: 'events', since: 0 })).events
    .filter((e) => e.kind === 'typed' || e.kind === 'pasted').map((e) => e.text);
  await eventually(async () => (await typed()).length > 1, 'the final text typed');
  assert.deepEqual(await typed(), [FINAL_TEXT, FINAL_TEXT]);
  await home(page, 'phase', 'idle');
});
