// The program against local stand-ins of its services: the platform-server peer
// with one local account, the speech-service peer recognising what it hears,
// and a simulated world whose frontmost application is an editor. The program
// is configured through its own commands from its main page (opened here in
// headless Chromium, where the push-to-talk controller runs), exactly as a user's
// page would. `scripts/run --local` runs main() below in a terminal; the
// whole-program test imports startLocal().
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { announced, controlClient, launchBrowser, root, startProgram } from '../tests/e2e/support.mjs';

const MIC_UID = 'local-microphone';
const EDITOR = { name: 'Editor', bundle_id: 'com.vellumkey.local.editor', pid: 4100 };
// The access tokens the platform peer issues are numbered; the speech peer admits
// the first ones (a login and its renewals).
const ISSUED_TOKENS = 64;
const PLATFORM_TOKEN_EXP = 4102444800;
const SENTENCE = 'hello world';
// How long the main window has no page before the run's own page takes it back
// (a tab being reloaded comes back sooner).
const RECLAIM_AFTER_MS = 2000;

const b64url = (text) => Buffer.from(text).toString('base64url');
// The platform peer's n-th access token.
export function issuedToken(n) {
  return `${b64url('{"alg":"none","typ":"JWT"}')}.${b64url(`{"exp":${PLATFORM_TOKEN_EXP},"jti":${n},"sub":"u-1"}`)}` +
    '.c2lnbmF0dXJl';
}

const exited = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
  else child.on('exit', (code, signal) => resolve({ code, signal }));
});

