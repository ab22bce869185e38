// An edit whose result is as long as an edit may be: the speech service
// answers with 8 MiB of CJK text (as "text" and as "full_text"). The result
// replaces the selection once, with the overlay on and off, inside the final's
// one-time permit, and no page loses its connection to the shell on the way
// (neither by a message of the page's nor by the replies that follow it). A
// delivery the program refuses is said in the window, and the text is in the
// history. The time from the release to the replacement is printed for each.
import assert from 'node:assert/strict';
import { readFile, mkdtemp, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, buildDir, controlClient, dictationWorld, eventually, launchBrowser, openOverlayPage, programPath, signedInHome, startProgram,
  startSpeechPeer, stopAfterAll, test, weekToken,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/speech_service/speech_service_peer');
// Whole three-byte characters, as many as the 8 MiB an edit's text may hold.
const EDITED = '改'.repeat(Math.floor((8 * 1024 * 1024) / 3));
const SELECTED = '要改写的文字';
const SECOND_OF_AUDIO = 16000 * 2;
let scratch, browser, app, peer, control, record, diagnosticLog;

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build it first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-long-edit-'));
  const bearer = weekToken();
  const script = path.join(scratch, 'script.json');
  await writeFile(script, JSON.stringify({ rules: [
    { on: { type: 'stream_end' }, send: [{
      text: `{"type":"stt_final","session_id":\${session_id},"text":"${EDITED}","full_text":"${EDITED}"}` }] },
  ] }));
  record = path.join(scratch, 'speech.jsonl');
  peer = await startSpeechPeer(script, bearer, ['--record', record]);
  const home = await signedInHome(path.join(scratch, 'home'), `ws://127.0.0.1:${peer.port}`,
    { hotkey_mode: 'hold', input_mode: 'simulated_typing', overlay_enabled: true, overlay_live_preview: true });
  diagnosticLog = path.join(home, 'Library/Application Support/Vellumkey/logs/diagnostic.log');
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({ home, world: dictationWorld(bearer, 'tone:440'), control: socketPath });
  control = await controlClient(socketPath);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], services: [peer], scratch }));

const home = (page, attribute, value) => page.waitForFunction(
  ([a, v]) => document.querySelector('#home')?.dataset[a] === v, [attribute, value], { timeout: 30000 });
const audioBytes = async () => (await readFile(record, 'utf8').catch(() => '')).split('\n').slice(0, -1)
  .filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.kind === 'binary')
  .reduce((sum, e) => sum + e.payload_bytes, 0);
const pageConnections = async () => ((await app.appLog()).match(/shell page connected window=main/g) ?? []).length;

// The time of a log line "[2026-12-17 01:19:50.492 +00:00] …", in ms.
const stamped = (line) => {
  const at = line.match(/^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})(?: ([+-]\d\d:\d\d))?\]/);
  return new Date(`${at[1]}T${at[2]}${at[3] ?? ''}`).getTime();
};
// The delivery records' last lines (what became of each delivery) for `session`.
const deliveryEnds = async (session) => (await readFile(diagnosticLog, 'utf8').catch(() => '')).split('\n')
  .filter((l) => l.includes(`text_delivery.v1 platform=macos session_id=${session} stage=terminal`));

// The main page, signed in, its keys registered, connected and idle.
async function ready(page) {
  await home(page, 'mode', 'main');
  await home(page, 'hotkeys', 'registered');
  await home(page, 'transport', 'connected');
  await home(page, 'phase', 'idle');
  return page;
}

async function openMain() {
  const page = await browser.newPage();
  await page.goto(app.url);
  return ready(page);
}

// Selects text in the editor and edits it by voice: the edit key is held
// until a second of audio has reached the speech service, `beforeRelease`
// runs, the key goes up. Answers the session and the time of the release.
async function edit(page, beforeRelease = async () => {}) {
  assert.equal((await control.ask({ op: 'selection', text: SELECTED })).ok, true);
  const audio = await audioBytes();
  assert.equal((await control.ask({ op: 'key', key: 'AltGr', down: true })).ok, true);
  await home(page, 'phase', 'recording');
  const session = await page.evaluate(() => document.querySelector('#home').dataset.session);
  await eventually(async () => (await audioBytes()) - audio >= SECOND_OF_AUDIO, 'a second of audio at the service');
  await beforeRelease();
  assert.equal((await control.ask({ op: 'key', key: 'AltGr', down: false })).ok, true);
  return { session, released: Date.now() };
}

