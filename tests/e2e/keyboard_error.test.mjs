// The keyboard error record as the page accepts and acts on it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RECOVERY_BUTTONS, keyboardError, recoveryButton, shouldReadStatusFirst }
  from '../../pages/js/keyboard_error.js';

const record = (over = {}) => ({ contract_version: 1, domain: 'ai_keyboard', code: 'operation_timeout',
  operation: 'push_config', transport: null, safe_to_retry: false, recovery: 'none', effect: 'unknown',
  message: '键盘操作响应超时。', ...over });

test('accepted shapes: the record itself, or under detail of an AiKeyboard error', () => {
  assert.deepEqual(keyboardError(record()), record());
  assert.deepEqual(keyboardError(record({ transport: 'usb' })), record({ transport: 'usb' }));
  assert.deepEqual(keyboardError({ kind: 'AiKeyboard', detail: record({ transport: 'bluetooth' }) }),
    record({ transport: 'bluetooth' }));
});

test('refused shapes are plain failures', () => {
  const refused = [
    ['a text', 'failed'],
    ['null', null],
    ['an AppError', { kind: 'Config', code: 'operation_failed', message: 'x' }],
    ['another domain', record({ domain: 'firmware' })],
    ['another contract', record({ contract_version: 2 })],
    ['contract as text', record({ contract_version: '1' })],
    ['code missing', record({ code: undefined })],
    ['operation not a text', record({ operation: 1 })],
    ['recovery not a text', record({ recovery: null })],
    ['effect not a text', record({ effect: false })],
    ['retry as text', record({ safe_to_retry: 'false' })],
    ['unknown transport', record({ transport: 'wifi' })],
    ['transport missing', record({ transport: undefined })],
    ['detail of another kind', { kind: 'Config', detail: record() }],
    ['bad detail', { kind: 'AiKeyboard', detail: record({ domain: 'x' }) }],
    ['an array', [record()]],
  ];
  for (const [name, reply] of refused) assert.equal(keyboardError(reply), null, name);
});

test('the three recoveries with a button', () => {
  assert.deepEqual(RECOVERY_BUTTONS, ['open_input_monitoring_settings', 'restart_app', 'repair_bluetooth_pairing']);
  for (const recovery of RECOVERY_BUTTONS) assert.equal(recoveryButton(record({ recovery })), recovery);
  for (const recovery of ['retry', 'reconnect_device', 'close_conflicting_app', 'edit_configuration', 'none']) {
    assert.equal(recoveryButton(record({ recovery })), null, recovery);
  }
  assert.equal(recoveryButton(null), null);
});

test('a push that may have landed asks for a status read first', () => {
  for (const code of ['operation_timeout', 'protocol_timeout', 'management_io_failed']) {
    assert.equal(shouldReadStatusFirst(record({ code })), true, code);
    assert.equal(shouldReadStatusFirst(record({ code, effect: 'not_started', safe_to_retry: false })), true,
      `${code} not safe to retry`);
    assert.equal(shouldReadStatusFirst(record({ code, effect: 'not_started', safe_to_retry: true })), false,
      `${code} before anything was written`);
    assert.equal(shouldReadStatusFirst(record({ code, operation: 'read_status' })), false, `${code} of a read`);
  }
  assert.equal(shouldReadStatusFirst(record({ code: 'config_not_saved' })), false);
  assert.equal(shouldReadStatusFirst(null), false);
});