async function waitForSocket(socketPath, program, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try { return await controlClient(socketPath); } catch (e) {
      if (!program.running() || Date.now() > deadline) throw new Error(`the control socket did not open: ${e.message}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// Whether the machine has a capture device PortAudio would open as its default.
function machineHasCaptureDevice() {
  try { return /capture/.test(readFileSync('/proc/asound/pcm', 'utf8')); } catch { return false; }
}

// A spoken "hello world", made once with espeak-ng and kept beside the build.
async function sentenceWav(buildDir) {
  const file = path.join(buildDir, 'local-run', 'hello-world.wav');
  if (!existsSync(file)) {
    await mkdir(path.dirname(file), { recursive: true });
    execFileSync('espeak-ng', ['-s', '140', '-w', file, SENTENCE], { stdio: 'ignore' });
  }
  return file;
}

// Starts the peers, the program and its page. Options: buildDir, wav (a WAV the
// microphone plays at each press; default: the machine's capture device, else
// the spoken sentence), vocabulary (a file of the words the recogniser hears),
// home (default: a temporary one), world (more keys of the simulated world: a
// keyboard, tools), log (one line of progress).
export async function startLocal(options = {}) {
  const buildDir = options.buildDir ?? path.join(root, 'build/default');
  const log = options.log ?? (() => {});
  const run = await mkdtemp(path.join(tmpdir(), 'vellumkey-local-'));
  await chmod(run, 0o700);
  const children = [];
  const state = { run, children, browser: null, control: null, program: null };
  const stopAll = async () => stopLocal(state);
  try {
    // The one local account, kept only in this run's folder.
    const credentials = { email: 'local@vellumkey.test', password: randomBytes(18).toString('base64url') };
    const accountFile = path.join(run, 'account.json');
    await writeFile(accountFile, JSON.stringify(credentials), { mode: 0o600 });

    const vocabulary = options.vocabulary ?? path.join(run, 'vocabulary.txt');
    if (!options.vocabulary) await writeFile(vocabulary, `${SENTENCE}\n`);
    const speechArgs = ['--mode', 'recognising', '--vocabulary', vocabulary, '--record', path.join(run, 'speech.jsonl')];
    for (let n = 1; n <= ISSUED_TOKENS; ++n) speechArgs.push('--token', issuedToken(n));
    const speech = spawn(path.join(buildDir, 'tests/peers/speech_service/speech_service_peer'), speechArgs,
      { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(speech);
    const [, speechPort] = await announced(speech, /listening on ws:\/\/127\.0\.0\.1:(\d+)/, 'the speech-service peer');
    state.speechStartedAt = performance.now();
    state.speechRecord = path.join(run, 'speech.jsonl');

    const platform = spawn(path.join(buildDir, 'tests/peers/platform_server/platform_server_peer'),
      ['--speech-service-port', speechPort, '--account', accountFile], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(platform);
    const [, platformPort] = await announced(platform, /listening on http:\/\/127\.0\.0\.1:(\d+)/,
      'the platform-server peer');

    let source = 'silence';
    let inputDevices;
    let wav = options.wav;
    if (!wav && machineHasCaptureDevice()) {
      inputDevices = 'portaudio';
    } else {
      wav ??= await sentenceWav(buildDir);
      inputDevices = [{ uid: MIC_UID, name: 'Local microphone', default: true, sample_rate: 48000, channels: 1,
        format: 'f32', source }];
    }
    state.wav = inputDevices === 'portaudio' ? null : wav;
    const world = path.join(run, 'world.json');
    await writeFile(world, JSON.stringify({
      permissions: { accessibility: true, input_monitoring: true, microphone: 'granted' },
      frontmost_app: EDITOR,
      input_devices: inputDevices,
      ...options.world,
    }));
    const home = options.home ?? path.join(run, 'home');
    await mkdir(home, { recursive: true });
    const socketPath = path.join(run, 'control.sock');
    // The agent listener on its usual port unless told, and the log level the
    // developer asks for.
    const program = await startProgram({
      home, world, control: socketPath, executable: path.join(buildDir, 'src/app/vellumkey'), timeoutMs: 20000,
      env: {
        VELLUMKEY_SIM_PASTEBOARD: path.join(run, 'pasteboard'),
        VELLUMKEY_AGENT_PORT: options.agentPort ? String(options.agentPort) : process.env.VELLUMKEY_AGENT_PORT,
        SPDLOG_LEVEL: process.env.SPDLOG_LEVEL,
      },
    });
    state.program = program;
    const mainUrl = program.url;
    state.control = await waitForSocket(socketPath, program);

    // The main page, where push-to-talk runs; then the program is pointed at the
    // peers and signed in through its own commands.
    // Ctrl-C and SIGTERM go through stopLocal, not Playwright's own handlers,
    // which would end this process before the program, the peers and the run's
    // folder are dealt with.
    state.browser = await launchBrowser(path.join(run, 'chromium-profile'),
      { handleSIGINT: false, handleSIGTERM: false });
    const page = await state.browser.newPage();
    state.page = page;
    // The finals the page sees, kept here across its reloads.
    const finals = [];
    await page.exposeFunction('__localFinal', (payload) => { finals.push({ at: Date.now(), payload }); });
    // A browser tab opened on the printed address becomes the window's page and
    // this one waits (sending nothing); once the window has had no page for a
    // moment (the tab closed, not reloaded) this one takes it back, so the
    // push-to-talk controller always runs in one page.
    await page.exposeFunction('__localPageState', (pageState) => {
      clearTimeout(state.reclaim);
      if (pageState !== 'free' || state.stopped) return;
      state.reclaim = setTimeout(() => {
        if (!state.stopped) reclaim(page).catch((e) => log(`could not take the main window back: ${e.message}`));
      }, RECLAIM_AFTER_MS);
    });
    page.on('load', () => { watchPage(page).catch(() => {}); });
    await page.goto(program.url);
    await page.waitForFunction(() => window.__VK__ !== undefined);
    const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__VK__.invoke(c, a), [cmd, args]);
    await invoke('set_platform_config', { platformUrl: `ws://127.0.0.1:${platformPort}` });
    await invoke('login', credentials);
    if (!(await invoke('get_onboarding_completed'))) await invoke('set_onboarding_completed');
    // The page's controller picks the session up; a reload shows the signed-in state.
    await reclaim(page);
    finals.length = 0;
    const settings = await invoke('get_app_settings');
    log(`ready: ${mainUrl}`);
    return {
      mainUrl, credentials, invoke, page, settings, program,
      pid: program.child.pid,
      control: state.control,
      hotkey: settings.unified_hotkey ?? 'RightMeta',
      toggle: settings.hotkey_mode === 'toggle',
      // The key goes down; the microphone starts playing the WAV if there is one.
      async press({ play = true } = {}) {
        if (state.wav && play) await state.control.ask({ op: 'mic', uid: MIC_UID, source: state.wav });
        state.pressedAt = performance.now();
        return state.control.ask({ op: 'key', key: this.hotkey, down: true });
      },
      release() { return state.control.ask({ op: 'key', key: this.hotkey, down: false }); },
      // The microphone starts playing the WAV now (after a press without it).
      async play() {
        if (state.wav) await state.control.ask({ op: 'mic', uid: MIC_UID, source: state.wav });
      },
      async editorText() { return (await state.control.ask({ op: 'frontmost' })).value ?? ''; },
      async events(since) { return state.control.ask({ op: 'events', since }); },
      // The finals this run's own page has seen.
      finals() { return [...finals]; },
      // Milliseconds from the last press to the first audio frame at the speech peer.
      async pressToFirstFrameMs() {
        const lines = (await readFile(state.speechRecord, 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
        const pressedUs = (state.pressedAt - state.speechStartedAt) * 1000;
        const first = lines.find((e) => e.kind === 'binary' && e.t_us >= pressedUs);
        return first ? (first.t_us - pressedUs) / 1000 : null;
      },
      stop: stopAll,
    };
  } catch (e) {
    await stopAll();
    throw e;
  }
}

// Loads the run's page afresh (which takes the main window) and waits until the
// program has acknowledged its hotkey registration: a press before that would
// be dropped.
async function reclaim(page) {
  await page.reload();
  await page.waitForFunction(() => window.__VK__ !== undefined);
  await page.waitForFunction(() => document.querySelector('#home')?.dataset.hotkeys === 'registered', null,
    { timeout: 20000 });
}

// After each load of the run's page: its finals and its page state come here.
function watchPage(page) {
  return page.evaluate(() => {
    window.__VK__.listen('stt-final', (e) => window.__localFinal(e.payload));
    window.__VK__.onPageState((s) => window.__localPageState(s));
  });
}

// Quits the program through its tray's quit item, then the peers; removes the
// run's folder (the account file with it). Nothing is left running.
export async function stopLocal(state) {
  if (state.stopped) return;
  state.stopped = true;
  clearTimeout(state.reclaim);
  const { program } = state;
  let quit = false;
  try {
    if (program?.running() && state.browser) {
      const tray = await state.browser.newPage();
      await tray.goto(`${program.origin}/_shell/tray#${program.secret}`);
      await tray.getByRole('button', { name: '退出' }).click({ timeout: 5000 });
      quit = true;
    }
  } catch { /* the program goes down below regardless */ }
  state.control?.close();
  if (program) {
    // Quit through the tray, else asked to end; killed after 10 s either way.
    const timer = setTimeout(() => program.stop('SIGKILL'), 10000);
    await (quit ? program.exited : program.stop());
    clearTimeout(timer);
  }
  await state.browser?.close().catch(() => {});
  for (const child of state.children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited(child);
    clearTimeout(timer);
  }
  await rm(state.run, { recursive: true, force: true });
}

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`missing value after ${a}`);
      return argv[++i];
    };
    if (a === '--wav') options.wav = path.resolve(value());
    else if (a === '--vocabulary') options.vocabulary = path.resolve(value());
    else if (a === '--build-dir') options.buildDir = path.resolve(value());
    else if (a === '--home') options.home = path.resolve(value());
    else throw new Error(`unknown option ${a}`);
  }
  return options;
}

