// Two or three tabs on the main window's address, as a person opens them: the
// newest is the window's page and keeps working (its commands answered, a
// dictation typed once); the older ones say in the window's words that the
// window is open in another page, send nothing, are not knocked back and forth
// (each connects once), and take the window back only when asked.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, buildDir, controlClient, dictationWorld, eventually, launchBrowser, programPath, signedInHome, startProgram,
  startSpeechPeer, stopAfterAll, test, weekToken,
} from './support.mjs';
import { STANDBY_TEXTS } from '../../pages/js/page_standby.js';

const FINAL_TEXT = 'typed by the window page';
let scratch, browser, app, peer, control;

before(async () => {
  for (const p of [programPath, path.join(buildDir, 'tests/peers/speech_service/speech_service_peer')]) {
    assert.ok(existsSync(p), `build it first: ${p} is missing (VK_BUILD_DIR)`);
  }
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-window-page-'));
  const bearer = weekToken();
  const script = path.join(scratch, 'script.json');
  await writeFile(script, JSON.stringify({ rules: [
    { on: { type: 'stream_end' }, send: [{ text: `{"type":"stt_final","session_id":\${session_id},"text":"${FINAL_TEXT}"}` }] },
  ] }));
  peer = await startSpeechPeer(script, bearer);
  const home = await signedInHome(path.join(scratch, 'home'), `ws://127.0.0.1:${peer.port}`,
    { hotkey_mode: 'hold', input_mode: 'simulated_typing' });
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({ home, world: dictationWorld(bearer, 'tone:440'), control: socketPath });
  control = await controlClient(socketPath);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], services: [peer], scratch }));

const connections = async () => ((await app.appLog()).match(/shell page connected window=main /g) ?? []).length;
const home = (page, attribute, value) => page.waitForFunction(
  ([a, v]) => document.querySelector('#home')?.dataset[a] === v, [attribute, value], { timeout: 30000 });
const typed = async () => (await control.ask({ op: 'events', since: 0 })).events
  .filter((e) => e.kind === 'typed' || e.kind === 'pasted').map((e) => e.text);

// A new tab on the main window, once it is the window's working page.
async function openTab() {
  const tab = await browser.newPage();
  await tab.goto(app.url);
  await home(tab, 'hotkeys', 'registered');
  await home(tab, 'transport', 'connected');
  return tab;
}

// The notice a page shows while it is not the window's page, once it reads `text`.
async function standbyNotice(tab, text) {
  const notice = tab.getByRole('alertdialog', { name: STANDBY_TEXTS.title('主窗口') });
  await notice.waitFor({ state: 'visible' });
  await eventually(async () => (await notice.textContent()).includes(text), `the notice to read ${text}`);
  return notice;
}

// What a waiting page's own command does: refused on the page, nothing sent.
const refusedOnThePage = (tab) => tab.evaluate(async () => {
  const sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) { sent.push(data); return send.call(this, data); };
  try {
    await window.__VK__.invoke('get_app_settings');
    return { answered: true, sent };
  } catch (e) {
    return { refused: e, sent };
  } finally {
    WebSocket.prototype.send = send;
  }
});

async function dictate(tab) {
  const before = (await typed()).length;
  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: true })).ok, true);
  await home(tab, 'phase', 'recording');
  assert.equal((await control.ask({ op: 'key', key: 'RightMeta', down: false })).ok, true);
  await eventually(async () => (await typed()).length > before, 'the final typed', 60000);
  await home(tab, 'phase', 'idle');
  return before;
}

test('the newest tab is the window page; older tabs wait, say so and send nothing, and one comes back when asked', async () => {
  const first = await openTab();
  const second = await openTab();
  const standby = STANDBY_TEXTS.standby('主窗口');
  await standbyNotice(first, standby);
  assert.equal(await first.evaluate(() => document.body.dataset.page), 'standby');
  const own = await refusedOnThePage(first);
  assert.deepEqual(own.sent, []);
  assert.match(own.refused, /^这个窗口已在另一个页面中打开/);
  assert.doesNotMatch(await first.locator('body').innerText(), /connection closed/);

  // The window's page works: its commands are answered, its account shown, and
  // a dictation is typed once (the waiting page delivers nothing).
  assert.equal(typeof (await second.evaluate(() => window.__VK__.invoke('get_app_settings'))), 'object');
  assert.equal(await second.evaluate(() => document.body.dataset.account), 'signed-in');
  const before = await dictate(second);
  assert.deepEqual((await typed()).slice(before), [FINAL_TEXT]);
  assert.equal(await connections(), 2, 'each tab connected once');

  // A third tab: both older ones wait. It closes: they read that the window's
  // page has gone, and neither takes the window on its own.
  const third = await openTab();
  await standbyNotice(second, standby);
  await third.close();
  const free = STANDBY_TEXTS.free('主窗口');
  await standbyNotice(first, free);
  await standbyNotice(second, free);
  assert.equal(await connections(), 3);

  // The first takes the window back when asked (loaded afresh): the second
  // waits again, and the first dictates.
  await first.getByRole('button', { name: STANDBY_TEXTS.claim }).click();
  await home(first, 'hotkeys', 'registered');
  await standbyNotice(second, standby);
  await dictate(first);
  assert.deepEqual((await typed()).slice(before), [FINAL_TEXT, FINAL_TEXT]);
  assert.equal(await connections(), 4);
  await first.close();
  await second.close();
});
