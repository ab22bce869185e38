// Memory over many boot-sound syncs: the built program with its main page in
// headless Chromium and the keyboard peer's speaker bridged to the simulated
// world's USB keyboard, syncing a built-in preset again and again, then the
// user's own WAV file (decoded on each sync, so the decoder is loaded from the
// first one on). Every N syncs one line gives the program's resident memory
// (VmRSS), its peak (VmHWM), its threads and open descriptors; at the end the
// growth of each half from its first line to its last.
//
//   node bench/speaker_soak.mjs [--build-dir DIR] [--syncs N] [--imports N] [--every N] [--executable PATH]
//
// It is run by hand, not by scripts/test or scripts/bench; the build folder
// (VK_BUILD_DIR, else build/ci) needs vellumkey and the keyboard peer.
// --executable runs the program through a wrapper (a heap profiler, say) that
// is given the program's arguments and whose pid is the program's.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { announced, launchBrowser, openPage, startProgram, toneWav } from '../tests/e2e/support.mjs';
import { processFigures, soakOptions } from './soak.mjs';

function parseArgs(argv) {
  const options = soakOptions(argv, {
    buildDir: process.env.VK_BUILD_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../build/ci'),
    syncs: 300, imports: 100, every: 100, executable: null,
  });
  if (!(options.every > 0)) throw new Error('--every is a count');
  return options;
}

// The program's own pid: the child's, or under a wrapper the first descendant
// running vellumkey.
function programPid(pid) {
  const comm = (p) => readFileSync(`/proc/${p}/comm`, 'utf8').trim();
  const children = (p) => readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try { return readFileSync(`/proc/${d}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1] === String(p); } catch { return false; }
  });
  for (let queue = [String(pid)]; queue.length;) {
    const p = queue.shift();
    if (comm(p) === 'vellumkey') return Number(p);
    queue.push(...children(p));
  }
  throw new Error(`no vellumkey under pid ${pid}`);
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const program = path.join(options.buildDir, 'src/app/vellumkey');
  const peerPath = path.join(options.buildDir, 'tests/peers/keyboard/keyboard_peer');
  for (const p of [program, peerPath]) if (!existsSync(p)) throw new Error(`build first: ${p} is missing`);
  const scratch = await mkdtemp(path.join(tmpdir(), 'vk-speaker-soak-'));
  const hidutil = path.join(scratch, 'hidutil');
  const profiler = path.join(scratch, 'system_profiler');
  await writeFile(hidutil, '#!/bin/sh\necho \'{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB",'
    + '"Product":"Vellumkey AI","IORegistryEntryID":42}\'\nexit 0\n');
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);
  const sound = path.join(scratch, 'chime.wav');
  await writeFile(sound, toneWav(1));
  const bridge = path.join(scratch, 'keyboard.sock');
  const peer = spawn(peerPath, ['speaker', '--hid-bridge', bridge], { stdio: ['ignore', 'pipe', 'inherit'] });
  let app, browser;
  const stop = async () => {
    await browser?.close().catch(() => {});
    await app?.stop().catch(() => {});
    peer.kill('SIGTERM');
    await rm(scratch, { recursive: true, force: true });
  };
  process.on('SIGINT', () => { stop().finally(() => process.exit(130)); });
  try {
    await announced(peer, /speaker hid bridge on/, 'keyboard_peer');
    app = await startProgram({
      home: path.join(scratch, 'home'),
      world: {
        hid_devices: [{ path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006,
          usage_page: 0xff00, usage: 2, product: 'Vellumkey AI', manufacturer: 'Marrowfen', bridge }],
        tools: { hidutil, system_profiler: profiler },
      },
      ...(options.executable ? { executable: options.executable } : {}),
    });
    browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
    const page = await openPage(browser, app);
    const invoke = (name, args) => page.evaluate(([n, a]) => window.__VK__.invoke(n, a), [name, args]);
    const pid = programPid(app.child.pid);
    const lines = [];
    const started = Date.now();
    const report = (kind, n) => {
      const f = processFigures(pid);
      lines.push({ kind, n, ...f });
      console.log(`${kind}=${n} rss_kb=${f.rssKb} hwm_kb=${f.hwmKb} threads=${f.threads} fds=${f.fds} ` +
        `elapsed_s=${Math.round((Date.now() - started) / 1000)}`);
    };
    const run = async (kind, count, source) => {
      report(kind, 0);
      for (let n = 1; n <= count; ++n) {
        const result = await invoke('sync_ai_keyboard_boot_sound',
          { preferredDeviceName: 'Vellumkey AI', source, operationId: `${kind}-${n}` });
        if (result?.transport !== 'usb') throw new Error(`${kind} ${n}: ${JSON.stringify(result)}`);
        if (n % options.every === 0) report(kind, n);
      }
    };
    console.log(`soak: ${options.syncs} syncs of a preset, then ${options.imports} of a WAV file, pid ${pid}`);
    await run('syncs', options.syncs, { kind: 'preset', id: 'minimal' });
    await run('imports', options.imports, { kind: 'file', path: sound });
    for (const kind of ['syncs', 'imports']) {
      const mine = lines.filter((l) => l.kind === kind);
      if (mine.length < 3) continue;
      // From the first report after the first round, so that what a first sync
      // or import sets up once does not count as growth.
      const first = mine[1];
      const last = mine[mine.length - 1];
      const per = ((last.rssKb - first.rssKb) / (last.n - first.n)).toFixed(1);
      console.log(`soak: ${kind}: rss ${first.rssKb} kB at ${first.n} -> ${last.rssKb} kB at ${last.n} ` +
        `(${per} kB each), threads ${first.threads} -> ${last.threads}, fds ${first.fds} -> ${last.fds}`);
    }
  } finally {
    await stop();
  }
}

main().catch((e) => { console.error(`speaker soak: ${e.message}`); process.exit(1); });
