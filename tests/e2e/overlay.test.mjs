// The real program with its two pages in headless Chromium: the overlay page
// boots its renderer session and reports ready, the settings preview is
// painted through the window state steps, refused while the overlay is off,
// completes in the next epoch after the overlay page reloaded, and the
// 悬浮窗 section's controls (the opacity reaching the overlay's pill) and its
// preview button work. The
// browser's viewport follows the overlay window as a real web view would.
import assert from 'node:assert/strict';
import { mkdtemp, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, describedAs, eventually, launchBrowser, openOverlayPage, programPath, showSection, startProgram, stopAfterAll,
  test,
} from './support.mjs';

let scratch, browser, app, overlay, main;

const diagnosticLog = () =>
  readFile(path.join(scratch, 'home/Library/Application Support/Vellumkey/logs/diagnostic.log'), 'utf8').catch(() => '');

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-overlay-'));
  const started = await startProgram({ home: path.join(scratch, 'home') });
  app = { ...started, url: (page) => `${started.origin}/${page}#${started.secret}` };
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'), { deviceScaleFactor: 2 });
  overlay = await openOverlayPage(browser, app);
  main = await browser.newPage();
  await main.goto(app.url('index.html'));
  await main.waitForFunction(() => window.__VK__ !== undefined);
  // The overlay window is on screen: its page is the one in front (a tab behind
  // others draws one frame a second).
  await overlay.bringToFront();
});

stopAfterAll(() => ({ browser, programs: [app], scratch }));

const preview = (ttlMs = 2000) =>
  main.evaluate((ttl) => window.__VK__.invoke('request_overlay_preview', { ttlMs: ttl }).then(
    (ok) => ({ ok }), (err) => ({ err })), ttlMs);

test('the overlay page boots its renderer session and the settings preview is painted', async () => {
  const log = await eventually(async () => {
    const text = await diagnosticLog();
    return text.includes('[frontend:waveform] renderer ready epoch=1') ? text : null;
  }, 'the renderer to be ready');
  assert.match(log, /\[frontend:waveform\] renderer document boot/);
  assert.match(log, /overlay lifecycle: app_version=\S+ platform=macos stage=session_begun epoch=1/);

  const started = Date.now();
  const first = await preview();
  const took = Date.now() - started;
  assert.ok(first.ok, JSON.stringify(first));
  assert.deepEqual(Object.keys(first.ok), ['requestId', 'epoch', 'revision', 'recoveryCount']);
  assert.equal(first.ok.requestId, 1);
  assert.equal(first.ok.epoch, 1);
  assert.equal(first.ok.recoveryCount, 0);
  assert.ok(Number.isInteger(first.ok.revision));
  const timings = [took];
  for (let i = 0; i < 9; i += 1) {
    // Each preview starts from a hidden overlay, so each runs a whole window state transaction.
    await overlay.waitForFunction(() => !window.__VK_OVERLAY__.state.previewVisible
      && document.getElementById('overlay').dataset.state === 'closed', null, { timeout: 10000 });
    const at = Date.now();
    const next = await preview(250);
    assert.ok(next.ok, JSON.stringify(next));
    timings.push(Date.now() - at);
  }
  timings.sort((a, b) => a - b);
  console.log(`request_overlay_preview call to reply, ms: median ${timings[5]} of ${timings.join(' ')}`);
});

test('with the overlay off the preview is refused without a demand', async () => {
  const off = await main.evaluate(() => window.__VK__.invoke('update_app_settings', { patch: { overlay_enabled: false } }));
  assert.equal(off.overlay_enabled, false);
  const refused = await preview();
  assert.deepEqual(refused, { err: { code: 'OVERLAY_DISABLED', detail: 'overlay preview requires the overlay to be enabled' } });
  await main.evaluate(() => window.__VK__.invoke('update_app_settings', { patch: { overlay_enabled: true } }));
});

test('after the overlay page reloads the next preview completes in epoch 2', async () => {
  await overlay.reload();
  await eventually(async () => (await diagnosticLog()).includes('[frontend:waveform] renderer ready epoch=2'),
    'the reloaded renderer');
  const done = await preview();
  assert.ok(done.ok, JSON.stringify(done));
  assert.equal(done.ok.epoch, 2);
  assert.equal(done.ok.recoveryCount, 0);
});

test('the 悬浮窗 section saves its controls and previews; with the overlay off the preview is refused beside its button', async () => {
  await showSection(main, '悬浮窗');
  const settings = () => main.evaluate(() => window.__VK__.invoke('get_app_settings'));
  const live = main.getByRole('switch', { name: '显示实时文字' });
  await live.click();
  await describedAs(live, '已保存');
  assert.equal((await settings()).overlay_live_preview, false);
  await live.click();
  await describedAs(live, '已保存');
  const opacity = main.getByRole('slider', { name: '不透明度' });
  await opacity.fill('0.5');
  await describedAs(opacity, '已保存');
  assert.equal((await settings()).overlay_opacity, 0.5);
  // The slider stops short of an invisible pill.
  await opacity.press('Home');
  await eventually(async () => (await settings()).overlay_opacity === 0.2, 'the lowest opacity saved');
  await opacity.fill('0.5');
  await eventually(async () => (await settings()).overlay_opacity === 0.5, 'the opacity saved again');
  // The pill's ground takes it.
  await overlay.waitForFunction(() => document.getElementById('overlay').style.getPropertyValue('--capsule-alpha') === '0.5');
  await main.getByRole('radio', { name: '屏幕顶部' }).click();
  await main.getByRole('radio', { name: '跟随鼠标所在屏幕' }).click();
  await describedAs(main.getByRole('radiogroup', { name: '所在屏幕' }), '已保存');
  const after = await settings();
  assert.equal(after.overlay_position, 'top');
  assert.equal(after.overlay_anchor_mode, 'mouse');

  const previewButton = main.getByRole('button', { name: '预览悬浮窗' });
  await previewButton.click();
  await describedAs(previewButton, '已显示预览');

  const enabled = main.getByRole('switch', { name: '显示悬浮窗' });
  await enabled.click();
  await describedAs(enabled, '已保存');
  assert.equal(await opacity.isDisabled(), true);
  await previewButton.click();
  await describedAs(previewButton, '请先开启悬浮窗，再预览。');
  await enabled.click();
  await describedAs(enabled, '已保存');
});
