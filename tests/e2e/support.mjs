// What every page test shares: where the build and pages are, how Chromium is
// started, how the program is started and its pages opened, how a host's
// "Main window: …" line and a peer's start-up line are read, the simulated
// world's control socket, a wait for a condition, and test() and its hooks with
// a time limit, and the teardown of what a file started.
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import path from 'node:path';
import * as nodeTest from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// node:test's test(), before() and after(), each failing once VK_TEST_TIMEOUT_MS
// (120 s) have passed unless it names its own { timeout }: a test that hangs
// fails by name and the file's after() still stops what it started. (node 20's
// --test-timeout bounds a whole file, not each test.) The slowest took 60 s on
// a heavily loaded machine.
const LIMIT_MS = Number(process.env.VK_TEST_TIMEOUT_MS) || 120000;
export const test = (name, options, fn) => (fn === undefined
  ? nodeTest.test(name, { timeout: LIMIT_MS }, options)
  : nodeTest.test(name, { timeout: LIMIT_MS, ...options }, fn));
export const before = (fn, options) => nodeTest.before(fn, { timeout: LIMIT_MS, ...options });
export const after = (fn, options) => nodeTest.after(fn, { timeout: LIMIT_MS, ...options });

// The file's after() for what it started: closes the browser and the control
// connections, ends the peers (child processes, with SIGTERM), stops the
// programs (anything with stop(), with `signal`), ends the services ({ child,
// exited }, with the same signal) and waits for them, and removes the scratch
// folder. `started()` is asked then, so it sees what before() set; any of it
// may be missing.
export function stopAfterAll(started, { signal } = {}) {
  after(async () => {
    const { browser, controls = [], peers = [], programs = [], services = [], scratch } = started();
    await browser?.close();
    for (const c of controls) c?.close();
    for (const p of peers) if (p && p.exitCode === null) p.kill('SIGTERM');
    for (const p of programs) await p?.stop(signal);
    for (const s of services) {
      if (!s) continue;
      if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill(signal ?? 'SIGTERM');
      await s.exited;
    }
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });
}

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.VK_BUILD_DIR ?? path.join(root, 'build/ci');
export const pagesDir = path.join(root, 'pages');
// The programs the page tests start: the product and the bare shell's host.
export const programPath = path.join(buildDir, 'src/app/vellumkey');
export const shellHostPath = path.join(buildDir, 'shell/testing/shell_e2e_host');
const CHROMIUM = process.env.VK_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

// A headless Chromium with a fresh profile folder; `options` go to the context
// (a device scale factor, for instance). Its waits give up after 60 s, not
// Playwright's 30: they only bound a failure, and a heavily loaded machine can
// take longer than 30 s over a page's whole list.
export async function launchBrowser(profileDir, options = {}) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, chromiumSandbox: false, ...options });
  context.setDefaultTimeout(60000);
  return context;
}

// Resolves with the origin and secret of the main window the child announces on
// standard output; rejects when it ends first or does not within `timeoutMs`.
export function mainWindowAnnounced(child, timeoutMs = 30000, describe = () => '') {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(
      () => reject(new Error(`host did not announce its main window${describe()}`)), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`host ended (${signal ?? code}) before announcing its main window${describe()}`));
    });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^Main window: (http:\/\/127\.0\.0\.1:\d+)\/index\.html#([0-9a-f]+)$/m);
      if (m) { clearTimeout(timer); resolve({ origin: m[1], secret: m[2] }); }
    });
  });
}

// Resolves with the match of `pattern` on the child's standard output (a peer's
// "listening on …" line, say); rejects when the child ends first or does not
// print it within `timeoutMs`, with what it wrote on standard error if piped.
export function announced(child, pattern, what, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start in time${err ? `: ${err.trim()}` : ''}`)),
      timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (${signal ?? code})${err ? `: ${err.trim()}` : ''}`));
    });
    child.stderr?.on('data', (c) => { err = (err + c).slice(-4000); });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(pattern);
      if (m) { clearTimeout(timer); resolve(m); }
    });
  });
}

