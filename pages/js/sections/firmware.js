// 固件: the keyboard's firmware. The update: check (cancellable), the release
// with its notes, the install with its steps, progress and cancel; the
// recovery install over USB in download mode: inspect, the inspection's
// findings, the write once the user confirmed what it does, the rebooted
// keyboard's confirmation, disconnect. Both states are polled every 750 ms
// while the section is shown and work is under way. A build without the
// catalog's key says so in place of the buttons.
import { el, errorText } from '../dom.js';
import { badge, button, card, describedBy, focusFirst, indicator, progress } from '../controls.js';
import { settingsStore } from '../settings_store.js';
import { isShown } from '../main_window.js';

const POLL_MS = 750;
const NOT_CONFIGURED = '这个版本的应用没有配置键盘固件的发布公钥，不能检查、安装或修复固件。';

// The update's phases as steps, and its ends.
const UPDATE_STEPS = [['downloading', '下载'], ['verifying', '校验'], ['waiting_for_device', '等待键盘'],
  ['transferring', '传输'], ['finalizing', '写入'], ['rebooting', '重启']];
const UPDATE_ENDS = { idle: ['未开始', ''], succeeded: ['更新完成', 'ok'], failed: ['更新失败', 'error'],
  cancelled: ['已取消', 'warn'], cancelling: ['正在取消…', 'busy'], bootstrap_required: ['需要修复安装', 'warn'] };
const UPDATE_ACTIVE = new Set([...UPDATE_STEPS.map(([p]) => p), 'cancelling']);

const RECOVERY_STEPS = [['downloading', '下载'], ['verifying', '校验'], ['waiting_for_boot', '进入下载模式'],
  ['inspecting', '检测'], ['awaiting_confirmation', '确认'], ['revalidating', '复核'], ['erasing', '擦除'],
  ['writing', '写入'], ['verifying_preserved_data', '核对保留内容'], ['succeeded', '写入完成'],
  ['reboot_confirmed', '重启确认']];
const RECOVERY_ENDS = { idle: ['未开始', ''], succeeded: ['写入完成，请重启键盘', 'ok'], reboot_confirmed: ['修复完成', 'ok'],
  failed: ['修复失败', 'error'], blocked: ['已停止', 'error'] };
const RECOVERY_WORK = new Set(['downloading', 'verifying', 'waiting_for_boot', 'inspecting', 'revalidating', 'erasing',
  'writing', 'verifying_preserved_data']);
const RECOVERY_WRITING = new Set(['revalidating', 'erasing', 'writing', 'verifying_preserved_data']);

const FIRMWARE_KIND_TEXT = { official_legacy: '官方旧版固件', other_recognized: '其他可识别的固件' };
const PARTITION_TEXT = { legacy: '旧版分区', ota: '可在线更新的分区' };
const INSTALL_TEXT = { replace_all: '全部替换（擦除键盘上的内容）', preserve_existing: '保留键盘上的个人设置' };

const sizeText = (bytes) => (bytes >= 1024 * 1024 ? `${(bytes / 1024 / 1024).toFixed(1)} MB` : `${Math.ceil(bytes / 1024)} KB`);

// A list of steps with the current one marked and those before it done.
function stepList(name, steps) {
  const items = steps.map(([phase, text]) => el('li', { 'data-phase': phase }, text));
  const node = el('ol', { class: 'steps', 'aria-label': name }, ...items);
  return {
    node,
    mark(phase) {
      const at = steps.findIndex(([p]) => p === phase);
      items.forEach((li, i) => {
        if (i === at) li.setAttribute('aria-current', 'step'); else li.removeAttribute('aria-current');
        li.dataset.done = String(at >= 0 && i < at);
      });
    },
  };
}

