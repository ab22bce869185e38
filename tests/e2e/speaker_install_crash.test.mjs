// The boot-sound install under kill -9, from outside: the real program syncs a
// preset to the keyboard peer (its flash kept in a state file), over Wi-Fi and
// over USB (the simulated world bridging the keyboard's HID collection to the
// peer), and is killed with SIGKILL at each point where the install commits a step on the
// keyboard: the plan sent, the transaction opened, the manifest stored, a
// payload block stored, every block stored, the commit acknowledged. The
// keyboard answers nothing to the request after the step (its script), so the
// kill lands exactly there; only for the commit the kill follows its answer,
// the program being free to get further. After each kill the keyboard holds
// the old sounds or the whole new bundle, never a mixture, and the restarted
// program reads that back and installs again: resuming the stored parts of
// the same transaction, or, once committed, taking the new bundle as its base.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, eventually, freeUdpPort, launchBrowser, openPage, programPath, startProgram,
  stopAfterAll, test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/keyboard/keyboard_peer');
const OP = { begin: 2, data: 4, query: 5, commit: 6 };

let scratch, browser, hidutil, profiler;
const programs = [];
const peers = [];

stopAfterAll(() => ({ browser, peers, programs, scratch }), { signal: 'SIGKILL' });

// The keyboard's record: one line per request it took, whole lines only (it
// may be writing the last one).
const le32 = (bytes, at) => bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] * 2 ** 24);
async function requests(dir) {
  const text = await readFile(path.join(dir, 'record.jsonl'), 'utf8').catch(() => '');
  return text.split('\n').slice(0, -1).map((line) => {
    const record = JSON.parse(line);
    const bytes = Buffer.from(record.request, 'hex');
    const opcode = bytes[4];
    const payload = opcode === OP.data && (bytes[5] & 0x20) !== 0;
    return {
      opcode,
      manifest: opcode === OP.data && !payload,
      block: payload ? Math.floor(le32(bytes, 16) / 4096) : null,
      answered: record.answers.length > 0,
    };
  });
}

// One case's world: a home folder, the keyboard peer's files, the program
// with its main page.
async function startWithPage(home, world) {
  const program = await startProgram({ home, world, env: { VELLUMKEY_KEYBOARD_AUDIO_BIND: '127.0.0.1' } });
  programs.push(program);
  const page = await openPage(browser, program);
  // A refusal comes back as an Error naming the command and the record it gave.
  program.invoke = (name, args) => page.evaluate(([n, a]) => window.__VK__.invoke(n, a)
    .then((value) => ({ value }), (error) => ({ error: JSON.stringify(error) })), [name, args])
    .then(({ value, error }) => {
      if (error !== undefined) throw new Error(`${name}: ${error}`);
      return value;
    });
  return program;
}

const syncArgs = (id) => ({ preferredDeviceName: 'Vellumkey AI', source: { kind: 'preset', id: 'crystal' },
  operationId: id });
const hex = (bytes) => Buffer.from(bytes).toString('hex');

