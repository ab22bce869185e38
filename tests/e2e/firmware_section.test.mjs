// The main window's 固件 section in headless Chromium against the real
// program. This build has no catalog key, so the section says so in place of
// its buttons and the program refuses an inspection. The update and recovery
// flows themselves (a transfer cancelled and one that completes, an inspection
// refused and one that passes, the write after its confirmations) run against
// the program too, with the firmware commands alone answered by a scripted
// keyboard updater in the page, which the test moves from phase to phase.
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, describedAs, eventually, launchBrowser, openSection, programPath, showSection, startProgram, stopAfterAll,
  test,
} from './support.mjs';
import { scriptedFirmware } from './scripted_firmware.mjs';

let scratch, browser, app;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-firmware-section-'));
  app = await startProgram({ home: path.join(scratch, 'home') });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], scratch }));

test('without the catalog key the section says so in place of its buttons; the program refuses an inspection', async () => {
  const tab = await openSection(browser, app, '固件');
  const panel = tab.getByRole('tabpanel', { name: '固件' });
  await tab.waitForFunction(() => document.getElementById('firmware').dataset.configured === 'false');
  assert.equal(await panel.getByText('这个版本的应用没有配置键盘固件的发布公钥，不能检查、安装或修复固件。').count(), 2);
  for (const name of ['检查更新', '检测键盘', '开始写入']) {
    assert.equal(await panel.getByRole('button', { name }).isVisible(), false, name);
  }
  const refused = await tab.evaluate(() => window.__VK__.invoke('inspect_ai_keyboard_firmware_recovery',
    { currentFirmware: '' }).then(() => null, (e) => e.message));
  assert.equal(refused, '当前 App 尚未配置键盘固件发布公钥，已拒绝升级。');
  await tab.close();
});

