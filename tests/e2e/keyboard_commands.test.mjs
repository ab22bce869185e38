// The real program with a USB keyboard in its world: the keyboard's own
// reports, sent over the control socket, reach the computer through the
// command listener: a fixed text is typed into the focused application, a
// hotkey is injected, and unplugging ends the listener's session. Also the
// time from a report at the device to the delivery (the "typed" or "pasted" event).
import assert from 'node:assert/strict';
import { mkdtemp, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { before, controlClient, eventually, programPath, startProgram, stopAfterAll, test } from './support.mjs';

let scratch, app, control;

const KEYBOARD = {
  path: 'sim:keyboard-usb', bus: 'usb', vendor_id: 0x303a, product_id: 0x1006, usage_page: 0xff00, usage: 2,
  product: 'Vellumkey AI', manufacturer: 'Marrowfen',
};

const report = (hex) => hex.replace(/ /g, '').padEnd(128, '0');

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-keyboard-'));
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({
    home: path.join(scratch, 'home'),
    world: {
      permissions: { accessibility: true, input_monitoring: true },
      frontmost_app: { name: 'Notes', bundle_id: 'com.example.notes', pid: 4242 },
      hid_devices: [KEYBOARD],
    },
    control: socketPath,
  });
  control = await controlClient(socketPath);
});

stopAfterAll(() => ({ controls: [control], programs: [app], scratch }));

async function typedSince(since) {
  const page = await control.ask({ op: 'events', since });
  // Typed or pasted, as the injection strategy decides for the text and the application.
  return page.events.filter((e) => e.kind === 'typed' || e.kind === 'pasted');
}

// Each of the 200 deliveries waits for the paste before it to have put the
// clipboard back, about half a second: some 2 minutes on a quiet machine.
test('the keyboard types, injects a hotkey and its unplugging ends the session', { timeout: 300000 }, async (t) => {
  await eventually(async () => (await app.appLog()).includes('🎛️ RE Dedizoda app-command listener started'),
    'the listener');
  const { next: start } = await control.ask({ op: 'events', since: 1e9 });
  const sent = await control.ask({ op: 'hid_input', path: KEYBOARD.path, report: report('11 01 00 01 06 E4 BD A0 E5 A5 BD') });
  assert.deepEqual(sent, { ok: true });
  const [typed] = await eventually(async () => { const e = await typedSince(start); return e.length > 0 && e; }, 'the text');

  assert.equal(typed.text, '你好');
  assert.equal(typed.app.bundle_id, 'com.example.notes');

  // A hotkey press: 0x02, one chunk, the action and the name.
  await control.ask({ op: 'hid_input', path: KEYBOARD.path, report: report('11 02 00 01 03 01 46 39') });
  await eventually(async () => (await app.appLog()).includes('✅ RE Dedizoda hotkey injected: hotkey=F9 action=pressed'),
    'the hotkey');

  // From the report at the device to the text typed, 200 times.
  const times = [];
  for (let i = 0; i < 200; i++) {
    const { next } = await control.ask({ op: 'events', since: 1e9 });
    const t0 = process.hrtime.bigint();
    await control.ask({ op: 'hid_input', path: KEYBOARD.path, report: report('11 01 00 01 01 61') });
    await eventually(async () => (await typedSince(next)).length > 0, 'a typed letter');
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  t.diagnostic(`report at the device -> typed: median ${times[100].toFixed(2)} ms, p99 ${times[197].toFixed(2)} ms`);

  // Unknown devices and a second attach are refused with their texts.
  assert.deepEqual(await control.ask({ op: 'hid_input', path: 'sim:none', report: '11' }),
    { ok: false, error: 'unknown hid device: sim:none' });
  assert.deepEqual(await control.ask({ op: 'hid_attach', device: KEYBOARD }),
    { ok: false, error: 'hid device already attached: sim:keyboard-usb' });

  assert.deepEqual(await control.ask({ op: 'hid_detach', path: KEYBOARD.path }), { ok: true });
  await eventually(async () => (await app.appLog()).includes('⚠️ RE Dedizoda app-command listener session ended: '),
    'the session end');
});
