// The update panel's logic without a page: the newest update snapshot by
// "revision", the application's activity, and the commands behind the panel's
// buttons and the page's focus, visibility and network events.

const FALLBACK_ERROR = '更新功能暂时不可用。请稍后重试。';

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return FALLBACK_ERROR;
}

// The text of the state line.
export function describeUpdate(snapshot) {
  if (!snapshot) return '正在读取更新状态…';
  const { status } = snapshot;
  if (!status.configured) return '此版本未启用自动更新';
  if (snapshot.is_installing) return status.version ? `正在安装 ${status.version}…` : '正在安装更新…';
  if (snapshot.is_checking) return '正在检查更新…';
  if (status.available && status.version) return `发现新版本 ${status.version}（当前 ${status.current_version}）`;
  if (snapshot.has_checked) return `已是最新版本（${status.current_version}）`;
  return `当前版本 ${status.current_version}`;
}

export class UpdatePanelModel {
  constructor(vk, changed = () => {}) {
    this.vk = vk;
    this.changed = changed;
    this.snapshot = null;
    this.activity = { visible: true, focused: true, busy: false };
    this.failure = '';
  }

  // Snapshots may arrive out of order (an event before a reply): the newest wins.
  accept(next) {
    if (!next || typeof next.revision !== 'number') return false;
    if (this.snapshot && next.revision < this.snapshot.revision) return false;
    this.snapshot = next;
    this.changed();
    return true;
  }

  fail(e) {
    this.failure = errorText(e);
    this.changed();
  }

  // The version an install would take, while one can be offered.
  offeredVersion() {
    const s = this.snapshot;
    if (!s || !s.status.configured || !s.status.available || !s.status.version) return null;
    return s.status.version;
  }

  canInstall() {
    const s = this.snapshot;
    return this.offeredVersion() !== null && !s.is_checking && !s.is_installing && !this.activity.busy;
  }

  // The error line: the last command's failure, else the snapshot's.
  errorLine() {
    return this.failure || this.snapshot?.install_error?.message || this.snapshot?.check_error?.message || '';
  }

  load() {
    return Promise.all([this.vk.invoke('get_app_update_snapshot').then((s) => this.accept(s), (e) => this.fail(e)),
      this.refreshActivity()]);
  }

  refreshActivity() {
    return this.vk.invoke('get_app_update_activity').then((a) => { this.activity = a; this.changed(); }, () => {});
  }

  check(reason) {
    this.failure = '';
    return this.vk.invoke('check_app_update', { reason }).then((s) => this.accept(s), (e) => this.fail(e));
  }

  install() {
    const version = this.offeredVersion();
    if (version === null) return Promise.resolve();
    this.failure = '';
    return this.vk.invoke('install_app_update', { expectedVersion: version }).then(() => {}, (e) => {
      this.fail(e);
      return this.vk.invoke('get_app_update_snapshot').then((s) => this.accept(s), () => {});
    });
  }

  // The pushed events; answers the functions that stop listening.
  listen() {
    return [
      this.vk.listen('app-update-state', (e) => this.accept(e.payload)),
      this.vk.listen('app-update-activity-change', () => this.refreshActivity()),
    ];
  }
}
