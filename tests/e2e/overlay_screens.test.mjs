// The overlay page alone in Chromium at scale 2, with a scripted native side
// (window.__VK__ defined before bridge.js): the window follows each prepared
// size class as the native side would size it, and a screenshot of each state
// (hidden, recording, live text, a two- and a three-line Chinese error) has
// exactly its class's size, is transparent when hidden and opaque enough when
// shown. The pictures stay in the build folder for a person to look at.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import { before, buildDir, launchBrowser, pagesDir, stopAfterAll, test } from './support.mjs';

const ORIGIN = 'http://overlay.test';
const SIZES = {
  compact: { width: 80, height: 48 },
  'wide-single': { width: 304, height: 48 },
  'wide-error-2': { width: 304, height: 49 },
  'wide-error-3': { width: 304, height: 65 },
};
const SCALE = 2;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const shotsDir = path.join(buildDir, 'e2e-screens');

let scratch, browser, page;

// The native side of the display protocol as a script in the page: every window
// state step succeeds, prepare sizes the window (the test resizes the viewport)
// and every call is recorded.
function scriptedNativeSide() {
  const listeners = new Map();
  const calls = [];
  const stamp = (r) => ({ epoch: r.epoch, revision: r.revision, scaleGeneration: 0, viewportRoundingTolerance: 1 });
  const answers = {
    write_diagnostic_log: () => null,
    begin_overlay_window_session: () => ({ epoch: 1 }),
    mark_overlay_renderer_ready: (a) => ({ epoch: a.request.epoch, status: 'ready' }),
    get_app_settings: () => ({ overlay_enabled: true, overlay_position: 'bottom', overlay_anchor_mode: 'fixed' }),
    get_runtime_snapshot: () => ({ phase: 'idle', session_id: null }),
    quiesce_overlay_window_state: (a) => ({ ...stamp(a.request), status: 'quiesced' }),
    prepare_overlay_window_state: async (a) => {
      if (!a.request.visible) return { ...stamp(a.request), status: 'hidden' };
      await window.__vkResize(a.request.sizeClass);
      return { ...stamp(a.request), status: 'prepared' };
    },
    present_overlay_window_state: (a) => ({ ...stamp(a.request), status: 'presented' }),
    validate_overlay_window_presentation: (a) => ({ ...stamp(a.request), status: 'valid' }),
    activate_overlay_window_input: (a) => ({ ...stamp(a.request), status: 'activated' }),
    confirm_overlay_display_painted: (a) => ({ requestId: a.request.requestId, epoch: a.request.epoch,
      revision: a.request.revision, status: 'accepted', scaleGeneration: 0 }),
  };
  window.__vkCalls = calls;
  window.__vkEmit = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
  };
  window.__VK__ = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      return answer ? Promise.resolve().then(() => answer(args)) : Promise.reject(`unscripted command ${cmd}`);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
  };
}

before(async () => {
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-overlay-screens-'));
  await mkdir(shotsDir, { recursive: true });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'), { deviceScaleFactor: SCALE });
  await browser.route(`${ORIGIN}/**`, async (route) => {
    const file = path.join(pagesDir, new URL(route.request().url()).pathname);
    if (!file.startsWith(pagesDir)) return route.fulfill({ status: 404 });
    try {
      const body = await readFile(file);
      return route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
  page = await browser.newPage();
  await page.setViewportSize(SIZES.compact);
  await page.exposeFunction('__vkResize', (sizeClass) => page.setViewportSize(SIZES[sizeClass]));
  await page.addInitScript(scriptedNativeSide);
  await page.goto(`${ORIGIN}/waveform.html`);
  await page.waitForFunction(() => window.__vkCalls.some((c) => c.cmd === 'mark_overlay_renderer_ready'));
});

stopAfterAll(() => ({ browser, scratch }));

// Waits until the page has finished the transaction for `sizeClass` (or hidden
// itself), then takes the picture.
async function settledShot(name, want) {
  await page.waitForFunction((w) => {
    const calls = window.__vkCalls;
    const last = calls.filter((c) => c.cmd === 'quiesce_overlay_window_state').at(-1)?.args.request;
    if (!last || last.visible !== w.visible || (w.visible && last.sizeClass !== w.sizeClass)) return false;
    const protocol = window.__VK_OVERLAY__.state;
    if (!w.visible) {
      return calls.some((c) => c.cmd === 'prepare_overlay_window_state' && c.args.request.revision === last.revision)
        && document.getElementById('overlay').dataset.state === 'closed';
    }
    return protocol.presented?.revision === last.revision;
  }, want, { timeout: 10000 });
  const png = await page.screenshot({ omitBackground: true, animations: 'disabled' });
  await writeFile(path.join(shotsDir, `overlay-${name}.png`), png);
  return PNG.sync.read(png);
}

// The share of the picture the pill covers: its ground is as opaque as the
// configured overlay opacity, so any pixel that is not fully transparent.
function opaqueShare(image) {
  let opaque = 0;
  for (let i = 3; i < image.data.length; i += 4) opaque += image.data[i] > 0;
  return opaque / (image.width * image.height);
}

test('each overlay state has its class size at scale 2; hidden is transparent, the others differ and cover the window', async () => {
  const shots = {};
  shots.hidden = await settledShot('hidden', { visible: false });
  assert.deepEqual([shots.hidden.width, shots.hidden.height], [SIZES.compact.width * SCALE, SIZES.compact.height * SCALE]);
  assert.ok(shots.hidden.data.every((v, i) => i % 4 !== 3 || v === 0), 'hidden is fully transparent');

  await page.evaluate(() => window.__vkEmit('runtime-state-changed', { phase: 'recording', session_id: 1 }));
  shots.recording = await settledShot('recording', { visible: true, sizeClass: 'compact' });

  await page.evaluate(() => window.__vkEmit('overlay-live-text',
    { text: '今天下午三点开会', stableText: '今天下午', unstableText: '三点开会', mode: 'partial', session_id: 1 }));
  shots.liveText = await settledShot('live-text', { visible: true, sizeClass: 'wide-single' });

  await page.evaluate(() => window.__vkEmit('overlay-error',
    { session_id: 1, ttl: 60000, domain: 'recording', code: 'text_delivery_ambiguous' }));
  shots.error2 = await settledShot('error-2-lines', { visible: true, sizeClass: 'wide-error-2' });

  await page.evaluate(() => window.__vkEmit('overlay-error',
    { session_id: 1, ttl: 60000, domain: 'recording', code: 'auth_failed' }));
  shots.error3 = await settledShot('error-3-lines', { visible: true, sizeClass: 'wide-error-3' });

  const expected = { recording: 'compact', liveText: 'wide-single', error2: 'wide-error-2', error3: 'wide-error-3' };
  for (const [name, sizeClass] of Object.entries(expected)) {
    const image = shots[name];
    assert.deepEqual([image.width, image.height], [SIZES[sizeClass].width * SCALE, SIZES[sizeClass].height * SCALE], name);
    assert.ok(opaqueShare(image) >= 0.5, `${name} covers ${opaqueShare(image)}`);
  }
  const names = Object.keys(shots);
  for (let i = 0; i < names.length; i += 1) {
    for (let j = i + 1; j < names.length; j += 1) {
      const a = shots[names[i]];
      const b = shots[names[j]];
      assert.ok(a.width !== b.width || a.height !== b.height || !a.data.equals(b.data), `${names[i]} and ${names[j]} differ`);
    }
  }
});