export function start(panel, { vk = window.__VK__, confirmAction = (text) => window.confirm(text) } = {}) {
  const store = settingsStore(vk);
  const deviceName = () => store.current?.ai_keyboard?.device_name || 'Vellumkey AI';
  const section = el('section', { id: 'firmware' }, el('h1', {}, '固件'));

  // The update.
  const current = el('dd', {}, '未读取');
  const available = el('dd', {}, '尚未检查');
  const updateState = badge('未开始');
  const check = button('检查更新', { class: 'primary' });
  const cancelCheck = button('取消检查', { hidden: true });
  const install = button('安装更新', { hidden: true });
  const checkInd = indicator();
  const notes = el('div', { class: 'release-notes', id: 'firmware-notes', hidden: true, 'aria-label': '更新说明' });
  const updateSteps = stepList('更新步骤', UPDATE_STEPS);
  const updateMessage = el('p', { class: 'status-line', id: 'firmware-update-message' });
  const updateProgress = progress('固件更新', { onCancel: () => cancelUpdate() });
  const updateControls = el('div', {}, el('div', { class: 'actions' }, describedBy(check, checkInd), cancelCheck,
    install, checkInd.node), notes, updateSteps.node, updateProgress.node, updateMessage);
  const updateNote = el('p', { class: 'alert', hidden: true }, NOT_CONFIGURED);
  section.append(card('固件更新',
    el('dl', { class: 'facts' }, el('dt', {}, '当前固件'), current, el('dt', {}, '最新固件'), available,
      el('dt', {}, '状态'), el('dd', {}, updateState.node)),
    updateNote, updateControls));

  // The recovery.
  const recoveryState = badge('未开始');
  const preserve = el('input', { type: 'checkbox', checked: true });
  const inspect = button('检测键盘');
  const inspectInd = indicator();
  const findings = el('dl', { class: 'facts', id: 'firmware-findings', hidden: true, 'aria-label': '检测结果' });
  const confirmReplace = el('input', { type: 'checkbox' });
  const confirmPower = el('input', { type: 'checkbox' });
  const confirmErase = el('input', { type: 'checkbox' });
  const eraseRow = el('label', { class: 'check', hidden: true }, confirmErase, '我知道键盘上的全部内容会被擦除');
  const write = button('开始写入', { class: 'danger' });
  const writeInd = indicator();
  const confirmation = el('div', { hidden: true, id: 'firmware-confirmation' },
    el('p', { class: 'muted small' }, '写入会替换键盘上的固件，过程中请不要拔掉 USB 或关机。'),
    // One confirmation a line: each is its own promise.
    el('div', { class: 'checks' },
      el('label', { class: 'check' }, confirmReplace, '我确认替换这台键盘上当前的固件'),
      el('label', { class: 'check' }, confirmPower, '键盘供电稳定，写入过程中不会断开'),
      eraseRow),
    el('div', { class: 'actions' }, describedBy(write, writeInd), writeInd.node));
  const recoverySteps = stepList('修复步骤', RECOVERY_STEPS);
  const recoveryMessage = el('p', { class: 'status-line', id: 'firmware-recovery-message' });
  const recoveryProgress = progress('修复写入', { onCancel: () => disconnect() });
  const confirmBoot = button('确认键盘已重启', { hidden: true });
  const disconnectButton = button('断开');
  const afterInd = indicator();
  const recoveryControls = el('div', {},
    el('p', { class: 'muted small' }, '键盘无法正常更新时使用：用 USB 连接键盘，按住 BOOT 键进入下载模式后检测。'),
    el('label', { class: 'check' }, preserve, '保留键盘上的个人设置（可以保留时）'),
    el('div', { class: 'actions' }, describedBy(inspect, inspectInd), disconnectButton, inspectInd.node),
    findings, confirmation, recoverySteps.node, recoveryProgress.node, recoveryMessage,
    el('div', { class: 'actions', id: 'firmware-recovery-after' }, describedBy(confirmBoot, afterInd), afterInd.node));
  const recoveryNote = el('p', { class: 'alert', hidden: true }, NOT_CONFIGURED);
  section.append(card('固件修复',
    el('div', { class: 'actions' }, el('span', {}, '修复状态'), recoveryState.node), recoveryNote, recoveryControls));
  panel.append(section);

  let update = null;
  let candidate = null;
  let currentFirmware = '';
  let checkId = null;
  let recovery = null;

  const showConfigured = (configured) => {
    updateNote.hidden = configured;
    updateControls.hidden = !configured;
    recoveryNote.hidden = configured;
    recoveryControls.hidden = !configured;
    section.dataset.configured = String(configured);
  };

  const showUpdate = (s) => {
    if (update && s.revision < update.revision && s.operation_id === update.operation_id) return;
    update = s;
    showConfigured(s.configured);
    const active = UPDATE_ACTIVE.has(s.phase);
    const step = UPDATE_STEPS.find(([p]) => p === s.phase);
    const [text, tone] = step ? [`${step[1]}中…`, 'busy'] : UPDATE_ENDS[s.phase] ?? ['', ''];
    updateState.set(text, tone);
    updateSteps.mark(s.phase);
    section.dataset.updatePhase = s.phase;
    if (active && s.total_bytes > 0) {
      updateProgress.show(s.completed_bytes / s.total_bytes, `${sizeText(s.completed_bytes)} / ${sizeText(s.total_bytes)}`);
    } else if (active) {
      updateProgress.show(null, '');
    } else {
      updateProgress.hide();
    }
    updateProgress.cancellable = active && s.phase !== 'cancelling';
    updateMessage.textContent = s.error ? errorText(s.error) : s.message;
    updateMessage.classList.toggle('alert', !!s.error);
    check.disabled = active;
    install.disabled = active;
    // The recovery needs the keyboard an update is transferring to.
    if (recovery) inspect.disabled = active || RECOVERY_WORK.has(recovery.phase);
    if (s.candidate) candidate = s.candidate;
    if (active) schedule();
  };

  const showRecovery = (s) => {
    if (recovery && s.revision < recovery.revision) return;
    recovery = s;
    const step = RECOVERY_STEPS.find(([p]) => p === s.phase);
    const [text, tone] = RECOVERY_ENDS[s.phase] ?? (step ? [`${step[1]}中…`, 'busy'] : ['', '']);
    recoveryState.set(s.phase === 'awaiting_confirmation' ? '等待确认' : text, s.phase === 'awaiting_confirmation' ? 'warn' : tone);
    recoverySteps.mark(s.phase);
    section.dataset.recoveryPhase = s.phase;
    recoveryMessage.textContent = s.error ? errorText(s.error) : s.message;
    recoveryMessage.classList.toggle('alert', !!s.error);
    const d = s.device;
    findings.hidden = !d;
    if (d) {
      const rows = [['芯片', d.chip], ['存储', d.flash_size], ['设备 MAC', d.mac],
        ['当前固件', d.current_version ?? '无法识别'], ['当前程序', d.current_program ?? '无法识别'],
        ['固件类型', FIRMWARE_KIND_TEXT[d.firmware_kind] ?? '无法识别'], ['分区', PARTITION_TEXT[d.partition_kind] ?? '无法识别'],
        ['安装方式', INSTALL_TEXT[d.install_mode] ?? '未确定'], ['将写入', d.target_version]];
      if (d.content_import_required) rows.push(['之后', '写入后需要重新导入开机提示音等内容']);
      findings.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
    }
    confirmation.hidden = s.phase !== 'awaiting_confirmation' || !d;
    eraseRow.hidden = d?.install_mode !== 'replace_all';
    const writing = RECOVERY_WRITING.has(s.phase);
    if (writing || (RECOVERY_WORK.has(s.phase) && s.total_bytes > 0)) {
      recoveryProgress.show(s.total_bytes > 0 ? s.completed_bytes / s.total_bytes : null,
        s.total_bytes > 0 ? `${sizeText(s.completed_bytes)} / ${sizeText(s.total_bytes)}` : '');
    } else {
      recoveryProgress.hide();
    }
    confirmBoot.hidden = s.phase !== 'succeeded';
    inspect.disabled = RECOVERY_WORK.has(s.phase) || UPDATE_ACTIVE.has(update?.phase);
    // Once writing has begun the keyboard cannot be let go safely: the core refuses it, so the page does not offer it.
    const held = s.write_started === true || RECOVERY_WRITING.has(s.phase) || s.phase === 'blocked' || s.phase === 'succeeded';
    recoveryProgress.cancellable = !held;
    disconnectButton.disabled = held;
    if (RECOVERY_WORK.has(s.phase)) schedule();
  };

  let timer = null;
  const schedule = () => {
    if (timer !== null || !isShown('firmware')) return;
    timer = setTimeout(async () => {
      timer = null;
      if (!isShown('firmware')) return;
      try { showUpdate(await vk.invoke('get_ai_keyboard_firmware_update_state')); } catch { /* the next poll */ }
      try { showRecovery(await vk.invoke('get_ai_keyboard_firmware_recovery_state')); } catch { /* the next poll */ }
    }, POLL_MS);
  };
  const refresh = () => Promise.all([
    vk.invoke('get_ai_keyboard_firmware_update_state').then(showUpdate, (e) => checkInd.error(e)),
    vk.invoke('get_ai_keyboard_firmware_recovery_state').then(showRecovery, (e) => inspectInd.error(e)),
  ]);

  // The keyboard's firmware, as its status says; '' when it cannot be read.
  const readCurrent = async () => {
    try {
      const read = await vk.invoke('read_ai_keyboard_status', { preferredDeviceName: deviceName() });
      currentFirmware = read.status?.firmware ?? '';
    } catch { currentFirmware = ''; }
    current.textContent = currentFirmware || '无法读取（键盘未连接）';
    return currentFirmware;
  };

  check.addEventListener('click', async () => {
    const id = `check-${Date.now()}-${Math.random().toString(16).slice(2)}`;
    checkId = id;
    const focused = document.activeElement === check;
    check.disabled = true;
    cancelCheck.hidden = false;
    install.hidden = true;
    notes.hidden = true;
    // 检查更新 waits: the focus to 取消检查 beside it, and back when the check ends.
    if (focused) cancelCheck.focus();
    checkInd.saving();
    checkInd.node.textContent = '正在检查…';
    try {
      const firmware = await readCurrent();
      if (checkId !== id) return;
      const r = await vk.invoke('check_ai_keyboard_firmware_update',
        { currentFirmware: firmware, preferredDeviceName: deviceName(), requestId: id });
      if (checkId !== id) return;
      showConfigured(r.configured);
      candidate = r.candidate;
      if (!r.configured) { checkInd.clear(); return; }
      available.textContent = candidate ? `${candidate.version}（${candidate.published_at.slice(0, 10)}，${sizeText(candidate.image_size)}）` : '—';
      if (r.release_available && candidate) {
        checkInd.saved('有可用的更新');
        notes.replaceChildren(el('h3', {}, `${candidate.version} 更新说明`),
          el('p', {}, candidate.release_notes_zh || candidate.release_notes_en || '没有更新说明'));
        notes.hidden = false;
        install.hidden = false;
      } else {
        checkInd.saved('已是最新固件');
      }
    } catch (e) {
      if (checkId === id) checkInd.error(e);
    } finally {
      if (checkId === id) {
        checkId = null;
        check.disabled = UPDATE_ACTIVE.has(update?.phase);
        const focused = document.activeElement === cancelCheck;
        cancelCheck.hidden = true;
        if (focused) focusFirst(install, check);
      }
    }
  });
  cancelCheck.addEventListener('click', () => {
    const id = checkId;
    if (id === null) return;
    checkId = null;
    const focused = document.activeElement === cancelCheck;
    cancelCheck.hidden = true;
    check.disabled = false;
    if (focused) check.focus();
    checkInd.saved('已取消检查');
    vk.invoke('cancel_ai_keyboard_firmware_update_check', { requestId: id }).catch(() => {});
  });
  install.addEventListener('click', async () => {
    if (!candidate) return;
    if (!confirmAction(`把键盘固件更新到 ${candidate.version}？更新过程中请保持键盘连接，不要关机。`)) return;
    checkInd.clear();
    try {
      showUpdate(await vk.invoke('start_ai_keyboard_firmware_update', {
        expectedVersion: candidate.version, expectedReleaseSeq: candidate.release_seq,
        expectedImageSha256: candidate.image_sha256, preferredDeviceName: deviceName(), currentFirmware }));
    } catch (e) { checkInd.error(e); }
  });
  const cancelUpdate = async () => {
    try { showUpdate(await vk.invoke('cancel_ai_keyboard_firmware_update')); } catch (e) { checkInd.error(e); }
  };

  inspect.addEventListener('click', async () => {
    inspectInd.saving();
    inspectInd.node.textContent = '正在检测…';
    inspect.disabled = true;
    try {
      const firmware = currentFirmware || (await readCurrent());
      showRecovery(await vk.invoke('inspect_ai_keyboard_firmware_recovery',
        { currentFirmware: firmware, preserveExisting: preserve.checked }));
      inspectInd.clear();
    } catch (e) {
      inspectInd.error(e);
    } finally {
      inspect.disabled = RECOVERY_WORK.has(recovery?.phase) || UPDATE_ACTIVE.has(update?.phase);
    }
  });
  write.addEventListener('click', async () => {
    const d = recovery?.device;
    if (!d) return;
    if (!confirmReplace.checked || !confirmPower.checked || (d.install_mode === 'replace_all' && !confirmErase.checked)) {
      writeInd.error('请先勾选上面的确认项');
      return;
    }
    const erases = d.install_mode === 'replace_all';
    if (!confirmAction(`把固件 ${d.target_version} 写入 MAC 为 ${d.mac} 的键盘？${erases ? '键盘上的全部内容会被擦除。' : '会保留键盘上的个人设置。'}写入过程中不要拔掉 USB。`)) return;
    writeInd.clear();
    try {
      showRecovery(await vk.invoke('start_ai_keyboard_firmware_recovery', {
        operationId: d.operation_id, expectedMac: d.mac, expectedTargetVersion: d.target_version,
        confirmReplaceCurrent: true, confirmPowerStable: true, confirmEraseAll: erases }));
    } catch (e) { writeInd.error(e); }
  });
  confirmBoot.addEventListener('click', async () => {
    afterInd.saving();
    try {
      const reply = await vk.invoke('confirm_ai_keyboard_firmware_recovery_boot',
        { currentFirmware: currentFirmware, preferredDeviceName: deviceName() });
      const focused = document.activeElement === confirmBoot;
      showRecovery(reply);
      // Confirmed, the button goes: the focus to the recovery's first control.
      if (focused && confirmBoot.hidden) focusFirst(inspect, disconnectButton);
      afterInd.saved('已确认');
    } catch (e) { afterInd.error(e); }
  });
  const disconnect = async () => {
    try { showRecovery(await vk.invoke('disconnect_ai_keyboard_firmware_recovery')); inspectInd.clear(); } catch (e) {
      inspectInd.error(e);
    }
  };
  disconnectButton.addEventListener('click', disconnect);

  // A check belongs to this view: leaving the section cancels it.
  window.addEventListener('vk:section-shown', ({ detail: id }) => {
    if (id === 'firmware') refresh();
    else if (checkId !== null) cancelCheck.click();
  });
  refresh();
  return section;
}
