// The shared controls of the main window. Each carries its accessible name,
// so that a person with a screen reader and the page tests find it by role and
// name: a segmented choice (a radio group), a switch, a number field and a
// slider with the setting's range, key caps with a record button, the saved /
// error indicator beside a control, a setting row, and progress with cancel.
import { el, errorText } from './dom.js';
import { hotkeyCaps } from './keys.js';

let nextId = 1;
const uid = (prefix) => `${prefix}-${nextId++}`;

// A labelled row: the setting's own words on the left (and a hint under them),
// its control and indicator on the right.
export function settingRow(label, control, { hint, indicator } = {}) {
  const id = uid('label');
  const labelNode = el('div', { class: 'row-label', id }, label, hint ? el('span', { class: 'row-hint' }, hint) : null);
  const host = control.node ?? control;
  if (!host.hasAttribute('aria-label') && !host.hasAttribute('aria-labelledby')) host.setAttribute('aria-labelledby', id);
  // The indicator describes the control, so that its saved or error line is
  // read with it (and found with it).
  if (indicator) (control.input ?? host).setAttribute('aria-describedby', indicator.node.id);
  return el('div', { class: 'row' }, labelNode, el('div', { class: 'row-control' }, host, indicator?.node ?? null));
}

// The line beside a control that tells how its last change went: saving,
// saved (fades after a while), or the command's error message, which stays
// until the next change.
export function indicator() {
  const node = el('span', { class: 'indicator', role: 'status', 'aria-live': 'polite', id: uid('indicator') });
  let timer = null;
  const set = (state, text) => {
    clearTimeout(timer);
    node.dataset.state = state;
    node.textContent = text;
    node.setAttribute('role', state === 'error' ? 'alert' : 'status');
  };
  return {
    node,
    saving() { set('saving', '正在保存…'); },
    saved(text = '已保存') {
      set('saved', text);
      timer = setTimeout(() => { if (node.dataset.state === 'saved') set('idle', ''); }, 2500);
    },
    error(e) { set('error', errorText(e)); },
    // Done, but not as asked (a write the device did not confirm): stays until the next change.
    warn(text) { set('warn', text); },
    clear() { set('idle', ''); },
  };
}

// Ties the indicator to a control it is not in a row with (a button).
export function describedBy(control, ind) {
  control.setAttribute('aria-describedby', ind.node.id);
  return control;
}

// Runs `work` (a change sent to the core) with the indicator showing it: the
// reply on success, undefined after showing the error.
export async function saveWith(ind, work, savedText) {
  ind.saving();
  try {
    const reply = await work();
    ind.saved(savedText);
    return reply;
  } catch (e) {
    ind.error(e);
    return undefined;
  }
}

// A choice among a few options, drawn as one bar of radio buttons.
// options: [{ value, label }]; onChange(value) is called on a user's choice.
export function segmented(name, options, onChange) {
  const node = el('div', { class: 'segmented', role: 'radiogroup', 'aria-label': name });
  const buttons = options.map((o) => {
    const b = el('button', { type: 'button', role: 'radio', 'aria-checked': 'false', 'data-value': o.value, tabindex: '-1' },
      o.label);
    b.addEventListener('click', () => {
      if (b.getAttribute('aria-checked') === 'true') return;
      api.value = o.value;
      onChange(o.value);
    });
    return b;
  });
  node.append(...buttons);
  node.addEventListener('keydown', (e) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const at = buttons.findIndex((b) => b.getAttribute('aria-checked') === 'true');
    const next = buttons[(at + step + buttons.length) % buttons.length];
    next.focus();
    next.click();
  });
  let current = null;
  const api = {
    node,
    get value() { return current; },
    set value(v) {
      current = v;
      for (const b of buttons) {
        const on = b.dataset.value === String(v);
        b.setAttribute('aria-checked', String(on));
        b.tabIndex = on ? 0 : -1;
      }
      if (!buttons.some((b) => b.tabIndex === 0) && buttons[0]) buttons[0].tabIndex = 0;
    },
    set disabled(on) { for (const b of buttons) b.disabled = on; },
  };
  api.value = null;
  return api;
}

// An on/off switch; onChange(on) on a user's toggle.
export function toggle(name, onChange) {
  const node = el('button', { type: 'button', role: 'switch', class: 'switch', 'aria-checked': 'false', 'aria-label': name });
  node.addEventListener('click', () => {
    const on = node.getAttribute('aria-checked') !== 'true';
    node.setAttribute('aria-checked', String(on));
    onChange(on);
  });
  return {
    node,
    get value() { return node.getAttribute('aria-checked') === 'true'; },
    set value(on) { node.setAttribute('aria-checked', String(on === true)); },
    set disabled(on) { node.disabled = on; },
  };
}

