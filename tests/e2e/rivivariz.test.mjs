// The real program's cloud-task monitor, with a USB keyboard in its world and
// the platform-server peer behind its platform address: once the user has
// signed in, a cloud task that starts working and then completes lights the
// keyboard as running and then as completed, the page's runtime status lists
// "rivivariz" among the providers heard from, and disconnecting the
// integration while another task works sends that task's idle and forgets the
// provider.
//
// The peer answers the task snapshots in order (the scripted answers are used
// up one by one): nothing yet (the baseline), task-a working, task-a completed
// three times (a completion stays shown for 8 s and a task that starts running
// meanwhile does not replace it; the third leaves room for a loaded machine),
// then task-b working from there on. The monitor polls every 5 s while
// connected, so the whole run takes about 40 s of real time.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, controlClient, eventually, launchBrowser, openPage, programPath, startProgram,
  stopAfterAll, test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/platform_server/platform_server_peer');
const RUNTIME = '/api/integrations/rivivariz/runtime';
const INTEGRATION = '/api/integrations/rivivariz';
const KEYBOARD = {
  path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00, usage: 2,
  product: 'Vellumkey AI', manufacturer: 'Marrowfen',
};

let scratch, home, record, peer, app, control, browser, main;

const runtime = (tasks) => JSON.stringify({
  available: true, connected: true, authorization_pending: false, reauthorization_required: false,
  scope: 'tasks:read', tasks,
});
const task = (id, status) => ({ task_id: id, status, updated_at: '2026-12-16T06:00:00Z' });
// How long each wait may take: the monitor polls only every 5 s.
const WAIT_MS = 60000;

const exited = (child) => new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

const recorded = async () => (await readFile(record, 'utf8').catch(() => '')).trim().split('\n').filter(Boolean)
  .map((l) => JSON.parse(l));
const invoke = (name, args) => main.evaluate(([n, a]) => window.__VK__.invoke(n, a).then(
  (value) => ({ value }), (error) => ({ error })), [name, args]);

async function reportsSince(since) {
  const answer = await control.ask({ op: 'hid_feature_log', path: KEYBOARD.path, since });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer;
}

// FNV-1a (32 bits) of the source, as the report carries it (little-endian).
function sourceHash(source) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(source, 'utf8')) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return Buffer.from(new Uint32Array([h]).buffer).toString('hex');
}
const le32 = (hex) => parseInt(hex.match(/../g).reverse().join(''), 16);
// Report id 0x12, then 1, the state, 0 0, the sequence, 8000 ms shown, the source's hash.
function readReport(hex) {
  assert.equal(hex.length, 34, hex);
  return { head: hex.slice(0, 10), sequence: le32(hex.slice(10, 18)), shown: hex.slice(18, 26), hash: hex.slice(26) };
}

// Waits for `count` reports from the `since`-th on; each with when it was seen.
async function nextReports(since, count, what) {
  const seen = [];
  let at = since;
  try {
    await eventually(async () => {
      const { reports, next } = await reportsSince(at);
      for (const r of reports) seen.push({ ...readReport(r), at: Date.now() });
      at = next;
      return seen.length >= count;
    }, what, WAIT_MS);
  } catch (e) {
    const agentLines = (await app.appLog()).split('\n').filter((l) => /Agent|RiviVariz/.test(l)).join('\n');
    throw new Error(`${e.message}; reports seen: ${JSON.stringify(seen)}\n${agentLines}`);
  }
  return { reports: seen, next: at };
}

const observed = (status) => status.observedProviders.map((p) => p.providerId);

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  assert.ok(existsSync(peerPath), `build the platform peer first: ${peerPath} is missing`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-rivivariz-'));
  home = path.join(scratch, 'home');
  record = path.join(scratch, 'requests.jsonl');

  // The route listed last that has answers left is the one used.
  const script = path.join(scratch, 'script.json');
  await writeFile(script, JSON.stringify({ routes: [
    { method: 'GET', path: RUNTIME, status: 200, body: runtime([task('task-a', 'completed'), task('task-b', 'working')]) },
    { method: 'GET', path: RUNTIME, status: 200, body: runtime([task('task-a', 'completed')]), times: 3 },
    { method: 'GET', path: RUNTIME, status: 200, body: runtime([task('task-a', 'working')]), times: 1 },
    { method: 'GET', path: RUNTIME, status: 200, body: runtime([]), times: 1 },
    { method: 'DELETE', path: INTEGRATION, status: 200, body: JSON.stringify({
      available: true, connected: false, authorization_pending: false, reauthorization_required: false }) },
  ] }));
  const peerChild = spawn(peerPath, ['--script', script, '--record', record], { stdio: ['ignore', 'pipe', 'inherit'] });
  const peerExited = exited(peerChild);
  const [, peerPort] = await announced(peerChild, /listening on http:\/\/127\.0\.0\.1:(\d+)/, 'the platform peer');
  peer = { child: peerChild, exited: peerExited };

  await mkdir(path.join(home, '.vellum-key'), { recursive: true });
  await writeFile(path.join(home, '.vellum-key', 'config.json'),
    JSON.stringify({ config_schema_version: 1, platform_url: `ws://127.0.0.1:${peerPort}` }));
  const hidutil = path.join(scratch, 'hidutil');
  await writeFile(hidutil, '#!/bin/sh\necho \'{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB",'
    + '"Product":"Vellumkey AI","IORegistryEntryID":42}\'\n');
  const profiler = path.join(scratch, 'system_profiler');
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);

  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({ home, world: { hid_devices: [KEYBOARD], tools: { hidutil, system_profiler: profiler } },
    control: socketPath });
  control = await controlClient(socketPath);
  const port = app.env.VELLUMKEY_AGENT_PORT;
  await eventually(async () => (await app.appLog()).includes(`Agent status listener ready on 127.0.0.1:${port}`),
    'the agent listener', WAIT_MS);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
  main = await openPage(browser, app);
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], services: [peer], scratch }));

