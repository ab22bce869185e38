// The main page's start-up gate: before anything else is shown the page asks
// for the configuration's start-up status. "ready" lets the normal pages start
// (the event "vk:config-ready" on window, and data-config-gate="ready" on the
// body); "recovery_required" shows the recovery flow; a failed call or a status
// that breaks its invariants shows a check-failed screen with a retry.
//
// The recovery flow: re-check the file, or move it aside and install the
// defaults (not offered when the storage itself is unavailable); after either
// reaches a ready file the user ends the process and opens the program again.
import { canReset, describeStatus, validRecoveryResult, validStatus } from './config_status.js';
import { el } from './dom.js';

function buildView(root) {
  const view = {
    section: el('section', { id: 'config-recovery', class: 'gate', 'data-screen': 'checking' }),
    checking: el('p', { id: 'config-checking' }, '正在检查配置…'),
    failed: el('div', { id: 'config-check-failed', hidden: '' },
      el('h1', {}, '无法确认配置状态'),
      el('p', {}, '检查配置时出现问题。请重试。')),
    failedRetry: el('button', { id: 'config-check-retry', type: 'button' }, '重试'),
    recovery: el('div', { id: 'config-recovery-required', hidden: '' }),
    title: el('h1', { id: 'recovery-title' }),
    detail: el('p', { id: 'recovery-detail' }),
    // The application-update panel mounts here for a file of a newer version.
    update: el('div', { id: 'recovery-update-panel', 'data-panel': 'app-update', hidden: '' }),
    retry: el('button', { id: 'recovery-retry', type: 'button' }, '重新检查'),
    reset: el('button', { id: 'recovery-reset', type: 'button' }, '备份并恢复默认配置'),
    error: el('p', { id: 'recovery-error', role: 'alert', hidden: '' }),
    success: el('div', { id: 'config-recovery-success', hidden: '' },
      el('h1', {}, '配置已可以使用')),
    successText: el('p', { id: 'recovery-success-text' }),
    backup: el('p', { id: 'recovery-backup', hidden: '' }, '原配置已保存为：', el('code', { id: 'recovery-backup-path' })),
    restart: el('button', { id: 'recovery-restart', type: 'button' }, '退出应用'),
    restartError: el('p', { id: 'recovery-restart-error', role: 'alert', hidden: '' }),
  };
  view.failed.append(view.failedRetry);
  view.recovery.append(view.title, view.detail, view.update, view.retry, view.reset, view.error);
  view.success.append(view.successText, view.backup, view.restart, view.restartError);
  view.section.append(view.checking, view.failed, view.recovery, view.success);
  root.append(view.section);
  return view;
}

function show(view, screen) {
  view.section.dataset.screen = screen;
  view.checking.hidden = screen !== 'checking';
  view.failed.hidden = screen !== 'check-failed';
  view.recovery.hidden = screen !== 'recovery';
  view.success.hidden = screen !== 'success';
}

function showError(node, text) {
  node.textContent = text;
  node.hidden = text === '';
}

function busy(view, on) {
  for (const b of [view.retry, view.reset, view.restart, view.failedRetry]) b.disabled = on;
}

export function startConfigGate({ root = document.getElementById('app'), invoke = window.__VK__.invoke } = {}) {
  const view = buildView(root);
  let shown = null;

  const ready = () => {
    view.section.hidden = true;
    document.body.dataset.configGate = 'ready';
    window.dispatchEvent(new CustomEvent('vk:config-ready'));
  };

  const showRecovery = (status) => {
    shown = status;
    const { title, detail } = describeStatus(status);
    view.title.textContent = title;
    view.detail.textContent = detail;
    view.update.hidden = status.reason !== 'future_schema';
    view.reset.hidden = !canReset(status);
    showError(view.error, '');
    show(view, 'recovery');
    document.body.dataset.configGate = 'recovery';
  };

  const showSuccess = (backupPath) => {
    view.successText.textContent = '应用将退出。请重新打开 Vellumkey 以使用恢复后的配置。';
    view.backup.hidden = !backupPath;
    view.backup.querySelector('code').textContent = backupPath ?? '';
    showError(view.restartError, '');
    show(view, 'success');
  };

  async function check() {
    show(view, 'checking');
    busy(view, true);
    try {
      const status = validStatus(await invoke('get_config_startup_status'));
      if (!status) throw new Error('invalid status');
      if (status.state === 'ready') ready(); else showRecovery(status);
    } catch {
      show(view, 'check-failed');
      document.body.dataset.configGate = 'check-failed';
    } finally {
      busy(view, false);
    }
  }

  view.failedRetry.addEventListener('click', check);

  view.retry.addEventListener('click', async () => {
    busy(view, true);
    try {
      const status = validStatus(await invoke('recheck_config_startup_status'));
      if (!status) throw new Error('invalid status');
      if (status.state === 'ready') showSuccess(null); else showRecovery(status);
    } catch {
      showError(view.error, '重新检查失败，请稍后再试。');
    } finally {
      busy(view, false);
    }
  });

  view.reset.addEventListener('click', async () => {
    if (!shown || !canReset(shown)) return;
    busy(view, true);
    try {
      const result = validRecoveryResult(await invoke('backup_and_reset_startup_config'));
      if (!result) throw new Error('invalid reset reply');
      showSuccess(result.backup_path);
    } catch {
      showError(view.error, '恢复默认配置失败，请稍后重试。');
    } finally {
      busy(view, false);
    }
  });

  view.restart.addEventListener('click', async () => {
    busy(view, true);
    try {
      await invoke('restart_after_config_recovery');
      view.restart.disabled = true;
      view.successText.textContent = '应用正在退出。请重新打开 Vellumkey。';
      return;
    } catch {
      showError(view.restartError, '配置尚未恢复到可启动状态，无法退出。请重试。');
    }
    busy(view, false);
  });

  check();
  return view;
}

if (typeof window !== 'undefined' && window.__VK__) startConfigGate();
