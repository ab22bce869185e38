// A speech service that answers the end of a stream with 700 partials of 60 KB
// each and then the final. The final must be typed once, and neither page may
// be held up or dropped by texts the newest already replaces: the main page
// draws and passes on only the newest, and the overlay, even one that reads
// nothing, keeps at most one partial waiting. The pages are held still with
// the debugger while the burst arrives, so the backlog does not depend on the
// machine's speed. The overlay page is sized as its window and in front, and a
// page is held only once the program has seen the recording's overlay painted:
// an overlay that cannot paint in time is reloaded by the program, which would
// lose what the test keeps in it.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, buildDir, controlClient, dictationWorld, eventually, launchBrowser, openOverlayPage, programPath, signedInHome,
  startProgram, startSpeechPeer, stopAfterAll, test, weekToken,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/speech_service/speech_service_peer');
const FINAL_TEXT = 'typed once after the burst';
const BURST = 700;
const PARTIAL_CHARS = 20000; // 60 KB of CJK text
// Bounds only a failure: a loaded machine is slow, not wrong.
const LIMIT_MS = 60000;
let scratch, browser, app, peer, control, record;

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build it first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-burst-'));
  const bearer = weekToken();
  const script = path.join(scratch, 'script.json');
  const partial = (i) => ({
    text: `{"type":"stt_partial","session_id":\${session_id},"text":"${String(i).padStart(3, '0')}${'字'.repeat(PARTIAL_CHARS)}"}`,
  });
  await writeFile(script, JSON.stringify({ rules: [
    { on: { type: 'stream_end' }, send: [...Array.from({ length: BURST }, (_, i) => partial(i)),
      { text: `{"type":"stt_final","session_id":\${session_id},"text":"${FINAL_TEXT}"}` }] },
  ] }));
  record = path.join(scratch, 'speech.jsonl');
  peer = await startSpeechPeer(script, bearer, ['--record', record]);
  const home = await signedInHome(path.join(scratch, 'home'), `ws://127.0.0.1:${peer.port}`,
    { hotkey_mode: 'hold', input_mode: 'simulated_typing', overlay_enabled: true, overlay_live_preview: true });
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({
    home,
    world: dictationWorld(bearer, 'tone:440'),
    control: socketPath,
  });
  control = await controlClient(socketPath);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], services: [peer], scratch }));

const home = (page, attribute, value) => page.waitForFunction(
  ([a, v]) => document.querySelector('#home')?.dataset[a] === v, [attribute, value], { timeout: LIMIT_MS });
const typed = async () => (await control.ask({ op: 'events', since: 0 })).events
  .filter((e) => e.kind === 'typed' || e.kind === 'pasted').map((e) => e.text);
// The audio bytes the speech service has received so far.
const audioBytes = async () => (await readFile(record, 'utf8').catch(() => '')).split('\n').slice(0, -1)
  .filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.kind === 'binary')
  .reduce((sum, e) => sum + e.payload_bytes, 0);
const SECOND_OF_AUDIO = 16000 * 2;

const finalsSeen = async () => ((await app.appLog()).match(/transport 收到消息: type=stt_final/g) ?? []).length;
const diagnosticLog = () => readFile(path.join(app.home, 'Library/Application Support/Vellumkey/logs/diagnostic.log'),
  'utf8').catch(() => '');
// Overlay displays the program has seen painted.
const painted = async () => ((await diagnosticLog()).match(/ stage=painted request_id=/g) ?? []).length;

// Stops the page's scripts (it reads nothing) until the answer's resume().
async function held(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Debugger.enable');
  await cdp.send('Debugger.pause');
  return { resume: async () => { await cdp.send('Debugger.resume'); await cdp.detach(); } };
}

// What the overlay page is handed, counted from now: [mode, session, first characters of the text].
const watchOverlay = (overlay) => overlay.evaluate(() => {
  window.__vkLive = [];
  window.__VK__.listen('overlay-live-text', ({ payload }) => {
    window.__vkLive.push([payload.mode, payload.session_id, String(payload.text).slice(0, 3)]);
  });
});
const overlayItems = (overlay) => overlay.evaluate(() => window.__vkLive);

