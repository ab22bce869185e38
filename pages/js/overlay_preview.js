// The settings page's overlay preview: only while the overlay is enabled, one
// at a time, for 2 s; a failure is logged and shown with its code when the
// code looks like one of the native side's codes.

export const PREVIEW_TTL_MS = 2000;
export const ENABLE_FIRST_TEXT = '请先开启悬浮窗，再预览。';
const CODE = /^[A-Z][A-Z0-9_]{2,63}$/;

export function previewFailureText(failure) {
  const code = typeof failure?.code === 'string' && CODE.test(failure.code) ? failure.code : null;
  return code ? `悬浮窗预览失败（${code}）` : '悬浮窗预览失败';
}

// `enabled()` reads the current setting; `show(text)` tells the user.
export function createOverlayPreview({ vk, enabled, show }) {
  let running = false;
  return async function preview() {
    if (!enabled()) {
      show(ENABLE_FIRST_TEXT);
      return null;
    }
    if (running) return null;
    running = true;
    try {
      const done = await vk.invoke('request_overlay_preview', { ttlMs: PREVIEW_TTL_MS });
      show('');
      return done;
    } catch (failure) {
      const detail = typeof failure?.detail === 'string' ? failure.detail : String(failure);
      vk.invoke('write_diagnostic_log', { message: `[frontend:settings] overlay preview failed: ${detail}`.slice(0, 4000) })
        .catch(() => {});
      show(previewFailureText(failure));
      return null;
    } finally {
      running = false;
    }
  };
}
