// The real program, started as a person starts it: a fresh home folder, the
// main window in headless Chromium showing the settings, one changed through
// its switch and one refused beside its field, and the program ended through the
// tray's quit item. Also the time from process start to the end of setup.
import assert from 'node:assert/strict';
import { mkdtemp, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, buildDir, describedAs, launchBrowser, programPath, showSection, startProgram, stopAfterAll, test,
} from './support.mjs';

let scratch, browser, app;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-startup-'));
  app = await startProgram({ home: path.join(scratch, 'home') });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], scratch }), { signal: 'SIGKILL' });

const home = () => path.join(scratch, 'home');

test('the program starts, shows its settings, takes a change from the page and quits from the tray', async (t) => {
  const log = await app.appLog();
  assert.match(log, /Startup stage: setup:complete/);
  t.diagnostic(`process start to the main window's address: ${app.announcedMs.toFixed(1)} ms`);

  const main = await browser.newPage();
  await main.goto(app.url);
  await main.waitForFunction(() => document.body.dataset.configGate === 'ready');
  await main.waitForFunction(() => document.body.dataset.settingsRevision !== undefined);
  await showSection(main, '悬浮窗');

  // The page's Chinese texts render as glyphs: without a CJK font every character
  // is the same missing-glyph box. The screenshot is kept beside the build.
  const drawnAlike = await main.evaluate(() => {
    const font = getComputedStyle(document.querySelector('h1')).font;
    const draw = (ch) => {
      const canvas = document.createElement('canvas');
      canvas.width = 64; canvas.height = 64;
      const ctx = canvas.getContext('2d');
      ctx.font = font.replace(/\d+(\.\d+)?px/, '40px');
      ctx.fillText(ch, 4, 48);
      return Array.from(ctx.getImageData(0, 0, 64, 64).data).join(',');
    };
    return draw('配') === draw('置');
  });
  assert.equal(drawnAlike, false, 'two different Chinese characters are drawn alike: no CJK font');
  await main.screenshot({ path: path.join(buildDir, 'e2e-main-page.png') });

  // What the page shows is what the core answers.
  const settings = await main.evaluate(() => window.__VK__.invoke('get_app_settings'));
  assert.equal(settings.settings_revision, 0);
  const enabled = main.getByRole('switch', { name: '显示悬浮窗' });
  assert.equal(await enabled.getAttribute('aria-checked'), String(settings.overlay_enabled));
  assert.equal(await main.getByRole('slider', { name: '不透明度' }).inputValue(), String(settings.overlay_opacity));

  // A change through the page's control goes through the settings service and lands in the file.
  const before = settings.overlay_enabled;
  await enabled.click();
  await main.waitForFunction(() => document.body.dataset.settingsRevision === '1');
  assert.equal(await enabled.getAttribute('aria-checked'), String(!before));
  await describedAs(enabled, '已保存');
  const stored = JSON.parse(await readFile(path.join(home(), '.vellum-key/config.json'), 'utf8'));
  assert.equal(stored.overlay_enabled, !before);

  // A value the service refuses is reported beside its field, which keeps what was typed.
  await showSection(main, '账号');
  const address = main.getByRole('textbox', { name: '平台地址' });
  assert.equal(await address.inputValue(), settings.platform_url);
  // An address of the wrong form is refused on the page, which says what it takes.
  for (const [typed, said] of [['   ', '请填写平台地址'], ['platform.example', '平台地址应是 wss:// 开头的地址，例如 wss://example.com'],
    ['ws://platform.example', 'ws:// 只能用于本机地址，其他地址请用 wss://']]) {
    await address.fill(typed);
    await address.blur();
    await describedAs(address, said);
    assert.equal(await address.inputValue(), typed);
  }
  assert.equal(await main.evaluate(() => document.body.dataset.settingsRevision), '1');
  // Signed out, the connection check says it needs an account.
  const check = main.getByRole('button', { name: '检查连接' });
  await check.click();
  await describedAs(check, '检查连接需要先登录账号');

  // The overlay page connects and, with nothing to show, stays hidden.
  const overlay = await browser.newPage();
  await overlay.goto(app.url.replace('/index.html#', '/waveform.html#'));
  await overlay.waitForFunction(() => window.__VK__ !== undefined);
  await overlay.waitForFunction(() => document.getElementById('overlay').dataset.state === 'closed');

  // The tray's quit item ends the program with 0.
  const tray = await browser.newPage();
  await tray.goto(app.url.replace('/index.html#', '/_shell/tray#'));
  await tray.getByRole('button', { name: '退出' }).click();
  const quitAt = Date.now();
  const { code, signal } = await app.exited;
  t.diagnostic(`quit to exit: ${Date.now() - quitAt} ms`);
  assert.equal(signal, null, app.stderr());
  assert.equal(code, 0, app.stderr());
  assert.match(await app.appLog(), /tray quit requested; exiting application/);
});