test('the update: a transfer cancelled, one that completes; the recovery: refused, then inspected and written', async () => {
  // Every page opened from here on (this is the file's last test) has the scripted updater.
  await browser.addInitScript(scriptedFirmware);
  {
    const tab = await openSection(browser, app, '固件');
    const panel = tab.getByRole('tabpanel', { name: '固件' });
    const fw = (fn, arg) => tab.evaluate(fn, arg);
    const phase = (name) => tab.waitForFunction((p) => document.getElementById('firmware').dataset.updatePhase === p, name);

    // A check still running when the section is left is cancelled.
    // From the keyboard: the focus goes to 取消检查 while 检查更新 waits.
    await fw(() => { window.__fw.holdCheck = true; });
    await panel.getByRole('button', { name: '检查更新' }).focus();
    await tab.keyboard.press('Space');
    await panel.getByRole('button', { name: '取消检查' }).waitFor();
    assert.equal(await tab.evaluate(() => document.activeElement?.textContent), '取消检查');
    await showSection(tab, '首页');
    await eventually(() => fw(() => window.__fw.calls.some((c) => c.name === 'cancel_ai_keyboard_firmware_update_check')),
      'the check cancelled on leaving');
    await fw(() => { window.__fw.holdCheck = false; window.__fw.releaseCheck(); });
    await showSection(tab, '固件');

    // Check: the release and its notes.
    const check = panel.getByRole('button', { name: '检查更新' });
    await check.click();
    await describedAs(check, '有可用的更新');
    await panel.getByText('修复蓝牙重连变慢的问题。').waitFor();
    assert.match(await panel.locator('dl').first().innerText(), /当前固件\s+1\.6\.2[\s\S]*最新固件\s+1\.7\.0（2026-12-01，1\.0 MB）/);

    // A transfer, cancelled half-way.
    tab.once('dialog', (d) => d.accept());
    await panel.getByRole('button', { name: '安装更新' }).click();
    await phase('downloading');
    await fw(() => window.__fw.setUpdate({ phase: 'transferring', completed_bytes: 524288, total_bytes: 1048576,
      message: '正在传输固件…' }));
    await phase('transferring');
    const bar = panel.getByRole('progressbar', { name: '固件更新' });
    await eventually(async () => (await bar.evaluate((b) => b.value)) === 0.5, 'the bar at half');
    await panel.getByText('512 KB / 1.0 MB').waitFor();
    // The recovery cannot inspect the keyboard an update is transferring to.
    assert.equal(await panel.getByRole('button', { name: '检测键盘' }).isDisabled(), true);
    const steps = panel.getByRole('list', { name: '更新步骤' });
    assert.equal(await steps.locator('[aria-current="step"]').innerText(), '传输');
    assert.equal(await steps.locator('[data-done="true"]').count(), 3);
    await panel.getByRole('button', { name: '取消固件更新' }).click();
    await phase('cancelling');
    await fw(() => window.__fw.setUpdate({ phase: 'cancelled', message: '已取消更新，键盘仍是原来的固件。' }));
    await phase('cancelled');
    await panel.getByText('已取消更新，键盘仍是原来的固件。').waitFor();
    assert.equal(await bar.isVisible(), false);

    // Again, to the end.
    tab.once('dialog', (d) => d.accept());
    await panel.getByRole('button', { name: '安装更新' }).click();
    await phase('downloading');
    for (const [p, done] of [['transferring', 1048576], ['finalizing', 1048576], ['rebooting', 1048576]]) {
      await fw(([ph, n]) => window.__fw.setUpdate({ phase: ph, completed_bytes: n, total_bytes: 1048576 }), [p, done]);
      await phase(p);
    }
    await fw(() => window.__fw.setUpdate({ phase: 'succeeded', message: '键盘固件已更新到 1.7.0。' }));
    await phase('succeeded');
    await panel.getByText('更新完成', { exact: true }).waitFor();
    await panel.getByText('键盘固件已更新到 1.7.0。').waitFor();
    const starts = await fw(() => window.__fw.calls.filter((c) => c.name === 'start_ai_keyboard_firmware_update').map((c) => c.args));
    assert.deepEqual(starts[1], { expectedVersion: '1.7.0', expectedReleaseSeq: 7, expectedImageSha256: 'ab'.repeat(32),
      preferredDeviceName: 'Vellumkey AI', currentFirmware: '1.6.2' });

    // Recovery: the first inspection is refused with its message.
    const inspect = panel.getByRole('button', { name: '检测键盘' });
    await inspect.click();
    await describedAs(inspect, '未找到下载模式中的键盘。请保持键盘开机，短按并松开一次 BOOT 后重试。');
    assert.equal(await panel.getByRole('button', { name: '开始写入' }).isVisible(), false);
    // The second passes: its findings, and the write asks for every confirmation first.
    await inspect.click();
    const findings = panel.getByRole('definition').filter({ hasText: 'aa:bb:cc:dd:ee:ff' });
    await findings.waitFor();
    const found = await panel.locator('#firmware-findings').innerText();
    assert.match(found, /芯片\s+ESP32-S3/);
    assert.match(found, /安装方式\s+全部替换（擦除键盘上的内容）/);
    assert.match(found, /之后\s+写入后需要重新导入开机提示音等内容/);
    const write = panel.getByRole('button', { name: '开始写入' });
    // The three confirmations each on its own line.
    const tops = await Promise.all(['我确认替换这台键盘上当前的固件', '键盘供电稳定，写入过程中不会断开', '我知道键盘上的全部内容会被擦除']
      .map(async (name) => (await panel.getByRole('checkbox', { name }).locator('xpath=..').boundingBox()).y));
    assert.ok(tops[0] < tops[1] && tops[1] < tops[2], `the confirmations' tops: ${tops.join(' ')}`);
    await panel.getByRole('checkbox', { name: '我确认替换这台键盘上当前的固件' }).check();
    await panel.getByRole('checkbox', { name: '键盘供电稳定，写入过程中不会断开' }).check();
    await write.click();
    await describedAs(write, '请先勾选上面的确认项');
    await panel.getByRole('checkbox', { name: '我知道键盘上的全部内容会被擦除' }).check();
    let asked = '';
    tab.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await write.click();
    await tab.waitForFunction(() => document.getElementById('firmware').dataset.recoveryPhase === 'erasing');
    assert.match(asked, /把固件 1\.7\.0 写入 MAC 为 aa:bb:cc:dd:ee:ff 的键盘？键盘上的全部内容会被擦除。/);
    const writes = await fw(() => window.__fw.calls.filter((c) => c.name === 'start_ai_keyboard_firmware_recovery').map((c) => c.args));
    assert.deepEqual(writes, [{ operationId: 4, expectedMac: 'aa:bb:cc:dd:ee:ff', expectedTargetVersion: '1.7.0',
      confirmReplaceCurrent: true, confirmPowerStable: true, confirmEraseAll: true }]);
    await fw(() => window.__fw.setRecovery({ phase: 'writing', completed_bytes: 1048576, message: '正在写入固件…' }));
    const recoveryBar = panel.getByRole('progressbar', { name: '修复写入' });
    await eventually(async () => (await recoveryBar.evaluate((b) => b.value)) === 0.5, 'the write at half');
    assert.equal(await panel.getByRole('list', { name: '修复步骤' }).locator('[aria-current="step"]').innerText(), '写入');
    // Once writing has begun the keyboard cannot be let go.
    assert.equal(await panel.getByRole('button', { name: '取消修复写入' }).isDisabled(), true);
    assert.equal(await panel.getByRole('button', { name: '断开' }).isDisabled(), true);
    await fw(() => window.__fw.setRecovery({ phase: 'succeeded', completed_bytes: 2097152, message: '写入完成。' }));
    // The rebooted keyboard confirmed: the button goes, the state says the repair is done.
    await panel.getByRole('button', { name: '确认键盘已重启' }).click();
    await panel.getByText('修复完成', { exact: true }).waitFor();
    await panel.getByRole('status').filter({ hasText: '已确认' }).waitFor();
    assert.equal(await panel.getByText('键盘已用新固件启动。').isVisible(), true);
    await tab.close();
  }
});
