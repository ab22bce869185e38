// The pages in headless Chromium through the shell: invoke, reply, events,
// window labels, every file a page asks for served, and the refusals of the
// IPC endpoint.
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import path from 'node:path';
import {
  before, eventually, launchBrowser, openPage as openTab, shellHostPath, startShellHost, stopAfterAll, test,
} from './support.mjs';

let host, origin, secret, browser, scratch;

// A raw WebSocket upgrade; answers the HTTP status the server gave.
function upgradeStatus(target, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(origin + target, { headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers } });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

const openPage = (page) => openTab(browser, host, page);

before(async () => {
  assert.ok(existsSync(shellHostPath), `build the shell first: ${shellHostPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-'));
  host = await startShellHost(path.join(scratch, 'home'));
  ({ origin, secret } = host);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [host], scratch }));

test('the main page invokes, gets its reply and receives the event the core emits', async () => {
  const tab = await openPage('index.html');
  const result = await tab.evaluate(async () => {
    const events = [];
    const seen = new Promise((resolve) => {
      window.__VK__.listen('e2e-echoed', (e) => { events.push(e); resolve(); });
    });
    const reply = await window.__VK__.invoke('e2e_echo', { text: '你好', n: 12345678901234567890 });
    await seen;
    return { reply, events };
  });
  assert.equal(result.reply.window, 'main');
  assert.equal(result.reply.args.text, '你好');
  assert.deepEqual(result.events, [{ event: 'e2e-echoed', payload: result.reply }]);

  const errors = await tab.evaluate(async () => {
    const out = [];
    for (const cmd of ['no_such_command', 'plugin:window|no_such_op']) {
      try { await window.__VK__.invoke(cmd); out.push('resolved'); } catch (e) { out.push(e); }
    }
    return out;
  });
  assert.deepEqual(errors, ['command no_such_command not found', 'command plugin:window|no_such_op not found']);

  const unlistened = await tab.evaluate(async () => {
    let calls = 0;
    const stop = window.__VK__.listen('e2e-once', () => { calls += 1; });
    await window.__VK__.invoke('e2e_emit', { event: 'e2e-once', payload: 1 });
    for (const deadline = Date.now() + 20000; calls === 0 && Date.now() < deadline;) {
      await new Promise((r) => setTimeout(r, 5));
    }
    stop();
    await window.__VK__.invoke('e2e_emit', { event: 'e2e-once', payload: 2 });
    // Time for the second event to show itself, were it still delivered.
    await new Promise((r) => setTimeout(r, 50));
    return calls;
  });
  assert.equal(unlistened, 1);
  await tab.close();
});

test('the overlay page is labelled "waveform" and reaches the shell commands', async () => {
  const tab = await openPage('waveform.html');
  const result = await tab.evaluate(async () => ({
    echo: await window.__VK__.invoke('e2e_echo', {}),
    label: await window.__VK__.invoke('plugin:window|label'),
    mainVisible: await window.__VK__.invoke('plugin:window|is_visible', { label: 'main' }),
    ownVisible: await window.__VK__.invoke('plugin:window|is_visible'),
  }));
  assert.deepEqual(result, { echo: { window: 'waveform', args: {} }, label: 'waveform', mainVisible: true, ownVisible: false });
  await tab.close();
});

test('the main, overlay and tray pages load without a request the server cannot answer (their icon included)', async () => {
  for (const page of ['index.html', 'waveform.html', '_shell/tray']) {
    const tab = await browser.newPage();
    const failed = [];
    // A favicon the server does not have shows only as the console's line.
    tab.on('console', (m) => {
      if (/Failed to load resource/.test(m.text())) failed.push(`${m.text()} ${m.location().url}`);
    });
    tab.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    tab.on('requestfailed', (r) => failed.push(`${r.failure()?.errorText} ${r.url()}`));
    await tab.goto(`${origin}/${page}#${secret}`);
    await tab.waitForLoadState('networkidle');
    // A page that names no icon has the browser ask for /favicon.ico, which is not there.
    const icon = await tab.evaluate(async () => {
      const link = document.querySelector('link[rel~="icon"]');
      if (!link) return null;
      const r = await fetch(link.href);
      return { status: r.status, type: r.headers.get('content-type') };
    });
    assert.deepEqual(icon, { status: 200, type: 'image/svg+xml' }, page);
    assert.deepEqual(failed, [], page);
    await tab.close();
  }
});

test('the IPC endpoint refuses a missing secret and a foreign origin', async () => {
  const good = `/ipc?window=main&secret=${secret}`;
  assert.equal(await upgradeStatus(good, { Origin: origin }), 101);
  assert.equal(await upgradeStatus('/ipc?window=main', { Origin: origin }), 403);
  assert.equal(await upgradeStatus(`/ipc?window=main&secret=${secret.slice(1)}x`, { Origin: origin }), 403);
  assert.equal(await upgradeStatus(good, { Origin: 'http://localhost' + origin.slice(origin.lastIndexOf(':')) }), 403);
  assert.equal(await upgradeStatus(good, {}), 403);
  assert.equal(await upgradeStatus(`/ipc?window=settings&secret=${secret}`, { Origin: origin }), 404);

  // A page served under another origin cannot connect even with the secret.
  const tab = await browser.newPage();
  await tab.goto(`http://localhost${origin.slice(origin.lastIndexOf(':'))}/index.html#${secret}`);
  const outcome = await tab.evaluate(() => window.__VK__.invoke('e2e_echo', {}).then(
    () => 'answered', () => 'refused'));
  assert.equal(outcome, 'refused');
  await tab.close();
});

test('a person uses the tray page in place of the menu-bar icon', async () => {
  const main = await openPage('index.html');
  assert.equal(await main.evaluate(() => window.__VK__.invoke('plugin:window|hide')), null);
  const tray = await browser.newPage();
  await tray.goto(`${origin}/_shell/tray#${secret}`);
  const show = tray.getByRole('button', { name: '显示主窗口' });
  await show.waitFor();
  assert.equal(await tray.getByRole('button', { name: '退出' }).count(), 1);
  const visible = () => main.evaluate(() => window.__VK__.invoke('plugin:window|is_visible'));
  assert.equal(await visible(), false);
  await show.click();
  await eventually(visible, 'the main window shown');
  await tray.close();
  await main.close();
});

test('SIGTERM leaves through the tray quit with exit code 0', async () => {
  await browser.close();
  browser = null;
  assert.deepEqual(await host.stop('SIGTERM'), { code: 0, signal: null });
});
