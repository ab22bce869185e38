// A scripted keyboard firmware updater for the pages, for a build without the
// firmware catalog's key (whose program refuses every firmware step): added
// to a browser context as an init script, it wraps the bridge so that the
// firmware commands alone are answered from window.__fw, which a test (or
// the pictures) moves from phase to phase. Must stay self-contained: it runs
// in the page.
// The scripted updater: window.__fw holds both snapshots; the firmware
// commands answer from it (start, cancel, inspect and the write move it on),
// every other command goes to the program.
export function scriptedFirmware() {
  const CANDIDATE = { version: '1.7.0', release_seq: 7, published_at: '2026-12-01T08:00:00Z', image_size: 1048576,
    image_sha256: 'ab'.repeat(32), minimum_app_version: null, release_notes_zh: '修复蓝牙重连变慢的问题。',
    release_notes_en: 'Faster Bluetooth reconnects.' };
  const fw = {
    calls: [],
    inspections: 0,
    update: { revision: 1, operation_id: 0, configured: true, catalog_profile: 'production', catalog_channel: 'stable',
      phase: 'idle', candidate: null, completed_bytes: 0, total_bytes: 0, cached_bundle_available: false,
      resumable: false, official_repair_available: false, message: '', error: null },
    recovery: { revision: 1, configured: true, operation_id: 0, phase: 'idle', target_version: null, completed_bytes: 0,
      total_bytes: 0, device: null, write_started: false, message: '', error: null },
    setUpdate(change) { fw.update = { ...fw.update, ...change, revision: fw.update.revision + 1 }; },
    setRecovery(change) { fw.recovery = { ...fw.recovery, ...change, revision: fw.recovery.revision + 1 }; },
  };
  window.__fw = fw;
  const answers = {
    get_ai_keyboard_firmware_update_state: () => fw.update,
    get_ai_keyboard_firmware_recovery_state: () => fw.recovery,
    read_ai_keyboard_status: () => ({ device_name: 'Vellumkey AI', transport: 'usb', status: { firmware: '1.6.2' },
      system_connected: true, message: null }),
    // With fw.holdCheck set, a check waits until fw.releaseCheck() (a slow catalog).
    check_ai_keyboard_firmware_update: () => {
      const answer = { configured: true, catalog_profile: 'production', catalog_channel: 'stable',
        current_firmware: '1.6.2', release_available: true, routine_probe: { outcome: 'not_checked' }, candidate: CANDIDATE };
      if (!fw.holdCheck) return answer;
      return new Promise((resolve) => { fw.releaseCheck = () => resolve(answer); });
    },
    cancel_ai_keyboard_firmware_update_check: () => null,
    start_ai_keyboard_firmware_update: () => {
      fw.setUpdate({ operation_id: fw.update.operation_id + 1, phase: 'downloading', candidate: CANDIDATE,
        message: '正在下载固件…', error: null });
      return fw.update;
    },
    cancel_ai_keyboard_firmware_update: () => { fw.setUpdate({ phase: 'cancelling' }); return fw.update; },
    inspect_ai_keyboard_firmware_recovery: () => {
      fw.inspections += 1;
      if (fw.inspections === 1) {
        const e = new Error('未找到下载模式中的键盘。请保持键盘开机，短按并松开一次 BOOT 后重试。');
        e.code = 'device_not_found';
        throw e;
      }
      fw.setRecovery({ phase: 'awaiting_confirmation', operation_id: 4, target_version: '1.7.0', message: '请确认目标键盘。',
        device: { operation_id: 4, chip: 'ESP32-S3', mac: 'aa:bb:cc:dd:ee:ff', flash_size: '16MB',
          current_version: '1.2.0', current_program: 'Vellumkey 官方固件', firmware_kind: 'official_legacy',
          partition_kind: 'legacy', install_mode: 'replace_all', content_import_required: true,
          target_version: '1.7.0', target_release_seq: 7 } });
      return fw.recovery;
    },
    start_ai_keyboard_firmware_recovery: () => {
      fw.setRecovery({ phase: 'erasing', write_started: true, message: '正在擦除…', total_bytes: 2097152, completed_bytes: 0 });
      return fw.recovery;
    },
    confirm_ai_keyboard_firmware_recovery_boot: () => { fw.setRecovery({ phase: 'reboot_confirmed', message: '键盘已用新固件启动。' }); return fw.recovery; },
    disconnect_ai_keyboard_firmware_recovery: () => { fw.setRecovery({ phase: 'idle', device: null, message: '已断开，未写入固件。' }); return fw.recovery; },
  };
  let real;
  Object.defineProperty(window, '__VK__', {
    configurable: true,
    get: () => real,
    set: (bridge) => {
      real = Object.freeze({ ...bridge, invoke: (name, args) => {
        if (!(name in answers)) return bridge.invoke(name, args);
        fw.calls.push({ name, args });
        try { return Promise.resolve(answers[name](args ?? {})); } catch (e) {
          return Promise.reject({ code: e.code, message: e.message });
        }
      } });
    },
  });
}

