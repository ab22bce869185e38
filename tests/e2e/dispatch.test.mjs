// The program's command dispatcher through the page path in headless
// Chromium: bound commands answer with their records, errors and nulls;
// unbound and unknown names get the shell's not-found error.
import assert from 'node:assert/strict';
import { mkdtemp, writeFile, chmod, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { before, launchBrowser, openPage, programPath, startProgram, stopAfterAll, test } from './support.mjs';

let app, browser, scratch, home;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-dispatch-'));
  home = path.join(scratch, 'home');
  // The simulated machine's system_profiler.
  const tool = path.join(scratch, 'system_profiler');
  await writeFile(tool, '#!/bin/sh\nprintf "Hardware:\\n\\n      Hardware UUID: 6F2C1B7E-E2E0-4D1A-9C3B-0A1B2C3D4E5F\\n"\n');
  await chmod(tool, 0o700);
  app = await startProgram({ home, world: { tools: { system_profiler: tool } } });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], scratch }));

const openMain = () => openPage(browser, app);

test('the main page reads the device info and the runtime snapshot', async () => {
  const tab = await openMain();
  const result = await tab.evaluate(async () => ({
    device: await window.__VK__.invoke('get_device_info'),
    snapshot: await window.__VK__.invoke('get_runtime_snapshot', { ignored: true }),
  }));
  assert.equal(result.device.device_id, '6F2C1B7E-E2E0-4D1A-9C3B-0A1B2C3D4E5F');
  assert.match(result.device.platform_url, /^wss:\/\//);
  assert.deepEqual(Object.keys(result.device), ['device_id', 'platform_url']);
  assert.deepEqual(result.snapshot, {
    revision: 0, phase: 'idle', mode: null, session_id: null, preferred_microphone_source: null,
    effective_microphone_source: null, microphone_fallback_reason: null, last_error: null,
  });
  await tab.close();
});

test('arguments, a command of another window and unknown names', async () => {
  const tab = await openMain();
  const outcomes = await tab.evaluate(async () => {
    const call = (name, args) => window.__VK__.invoke(name, args).then((ok) => ({ ok }), (err) => ({ err }));
    return {
      written: await call('write_diagnostic_log', { message: 'e2e page line' }),
      missing: await call('write_diagnostic_log', {}),
      wrongType: await call('write_diagnostic_log', { message: 5 }),
      otherWindow: await call('present_overlay_window_state', {}),
      unknown: await call('Login'),
    };
  });
  assert.deepEqual(outcomes.written, { ok: null });
  assert.deepEqual(outcomes.missing, { err: 'invalid args `message` for command `write_diagnostic_log`: '
    + 'command write_diagnostic_log missing required key message' });
  assert.match(outcomes.wrongType.err, /^invalid args `message` for command `write_diagnostic_log`: /);
  assert.deepEqual(outcomes.otherWindow, { err: 'command `present_overlay_window_state` is not allowed from window `main`' });
  assert.deepEqual(outcomes.unknown, { err: 'command Login not found' });
  await tab.close();
});

test('SIGTERM exits with 0 and the page line is in diagnostic.log', async () => {
  await browser.close();
  browser = null;
  assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null }, app.stderr());
  const log = await readFile(path.join(home, 'Library/Application Support/Vellumkey/logs/diagnostic.log'), 'utf8');
  const lines = log.split('\n').filter((l) => l.includes('e2e page line'));
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^\[.+\] e2e page line$/);
});
