// The 关于与更新 section of the real program in headless Chromium: the version,
// the device id and the platform address as the program reports them, the
// configuration's state, the update panel of a build without updates, and the
// settings put back to their defaults after the user confirms. The failure:
// when the configuration cannot be written, the reset shows the program's
// message beside its button and the settings stay.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, describedAs, eventually, launchBrowser, openSection, programPath, startProgram, stopAfterAll, test,
} from './support.mjs';

let scratch, home, browser, app;

const configDir = () => path.join(home, '.vellum-key');
const storedConfig = async () => JSON.parse(await readFile(path.join(configDir(), 'config.json'), 'utf8'));
const fact = (page, name) => page.locator('dt', { hasText: name }).locator('xpath=following-sibling::dd[1]');

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-about-'));
  home = path.join(scratch, 'home');
  app = await startProgram({ home, world: { permissions: { accessibility: true, input_monitoring: false,
    microphone: 'granted' } } });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], scratch }));

test('the version, device and configuration facts, and the settings reset after confirming', async () => {
  const page = await openSection(browser, app, '关于与更新');
  const info = await page.evaluate(() => window.__VK__.invoke('get_device_info'));
  const update = await page.evaluate(() => window.__VK__.invoke('get_app_update_snapshot'));
  // The core's stand-in for an unreadable hardware id is not shown as an id.
  await page.getByText(info.device_id === 'UNKNOWN-DEVICE' ? '未能读取本机编号' : info.device_id, { exact: true })
    .waitFor();
  // A permission already given has nothing to request.
  await page.waitForFunction(() => document.getElementById('permission-microphone')?.dataset.state === 'granted');
  assert.equal(await page.getByRole('button', { name: '请求麦克风权限' }).isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: '请求辅助功能权限' }).isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: '请求输入监控权限' }).isDisabled(), false);
  assert.equal(await fact(page, '平台地址').textContent(), info.platform_url);
  await page.getByText(update.status.current_version, { exact: true }).waitFor();
  // The configuration's state comes with its own reply.
  await eventually(async () => (await fact(page, '配置文件').textContent()) === '正常', 'the configuration fact 正常');
  await page.getByRole('region', { name: '应用更新' }).getByText('此版本未启用自动更新').waitFor();
  assert.equal(await page.getByRole('button', { name: '检查更新' }).isDisabled(), true);

  // A changed setting goes back to its default; a refused confirmation changes nothing.
  await page.evaluate(() => window.__VK__.invoke('update_app_settings', { patch: { overlay_opacity: 0.3 } }));
  assert.equal((await storedConfig()).overlay_opacity, 0.3);
  const reset = page.getByRole('button', { name: '恢复默认设置' });
  page.once('dialog', (d) => d.dismiss());
  await reset.click();
  assert.equal((await storedConfig()).overlay_opacity, 0.3);
  page.once('dialog', (d) => d.accept());
  await reset.click();
  await describedAs(reset, '已恢复默认设置');
  assert.equal((await storedConfig()).overlay_opacity, 0.7);
  await page.close();
});

test('a reset the program cannot write shows its message beside the button', async () => {
  const page = await openSection(browser, app, '关于与更新');
  await page.evaluate(() => window.__VK__.invoke('update_app_settings', { patch: { overlay_opacity: 0.4 } }));
  // The folder of the configuration becomes a file: nothing can be written there.
  await rename(configDir(), `${configDir()}.aside`);
  await writeFile(configDir(), '');
  try {
    const reset = page.getByRole('button', { name: '恢复默认设置' });
    page.once('dialog', (d) => d.accept());
    await reset.click();
    await describedAs(reset, '操作暂时未能完成。请稍后重试。');
  } finally {
    await rm(configDir());
    await rename(`${configDir()}.aside`, configDir());
  }
  assert.equal((await storedConfig()).overlay_opacity, 0.4);
  assert.equal((await page.evaluate(() => window.__VK__.invoke('get_app_settings'))).overlay_opacity, 0.4);
  await page.close();
});