// A whole number in [min, max] with its unit; onChange(n) once a valid number
// is committed (Enter or leaving the field). An out-of-range or empty entry is
// reported through `invalid(text)` and the field keeps what the user typed.
export function numberField(name, { min, max, step = 1, unit = '' }, onChange, invalid) {
  const input = el('input', { type: 'number', min: String(min), max: String(max), step: String(step), 'aria-label': name });
  input.addEventListener('change', () => {
    const n = Number(input.value);
    if (input.value.trim() === '' || !Number.isFinite(n) || n < min || n > max) {
      invalid?.(`请输入 ${min} 到 ${max} 之间的数${unit ? `（${unit}）` : ''}`);
      return;
    }
    onChange(n);
  });
  const node = el('span', { class: 'slider' }, input, unit ? el('span', { class: 'muted' }, unit) : null);
  return {
    node, input,
    get value() { return Number(input.value); },
    set value(n) { if (document.activeElement !== input) input.value = String(n); },
  };
}

// A slider in [min, max] showing its value as `format` writes it; onChange(n)
// when the user lets go.
export function slider(name, { min, max, step }, format, onChange) {
  const input = el('input', { type: 'range', min: String(min), max: String(max), step: String(step), 'aria-label': name });
  const output = el('output', { 'aria-hidden': 'true' });
  input.addEventListener('input', () => { output.textContent = format(Number(input.value)); });
  input.addEventListener('change', () => onChange(Number(input.value)));
  return {
    node: el('span', { class: 'slider' }, input, output),
    input,
    get value() { return Number(input.value); },
    set value(n) { input.value = String(n); output.textContent = format(Number(input.value)); },
    set disabled(on) { input.disabled = on; },
  };
}

// Key caps showing a hotkey setting, with a record button: a press records the
// next key or combination (through `record(api)`, which calls api.listening()
// once keys are taken and resolves with the new setting text, or null when
// cancelled; Escape cancels too) and onChange(text) saves it; a clear button,
// shown while there is a key, empties an optional hotkey. api.ask(message, choices) puts a question under
// the caps (a recorded key that another function holds) and resolves with the
// chosen value, or null once dismissed (Escape, another recording).
export function keyCaps(name, { record, onChange, optional = false }) {
  const caps = el('span', { class: 'keycaps', 'aria-live': 'polite' });
  const recordButton = el('button', { type: 'button', 'aria-label': `录制${name}` }, '录制');
  const clearButton = optional ? el('button', { type: 'button', class: 'link', 'aria-label': `清除${name}` }, '清除') : null;
  const prompt = el('div', { class: 'keycaps-prompt', role: 'group', 'aria-label': `${name}：按键冲突`, hidden: true });
  const node = el('span', { class: 'row-control keycaps-control', role: 'group', 'aria-label': name },
    caps, recordButton, clearButton, prompt);
  let current = '';
  let recording = false;
  let answer = null;
  const draw = (text, hint) => {
    caps.replaceChildren();
    if (hint) { caps.append(el('span', { class: 'none' }, hint)); return; }
    const { caps: list, double } = hotkeyCaps(text);
    if (list.length === 0) caps.append(el('span', { class: 'none' }, '未设置'));
    for (const c of list) caps.append(el('kbd', {}, c));
    if (double) caps.append(el('span', { class: 'none' }, '（连按两次）'));
    caps.setAttribute('aria-label', list.length ? `${list.join(' ')}${double ? ' 连按两次' : ''}` : '未设置');
    // Nothing to clear without a key; a clear that took the focus hands it to the record button.
    if (clearButton) {
      const focused = document.activeElement === clearButton;
      clearButton.hidden = list.length === 0;
      if (focused && clearButton.hidden) recordButton.focus();
    }
  };
  const dismiss = (value = null) => {
    const resolve = answer;
    answer = null;
    // The question's buttons go: a focus on one of them comes back to 录制.
    if (prompt.contains(document.activeElement)) recordButton.focus();
    prompt.hidden = true;
    prompt.replaceChildren();
    resolve?.(value);
  };
  // Escape ends a recording or a question; the page under it gets nothing.
  const onKey = (e) => {
    if (e.key !== 'Escape' || (!recording && !answer)) return;
    e.preventDefault();
    e.stopPropagation();
    if (recording) api.cancel?.();
    else dismiss();
  };
  recordButton.addEventListener('click', async () => {
    if (recording) { api.cancel?.(); return; }
    dismiss();
    recording = true;
    recordButton.disabled = true;
    document.addEventListener('keydown', onKey, true);
    draw(null, '正在准备…');
    let text = null;
    try { text = await record(api); } finally {
      recording = false;
      document.removeEventListener('keydown', onKey, true);
      recordButton.disabled = false;
      delete caps.dataset.recording;
      recordButton.textContent = '录制';
      recordButton.setAttribute('aria-label', `录制${name}`);
      draw(current);
    }
    if (text !== null && text !== undefined && text !== current) onChange(text);
  });
  clearButton?.addEventListener('click', () => { dismiss(); if (current !== '') onChange(''); });
  const api = {
    node,
    cancel: null,
    // The capture listens: the next key pressed is taken.
    listening() {
      caps.dataset.recording = 'true';
      recordButton.disabled = false;
      recordButton.textContent = '取消';
      recordButton.setAttribute('aria-label', `取消录制${name}`);
      draw(null, '请按下新的快捷键（按 Esc 取消）…');
    },
    // choices: [{ label, value, primary }].
    ask(message, choices) {
      dismiss();
      const buttons = choices.map((c) => {
        const b = el('button', { type: 'button', class: c.primary ? 'primary' : null }, c.label);
        b.addEventListener('click', () => dismiss(c.value));
        return b;
      });
      prompt.replaceChildren(el('p', { role: 'alert' }, message), el('div', { class: 'actions' }, ...buttons));
      prompt.hidden = false;
      document.addEventListener('keydown', onKey, true);
      buttons[0]?.focus();
      return new Promise((resolve) => {
        answer = (value) => { document.removeEventListener('keydown', onKey, true); resolve(value); };
      });
    },
    // Ends a question still open, as dismissed.
    dismiss() { dismiss(); },
    get value() { return current; },
    set value(text) { current = text ?? ''; if (!recording) draw(current); },
  };
  draw('');
  return api;
}

