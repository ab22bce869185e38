// The main page's configuration-recovery flow in headless Chromium, against
// the program started on configurations that block start-up: a file
// of a newer version (reset, restart), an unreadable record repaired from
// outside (re-check, restart), an unavailable storage (no reset), and a core
// that cannot answer the status (check-failed screen).
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { before, launchBrowser, programPath, startProgram, startShellHost, stopAfterAll, test } from './support.mjs';
import { validRecoveryResult, validStatus } from '../../pages/js/config_status.js';

const CONFIG_ERROR = { kind: 'Config', code: 'operation_failed', message: '操作暂时未能完成。请稍后重试。' };

let browser, scratch;
const hosts = [];

// Starts the program (or, with `shell`, the bare shell's host, which has no
// configuration commands) over a fresh home folder prepared by `prepare(dataDir)`.
async function startHost(name, prepare = async () => {}, { shell = false } = {}) {
  const home = path.join(scratch, name);
  const dataDir = path.join(home, '.vellum-key');
  await mkdir(dataDir, { recursive: true });
  await prepare(dataDir);
  const host = shell ? await startShellHost(home) : await startProgram({ home });
  hosts.push(host);
  return { ...host, dataDir };
}

async function openMain(host) {
  const tab = await browser.newPage();
  await tab.goto(host.url);
  await tab.waitForFunction(() => ['recovery', 'check-failed', 'ready'].includes(document.body.dataset.configGate));
  return tab;
}

const screen = (tab) => tab.evaluate(() => document.getElementById('config-recovery').dataset.screen);
const visible = (tab, id) => tab.evaluate((i) => {
  const e = document.getElementById(i);
  return e !== null && !e.hidden && !e.closest('[hidden]');
}, id);
const text = (tab, id) => tab.evaluate((i) => document.getElementById(i).textContent, id);
const stillRunning = (host) => host.running();

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-recovery-'));
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: hosts, scratch }));

test('a file of a newer version is moved aside, the defaults installed, and the restart exits with 0', async () => {
  const future = '{"config_schema_version": 7}';
  const host = await startHost('future', (dir) => writeFile(path.join(dir, 'config.json'), future, { mode: 0o644 }));
  const tab = await openMain(host);
  assert.equal(await screen(tab), 'recovery');
  assert.match(await text(tab, 'recovery-detail'), /版本为 7，当前程序支持的版本为 1/);
  assert.ok(await visible(tab, 'recovery-update-panel'));
  assert.ok(await visible(tab, 'recovery-reset'));

  // Still unusable: the restart is refused and the process keeps running.
  const refused = await tab.evaluate(() => window.__VK__.invoke('restart_after_config_recovery').then(() => 'resolved', (e) => e));
  assert.deepEqual(refused, CONFIG_ERROR);
  // Time for an exit to show itself, were the restart carried out all the same.
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(stillRunning(host));

  // A re-check of the unchanged file shows the same status again.
  await tab.click('#recovery-retry');
  await tab.waitForFunction(() => !document.getElementById('recovery-retry').disabled);
  assert.equal(await screen(tab), 'recovery');

  await tab.click('#recovery-reset');
  await tab.waitForFunction(() => document.getElementById('config-recovery').dataset.screen === 'success');
  const backupPath = await text(tab, 'recovery-backup-path');
  assert.equal(path.dirname(backupPath), host.dataDir);
  assert.match(path.basename(backupPath), /^config\.recovery-backup-\d+-[0-9a-f]{32}\.json$/);
  assert.equal(await readFile(backupPath, 'utf8'), future);
  assert.equal((await stat(backupPath)).mode & 0o777, 0o600);
  const installed = JSON.parse(await readFile(path.join(host.dataDir, 'config.json'), 'utf8'));
  assert.equal(installed.config_schema_version, 1);
  assert.deepEqual((await readdir(host.dataDir)).filter((n) => n.startsWith('.config.recovery.')), []);

  // The stored status is the start-up one until the next start.
  const stored = await tab.evaluate(() => window.__VK__.invoke('get_config_startup_status'));
  assert.equal(stored.state, 'recovery_required');

  await tab.click('#recovery-restart');
  // The reply reached the page before the process ended.
  await tab.waitForFunction(() => document.getElementById('recovery-success-text').textContent.includes('正在退出'));
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  await tab.close();
});

