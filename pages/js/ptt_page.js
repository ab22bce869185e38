// The page's one push-to-talk controller, bound to the bridge: events to the
// overlay page go through the shell's page-to-page emit, and the sections
// that show the controller (home, onboarding practice) subscribe here. The
// account follows "vk:signed-in" and "vk:signed-out" from the sign-in section.
import { PttController } from './ptt_controller.js';

const subscribers = { update: new Set(), report: new Set(), practice: new Set() };
let controller = null;

function fan(kind, value) {
  for (const fn of subscribers[kind]) {
    try { fn(value); } catch (e) { console.error(e); }
  }
}

export function pageController(vk = window.__VK__) {
  if (controller) return controller;
  controller = new PttController({
    invoke: (cmd, args) => vk.invoke(cmd, args),
    listen: (event, handler) => vk.listen(event, handler),
    emitTo: (label, event, payload) => vk.invoke('plugin:event|emit_to', { label, event, payload }),
    view: {
      update: (state) => fan('update', state),
      report: (report) => fan('report', report),
      practice: (state) => fan('practice', state),
    },
  });
  controller.start();
  window.addEventListener('vk:signed-in', () => controller.setSignedIn(true));
  window.addEventListener('vk:signed-out', () => controller.setSignedIn(false));
  if (document.body?.dataset.account === 'signed-in') controller.setSignedIn(true);
  // A refused registration (no Accessibility yet) is tried again when the user comes back.
  window.addEventListener('focus', () => controller.retryRegistration());
  return controller;
}

// Calls fn with each new state ("update"), error report ("report") or
// practice state ("practice").
export function subscribe(kind, fn) {
  subscribers[kind].add(fn);
  return () => subscribers[kind].delete(fn);
}