// Progress of long work: a bar (indeterminate without a fraction), a label and
// an optional cancel button.
export function progress(name, { onCancel } = {}) {
  const bar = el('progress', { max: '1', 'aria-label': name });
  const label = el('span', { class: 'progress-label' });
  const cancel = onCancel ? el('button', { type: 'button', 'aria-label': `取消${name}` }, '取消') : null;
  cancel?.addEventListener('click', () => onCancel());
  const node = el('div', { class: 'progress', hidden: true }, bar, label, cancel);
  return {
    node,
    // fraction in [0, 1] or null for unknown; text the label.
    show(fraction, text = '') {
      node.hidden = false;
      if (fraction === null || fraction === undefined) bar.removeAttribute('value');
      else bar.value = Math.max(0, Math.min(1, fraction));
      label.textContent = text;
    },
    set cancellable(on) { if (cancel) cancel.disabled = !on; },
    hide() { node.hidden = true; },
  };
}

// A state word drawn as a badge: tone one of ok, busy, warn, error or none.
export function badge(text = '', tone = '') {
  const node = el('span', { class: 'badge', 'data-tone': tone || null }, text);
  return {
    node,
    set(t, tn = '') { node.textContent = t; if (tn) node.dataset.tone = tn; else delete node.dataset.tone; },
  };
}

// A button with its text.
export function button(text, attrs = {}) {
  return el('button', { type: 'button', ...attrs }, text);
}

// A card: a titled block of a section.
export function card(title, ...children) {
  return el('section', { class: 'card', 'aria-label': title }, el('h2', {}, title), ...children);
}

// Where the focus goes once the control that had it is removed or hidden: the
// first of `candidates` that is shown and enabled, so that a keyboard user
// goes on from where they were, not from the top of the page.
export function focusFirst(...candidates) {
  const next = candidates.find((c) => c?.isConnected && !c.disabled && c.getClientRects().length > 0);
  next?.focus();
  return next ?? null;
}

const CONTROLS = 'button, input, select, textarea, a[href]';

// Redraws `list` (its children the items, each with `data-key`), and a focus
// inside an item stays on the same control of that item (or another of its
// shown ones); when the item is gone, on that control of the item now in its
// place, else of the one before it, else on the first of `fallback` that can
// take it.
export function redrawKeepingFocus(list, redraw, ...fallback) {
  const focused = document.activeElement;
  const item = focused && focused !== list && list.contains(focused)
    ? [...list.children].find((c) => c.contains(focused)) : null;
  if (!item) { redraw(); return; }
  const index = [...list.children].indexOf(item);
  const slot = [...item.querySelectorAll(CONTROLS)].indexOf(focused);
  const { key } = item.dataset;
  redraw();
  const items = [...list.children];
  const controls = (node) => (node ? [...node.querySelectorAll(CONTROLS)] : []);
  const same = controls(key === undefined ? null : items.find((c) => c.dataset.key === key));
  focusFirst(same[slot], ...same, controls(items[index])[slot], controls(items[index - 1])[slot], ...fallback);
}

// A control disabled while its work runs loses the focus to the page (the
// browser drops it); enabled again, it gets the focus back unless something
// else took it meanwhile. Watches `root` for as long as the page lives.
export function keepFocusWhileDisabled(root) {
  let waiting = null;
  new MutationObserver((changes) => {
    for (const { target } of changes) {
      if (target.disabled && target === document.activeElement) waiting = target;
      else if (!target.disabled && target === waiting) {
        waiting = null;
        if ([document.body, null].includes(document.activeElement)) focusFirst(target);
      }
    }
  }).observe(root, { attributes: true, attributeFilter: ['disabled'], subtree: true });
}
