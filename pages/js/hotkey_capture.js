// Records one hotkey through the native capture (start_hotkey_capture, the
// "hotkey-capture" events, stop_hotkey_capture): a key with the modifiers held
// ("CommandOrControl+Shift+K"), or a modifier pressed and let go alone
// ("RightMeta"). Escape pressed alone cancels, so it cannot be recorded by
// itself (with a modifier held it can). For keyCaps' record option:
// recordHotkey(vk, ind)(caps) resolves with the setting text, or null when
// cancelled.
export function recordHotkey(vk, ind) {
  return async (caps) => {
    let finish;
    const done = new Promise((resolve) => { finish = resolve; });
    let lone = null;
    const unlisten = vk.listen('hotkey-capture', ({ payload: e }) => {
      if (!e || typeof e.key !== 'string') return;
      if (e.phase === 'pressed') {
        if (e.is_modifier_only) {
          lone = (e.keys ?? []).length === 0 && (e.modifiers ?? []).length <= 1 ? e.key : null;
          return;
        }
        lone = null;
        if (e.key === 'Escape' && (e.modifiers ?? []).length === 0) finish(null);
        else finish([...(e.modifiers ?? []), e.key].join('+'));
      } else if (e.phase === 'released' && e.is_modifier_only && lone === e.key) {
        finish(e.key);
      }
    });
    caps.cancel = () => finish(null);
    try {
      await vk.invoke('start_hotkey_capture');
    } catch (e) {
      unlisten();
      caps.cancel = null;
      ind.error(e);
      return null;
    }
    ind.clear();
    caps.listening();
    const text = await done;
    unlisten();
    caps.cancel = null;
    await vk.invoke('stop_hotkey_capture').catch(() => {});
    return text;
  };
}
