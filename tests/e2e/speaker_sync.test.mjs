// The boot sound installed by the real program on the keyboard peer
// (keyboard_peer speaker, its flash kept in a state file). Over Wi-Fi the
// keyboard announces its speaker service in authenticated heartbeats to the
// program's keyboard listener; a sync killed with SIGKILL in the middle of the
// payload is run again by the restarted program, which resumes the same
// update: the blocks the keyboard stored before are not sent again. Over USB
// the simulated world bridges the keyboard's HID collection to the peer, and
// a text the keyboard sends between two answers is typed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmod, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, controlClient, eventually, freeUdpPort, launchBrowser, openPage, programPath,
  startProgram, stopAfterAll, test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/keyboard/keyboard_peer');

let scratch, home, world, browser, peer, hidutil, profiler;
const programs = [];

// The program over the current home folder and world, with its main page
// recording the sync states it hears.
async function startWithPage(control) {
  const program = await startProgram({ home, world, control, env: { VELLUMKEY_KEYBOARD_AUDIO_BIND: '127.0.0.1' } });
  programs.push(program);
  const page = await openPage(browser, program);
  await page.evaluate(() => {
    window.speakerStates = [];
    window.__VK__.listen('speaker-assets-sync-state-changed', ({ payload }) => window.speakerStates.push(payload));
  });
  program.states = () => page.evaluate(() => window.speakerStates);
  program.invoke = (name, args) => page.evaluate(([n, a]) => window.__VK__.invoke(n, a), [name, args]);
  return program;
}

// The keyboard's record: one JSON line per request it took, the request's frame in hex.
const le32 = (bytes, at) => bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] * 2 ** 24);
async function requests() {
  const text = await readFile(path.join(scratch, 'record.jsonl'), 'utf8').catch(() => '');
  // Only whole lines: the keyboard may be writing the last one.
  return text.split('\n').slice(0, -1).map((line) => {
    const record = JSON.parse(line);
    const bytes = Buffer.from(record.request, 'hex');
    const opcode = bytes[4];
    const payload = opcode === 4 && (bytes[5] & 0x20) !== 0;
    return { opcode, block: payload ? Math.floor(le32(bytes, 16) / 4096) : null, answered: record.answers.length > 0 };
  });
}

before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-speaker-sync-'));
  home = path.join(scratch, 'home');
  // hidutil lists the keyboard on USB while its flag file exists.
  hidutil = path.join(scratch, 'hidutil');
  profiler = path.join(scratch, 'system_profiler');
  await writeFile(hidutil, `#!/bin/sh\n[ -f '${path.join(scratch, 'usb')}' ] && echo '{"type":"device","VendorID":12346,`
    + `"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42}'\nexit 0\n`);
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);
  world = path.join(scratch, 'world.json');
  await writeFile(world, JSON.stringify({ tools: { hidutil, system_profiler: profiler } }));
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, peers: [peer], programs, scratch }), { signal: 'SIGKILL' });