// Starts the keyboard with `script` and the program over a new home folder,
// the keyboard reached over `carrier`; answers the running program, the
// case's folder and what a restart needs.
async function keyboardCase(name, carrier, script) {
  const dir = path.join(scratch, carrier, name);
  const home = path.join(dir, 'home');
  await mkdir(home, { recursive: true });
  await writeFile(path.join(dir, 'script.json'), JSON.stringify(script));
  const files = ['--state', path.join(dir, 'flash.bin'), '--record', path.join(dir, 'record.jsonl'),
    '--script', path.join(dir, 'script.json')];
  const world = path.join(dir, 'world.json');
  if (carrier === 'usb') {
    // The keyboard is on USB: hidutil lists it, the world bridges it to the peer.
    const bridge = path.join(dir, 'keyboard.sock');
    const peer = spawn(peerPath, ['speaker', '--hid-bridge', bridge, ...files], { stdio: ['ignore', 'pipe', 'inherit'] });
    peers.push(peer);
    await announced(peer, /speaker hid bridge on/, 'keyboard_peer');
    await writeFile(world, JSON.stringify({
      hid_devices: [{
        path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00, usage: 2,
        product: 'Vellumkey AI', manufacturer: 'Marrowfen', bridge,
      }],
      tools: { hidutil: hidutil.usb, system_profiler: profiler },
    }));
    return { dir, home, world, peer, program: await startWithPage(home, world) };
  }
  await writeFile(world, JSON.stringify({ tools: { hidutil: hidutil.none, system_profiler: profiler } }));
  const program = await startWithPage(home, world);
  const port = await freeUdpPort();
  const settings = await program.invoke('get_app_settings');
  const ai_keyboard = { ...settings.ai_keyboard, wifi_ssid: 'Studio', audio_host: '127.0.0.1', audio_port: port };
  const saved = await program.invoke('update_app_settings', { patch: { ai_keyboard } });
  const { speaker_sync_key: key, speaker_sync_key_epoch: epoch } = saved.ai_keyboard;
  const peer = spawn(peerPath, ['speaker', '--tcp', '--heartbeat-to', `127.0.0.1:${port}`, '--key', key, '--epoch',
    String(epoch), ...files], { stdio: ['ignore', 'pipe', 'inherit'] });
  peers.push(peer);
  await ready(program, carrier);
  return { dir, home, world, peer, program };
}

// The Wi-Fi speaker channel up (a USB keyboard needs none).
const ready = (program, carrier) => carrier === 'usb' || eventually(async () =>
  (await program.invoke('get_ai_keyboard_speaker_assets_channel_state')) === 'ready', 'the ready speaker channel');

const status = (program) => program.invoke('read_ai_keyboard_speaker_assets_status',
  { preferredDeviceName: 'Vellumkey AI' });
// The first read after a restart can meet the keyboard still settling the
// killed program's link, and answers "try again later"; a user would.
const statusAfterRestart = (program) => eventually(() => status(program).catch((error) => {
  if (String(error).includes('"code":"operation_failed"')) return null;
  throw error;
}), 'the status read after the restart', 40000);

// The first request after each step, left unanswered (`silent`); the kill
// comes once the keyboard has taken it. `after` checks what the restarted
// program sent in its own install.
// The plan's 640 bytes go in 7 fragments over Wi-Fi, 17 over USB.
const LAST_BEGIN_FRAGMENT = { wifi: 6, usb: 16 };
const CASES = [
  { name: 'the plan sent, its Begin not acknowledged', silent: { action: 'silence', opcode: OP.begin, fragment: 'last' },
    committed: false },
  { name: 'the transaction opened, nothing stored', silent: { action: 'silence', opcode: OP.query },
    committed: false },
  { name: 'the manifest stored', silent: { action: 'silence', opcode: OP.data, block: 0, fragment: 0 },
    committed: false, resent: (r) => assert.equal(r.filter((q) => q.manifest).length, 0, 'the manifest sent again') },
  { name: 'payload block 0 stored', silent: { action: 'silence', opcode: OP.data, block: 1, fragment: 0 },
    committed: false, resent: (r) => {
      assert.equal(r.filter((q) => q.manifest || q.block === 0).length, 0, 'stored parts sent again');
      assert.ok(r.some((q) => q.block === 1), 'block 1 sent');
    } },
  { name: 'every block stored, the commit not acknowledged', silent: { action: 'silence', opcode: OP.commit },
    committed: false, resent: (r) => assert.equal(r.filter((q) => q.opcode === OP.data).length, 0, 'data sent again') },
  // The program may get as far as recording the sync before the kill lands.
  { name: 'the commit acknowledged', killAfterCommit: true, committed: true },
  // The sync is recorded in config.json before the command answers.
  { name: 'the install answered', killAfterAnswer: true, committed: true, recorded: true },
];

// What config.json says was last synchronised (null: nothing).
async function lastSynced(home) {
  const config = JSON.parse(await readFile(path.join(home, '.vellum-key/config.json'), 'utf8'));
  return config.speaker_boot_sound?.last_synced_source ?? null;
}

