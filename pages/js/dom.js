// The small helpers every page file needs: building elements, an IPC error as
// one line of the user's text, and a value formatted for a person.

// An element with attributes (a false or null value leaves one out; `hidden:
// true` hides) and children (text or nodes; null and false are skipped).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c);
  }
  return node;
}

// An IPC error as one line: a text as it is, an AppError by its message.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  return '操作失败';
}

const pad = (n) => String(n).padStart(2, '0');

// "2026-12-16 09:05" of a time in milliseconds, in local time.
export function timeText(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Starts fn once the configuration passed its start-up gate.
export function whenConfigReady(fn) {
  if (document.body?.dataset.configGate === 'ready') fn();
  else window.addEventListener('vk:config-ready', fn, { once: true });
}
