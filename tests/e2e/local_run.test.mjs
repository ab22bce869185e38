// The whole program as `scripts/run --local` runs it, without a terminal: the
// local platform and speech peers, the simulated editor in front, the spoken
// "hello world" played by the microphone while the push-to-talk key is held.
// The words arrive once in the editor and once in the history. Also two figures:
// key press to the first audio frame at the speech peer, and final result at the
// page to the text in the editor. Then the printed address opened in a browser,
// as the user is invited to: that tab is the main window and a dictation is
// typed once; closed, the run's own page takes the window back and dictates.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, buildDir, eventually, freeUdpPort, launchBrowser, programPath, stopAfterAll, test,
} from './support.mjs';
import { STANDBY_TEXTS } from '../../pages/js/page_standby.js';
import { startLocal } from '../../scripts/local_run.mjs';

let local, scratch;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-local-'));
  const vocabulary = path.join(scratch, 'vocabulary.txt');
  await writeFile(vocabulary, 'hello world\n');
  local = await startLocal({ buildDir, vocabulary, agentPort: await freeUdpPort() });
});

stopAfterAll(() => ({ programs: [local], scratch }));

const delivered = (events) => events.filter((e) => e.kind === 'typed' || e.kind === 'pasted');

// One dictation as the local run's user makes it: the key down, the sentence
// once the recording listens (`invoke` goes through the window's page), the
// key up. Answers what reached the editor (waiting a little past the first
// delivery, so a second would show) and when the first did.
async function dictation(invoke) {
  const { next: start } = await local.events(0);
  // The sentence lasts about a second; the key stays down (or, in toggle mode, the
  // second press comes) a little past it. The microphone plays it once the
  // recording listens: on a loaded machine the start can take longer than "hello".
  await local.press({ play: false });
  if (local.toggle) await local.release();
  await eventually(async () => (await invoke('get_recording_status'))?.type === 'Listening',
    'the recording to listen', 20000);
  await local.play();
  await new Promise((r) => setTimeout(r, 2500));
  if (local.toggle) await local.press({ play: false });
  await local.release();

  let seen = [];
  let since = start;
  let deliveredAt = null;
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const answer = await local.events(since);
    since = answer.next;
    const got = delivered(answer.events);
    if (got.length > 0 && deliveredAt === null) deliveredAt = Date.now();
    seen = seen.concat(got);
    if (deliveredAt !== null && Date.now() - deliveredAt > 1500) break;  // a second delivery would show by now
    await new Promise((r) => setTimeout(r, 5));
  }
  assert.ok(seen.length > 0, 'nothing was typed or pasted into the editor');
  assert.equal(seen.length, 1, JSON.stringify(seen));
  assert.match(seen[0].text.toLowerCase(), /hello world/);
  assert.equal(seen[0].app.bundle_id, 'com.vellumkey.local.editor');
  return { deliveredAt };
}

test('push-to-talk dictates "hello world" into the editor once and into the history', async (t) => {
  const { deliveredAt } = await dictation(local.invoke);
  assert.match((await local.editorText()).toLowerCase(), /hello world/);

  const history = await local.invoke('get_history_page', { limit: 10, cursor: null });
  const holding = history.items.filter((e) => JSON.stringify(e).toLowerCase().includes('hello world'));
  assert.equal(holding.length, 1, JSON.stringify(history.items));

  const finals = await local.finals();
  assert.ok(finals.length >= 1, 'the page saw no final result');
  const firstFrameMs = await local.pressToFirstFrameMs();
  assert.notEqual(firstFrameMs, null, 'no audio frame reached the speech peer after the press');
  t.diagnostic(`hotkey press to the first audio frame at the speech peer: ${firstFrameMs.toFixed(1)} ms`);
  t.diagnostic(`final result at the page to the text in the editor: ${deliveredAt - finals[0].at} ms ` +
    '(the editor polled every 5 ms)');
});

test('with the printed address open in a browser, that tab is the main window and a dictation is typed once; ' +
  'closed, the run\'s own page takes the window back', async () => {
  const browser = await launchBrowser(path.join(scratch, 'user-browser'));
  try {
    const tab = await browser.newPage();
    await tab.goto(local.mainUrl);
    await tab.waitForFunction(() => document.querySelector('#home')?.dataset.hotkeys === 'registered', null,
      { timeout: 30000 });
    await local.page.getByRole('alertdialog', { name: STANDBY_TEXTS.title('主窗口') }).waitFor({ state: 'visible' });
    await dictation((cmd, args = {}) => tab.evaluate(([c, a]) => window.__VK__.invoke(c, a), [cmd, args]));
    await tab.close();
  } finally {
    await browser.close();
  }
  await local.page.waitForFunction(() => window.__VK__?.pageState() === 'window' &&
    document.querySelector('#home')?.dataset.hotkeys === 'registered', null, { timeout: 30000 });
  await dictation(local.invoke);
});
