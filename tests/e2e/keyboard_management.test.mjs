// The real program reads the keyboard's status over Bluetooth LE for the
// keyboard page: a keyboard known to the system on Bluetooth answers its status
// record from the management service; with its status reads failing the
// system's Bluetooth record stands in and says it is not connected. Also the
// read command's time on the real clock with the simulated keyboard answering
// at once.
import assert from 'node:assert/strict';
import { chmod, mkdtemp, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, controlClient, launchBrowser, openPage, programPath, startProgram, stopAfterAll, test,
} from './support.mjs';

let scratch, home, app, control, browser, main;

const KEYBOARD_UUID = '5a1b2c3d-0000-4000-8000-0000000000a1';
const gatt = (nn) => `7d2f4d10-6f6b-4a2d-8b01-6d46533200${nn}`;
const STATUS = {
  schema: 'ai_keyboard.config_status.v1', firmware: '1.6.2', phase: 'boot', status: 'ok', bytes: 120, crc16: 7,
  target_platform: 'macos',
  capabilities: { semantic_actions: true, offline_platform_switch: true, usb_management_v1: true, auto_sleep_v1: false,
    content_v1: false },
  saved: true,
};
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');
// The keyboard's Bluetooth HID collection, as the system lists it.
const COLLECTION = {
  path: 'sim:keyboard-ble', bus: 'bluetooth', vendor_id: 0x3a02, product_id: 0x0630, usage_page: 0x0001, usage: 6,
  product: 'Vellumkey AI', manufacturer: 'Marrowfen',
};


const readStatus = () => main.evaluate(() => window.__VK__.invoke('read_ai_keyboard_status',
  { preferredDeviceName: 'Vellumkey AI' }).then((value) => ({ value }), (error) => ({ error })));

async function bleReadsSince(since) {
  const page = await control.ask({ op: 'events', since });
  assert.equal(page.ok, true, JSON.stringify(page));
  return page.events.filter((e) => e.kind === 'ble' && e.op === 'read' && e.characteristic?.toLowerCase() === gatt('03'));
}

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-keyboard-management-'));
  home = path.join(scratch, 'home');
  const hidutil = path.join(scratch, 'hidutil');
  await writeFile(hidutil, `#!/bin/sh\necho '{"type":"device","VendorID":14850,"ProductID":1584,`
    + `"Transport":"Bluetooth Low Energy","Product":"Vellumkey AI","IORegistryEntryID":43}'\nexit 0\n`);
  // The system's Bluetooth record: the keyboard is paired but not connected.
  const profiler = path.join(scratch, 'system_profiler');
  await writeFile(profiler, `#!/bin/sh\n[ "$1 $2" = "SPBluetoothDataType -json" ] || exit 3\necho '${JSON.stringify({
    SPBluetoothDataType: [{ controller_properties: { controller_state: 'attrib_on' },
      device_not_connected: [{ 'Vellumkey AI': { device_address: 'AA:BB:CC:DD:EE:FF' } }] }],
  })}'\n`);
  await chmod(hidutil, 0o755);
  await chmod(profiler, 0o755);
  const characteristics = [
    { uuid: gatt('02'), properties: 0x08 },
    { uuid: gatt('03'), properties: 0x02, value: hex(JSON.stringify(STATUS)) },
    { uuid: gatt('07'), properties: 0x08 },
    { uuid: gatt('08'), properties: 0x02 },
  ];
  const world = {
    hid_devices: [COLLECTION],
    tools: { hidutil, system_profiler: profiler },
    bluetooth: {
      authorization: 3, state: 5,
      peripherals: [{ uuid: KEYBOARD_UUID, name: 'Vellumkey AI', connected: true,
        services: [{ uuid: gatt('01'), characteristics }] }],
    },
  };
  const socketPath = path.join(scratch, 'control.sock');
  app = await startProgram({ home, world, control: socketPath });
  control = await controlClient(socketPath);
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
  main = await openPage(browser, app);
});

stopAfterAll(() => ({ browser, controls: [control], programs: [app], scratch }));

test('the status read over Bluetooth answers the keyboard\'s record, then the system record', async (t) => {
  const { next: start } = await control.ask({ op: 'events', since: 1e9 });
  const first = Date.now();
  const read = await readStatus();
  t.diagnostic(`first read (the session manager meets the keyboard): ${Date.now() - first} ms`);
  assert.ok(read.value, JSON.stringify(read));
  const { status, ...summary } = read.value;
  assert.deepEqual(summary, { device_name: 'Vellumkey AI', transport: 'bluetooth', system_connected: true, message: null });
  // The record as the keyboard holds it (the page's record also lists what it did not report, as null or empty).
  for (const [key, value] of Object.entries(STATUS)) {
    if (key !== 'capabilities') assert.deepEqual(status[key], value, key);
  }
  for (const [key, value] of Object.entries(STATUS.capabilities)) assert.equal(status.capabilities[key], value, key);
  assert.equal(status.battery_mv, null);
  // A refresh transaction: two reads of the status characteristic.
  assert.equal((await bleReadsSince(start)).length, 2);
  assert.match(await app.appLog(), /🔁 RE Dedizoda 只读状态: /);

  // The command's time, the keyboard answering at once (250 ms of it the refresh delay).
  const times = [];
  for (let i = 0; i < 15; i++) {
    const t0 = process.hrtime.bigint();
    const again = await readStatus();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    assert.equal(again.value?.status?.bytes, 120, JSON.stringify(again));
  }
  times.sort((a, b) => a - b);
  t.diagnostic(`read_ai_keyboard_status over Bluetooth: median ${times[7].toFixed(1)} ms, `
    + `min ${times[0].toFixed(1)} ms, max ${times[14].toFixed(1)} ms`);
  assert.ok(times[7] >= 250, `the refresh delay is part of every read: ${times[7]} ms`);

  // The status channel fails: the system's record says the keyboard is paired but not connected.
  assert.deepEqual(await control.ask({ op: 'ble_behaviour', uuid: KEYBOARD_UUID, operation: 'read', mode: 'fail',
    error: 'The connection has timed out unexpectedly.' }), { ok: true, released: 0 });
  const failing = Date.now();
  const fallback = await readStatus();
  t.diagnostic(`read with the system record standing in: ${Date.now() - failing} ms`);
  assert.deepEqual(fallback, { value: {
    device_name: 'Vellumkey AI', transport: 'bluetooth', status: null, system_connected: false,
    message: '系统蓝牙记录存在，但当前未连接；请先在系统蓝牙中连上键盘。',
  } });
  assert.match(await app.appLog(), /⚠️ RE Dedizoda GATT 状态读取不可用: .*The connection has timed out unexpectedly\./);
});