// A mono 16-bit PCM WAV file's bytes: `seconds` of a quiet 440 Hz tone at `rate`.
export function toneWav(seconds, rate = 16000) {
  const samples = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0); out.writeUInt32LE(36 + samples * 2, 4); out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(1, 22); out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28); out.writeUInt16LE(2, 32); out.writeUInt16LE(16, 34);
  out.write('data', 36); out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) {
    out.writeInt16LE(Math.round(4000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  }
  return out;
}

// A bearer token the program reads as valid for a week (only its expiry is
// looked at), for the speech peer's --token.
export function weekToken() {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ sub: 'u-1', exp: Math.floor(Date.now() / 1000) + 7 * 86400 })}.sig`;
}

// The speech peer (built beside the program) answering from the script file
// `script` and accepting `bearer`; {child, exited, port} once it listens.
export async function startSpeechPeer(script, bearer, args = []) {
  const peerPath = path.join(buildDir, 'tests/peers/speech_service/speech_service_peer');
  const child = spawn(peerPath, ['--token', bearer, '--mode', 'scripted', '--script', script, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => { child.on('exit', resolve); });
  const [, port] = await announced(child, /listening on ws:\/\/127\.0\.0\.1:(\d+)\/ws\/connect/, 'the speech peer');
  return { child, exited, port };
}

// The editor in front in the dictation tests.
export const EDITOR = { name: 'Notes', bundle_id: 'com.example.notes', pid: 4242 };

// The simulated world of a signed-in dictation into EDITOR: every permission
// granted, one microphone playing `source` ("silence", "tone:<hz>", a WAV
// path), and the account's tokens, `bearer` the access token, in the keychain.
export const dictationWorld = (bearer, source = 'silence') => ({
  permissions: { accessibility: true, input_monitoring: true, microphone: 'granted' },
  frontmost_app: EDITOR,
  input_devices: [{ uid: 'desk', name: 'Desk Microphone', default: true, source }],
  keychain: { 'Vellumkey/auth.jwt_token': bearer, 'Vellumkey/auth.refresh_token': 'refresh-1' },
});

// A home folder whose configuration has user@example.com signed in on the
// platform at `platformUrl`, with `config`'s keys added.
export async function signedInHome(home, platformUrl, config = {}) {
  await mkdir(path.join(home, '.vellum-key'), { recursive: true });
  await writeFile(path.join(home, '.vellum-key', 'config.json'), JSON.stringify({
    config_schema_version: 1, platform_url: platformUrl,
    user_info: { user_id: 'u-1', email: 'user@example.com', nickname: null, avatar_url: null, email_verified: true,
      auth_providers: [] },
    ...config,
  }));
  return home;
}

// A loopback UDP port nobody holds at the moment of asking.
export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.on('error', reject);
    s.bind(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Starts `program` with `args` and `env` and resolves once it has announced its
// main window: the child, how it ended (`exited`), the window's address and
// secret, its standard error so far, and stop().
export async function startHost(program, args, { env = process.env, stdin = 'ignore', timeoutMs = 30000 } = {}) {
  const started = process.hrtime.bigint();
  const child = spawn(program, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const running = () => child.exitCode === null && child.signalCode === null;
  const { origin, secret } = await mainWindowAnnounced(child, timeoutMs, () => `; stderr: ${stderr}`)
    .catch((e) => { if (running()) child.kill('SIGKILL'); throw e; });
  return {
    child, exited, origin, secret, env,
    url: `${origin}/index.html#${secret}`,
    announcedMs: Number(process.hrtime.bigint() - started) / 1e6,
    stderr: () => stderr,
    running,
    // Asks it to end (SIGTERM unless told), SIGKILL after 20 s; how it ended.
    async stop(signal = 'SIGTERM') {
      if (running()) child.kill(signal);
      const timer = setTimeout(() => { if (running()) child.kill('SIGKILL'); }, 20000);
      const outcome = await exited;
      clearTimeout(timer);
      return outcome;
    },
  };
}

// The built program (or `executable`) as a person starts it, over the home
// folder `home`: no display, the agent listener on a free port, the default log
// level. `world` is the simulated world (an object, written beside the home
// folder, or a file), `control` the path of its control socket; `env` adds
// variables (undefined removes one). Besides what startHost gives: appLog(), the
// program's app.log so far ('' before it is written).
export async function startProgram({
  home, world, control, env = {}, args = [], stdin, timeoutMs, executable = programPath,
} = {}) {
  const full = { ...process.env, HOME: home, VELLUMKEY_AGENT_PORT: String(await freeUdpPort()) };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'SPDLOG_LEVEL', 'VELLUMKEY_SIM_WORLD', 'VELLUMKEY_SIM_CONTROL']) {
    delete full[name];
  }
  if (typeof world === 'object') {
    const file = path.join(path.dirname(home), `${path.basename(home)}-world.json`);
    await writeFile(file, JSON.stringify(world));
    full.VELLUMKEY_SIM_WORLD = file;
  } else if (world !== undefined) {
    full.VELLUMKEY_SIM_WORLD = world;
  }
  if (control !== undefined) full.VELLUMKEY_SIM_CONTROL = control;
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete full[name]; else full[name] = value;
  }
  const logFile = path.join(home, 'Library/Application Support/Vellumkey/logs/app.log');
  return {
    ...(await startHost(executable, args, { env: full, stdin, timeoutMs })), home,
    appLog: () => readFile(logFile, 'utf8').catch(() => ''),
  };
}

