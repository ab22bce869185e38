// The boot-sound install under kill -9, from outside: the real program syncs a
// preset to the keyboard peer over Wi-Fi (its flash kept in a state file) and
// is killed with SIGKILL at each point where the install commits a step on the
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
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  after, before, buildDir, eventually, freeUdpPort, launchBrowser, openPage, programPath, startProgram, test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/keyboard/keyboard_peer');
const OP = { begin: 2, data: 4, query: 5, commit: 6 };

let scratch, browser, world;
const programs = [];
const peers = [];

after(async () => {
  await browser?.close();
  for (const p of peers) if (p.exitCode === null) p.kill('SIGTERM');
  for (const p of programs) await p.stop('SIGKILL');
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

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
async function startWithPage(home) {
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

// Sets up the keyboard's Wi-Fi in a new home folder and starts the keyboard
// with `script`; answers the running program and the case's folder.
async function keyboardCase(name, script) {
  const dir = path.join(scratch, name);
  const home = path.join(dir, 'home');
  await mkdir(home, { recursive: true });
  const program = await startWithPage(home);
  const port = await freeUdpPort();
  const settings = await program.invoke('get_app_settings');
  const ai_keyboard = { ...settings.ai_keyboard, wifi_ssid: 'Studio', audio_host: '127.0.0.1', audio_port: port };
  const saved = await program.invoke('update_app_settings', { patch: { ai_keyboard } });
  const { speaker_sync_key: key, speaker_sync_key_epoch: epoch } = saved.ai_keyboard;
  await writeFile(path.join(dir, 'script.json'), JSON.stringify(script));
  const peer = spawn(peerPath, ['speaker', '--tcp', '--heartbeat-to', `127.0.0.1:${port}`, '--key', key, '--epoch',
    String(epoch), '--state', path.join(dir, 'flash.bin'), '--record', path.join(dir, 'record.jsonl'),
    '--script', path.join(dir, 'script.json')], { stdio: ['ignore', 'pipe', 'inherit'] });
  peers.push(peer);
  await ready(program);
  return { dir, home, program, peer };
}

const ready = (program) => eventually(async () =>
  (await program.invoke('get_ai_keyboard_speaker_assets_channel_state')) === 'ready', 'the ready speaker channel');

const status = (program) => program.invoke('read_ai_keyboard_speaker_assets_status',
  { preferredDeviceName: 'Vellumkey AI' });

// The first request after each step, left unanswered (`silent`); the kill
// comes once the keyboard has taken it. `after` checks what the restarted
// program sent in its own install.
const CASES = [
  { name: 'the plan sent, its Begin not acknowledged', silent: { action: 'silence', opcode: OP.begin, fragment: 6 },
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
// holds, for the cases to compare.
let oldBundle, newBundle;
before(async () => {
  for (const p of [programPath, peerPath]) assert.ok(existsSync(p), `build first: ${p} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-speaker-crash-'));
  // No keyboard on USB: the system tools find none.
  const hidutil = path.join(scratch, 'hidutil');
  const profiler = path.join(scratch, 'system_profiler');
  await writeFile(hidutil, '#!/bin/sh\nexit 0\n');
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);
  world = path.join(scratch, 'world.json');
  await writeFile(world, JSON.stringify({ tools: { hidutil, system_profiler: profiler } }));
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
  const reference = await keyboardCase('reference', []);
  const whole = await reference.program.invoke('sync_ai_keyboard_boot_sound', syncArgs('reference'));
  assert.equal(whole.generation, 1);
  newBundle = hex(whole.bundle_sha256);
  const empty = await status((await keyboardCase('empty', [])).program);
  assert.equal(empty.generation, 0);
  oldBundle = empty.bundle_sha256;
  assert.notEqual(oldBundle, newBundle);
  for (const p of programs.splice(0)) await p.stop('SIGTERM');
  for (const p of peers.splice(0)) p.kill('SIGTERM');
});

for (const c of CASES) {
  test(`a boot-sound install killed at "${c.name}" leaves the old sounds or the whole new ones`, async () => {
    const { dir, home, program, peer } = await keyboardCase(c.name.replace(/[^a-z0-9]+/g, '-'),
      c.silent ? [c.silent] : []);
    const cut = program.invoke('sync_ai_keyboard_boot_sound', syncArgs('cut')).catch((e) => ({ cut: String(e) }));
    if (c.killAfterAnswer) {
      assert.equal((await cut).generation, 1);
    } else {
      await eventually(async () => (await requests(dir)).some((q) => (c.killAfterCommit
        ? q.opcode === OP.commit && q.answered
        : q.opcode === c.silent.opcode && !q.answered)), 'the keyboard at the step');
    }
    assert.equal((await program.stop('SIGKILL')).signal, 'SIGKILL');
    await cut;
    const recorded = await lastSynced(home);
    if (c.recorded ?? !c.committed) {
      assert.deepEqual(recorded, c.committed ? { kind: 'preset', id: 'crystal' } : null, 'the sync recorded');
    }
    const seen = (await requests(dir)).length;

    const restarted = await startWithPage(home);
    await ready(restarted);
    const held = await status(restarted);
    assert.equal(held.generation, c.committed ? 1 : 0, 'the generation read back');
    assert.equal(held.bundle_sha256, c.committed ? newBundle : oldBundle, 'the bundle read back');

    const again = await restarted.invoke('sync_ai_keyboard_boot_sound', syncArgs('again'));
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