async function main() {
  let options;
  try { options = parseArgs(process.argv.slice(2)); } catch (e) {
    console.error(`scripts/run --local: ${e.message}\n` +
      'usage: scripts/run --local [--wav FILE] [--vocabulary FILE] [--home DIR]');
    process.exit(2);
  }
  const local = await startLocal({ ...options, log: (line) => console.log(line) });
  console.log(`Main window: ${local.mainUrl}`);
  console.log('Opening it in a browser makes that tab the main window: this run\'s own page steps aside, and takes ' +
    'the window back when the tab is closed. Dictations are typed into the editor once, whichever page has it.');
  console.log(`local account: ${local.credentials.email} / ${local.credentials.password}`);
  console.log(local.toggle ? 'Enter starts or stops a dictation; Ctrl-C quits.'
    : 'Enter holds the push-to-talk key, Enter again lets it go; Ctrl-C quits.');

  let down = false;
  let since = 0;
  let stopping = false;
  const poll = setInterval(async () => {
    try {
      const answer = await local.events(since);
      since = answer.next;
      if (answer.events.some((e) => e.kind === 'typed' || e.kind === 'pasted')) {
        console.log(`editor: ${await local.editorText()}`);
      }
    } catch { /* the program is going away */ }
  }, 200);
  const quit = async () => {
    if (stopping) return;
    stopping = true;
    clearInterval(poll);
    console.log('quitting…');
    await local.stop();
    process.exit(0);
  };
  process.on('SIGINT', quit);
  process.on('SIGTERM', quit);
  const lines = createInterface({ input: process.stdin });
  lines.on('line', async () => {
    if (local.toggle) {
      await local.press({ play: !down });
      await local.release();
      down = !down;
      console.log(down ? '(dictating: speak, then Enter)' : '(stopped)');
      return;
    }
    if (!down) await local.press(); else await local.release();
    down = !down;
    console.log(down ? '(key held: speak, then Enter)' : '(key released)');
  });
  lines.on('close', quit);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => { console.error(`scripts/run --local: ${e.message}`); process.exit(1); });
}