// A client of the simulated world's control socket at `socketPath`: ask() sends
// one JSON request a line and resolves with its answer, the answers coming back
// in order, one a line; close() ends the connection. Once the socket closes or
// fails, every request still waiting, and every later one, fails.
export function controlClient(socketPath) {
  return new Promise((resolve, reject) => {
    const socket = connect(socketPath);
    let buffer = '';
    let ended = null;
    const waiting = [];
    const end = (e) => {
      ended ??= e;
      for (const w of waiting.splice(0)) w.reject(ended);
    };
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      buffer += chunk;
      let at;
      while ((at = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, at);
        buffer = buffer.slice(at + 1);
        waiting.shift()?.resolve(JSON.parse(line));
      }
    });
    socket.on('error', (e) => { end(e); reject(e); });
    socket.on('close', () => end(new Error(`control socket ${socketPath} closed`)));
    socket.on('connect', () => resolve({
      ask: (request) => new Promise((ok, no) => {
        if (ended) { no(ended); return; }
        waiting.push({ resolve: ok, reject: no });
        socket.write(`${JSON.stringify(request)}\n`);
      }),
      close: () => socket.end(),
    }));
  });
}

// Polls `check` until it answers something truthy and resolves with that; fails
// naming `what` once `limitMs` have passed.
export async function eventually(check, what, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// The bare shell's host (the shell and its plug-ins, no application) over `home`.
// One run of the agent hook client beside a running program, as Claude Code
// makes one: the event's JSON on its standard input. Resolves with its exit
// code. The client may end before the whole input is written; what it did is
// checked after.
export function agentHook(env, event, { program = programPath, input = { session_id: 's1', turn_id: 't1' } } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--vellumkey-agent-hook', '--agent-event', event, '--provider', 'claude-code'],
      { env, stdio: ['pipe', 'ignore', 'ignore'] });
    child.on('error', reject);
    child.on('exit', resolve);
    child.stdin.on('error', () => {});
    child.stdin.end(JSON.stringify(input));
  });
}

export function startShellHost(home) {
  return startHost(shellHostPath, ['--home', home, '--pages', pagesDir]);
}

// A new tab of `browser` on one of the program's pages (index.html unless
// told), once its bridge is there.
export async function openPage(browser, app, page = 'index.html') {
  const tab = await browser.newPage();
  await tab.goto(`${app.origin}/${page}#${app.secret}`);
  await tab.waitForFunction(() => window.__VK__ !== undefined);
  return tab;
}

// A new tab on the overlay page whose viewport follows the overlay window's
// geometry, as the real web view's does: only then can the page paint what the
// program asks it to show (a tab of the browser's own size never can, and the
// program reloads a renderer that does not paint in time).
export async function openOverlayPage(browser, app) {
  const tab = await browser.newPage();
  await tab.exposeFunction('__vkFollowGeometry', async (g) => {
    const scale = g.scaleFactor || 1;
    await tab.setViewportSize({ width: Math.round(g.size.width / scale), height: Math.round(g.size.height / scale) });
  });
  // The window's geometry as it is now (it may not change while this page
  // lives), then each change of it.
  await tab.addInitScript(() => {
    const attach = () => {
      if (!window.__VK__) { setTimeout(attach, 5); return; }
      window.__VK__.listen('shell:window-geometry', (e) => window.__vkFollowGeometry(e.payload));
      Promise.all(['inner_size', 'scale_factor'].map((op) => window.__VK__.invoke(`plugin:window|${op}`)))
        .then(([size, scaleFactor]) => window.__vkFollowGeometry({ size, scaleFactor }), () => {});
    };
    attach();
  });
  await tab.goto(`${app.origin}/waveform.html#${app.secret}`);
  await tab.waitForFunction(() => window.__VK__ !== undefined);
  return tab;
}

// Shows the main window's section `title` (its tab in the navigation column is
// clicked) once the window has started its sections.
export async function showSection(tab, title) {
  await tab.waitForFunction(() => document.body.dataset.window === 'ready');
  await tab.getByRole('tab', { name: title, exact: true }).click();
  await tab.getByRole('tabpanel', { name: title, exact: true }).waitFor({ state: 'visible' });
}

// A new tab on the main window showing its section `title`.
export async function openSection(browser, app, title) {
  const tab = await openPage(browser, app);
  await showSection(tab, title);
  return tab;
}

// The text of what describes the control `locator` finds (its aria-describedby
// elements): the saved or error line beside a setting.
export function describedText(locator) {
  return locator.evaluate((node) => (node.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean)
    .map((id) => document.getElementById(id)?.textContent ?? '').join(' '));
}

// Waits until the line beside the control `locator` finds reads `expected`
// (a text, or a RegExp it matches); answers the text.
export async function describedAs(locator, expected, what = 'the line beside the control') {
  return eventually(async () => {
    const text = await describedText(locator);
    return (expected instanceof RegExp ? expected.test(text) : text === expected) && text;
  }, `${what} to read ${expected}`);
}
