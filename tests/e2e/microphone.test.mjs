// The main page's computer microphone section in headless Chromium, through
// the program's dispatcher over a simulated world of input devices: the
// device list, a choice stored and announced, and the microphone test whose
// level meter moves with a tone and stops.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, launchBrowser, openPage, programPath, startProgram, test, openSection } from './support.mjs';

let app, browser, scratch, home;

const WORLD = {
  permissions: { microphone: 'granted' },
  input_devices: [
    { uid: 'b', name: 'beta', source: 'silence' },
    { uid: 'A', name: 'Alpha', source: 'tone:440' },
    { uid: 'a', name: 'alpha' },
    { uid: 'z', name: 'Zed', default: true, source: 'tone:440' },
    { uid: 'b', name: 'beta again' },
  ],
};

const device = (id, name, isDefault = false) =>
  ({ id: `coreaudio:${id}`, name, is_system_default: isDefault, is_communications_default: false });
const DEVICES = [device('z', 'Zed', true), device('A', 'Alpha'), device('a', 'alpha'), device('b', 'beta')];
const IDLE_TEST = { active: false, session_id: null, device_id: null, device_name: null };

const storedConfig = async () => JSON.parse(await readFile(path.join(home, '.vellum-key', 'config.json'), 'utf8'));

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-microphone-'));
  home = path.join(scratch, 'home');
  app = await startProgram({ home, world: WORLD });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

test('the section lists the devices, stores a choice and tests the microphone', async () => {
  const main = await openSection(browser, app, '麦克风');
  await main.waitForFunction(() => document.querySelectorAll('#microphone-device option').length === 5);
  await main.evaluate(() => {
    window.micEvents = [];
    for (const name of ['app-settings-changed', 'computer-microphone-changed', 'computer-microphone-test-stopped']) {
      window.__VK__.listen(name, () => window.micEvents.push(name));
    }
  });

  const snapshot = await main.evaluate(() => window.__VK__.invoke('get_computer_microphone_snapshot'));
  assert.deepEqual(snapshot, {
    permission_status: 'granted', selection_mode: 'system_default', selected_device_id: null,
    selected_device_name: null, selected_device_available: true, effective_device_id: 'coreaudio:z',
    effective_device_name: 'Zed', fallback_reason: null, devices: DEVICES, test: IDLE_TEST,
  });
  assert.equal(await main.textContent('#microphone-effective'), '当前使用: Zed');

  // The test: the meter moves with the tone, then the page stops it.
  await main.click('#microphone-test');
  await main.waitForFunction(() => document.getElementById('microphone').dataset.testActive === 'true');
  await main.waitForFunction(() => document.getElementById('microphone-level').value > 0.5);
  assert.equal(await main.getAttribute('#microphone', 'data-has-signal'), 'true');
  await main.click('#microphone-test');
  await main.waitForFunction(() => document.getElementById('microphone').dataset.testActive === 'false');
  assert.equal(await main.evaluate(() => document.getElementById('microphone-level').value), 0);

  // A choice made on the page while a test runs: the test stops first.
  await main.click('#microphone-test');
  await main.waitForFunction(() => document.getElementById('microphone').dataset.testActive === 'true');
  await main.selectOption('#microphone-device', 'coreaudio:A');
  await main.waitForFunction(() => document.getElementById('microphone-effective').textContent === '当前使用: Alpha');
  await main.waitForFunction(() => window.micEvents.length === 3);
  assert.deepEqual(await main.evaluate(() => window.micEvents),
    ['computer-microphone-test-stopped', 'app-settings-changed', 'computer-microphone-changed']);
  assert.equal(await main.getAttribute('#microphone', 'data-stop-reason'), 'selection_changed');
  assert.equal(await main.getAttribute('#microphone', 'data-test-active'), 'false');
  const stored = await storedConfig();
  assert.equal(stored.computer_microphone_device_id, 'coreaudio:A');
  assert.equal(stored.computer_microphone_device_name, 'Alpha');

  // Back to the system default: both keys go.
  await main.selectOption('#microphone-device', '');
  await main.waitForFunction(() => document.getElementById('microphone-effective').textContent === '当前使用: Zed');
  const after = await storedConfig();
  assert.equal('computer_microphone_device_id' in after, false);
  assert.equal('computer_microphone_device_name' in after, false);
  await main.close();
});
