// The real program with a USB keyboard in its world lights the keyboard for the
// agents: a hook client's run reaches the keyboard's vendor collection as the
// agent state report, the page reads the runtime status, a finished turn shows
// its completion 1.2 s later, a second launch is answered by the running one,
// and the settings page's light test writes its own report.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, controlClient, eventually, launchBrowser, openPage, programPath, startProgram, stopAfterAll, test,
} from './support.mjs';

let scratch, home, port, app, control, browser, main;

const KEYBOARD = {
  path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00, usage: 2,
  product: 'Vellumkey AI', manufacturer: 'Marrowfen',
};
// hidutil lists the keyboard on USB while this file exists.
const listedFlag = () => path.join(scratch, 'keyboard-listed');


// The running program's environment without its simulated world.
function baseEnv() {
  const env = { ...app.env };
  delete env.VELLUMKEY_SIM_WORLD;
  delete env.VELLUMKEY_SIM_CONTROL;
  return env;
}

// One run of the program beside the running one, over the same home folder and
// agent port; resolves with its exit code and how long it took. Without
// `stdin` its input is empty and closed: a second launch ends without reading
// it, which on a loaded machine can come before a write into a pipe would.
function runProgram(args, stdin) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(programPath, args,
      { env: baseEnv(), stdio: [stdin === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, out, err, ms: Number(process.hrtime.bigint() - t0) / 1e6 }));
    child.stdin?.end(stdin);
  });
}

const hook = (event) => runProgram(['--vellumkey-agent-hook', '--agent-event', event, '--provider', 'my-agent'],
  JSON.stringify({ session_id: 's1', turn_id: 't1' }));

async function reportsSince(since) {
  const answer = await control.ask({ op: 'hid_feature_log', path: KEYBOARD.path, since });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer;
}

const le32 = (hex) => parseInt(hex.match(/../g).reverse().join(''), 16);
// Report id 0x12, then the 16 report bytes: 1, state, 0 0, sequence, 8000 ms, source hash.
function readReport(hex) {
  assert.equal(hex.length, 34, hex);
  return { head: hex.slice(0, 10), sequence: le32(hex.slice(10, 18)), rest: hex.slice(18) };
}

const status = () => main.evaluate(() => window.__VK__.invoke('get_agent_runtime_status'));

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-agent-light-'));
  home = path.join(scratch, 'home');
  const hidutil = path.join(scratch, 'hidutil');
  await writeFile(hidutil, `#!/bin/sh\n[ -f '${listedFlag()}' ] && echo '{"type":"device","VendorID":12346,`
    + `"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42}'\nexit 0\n`);
  const profiler = path.join(scratch, 'system_profiler');
  await writeFile(profiler, '#!/bin/sh\nexit 1\n');
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);
  await writeFile(listedFlag(), '');
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({ home, world: { hid_devices: [KEYBOARD], tools: { hidutil, system_profiler: profiler } },
    control: socketPath });
  port = Number(app.env.VELLUMKEY_AGENT_PORT);
  control = await controlClient(socketPath);
  await eventually(async () => (await app.appLog()).includes(`Agent status listener ready on 127.0.0.1:${port}`),
    'the agent listener');
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
  main = await openPage(browser, app);
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], scratch }));