test('a record repaired from outside is re-checked to the success screen without a reset', async () => {
  const host = await startHost('invalid', (dir) => writeFile(path.join(dir, 'config.json'), 'not json'));
  const tab = await openMain(host);
  assert.equal(await screen(tab), 'recovery');
  assert.equal(await text(tab, 'recovery-title'), '配置文件无法读取');
  assert.ok(await visible(tab, 'recovery-reset'));
  assert.ok(!(await visible(tab, 'recovery-update-panel')));

  await rm(path.join(host.dataDir, 'config.json'));  // a missing file starts with the defaults
  await tab.click('#recovery-retry');
  await tab.waitForFunction(() => document.getElementById('config-recovery').dataset.screen === 'success');
  assert.ok(!(await visible(tab, 'recovery-backup')));
  await tab.click('#recovery-restart');
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  await tab.close();
});

test('an unavailable storage shows where the file is and offers no reset', async () => {
  // A folder where the file should be cannot be read as one.
  const host = await startHost('storage', (dir) => mkdir(path.join(dir, 'config.json')));
  const tab = await openMain(host);
  assert.equal(await screen(tab), 'recovery');
  assert.match(await text(tab, 'recovery-detail'), /~\/\.vellum-key\/config\.json/);
  assert.ok(!(await visible(tab, 'recovery-reset')));
  assert.ok(await visible(tab, 'recovery-retry'));
  await tab.click('#recovery-retry');
  await tab.waitForFunction(() => !document.getElementById('recovery-retry').disabled);
  assert.equal(await screen(tab), 'recovery');
  assert.ok(stillRunning(host));
  await tab.close();
});

test('a core that cannot answer the status gets the check-failed screen and its retry', async () => {
  const host = await startHost('no-status', undefined, { shell: true });
  const tab = await openMain(host);
  assert.equal(await screen(tab), 'check-failed');
  await tab.click('#config-check-retry');
  await tab.waitForFunction(() => document.body.dataset.configGate === 'check-failed' &&
    document.getElementById('config-recovery').dataset.screen === 'check-failed' &&
    !document.getElementById('config-check-retry').disabled);
  await tab.close();
});

test('statuses and reset replies that break their invariants are refused', () => {
  const ready = { state: 'ready', reason: null, supported_schema_version: 1, found_schema_version: 1, runtime_profile: 'production' };
  const future = { ...ready, state: 'recovery_required', reason: 'future_schema', found_schema_version: 7 };
  const invalid = { ...ready, state: 'recovery_required', reason: 'invalid_config', found_schema_version: null };
  for (const good of [ready, future, invalid]) assert.equal(validStatus(good), good);
  for (const bad of [null, [], 'ready', { ...ready, reason: 'invalid_config' }, { ...ready, found_schema_version: 2 },
    { ...future, found_schema_version: 1 }, { ...future, found_schema_version: null }, { ...invalid, found_schema_version: 1 },
    { ...invalid, reason: 'other' }, { ...ready, state: 'unknown' }, { ...ready, runtime_profile: 'beta' },
    { ...ready, supported_schema_version: -1 }, { ...ready, supported_schema_version: 1.5, found_schema_version: 1.5 }]) {
    assert.equal(validStatus(bad), null, JSON.stringify(bad));
  }
  const reply = { backup_path: '/home/u/.vellum-key/config.recovery-backup-1-00.json', status: ready, restart_required: true };
  assert.equal(validRecoveryResult(reply), reply);
  for (const bad of [{ ...reply, status: future }, { ...reply, restart_required: false }, { ...reply, backup_path: '' },
    { ...reply, backup_path: 7 }, { status: ready, restart_required: true }]) {
    assert.equal(validRecoveryResult(bad), null, JSON.stringify(bad));
  }
});