// What a whole install leaves on a new keyboard, and what a new keyboard
// holds, for the cases to compare (the same on both carriers).
let oldBundle, newBundle;
before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-speaker-crash-'));
  hidutil = { none: path.join(scratch, 'hidutil-none'), usb: path.join(scratch, 'hidutil-usb') };
  profiler = path.join(scratch, 'system_profiler');
  await writeFile(hidutil.none, '#!/bin/sh\nexit 0\n');
  await writeFile(hidutil.usb, '#!/bin/sh\necho \'{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB",'
    + '"Product":"Vellumkey AI","IORegistryEntryID":42}\'\nexit 0\n');
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  for (const tool of [hidutil.none, hidutil.usb, profiler]) await chmod(tool, 0o755);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));

  const reference = await keyboardCase('reference', 'wifi', []);
  const whole = await reference.program.invoke('sync_ai_keyboard_boot_sound', syncArgs('reference'));
  assert.equal(whole.generation, 1);
  newBundle = hex(whole.bundle_sha256);
  const empty = await status((await keyboardCase('empty', 'wifi', [])).program);
  assert.equal(empty.generation, 0);
  oldBundle = empty.bundle_sha256;
  assert.notEqual(oldBundle, newBundle);
  for (const p of programs.splice(0)) await p.stop('SIGTERM');
  for (const p of peers.splice(0)) p.kill('SIGTERM');
});

for (const carrier of ['wifi', 'usb']) {
  for (const c of CASES) {
    test(`${carrier}: a boot-sound install killed at "${c.name}" leaves the old sounds or the whole new ones`,
      async () => {
        const silent = c.silent?.fragment === 'last' ? { ...c.silent, fragment: LAST_BEGIN_FRAGMENT[carrier] } : c.silent;
        const { dir, home, world, program, peer } = await keyboardCase(c.name.replace(/[^a-z0-9]+/g, '-'), carrier,
          silent ? [silent] : []);
        const cut = program.invoke('sync_ai_keyboard_boot_sound', syncArgs('cut')).catch((e) => ({ cut: String(e) }));
        if (c.killAfterAnswer) {
          const answered = await cut;
          assert.equal(answered.generation, 1);
          assert.equal(answered.transport, carrier);
        } else {
          await eventually(async () => (await requests(dir)).some((q) => (c.killAfterCommit
            ? q.opcode === OP.commit && q.answered
            : q.opcode === silent.opcode && !q.answered)), 'the keyboard at the step');
        }
        assert.equal((await program.stop('SIGKILL')).signal, 'SIGKILL');
        await cut;
        const recorded = await lastSynced(home);
        if (c.recorded ?? !c.committed) {
          assert.deepEqual(recorded, c.committed ? { kind: 'preset', id: 'crystal' } : null, 'the sync recorded');
        }
        const seen = (await requests(dir)).length;

        const restarted = await startWithPage(home, world);
        await ready(restarted, carrier);
        const held = await statusAfterRestart(restarted);
        assert.equal(held.transport, carrier);
        assert.equal(held.generation, c.committed ? 1 : 0, 'the generation read back');
        assert.equal(held.bundle_sha256, c.committed ? newBundle : oldBundle, 'the bundle read back');

        const again = await restarted.invoke('sync_ai_keyboard_boot_sound', syncArgs('again'));
        assert.equal(again.transport, carrier);
        assert.equal(again.generation, c.committed ? 2 : 1, 'the generation installed after the restart');
        if (!c.committed) assert.equal(hex(again.bundle_sha256), newBundle, 'the bundle installed');
        c.resent?.((await requests(dir)).slice(seen));
        const installed = await status(restarted);
        assert.equal(installed.generation, again.generation);
        assert.equal(installed.bundle_sha256, hex(again.bundle_sha256));
        await restarted.stop('SIGTERM');
        peer.kill('SIGTERM');
      });
  }
}