// The program refuses the page's delivery (here the answer a late one gets,
// put in place of the program's by the page's own connection): the window
// says so and where the text is; nothing is typed.
const STALE = { kind: 'UserFacing', code: 'text_delivery_stale', message: '这次文字交付已过期或已处理，不会重复写入。' };
test('a refused delivery of an 8 MiB edit is said in the window and the text is in the history', async () => {
  const page = await browser.newPage();
  await page.routeWebSocket(/\/ipc\?/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const inject = typeof message === 'string' && message.slice(0, 40).match(/^\{"id":(\d+),"cmd":"inject_text"/);
      if (inject) ws.send(JSON.stringify({ id: Number(inject[1]), err: STALE }));
      else server.send(message);
    });
    server.onMessage((message) => ws.send(message));
  });
  await page.goto(app.url);
  await ready(page);
  const { session } = await edit(page);

  const said = await eventually(() => page.evaluate(() => {
    const shown = document.querySelector('#home p.alert');
    return !shown.hidden && shown.textContent;
  }), 'the window to say the delivery failed', 60000);
  assert.equal(said, `${STALE.message}这段文字已保存在“历史”里，可以从那里复制。`);
  const newest = await eventually(async () => {
    const { items } = await page.evaluate(() => window.__VK__.invoke('get_history_page', { limit: 1, cursor: null }));
    return items.length > 0 && items[0].text.length === EDITED.length && items[0].text;
  }, 'the text in the history');
  assert.ok(newest === EDITED);
  assert.deepEqual(await deliveryEnds(session), []);
  await page.close();
});

for (const overlayOn of [true, false]) {
  test(`an 8 MiB edit replaces the selection once, overlay ${overlayOn ? 'on' : 'off'}`, async () => {
    let overlay = null;
    if (overlayOn) {
      // Sized as its window, so that it paints and the program never reloads
      // it as a renderer that cannot (a slow edit shows the overlay longer).
      overlay = await openOverlayPage(browser, app);
      await overlay.evaluate(() => {
        window.__vkFinals = [];
        window.__VK__.listen('overlay-live-text', ({ payload }) => {
          if (payload.mode === 'final') window.__vkFinals.push(payload.text);
        });
      });
    }
    const page = await openMain();
    // The overlay window is on screen: its page is the one in front.
    if (overlay) await overlay.bringToFront();
    if (!overlayOn) {
      await page.evaluate(() => window.__VK__.invoke('update_app_settings',
        { patch: { overlay_enabled: false, overlay_live_preview: false } }));
      // A fresh load reads the settings as they are now.
      await page.reload();
      await ready(page);
    }
    const connections = await pageConnections();
    const { session, released } = await edit(page);

    const [end] = await eventually(async () => {
      const ends = await deliveryEnds(session);
      return ends.length > 0 && ends;
    }, 'the delivery to end', 60000);
    console.log(`8 MiB edit, overlay ${overlayOn ? 'on' : 'off'}: release to replacement ${stamped(end) - released} ms`);
    assert.match(end, /result=dispatch_completed/);
    // Once: the page's reply came back and nothing was sent again.
    await page.waitForFunction(() => document.querySelector('#home').dataset.phase === 'idle');
    const alert = page.locator('#home p.alert');
    assert.equal(await alert.isHidden(), true, `the window reports: ${await alert.textContent()}`);
    assert.equal((await deliveryEnds(session)).length, 1);
    assert.equal(await pageConnections(), connections, 'the main page kept its connection');
    assert.doesNotMatch(await app.appLog(), /shell page connection closed/);
    if (overlay) {
      const finals = await eventually(() => overlay.evaluate(() => window.__vkFinals.length > 0 && window.__vkFinals),
        'the final on the overlay');
      assert.equal(finals.length, 1);
      assert.ok(finals[0].length > 0 && EDITED.startsWith(finals[0]), 'the overlay shows the start of the text');
      await overlay.close();
    }
    await page.close();
  });
}
