// Memory over a long run: the built program against its local stand-ins (as
// `scripts/run --local` runs it: the platform and speech peers, the simulated
// editor in front, the main page in headless Chromium), dictating the spoken
// "hello world" again and again. Every 100 dictations one line gives the
// program's resident memory (VmRSS), its peak (VmHWM), its threads and open
// descriptors; at the end the growth from the first line to the last.
//
//   node bench/dictation_soak.mjs [--build-dir DIR] [--dictations N] [--every N]
//
// It takes a while (about 2.5 s a dictation), so it is run by hand, not by
// scripts/test or scripts/bench; the build folder (VK_BUILD_DIR, else build/ci)
// needs vellumkey and the two peers built. A dictation: the push-to-talk key
// goes down, the microphone plays the sentence once the recording listens, the
// key comes up after it, and the next one starts once the text has reached the
// editor and the recording is idle again. A dictation whose text does not
// arrive counts as missed (and is reported) but the run goes on.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freeUdpPort } from '../tests/e2e/support.mjs';
import { startLocal } from '../scripts/local_run.mjs';
import { processFigures, soakOptions } from './soak.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SENTENCE = 'hello world';

function parseArgs(argv) {
  const options = soakOptions(argv, { buildDir: process.env.VK_BUILD_DIR ?? path.join(root, 'build/ci'), dictations: 2000, every: 100 });
  if (!(options.dictations > 0) || !(options.every > 0)) throw new Error('--dictations and --every are counts');
  return options;
}

// The sentence's length in milliseconds, from its WAV header (PCM: the data
// chunk's size over the byte rate).
function wavMs(file) {
  const bytes = readFileSync(file);
  const byteRate = bytes.readUInt32LE(28);
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') return Math.ceil((Math.min(size, bytes.length - at - 8) / byteRate) * 1000);
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > deadline) return false;
    await sleep(5);
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const program = path.join(options.buildDir, 'src/app/vellumkey');
  if (!existsSync(program)) throw new Error(`build the program and the peers first: ${program} is missing`);
  const scratch = await mkdtemp(path.join(tmpdir(), 'vk-soak-'));
  const vocabulary = path.join(scratch, 'vocabulary.txt');
  await writeFile(vocabulary, `${SENTENCE}\n`);
  const wav = path.join(scratch, 'sentence.wav');
  execFileSync('espeak-ng', ['-s', '140', '-w', wav, SENTENCE], { stdio: 'ignore' });
  const sentenceMs = wavMs(wav);

  const local = await startLocal({ buildDir: options.buildDir, vocabulary, wav, agentPort: await freeUdpPort() });
  const stop = async () => {
    await local.stop();
    await rm(scratch, { recursive: true, force: true });
  };
  process.on('SIGINT', () => { stop().finally(() => process.exit(130)); });
  try {
    const status = async () => (await local.invoke('get_recording_status'))?.type;
    let { next: since } = await local.events(0);
    const lines = [];
    let missed = 0;
    const started = Date.now();
    console.log(`soak: ${options.dictations} dictations of "${SENTENCE}" (${sentenceMs} ms), program pid ${local.pid}`);
    const report = (n) => {
      const f = processFigures(local.pid);
      lines.push({ n, ...f });
      console.log(`dictations=${n} rss_kb=${f.rssKb} hwm_kb=${f.hwmKb} threads=${f.threads} fds=${f.fds} ` +
        `missed=${missed} elapsed_s=${Math.round((Date.now() - started) / 1000)}`);
    };
    report(0);
    for (let n = 1; n <= options.dictations; ++n) {
      await local.press({ play: false });
      if (local.toggle) await local.release();
      if (!(await until(async () => (await status()) === 'Listening', 20000))) throw new Error(`dictation ${n}: no recording`);
      await local.play();
      await sleep(sentenceMs + 300);
      if (local.toggle) await local.press({ play: false });
      await local.release();
      const delivered = await until(async () => {
        const answer = await local.events(since);
        since = answer.next;
        return answer.events.some((e) => e.kind === 'typed' || e.kind === 'pasted');
      }, 20000);
      if (!delivered) ++missed;
      if (!(await until(async () => (await status()) === 'Idle', 20000))) throw new Error(`dictation ${n}: not idle`);
      if (n % options.every === 0) report(n);
    }
    const first = lines.find((l) => l.n >= options.every) ?? lines[0];
    const last = lines[lines.length - 1];
    console.log(`soak: rss ${first.rssKb} kB at ${first.n} -> ${last.rssKb} kB at ${last.n} ` +
      `(${((last.rssKb - first.rssKb) / 1024).toFixed(1)} MB), threads ${first.threads} -> ${last.threads}, ` +
      `fds ${first.fds} -> ${last.fds}, missed ${missed}`);
  } finally {
    await stop();
  }
}

main().catch((e) => { console.error(`dictation soak: ${e.message}`); process.exit(1); });
