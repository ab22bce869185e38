// The keyboard's Wi-Fi microphone in the real program: a settings save that
// configures it starts the listener on the keyboard's audio port, the keyboard
// (the peer, on loopback) shows in the microphone test's status, and the
// tray's quit still ends the program with 0.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, buildDir, eventually, freeUdpPort, launchBrowser, programPath, startProgram, stopAfterAll, test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/keyboard/keyboard_peer');

let scratch, browser, app, peer;

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-keyboard-wifi-'));
  app = await startProgram({ home: path.join(scratch, 'home'), env: { VELLUMKEY_KEYBOARD_AUDIO_BIND: '127.0.0.1' } });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, peers: [peer], programs: [app], scratch }), { signal: 'SIGKILL' });


test('a save that configures the keyboard microphone starts its listener, which hears the keyboard', async () => {
  const main = await browser.newPage();
  await main.goto(`${app.origin}/index.html#${app.secret}`);
  await main.waitForFunction(() => window.__VK__ !== undefined);

  const port = await freeUdpPort();
  const settings = await main.evaluate(() => window.__VK__.invoke('get_app_settings'));
  const ai_keyboard = { ...settings.ai_keyboard, wifi_ssid: 'Studio', audio_host: '127.0.0.1', audio_port: port };
  const saved = await main.evaluate((patch) => window.__VK__.invoke('update_app_settings', { patch }), { ai_keyboard });
  assert.equal(saved.ai_keyboard.audio_port, port);
  await eventually(async () =>
    (await app.appLog()).includes(`RE Dedizoda Wi-Fi control listener ready on UDP ${port}`), 'the listener line');

  // The keyboard: heartbeats every second, and audio of a session nobody records.
  peer = spawn(peerPath, ['wifi', '--to', `127.0.0.1:${port}`, '--stream', '9'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const peerLine = await new Promise((resolve, reject) => {
    let out = '';
    peer.stdout.on('data', (c) => {
      out += c;
      const line = out.match(/keyboard_peer wifi from (\S+) to/);
      if (line) resolve(line[1]);
    });
    peer.on('exit', (code) => reject(new Error(`keyboard_peer ended with ${code}`)));
  });

  const status = await eventually(async () => {
    const s = await main.evaluate(() => window.__VK__.invoke('get_ai_keyboard_mic_test_status'));
    return s.packets > 0 && s.wifi_control_ready && s.wifi_control_heartbeat_count >= 1 ? s : null;
  }, 'the keyboard in the status');
  assert.equal(status.port, port);
  assert.equal(status.last_peer, peerLine);
  assert.equal(status.wifi_control_peer, peerLine);
  assert.equal(status.confirmation_active, false);
  assert.equal(status.active, true);
  assert.equal(status.capture, 'listening');

  peer.kill('SIGTERM');

  // The tray's quit ends the program, its listener threads joined, with 0.
  const tray = await browser.newPage();
  await tray.goto(`${app.origin}/_shell/tray#${app.secret}`);
  await tray.getByRole('button', { name: '退出' }).click();
  const { code, signal } = await app.exited;
  assert.equal(signal, null, app.stderr());
  assert.equal(code, 0, app.stderr());
});