test('a Wi-Fi sync killed mid-payload resumes in the restarted program', async () => {
  const first = await startWithPage();
  const port = await freeUdpPort();
  const settings = await first.invoke('get_app_settings');
  const ai_keyboard = { ...settings.ai_keyboard, wifi_ssid: 'Studio', audio_host: '127.0.0.1', audio_port: port };
  const saved = await first.invoke('update_app_settings', { patch: { ai_keyboard } });
  const { speaker_sync_key: key, speaker_sync_key_epoch: epoch } = saved.ai_keyboard;
  assert.match(key, /^[0-9a-f]{64}$/);

  // The keyboard leaves the second fragment of payload block 1 unanswered once.
  const script = path.join(scratch, 'script.json');
  await writeFile(script, JSON.stringify([{ action: 'silence', opcode: 4, block: 1, fragment: 1 }]));
  peer = spawn(peerPath, ['speaker', '--tcp', '--heartbeat-to', `127.0.0.1:${port}`, '--key', key, '--epoch',
    String(epoch), '--state', path.join(scratch, 'flash.bin'), '--record', path.join(scratch, 'record.jsonl'),
    '--script', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  await eventually(async () =>
    (await first.invoke('get_ai_keyboard_speaker_assets_channel_state')) === 'ready', 'the ready channel');

  const args = (id) => ({ preferredDeviceName: 'Vellumkey AI', source: { kind: 'preset', id: 'crystal' }, operationId: id });
  const cut = first.invoke('sync_ai_keyboard_boot_sound', args('e2e-1')).catch((e) => ({ cut: String(e) }));
  // Killed once the keyboard has gone silent on block 1 (its script's one
  // silence spent), so the restarted program's sync is answered throughout.
  await eventually(async () => (await requests()).some((r) => r.block === 1 && !r.answered),
    'the keyboard silent on payload block 1');
  assert.equal((await first.stop('SIGKILL')).signal, 'SIGKILL');
  await cut;
  const before = (await requests()).length;
  const stored = (await requests()).filter((r) => r.block === 0).length;
  assert.ok(stored > 0);

  const second = await startWithPage();
  await eventually(async () => (await second.invoke('get_ai_keyboard_speaker_assets_channel_state')) === 'ready',
    'the ready channel after the restart');
  const result = await second.invoke('sync_ai_keyboard_boot_sound', args('e2e-2'));
  assert.equal(result.source_name, '晶亮启动');
  assert.equal(result.transport, 'wifi');
  assert.equal(result.generation, 1);
  const resumed = (await requests()).slice(before);
  assert.equal(resumed.filter((r) => r.block === 0).length, 0, 'block 0 sent again');
  assert.ok(resumed.some((r) => r.block === 1));

  const status = await second.invoke('read_ai_keyboard_speaker_assets_status', { preferredDeviceName: 'Vellumkey AI' });
  assert.equal(status.transport, 'wifi');
  assert.equal(status.generation, 1);
  assert.equal(status.bundle_sha256, Buffer.from(result.bundle_sha256).toString('hex'));
  const state = await second.invoke('get_ai_keyboard_speaker_assets_sync_state');
  assert.equal(state.phase, 'succeeded');
  assert.equal(state.last_device_status.source, 'status_read');
});

test('a USB sync over the bridged keyboard, and a text it sends mid-transfer is typed', async () => {
  peer?.kill('SIGTERM');
  home = path.join(scratch, 'home-usb');
  await writeFile(path.join(scratch, 'usb'), '');
  const bridge = path.join(scratch, 'keyboard.sock');
  const script = path.join(scratch, 'texts.json');
  await writeFile(script, JSON.stringify([{ text: '你好', before_request: 6 }]));
  peer = spawn(peerPath, ['speaker', '--hid-bridge', bridge, '--record', path.join(scratch, 'record-usb.jsonl'),
    '--script', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  await announced(peer, /speaker hid bridge on/, 'keyboard_peer');
  world = path.join(scratch, 'world-usb.json');
  await writeFile(world, JSON.stringify({
    permissions: { accessibility: true, input_monitoring: true },
    frontmost_app: { name: 'Notes', bundle_id: 'com.example.notes', pid: 4242 },
    hid_devices: [{
      path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00, usage: 2,
      product: 'Vellumkey AI', manufacturer: 'Marrowfen', bridge,
    }],
    tools: { hidutil, system_profiler: profiler },
  }));
  const socketPath = path.join(scratch, 'control.sock');
  const program = await startWithPage(socketPath);
  const control = await controlClient(socketPath);
  try {
    const { next: start } = await control.ask({ op: 'events', since: 1e9 });
    const result = await program.invoke('sync_ai_keyboard_boot_sound',
      { preferredDeviceName: 'Vellumkey AI', source: { kind: 'preset', id: 'minimal' }, operationId: 'usb-1' });
    assert.equal(result.transport, 'usb');
    assert.equal(result.payload_bytes, 6416);
    // The page heard every step of the operation, each one revision on.
    const states = await eventually(async () => {
      const all = await program.states();
      return all.length > 0 && all[all.length - 1].phase === 'succeeded' && all;
    }, 'the last state');
    assert.equal(states[0].phase, 'running');
    assert.equal(states[0].operation_id, 'usb-1');
    states.forEach((s, i) => assert.equal(s.revision, states[0].revision + i));
    assert.deepEqual(states[states.length - 1].result, result);
    const typed = await eventually(async () => {
      const { events } = await control.ask({ op: 'events', since: start });
      return events.find((e) => (e.kind === 'typed' || e.kind === 'pasted') && e.text === '你好');
    }, 'the text');
    assert.equal(typed.app.bundle_id, 'com.example.notes');
    const status = await program.invoke('read_ai_keyboard_speaker_assets_status', { preferredDeviceName: 'Vellumkey AI' });
    assert.equal(status.transport, 'usb');
    assert.equal(status.bundle_sha256, Buffer.from(result.bundle_sha256).toString('hex'));
  } finally {
    control.close();
  }
});