test('a hook run lights the USB keyboard and a finished turn shows its completion 1.2 s later', async (t) => {
  const { next: start } = await reportsSince(0);
  const t0 = Date.now();
  const prompt = await hook('UserPromptSubmit');
  t.diagnostic(`hook run took ${Date.now() - t0} ms`);
  assert.deepEqual([prompt.code, prompt.out, prompt.err], [0, '', '']);
  const { reports: [running] } = await eventually(async () => {
    const r = await reportsSince(start);
    return r.reports.length > 0 && r;
  }, 'the running report');
  t.diagnostic(`running report after ${Date.now() - t0} ms`);
  const sent = readReport(running);
  // Running, shown 8000 ms, FNV-1a of "my-agent:s1".
  assert.equal(sent.head, '1201010000');
  assert.equal(sent.rest, '401f00005f99ac76');

  const delivered = await eventually(async () => {
    const s = await status();
    return s.deliveryState === 'delivered' && s.lastSequence === sent.sequence && s;
  }, 'the delivered status');
  assert.equal(delivered.lastDeliveryTransport, 'usb_hid');
  assert.equal(delivered.lastSource, 'my-agent:s1');
  assert.equal(delivered.lastState, 'running');
  assert.equal(delivered.lastDeliveryError, '');
  assert.equal(delivered.listenerReady, true);

  // Stop: the completion is held for 1.2 s, then shown.
  // The hold starts when the program hears the event: after the hook has
  // started, before it has ended (which takes seconds under load).
  const { next: afterRunning } = await reportsSince(0);
  const hookStartedAt = Date.now();
  const stop = await hook('Stop');
  assert.equal(stop.code, 0);
  const stoppedAt = Date.now();
  const { reports: [completed] } = await eventually(async () => {
    const r = await reportsSince(afterRunning);
    return r.reports.length > 0 && r;
  }, 'the completion report');
  const waited = Date.now() - stoppedAt;
  const sinceHookStart = Date.now() - hookStartedAt;
  t.diagnostic(`Stop -> completion report ${waited} ms after the hook ended, ${sinceHookStart} ms after it started`);
  const done = readReport(completed);
  assert.equal(done.head, '1201030000');
  assert.equal(done.rest, '401f00005f99ac76');
  assert.ok(done.sequence !== sent.sequence);
  assert.ok(sinceHookStart >= 1100, `the completion came ${sinceHookStart} ms after the hook started`);
  assert.ok(waited < 6000, `the completion came after ${waited} ms`);
  assert.equal((await reportsSince(afterRunning)).reports.length, 1, 'nothing else reached the keyboard');

  const log = await eventually(async () => {
    const text = await app.appLog();
    return text.includes('Agent status state=completed_unread sent to physical keyboard through usb_hid') && text;
  }, 'the completion delivery line');
  for (const line of [
    'Agent lifecycle provider=custom event=UserPromptSubmit aggregate=running publish=true completion_pending=false',
    'Agent status queued state=running',
    'Agent status state=running sent to physical keyboard through usb_hid',
    'Agent lifecycle provider=custom event=Stop aggregate=idle publish=false completion_pending=true',
    'Agent status queued state=completed_unread',
  ]) {
    const lifecycle = log.split('\n').filter((l) => l.includes('Agent ')).join('\n');
    assert.ok(log.includes(line), `app.log lacks: ${line}\n${lifecycle}`);
  }
});

test('a second launch is answered by the running one, and a show without the key is refused', async (t) => {
  const second = await runProgram([]);
  t.diagnostic(`second launch ended after ${second.ms.toFixed(0)} ms`);
  // Unanswered, it would give up after its attempts with a line on standard error.
  assert.deepEqual([second.code, second.err], [0, '']);

  const reply = await new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    const timer = setTimeout(() => { socket.close(); reject(new Error('no reply')); }, 10000);
    socket.on('message', (m) => { clearTimeout(timer); socket.close(); resolve(m.toString()); });
    socket.send('{"command":"show"}', port, '127.0.0.1');
  });
  assert.equal(reply, 'error');
});

test('the light test writes its waiting report and leaves the agents state alone', async () => {
  // The completion is shown for 8 s, then the state goes idle by itself: the
  // light test starts from there, so that change cannot fall in its middle.
  const before = await eventually(async () => {
    const s = await status();
    return s.lastState === 'idle' && s;
  }, 'the completion to end');
  const { next } = await reportsSince(0);
  const answer = await main.evaluate(() => window.__VK__.invoke('test_agent_status_light'));
  assert.equal(answer.deliveryState, 'delivered');
  assert.equal(answer.lastDeliveryTransport, 'usb_hid');
  assert.equal(answer.lastState, before.lastState);
  assert.equal(answer.lastSource, before.lastSource);
  const { reports } = await reportsSince(next);
  assert.equal(reports.length, 1);
  const report = readReport(reports[0]);
  // Waiting for the user, FNV-1a of "manual_light_test".
  assert.equal(report.head, '1201020000');
  assert.equal(report.rest, '401f0000e57f0c41');
  assert.equal(report.sequence, answer.lastSequence);

  // Unplugged: the probe lists nothing, and the test fails with the text the status records.
  await rm(listedFlag());
  const refused = await main.evaluate(() => window.__VK__.invoke('test_agent_status_light').then(
    () => null, (e) => e));
  assert.equal(refused, 'config: 当前没有检测到已连接的 Vellumkey AI，已跳过 Agent 状态灯发送。');
  const after = await status();
  assert.equal(after.deliveryState, 'error');
  assert.equal(after.lastDeliveryError, refused);
  assert.equal(after.lastSource, before.lastSource);
});
