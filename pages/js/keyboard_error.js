// The keyboard commands' error record as the page reads it: whether a failed
// reply is a keyboard error at all (directly, or under `detail` of an error
// whose kind is "AiKeyboard"), which recovery gets a button, and when the user
// should read the keyboard's status before pushing again. Pure, so it runs
// under node:test.

export const KEYBOARD_ERROR_DOMAIN = 'ai_keyboard';
export const KEYBOARD_ERROR_CONTRACT = 1;

// The recoveries the page offers a button for.
export const RECOVERY_BUTTONS = Object.freeze(['open_input_monitoring_settings', 'restart_app', 'repair_bluetooth_pairing']);

// Codes after which a push may have landed although it failed.
const READ_FIRST_CODES = new Set(['operation_timeout', 'protocol_timeout', 'management_io_failed']);
const TRANSPORTS = new Set(['usb', 'bluetooth']);

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    && value.domain === KEYBOARD_ERROR_DOMAIN
    && value.contract_version === KEYBOARD_ERROR_CONTRACT
    && typeof value.code === 'string'
    && typeof value.operation === 'string'
    && typeof value.recovery === 'string'
    && typeof value.effect === 'string'
    && typeof value.safe_to_retry === 'boolean'
    && (value.transport === null || TRANSPORTS.has(value.transport));
}

// The keyboard error a command's rejection carries, or null when it is a plain
// failure (shown as a message).
export function keyboardError(reply) {
  if (isRecord(reply)) return reply;
  if (reply !== null && typeof reply === 'object' && reply.kind === 'AiKeyboard' && isRecord(reply.detail)) {
    return reply.detail;
  }
  return null;
}

// The recovery that gets a button, or null.
export function recoveryButton(error) {
  return error && RECOVERY_BUTTONS.includes(error.recovery) ? error.recovery : null;
}

// A push that may have reached the keyboard: read its status before pushing again.
export function shouldReadStatusFirst(error) {
  if (!error || error.operation !== 'push_config') return false;
  if (error.effect !== 'unknown' && error.safe_to_retry !== false) return false;
  return READ_FIRST_CODES.has(error.code);
}