let afterCompletion;

test('a cloud task that works and then completes shows running, then completed, on the keyboard', async (t) => {
  // Signed out, the monitor asks nothing.
  assert.deepEqual((await recorded()).filter((r) => r.path === RUNTIME), []);
  const { next: start } = await reportsSince(0);
  const login = await invoke('login_password', { email: 'user@example.com', password: 'pw' });
  assert.equal(login.error, undefined, JSON.stringify(login));

  const { reports: [running, completed], next } = await nextReports(start, 2, 'the running and completed reports');
  afterCompletion = next;
  const a = sourceHash('rivivariz:task-a');
  assert.deepEqual([running.head, running.shown, running.hash], ['1201010000', '401f0000', a]);
  assert.deepEqual([completed.head, completed.shown, completed.hash], ['1201030000', '401f0000', a]);
  assert.notEqual(completed.sequence, running.sequence);
  // One connected pause (5 s) lies between them. Seen from here it is a figure
  // only: a running report noticed late on a loaded machine shortens it (the
  // monitor's own tests step the pause on their clock).
  t.diagnostic(`running -> completed report: ${completed.at - running.at} ms`);

  const status = await invoke('get_agent_runtime_status');
  assert.ok(observed(status.value).includes('rivivariz'), JSON.stringify(status));

  // At least the baseline, working and completed polls, each with the session's bearer.
  const polls = (await recorded()).filter((r) => r.path === RUNTIME);
  assert.ok(polls.length >= 3, JSON.stringify(polls));
  assert.ok(polls.every((r) => r.method === 'GET' && typeof r.bearer === 'string' && r.bearer.length > 0),
    JSON.stringify(polls));
  // A delivery's line is written once the report's write has returned: the
  // completed one can still be on its way.
  for (const line of ['Agent status state=running sent to physical keyboard through usb_hid',
    'Agent status state=completed_unread sent to physical keyboard through usb_hid']) {
    await eventually(async () => (await app.appLog()).includes(line), `app.log to carry: ${line}`);
  }
});

test('disconnecting while a cloud task works sends its idle and forgets the provider', async () => {
  assert.ok(afterCompletion !== undefined, 'the first test ran');
  const { reports: [running], next } = await nextReports(afterCompletion, 1, 'task-b running');
  const b = sourceHash('rivivariz:task-b');
  assert.deepEqual([running.head, running.hash], ['1201010000', b]);
  const lit = await eventually(async () => {
    const s = (await invoke('get_agent_runtime_status')).value;
    return s.deliveryState === 'delivered' && s.lastSequence === running.sequence && s;
  }, 'the delivered running status', WAIT_MS);
  assert.equal(lit.lastSource, 'rivivariz:task-b');
  assert.ok(observed(lit).includes('rivivariz'));

  const answer = await invoke('disconnect_rivivariz_integration');
  assert.deepEqual(answer, { value: {
    available: true, connected: false, authorizationPending: false, reauthorizationRequired: false, scope: '' } });
  const { reports: [idle] } = await nextReports(next, 1, 'the idle report');
  // Nothing is shown any more: the report names the idle aggregate, not the task.
  assert.equal(idle.head, '1201000000');
  assert.equal(idle.hash, sourceHash('idle'));

  const dark = await eventually(async () => {
    const s = (await invoke('get_agent_runtime_status')).value;
    return s.lastSequence === idle.sequence && s.deliveryState === 'delivered' && s;
  }, 'the delivered idle status', WAIT_MS);
  assert.equal(dark.lastState, 'idle');
  assert.ok(!observed(dark).includes('rivivariz'), JSON.stringify(dark.observedProviders));

  const deletes = (await recorded()).filter((r) => r.path === INTEGRATION);
  assert.equal(deletes.length, 1, JSON.stringify(deletes));
  assert.equal(deletes[0].method, 'DELETE');
  assert.ok(typeof deletes[0].bearer === 'string' && deletes[0].bearer.length > 0);
});
