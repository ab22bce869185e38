// The update panel's logic without a page: the newest snapshot wins, the
// install is offered for the version shown while nothing is busy, and a
// refused install shows its fixed message and the state read again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, rejecting } from './fake_bridge.mjs';
import { UpdatePanelModel, describeUpdate } from '../../pages/js/app_update_model.js';

const status = (over = {}) => ({ configured: true, current_version: '0.1.42', available: false, version: null,
  notes: null, pub_date: null, ...over });
const snapshot = (revision, over = {}) => ({ revision, status: status(over.status), is_checking: false,
  is_installing: false, has_checked: true, check_error: null, install_error: null, last_checked_at: 1,
  last_attempt_at: 1, next_check_at: 2, ...over, ...(over.status ? { status: status(over.status) } : {}) });
const OFFER = { status: { available: true, version: '0.2.0', notes: 'fixes' } };
const CHANGED = { code: 'update_changed', message: '可用版本已经变化。请重新检查更新后再安装。' };

test('the state line follows the snapshot', () => {
  const cases = [
    [null, '正在读取更新状态…'],
    [snapshot(0, { status: { configured: false } }), '此版本未启用自动更新'],
    [snapshot(1, { ...OFFER, is_installing: true }), '正在安装 0.2.0…'],
    [snapshot(1, { is_checking: true }), '正在检查更新…'],
    [snapshot(2, OFFER), '发现新版本 0.2.0（当前 0.1.42）'],
    [snapshot(2), '已是最新版本（0.1.42）'],
    [snapshot(0, { has_checked: false }), '当前版本 0.1.42'],
  ];
  for (const [s, text] of cases) assert.equal(describeUpdate(s), text);
});

test('events and replies are ordered by revision and the activity gates the install', async () => {
  const vk = new FakeBridge({
    get_app_update_snapshot: snapshot(3, OFFER),
    get_app_update_activity: { visible: true, focused: true, busy: true },
  });
  const model = new UpdatePanelModel(vk);
  model.listen();
  await model.load();
  assert.equal(model.offeredVersion(), '0.2.0');
  assert.equal(model.canInstall(), false);
  vk.emit('app-update-state', snapshot(2));
  assert.equal(model.snapshot.revision, 3);
  vk.answer('get_app_update_activity', { visible: true, focused: true, busy: false });
  vk.emit('app-update-activity-change');
  await new Promise((r) => setImmediate(r));
  assert.equal(model.canInstall(), true);
  vk.emit('app-update-state', snapshot(4, { ...OFFER, is_checking: true }));
  assert.equal(model.canInstall(), false);
  assert.deepEqual(vk.commands(), ['get_app_update_snapshot', 'get_app_update_activity', 'get_app_update_activity']);
});

test('an install takes the version shown and a refusal shows its message with the state read again', async () => {
  const vk = new FakeBridge({ get_app_update_snapshot: snapshot(5, OFFER), get_app_update_activity: { busy: false } });
  const model = new UpdatePanelModel(vk);
  await model.load();
  vk.answer('install_app_update', rejecting(CHANGED));
  vk.answer('get_app_update_snapshot', snapshot(7, { ...OFFER, install_error: CHANGED }));
  await model.install();
  assert.deepEqual(vk.calls.find((c) => c.cmd === 'install_app_update').args, { expectedVersion: '0.2.0' });
  assert.equal(model.errorLine(), CHANGED.message);
  assert.equal(model.snapshot.revision, 7);

  vk.answer('check_app_update', (args) => snapshot(8, { status: { available: false }, check_error: null, ...args.x }));
  await model.check('manual');
  assert.deepEqual(vk.calls.at(-1), { cmd: 'check_app_update', args: { reason: 'manual' } });
  assert.equal(model.offeredVersion(), null);
  assert.equal(model.errorLine(), '');
});
