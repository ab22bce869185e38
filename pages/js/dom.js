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

// The names a message may carry in Latin letters: the product's, the agents'
// and the carriers'. Any other word of Latin letters is a developer's.
const NAMES = new Set(['Vellumkey', 'AI', 'Wi-Fi', 'USB', 'Codex', 'Claude', 'Code', 'RiviVariz', 'Desktop', 'macOS',
  'App']);
// Developer words the core's Chinese messages still carry, and the user's word for each.
const WORDS = [[/\s?\bAgent\b\s?/g, '助手'], [/\s?\bHook\b\s?/g, '挂钩']];

// A message from the core or a server as the user's words: its error kind,
// machine code, bracketed tag and key=value parts dropped and the developer
// words replaced; `fallback` when what is left is not a sentence of the user's
// language (English, empty, or a placeholder).
export function plainWords(error, fallback) {
  let text = errorText(error)
    .replace(/^(?:[a-z]+: )?(?:[A-Z][A-Z0-9_]{2,}: )?/, '')
    .replace(/\[[A-Z0-9_]+\]\s*/g, '')
    .replace(/\b[a-z_]+=\S*\s*/g, '');
  for (const [word, ours] of WORDS) text = text.replace(word, ours);
  text = text.trim();
  const foreign = (text.match(/[A-Za-z][A-Za-z-]*[A-Za-z]/g) ?? []).some((w) => !NAMES.has(w));
  return text !== '' && /[\u4e00-\u9fff]/.test(text) && !foreign ? text : fallback;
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
