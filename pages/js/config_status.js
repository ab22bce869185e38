// The configuration start-up status as the core reports it, and the checks the
// page makes before it trusts a reply. A reply that breaks an invariant counts
// as a failed check.

export const STATES = ['ready', 'recovery_required'];
export const REASONS = ['future_schema', 'invalid_config', 'storage_unavailable'];
export const PROFILES = ['development', 'production'];
// Where the configuration lives, as the page shows it.
export const CONFIG_LOCATION = '~/.vellum-key/config.json';

const isU32 = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;

// The status when it keeps every invariant, else null.
export function validStatus(status) {
  if (status === null || typeof status !== 'object' || Array.isArray(status)) return null;
  const { state, reason, supported_schema_version: supported, found_schema_version: found,
    runtime_profile: profile } = status;
  if (!STATES.includes(state) || !isU32(supported) || !PROFILES.includes(profile)) return null;
  if (state === 'ready') {
    return reason === null && found === supported ? status : null;
  }
  if (!REASONS.includes(reason)) return null;
  if (reason === 'future_schema') return isU32(found) && found > supported ? status : null;
  return found === null ? status : null;
}

// A reset is accepted only with a ready status, a restart to do and a backup path.
export function validRecoveryResult(result) {
  if (result === null || typeof result !== 'object') return null;
  const status = validStatus(result.status);
  if (!status || status.state !== 'ready') return null;
  if (result.restart_required !== true) return null;
  if (typeof result.backup_path !== 'string' || result.backup_path.length === 0) return null;
  return result;
}

// Only a file of a newer version or an unreadable record can be moved aside; an
// unreachable storage would fail the same way again.
export const canReset = (status) => status.reason === 'future_schema' || status.reason === 'invalid_config';

// What the recovery screen says about a status.
export function describeStatus(status) {
  switch (status.reason) {
    case 'future_schema':
      return {
        title: '配置文件来自更新的版本',
        detail: `配置文件的版本为 ${status.found_schema_version}，当前程序支持的版本为 ${status.supported_schema_version}。` +
          '请安装新版本的 Vellumkey，或将该文件移到备份并恢复默认配置。',
      };
    case 'invalid_config':
      return {
        title: '配置文件无法读取',
        detail: '配置文件已损坏或内容无法识别。可以将该文件移到备份并恢复默认配置。',
      };
    default:
      return {
        title: '无法访问配置文件',
        detail: `无法读取或写入配置文件 ${CONFIG_LOCATION}。请检查该文件及其所在目录的权限，然后重新检查。`,
      };
  }
}
