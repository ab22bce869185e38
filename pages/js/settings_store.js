// The page's one copy of the settings view: read once with get_app_settings,
// kept current by "app-settings-changed" (the highest revision wins), and
// changed with update_app_settings. Sections subscribe to it.
import { newer } from './settings_view.js';

let store = null;

export function settingsStore(vk = window.__VK__) {
  if (store) return store;
  let current = null;
  const subscribers = new Set();
  const accept = (snapshot) => {
    const next = newer(current, snapshot);
    if (next === current) return current;
    current = next;
    document.body.dataset.settingsRevision = String(current.settings_revision);
    for (const fn of [...subscribers]) {
      try { fn(current); } catch (e) { console.error(e); }
    }
    return current;
  };
  vk.listen('app-settings-changed', ({ payload }) => accept(payload));
  store = {
    get current() { return current; },
    // Calls fn with each newer view, and at once with the one there is.
    subscribe(fn) {
      subscribers.add(fn);
      if (current) fn(current);
      return () => subscribers.delete(fn);
    },
    // Sends a patch; resolves with the view after it (the error rejects).
    async patch(patch) { return accept(await vk.invoke('update_app_settings', { patch })); },
    accept,
    reload() { return vk.invoke('get_app_settings').then(accept); },
  };
  store.ready = store.reload().catch(() => null);
  return store;
}