// The two pages, closed again after `body` however it ends, so that a failed
// case leaves no page of either window behind for the next.
async function withPages(body) {
  const overlay = await openOverlayPage(browser, app);
  const page = await browser.newPage();
  try {
    await page.goto(app.url);
    await home(page, 'mode', 'main');
    await home(page, 'hotkeys', 'registered');
    await home(page, 'transport', 'connected');
    await overlay.waitForFunction(() => window.__VK_OVERLAY__?.state.readyEpoch != null, null, { timeout: LIMIT_MS });
    // The overlay window is on screen: its page is the one in front (a tab
    // behind others draws one frame a second).
    await overlay.bringToFront();
    await watchOverlay(overlay);
    await body({ overlay, page });
  } finally {
    await page.close();
    await overlay.close();
  }
}

// Holds the voice key until the recording's overlay is painted and a second of
// audio has been sent, runs `beforeRelease`, lets the key go, and answers once
// the program has read the final.
async function dictate(page, beforeRelease = async () => {}) {
  const finals = await finalsSeen();
  const audio = await audioBytes();
  const paints = await painted();
  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: true })).ok, true);
  await home(page, 'phase', 'recording');
  await eventually(async () => (await painted()) > paints, 'the overlay painted', LIMIT_MS);
  // A second of the tone reaches the service before the key comes up.
  await eventually(async () => (await audioBytes()) - audio >= SECOND_OF_AUDIO, 'a second of audio at the service',
    LIMIT_MS);
  await beforeRelease();
  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: false })).ok, true);
  await eventually(async () => (await finalsSeen()) > finals, 'the program to read the final', LIMIT_MS);
}

const finalOnOverlay = (overlay) => eventually(async () => {
  const seen = await overlayItems(overlay);
  return seen.some(([mode]) => mode === 'final') && seen;
}, 'the final on the overlay', LIMIT_MS);

test('a main page held through the burst: the final is typed once, the overlay gets the newest partial only', async () => {
  await withPages(async ({ overlay, page }) => {
    await page.evaluate(() => {
      window.__vkPartials = 0;
      window.__VK__.listen('stt-partial', () => { window.__vkPartials += 1; });
    });
    await home(page, 'phase', 'idle');
    const before = (await typed()).length;
    let pause;
    await dictate(page, async () => { pause = await held(page); });
    await pause.resume();

    await eventually(async () => (await typed()).length > before, 'the final text typed', LIMIT_MS);
    const read = await page.evaluate(() => window.__vkPartials);
    // The page read a backlog of texts the newest replaced; it passed on at
    // most one while another was on its way, then the final.
    assert.ok(read >= 8, `the page read ${read} partials after it was held`);
    const items = await finalOnOverlay(overlay);
    const partials = items.filter(([mode]) => mode === 'partial');
    assert.ok(partials.length <= 3, `${partials.length} of ${read} partials passed on to the overlay`);
    assert.equal(items.at(-1)[0], 'final');
    assert.deepEqual((await typed()).slice(before), [FINAL_TEXT]);
    await home(page, 'phase', 'idle');
  });
});

test('an overlay that reads nothing through the burst keeps its connection and ends on the final', async () => {
  await withPages(async ({ overlay, page }) => {
    const before = (await typed()).length;
    let pause;
    await dictate(page, async () => { pause = await held(overlay); });
    await eventually(async () => (await typed()).length > before, 'the final text typed', LIMIT_MS);
    assert.deepEqual((await typed()).slice(before), [FINAL_TEXT]);
    await pause.resume();
    const items = await finalOnOverlay(overlay);
    assert.equal(items.at(-1)[0], 'final');
    assert.doesNotMatch(await app.appLog(), /shell page connection closed: its page does not read window=waveform/);
  });
});
