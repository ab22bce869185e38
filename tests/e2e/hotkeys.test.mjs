// The real program with a world that grants Accessibility: its hotkey listener
// starts at setup, the main page registers a push-to-talk shortcut, and keys
// of the outside keyboard sent over the control socket reach the page as
// "hotkey-event"s, the consumed ones swallowed. Also the time from a key-down
// on the socket to the event at the page.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, readdir, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { before, controlClient, launchBrowser, programPath, startProgram, stopAfterAll, test } from './support.mjs';

let scratch, browser, app, control;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-hotkeys-'));
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({ home: path.join(scratch, 'home'), world: { permissions: { accessibility: true } },
    control: socketPath });
  control = await controlClient(socketPath);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], scratch }));


async function threadNames(pid) {
  const tasks = await readdir(`/proc/${pid}/task`);
  return Promise.all(tasks.map(async (t) => (await readFile(`/proc/${pid}/task/${t}/comm`, 'utf8')).trim()));
}

// 200 presses of some eight round trips each to the page and the program: half a
// minute on a quiet machine, well over two on a heavily loaded one.
test('the page registers push-to-talk and the outside keyboard drives it through the event tap', { timeout: 300000 }, async (t) => {
  const log = await app.appLog();
  const stages = log.split('\n').filter((l) => l.includes('Startup stage: ')).map((l) => l.replace(/^.*Startup stage: /, ''));
  assert.ok(stages.indexOf('watchdogs:complete') >= 0 && stages.indexOf('watchdogs:complete') < stages.indexOf('hotkey-listener:start'),
    stages.join(', '));
  assert.match(log, /✅ CGEventTap watchdog 已启动，每5秒检查一次 tap 状态/);
  assert.match(log, /✅ 全局快捷键监听已启动/);
  assert.ok((await threadNames(app.child.pid)).includes('hotkey-cgeventt'));

  const main = await browser.newPage();
  await main.goto(app.url);
  await main.waitForFunction(() => window.__VK__ !== undefined);
  await main.evaluate(() => {
    window.hotkeyEvents = [];
    window.__VK__.listen('hotkey-event', (e) => { window.hotkeyEvents.push({ ...e.payload, at: performance.now() }); });
  });
  const reply = await main.evaluate(() => window.__VK__.invoke('sync_hotkey_registration', {
    revision: 1, enabled: true,
    configs: [{ id: 'unified', spec: { type: 'SingleModifier', key: 'RightMeta' }, need_release: true }],
  }));
  assert.deepEqual(reply, { status: 'applied', requestedRevision: 1, appliedRevision: 1, enabled: true, configCount: 1 });

  // Another key passes; the hotkey's press and release reach the page, the release swallowed.
  assert.deepEqual(await control.ask({ op: 'key', key: 'A', down: true }), { ok: true, swallowed: false });
  assert.deepEqual(await control.ask({ op: 'key', key: 'A', down: false }), { ok: true, swallowed: false });
  await control.ask({ op: 'key', key: 'RightMeta', down: true });
  assert.deepEqual(await control.ask({ op: 'key', key: 'RightMeta', down: false }), { ok: true, swallowed: true });
  await main.waitForFunction(() => window.hotkeyEvents.length >= 2);
  assert.deepEqual(await main.evaluate(() => window.hotkeyEvents.map((e) => `${e.id}:${e.action}`)),
    ['unified:pressed', 'unified:released']);

  // Socket key-down to the event at the page, over 200 presses.
  const delays = [];
  for (let i = 0; i < 200; i += 1) {
    const count = await main.evaluate(() => window.hotkeyEvents.length);
    const sentAt = await main.evaluate(() => performance.now());
    await control.ask({ op: 'key', key: 'RightMeta', down: true });
    await main.waitForFunction((n) => window.hotkeyEvents.length > n, count);
    const arrivedAt = await main.evaluate((n) => window.hotkeyEvents[n].at, count);
    delays.push(arrivedAt - sentAt);
    await control.ask({ op: 'key', key: 'RightMeta', down: false });
    await main.waitForFunction((n) => window.hotkeyEvents.length > n + 1, count);
  }
  delays.sort((a, b) => a - b);
  t.diagnostic(`socket key-down to hotkey-event at the page over 200 presses: median ${delays[100].toFixed(2)} ms, ` +
    `p99 ${delays[197].toFixed(2)} ms`);
});
