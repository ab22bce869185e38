// The file dialog of the main window. The shell asks for a file with
// "shell:dialog-request" {id, kind: "open" | "save", options {title,
// defaultPath, filters, multiple, directory}} and waits for
// "plugin:dialog|answer" {id, paths}; this module shows each request as a
// modal dialog over the page: one folder at a time ("plugin:dialog|list"),
// starting from the default path or the home folder, the request's filters as
// a choice that filters the listing, for a save a name field prefilled with the
// default name and a question before an existing file is replaced. Cancel and
// Escape answer no path. Requests wait their turn; one the shell closes
// ("shell:dialog-closed" {id}, answered elsewhere) goes away unanswered. Focus
// returns to what had it when the request came.
import { el, errorText } from './dom.js';

const ALL_FILES = '所有文件';

// The folder of an absolute path and its last name ("/a/b.txt" → ["/a", "b.txt"]).
export function splitPath(p) {
  const at = p.lastIndexOf('/');
  return [at <= 0 ? '/' : p.slice(0, at), p.slice(at + 1)];
}

export const joinPath = (folder, name) => `${folder === '/' ? '' : folder}/${name}`;

// Where a request starts: the folder to list first and the name it suggests.
// A default path that names no folder is taken from the home folder.
export function startOf(defaultPath, home) {
  const d = typeof defaultPath === 'string' ? defaultPath.replace(/\/+$/, '') : '';
  if (d === '') return { folder: home, name: '', maybeFolder: false };
  const full = d.startsWith('/') ? d : joinPath(home, d);
  const [folder, name] = splitPath(full);
  // The whole path may be a folder itself: tried first.
  return { folder, name, maybeFolder: true, full };
}

const extensionOf = (name) => {
  const at = name.lastIndexOf('.');
  return at > 0 ? name.slice(at + 1).toLowerCase() : '';
};

// Whether a file's name passes a filter (none, or one that lists "*": all).
export function passes(name, filter) {
  if (!filter || filter.extensions.length === 0 || filter.extensions.includes('*')) return true;
  return filter.extensions.some((e) => e.toLowerCase() === extensionOf(name));
}

// A save's name with the filter's first extension when the user typed none.
export function withExtension(name, filter) {
  if (!filter || extensionOf(name) !== '' || !filter.extensions[0] || filter.extensions[0] === '*') return name;
  return `${name}.${filter.extensions[0]}`;
}

// Why a typed name cannot be saved, or '' when it can.
export function nameProblem(name) {
  if (name.trim() === '') return '请输入文件名';
  if (name.includes('/')) return '文件名中不能有“/”';
  if (name === '.' || name === '..') return '这个名称不能用作文件名';
  return '';
}

const sizeText = (bytes) => {
  if (bytes === undefined) return '';
  if (bytes < 1024) return `${bytes} 字节`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
};

const filterText = (f) => (f.extensions.length === 0 || f.extensions.includes('*')
  ? f.name : `${f.name}（${f.extensions.map((e) => `*.${e}`).join('、')}）`);

let nextId = 1;

// Shows the requests of the shell as they come, for the life of the page.
export function startFileDialogs({ vk = window.__VK__, host = document.body, background = () => document.getElementById('app') } = {}) {
  const queue = [];
  let current = null;

  const next = () => {
    if (current || queue.length === 0) return;
    const request = queue.shift();
    current = showDialog(request, { vk, host, background: background(), done: () => { current = null; next(); } });
  };
  vk.listen('shell:dialog-request', ({ payload }) => {
    if (!payload || typeof payload.id !== 'number') return;
    queue.push({ ...payload, opener: document.activeElement });
    next();
  });
  vk.listen('shell:dialog-closed', ({ payload }) => {
    const at = queue.findIndex((r) => r.id === payload?.id);
    if (at >= 0) queue.splice(at, 1);
    if (current?.id === payload?.id) current.close();
  });
}

function showDialog(request, { vk, host, background, done }) {
  const save = request.kind === 'save';
  const options = request.options ?? {};
  const directory = !save && options.directory === true;
  const filters = (options.filters ?? []).filter((f) => f && typeof f.name === 'string' && Array.isArray(f.extensions));
  const id = `file-dialog-${nextId++}`;

  const title = el('h2', { id: `${id}-title` }, options.title || (save ? '存储文件' : directory ? '选择文件夹' : '打开文件'));
  const up = el('button', { type: 'button' }, '上一级');
  const homeButton = el('button', { type: 'button' }, '主文件夹');
  const where = el('span', { class: 'file-dialog-path', translate: 'no' });
  const list = el('div', { role: 'listbox', class: 'file-dialog-list', 'aria-label': '文件夹内容', tabindex: '-1' });
  const note = el('p', { class: 'file-dialog-note', role: 'status' });
  const nameInput = el('input', { type: 'text', id: `${id}-name`, autocomplete: 'off', spellcheck: 'false' });
  const typeSelect = el('select', { id: `${id}-type` });
  for (const [i, f] of filters.entries()) typeSelect.append(el('option', { value: String(i) }, filterText(f)));
  if (filters.length === 0) typeSelect.append(el('option', { value: '' }, ALL_FILES));
  const problem = el('p', { class: 'file-dialog-problem', role: 'alert' });
  const cancel = el('button', { type: 'button' }, '取消');
  const choose = el('button', { type: 'button', class: 'primary' }, save ? '存储' : directory ? '选择' : '打开');

  const fields = el('div', { class: 'file-dialog-fields' },
    save ? el('label', { class: 'field', for: `${id}-name` }, '存储为', nameInput) : null,
    el('label', { class: 'field', for: `${id}-type` }, '文件类型', typeSelect));
  const dialog = el('dialog', { class: 'file-dialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-title`,
    'data-kind': request.kind },
  title,
  el('div', { class: 'file-dialog-bar' }, up, homeButton, el('span', { class: 'muted small' }, '位置'), where),
  list, note, fields, problem,
  el('div', { class: 'actions file-dialog-actions' }, cancel, choose));

  // The replace question, over the dialog.
  const askText = el('p', { id: `${id}-ask-text` });
  const keep = el('button', { type: 'button' }, '取消');
  const replace = el('button', { type: 'button', class: 'primary' }, '替换');
  const ask = el('dialog', { class: 'file-dialog-ask', role: 'alertdialog', 'aria-modal': 'true',
    'aria-labelledby': `${id}-ask-title`, 'aria-describedby': `${id}-ask-text` },
  el('h2', { id: `${id}-ask-title` }, '替换文件？'), askText,
  el('div', { class: 'actions file-dialog-actions' }, keep, replace));

  // The suggested name at once; the folder follows once it is listed.
  if (save && typeof options.defaultPath === 'string') nameInput.value = splitPath(options.defaultPath.replace(/\/+$/, ''))[1];
  host.append(dialog, ask);
  background?.setAttribute('inert', '');
  dialog.showModal();

  let folder = null;
  let home = null;
  let entries = [];
  let truncated = false;
  let active = -1;
  let closed = false;
  let listing = 0;
  let pendingReplace = null;

  const filter = () => filters[Number(typeSelect.value)] ?? null;
  const shown = () => entries.filter((e) => !e.hidden && (e.folder || (!directory && passes(e.name, filter()))));
  let rows = [];

  const close = () => {
    if (closed) return;
    closed = true;
    if (ask.open) ask.close();
    dialog.close();
    dialog.remove();
    ask.remove();
    background?.removeAttribute('inert');
    const opener = request.opener;
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    done();
  };
  const answer = async (paths) => {
    if (closed) return;
    close();
    try {
      await vk.invoke('plugin:dialog|answer', { id: request.id, paths });
    } catch (e) {
      // Answered or closed meanwhile: nothing waits for this one any more.
      console.warn('file dialog answer', errorText(e));
    }
  };

  // Selects row i; a file chosen in a save dialog (`fill`) names the save.
  const setActive = (i, { focus = true, fill = true } = {}) => {
    if (rows.length === 0) { active = -1; return; }
    active = Math.max(0, Math.min(rows.length - 1, i));
    rows.forEach((r, n) => {
      r.node.setAttribute('aria-selected', String(n === active));
      r.node.tabIndex = n === active ? 0 : -1;
    });
    const row = rows[active];
    if (focus) row.node.focus();
    row.node.scrollIntoView({ block: 'nearest' });
    if (fill && save && !row.entry.folder) nameInput.value = row.entry.name;
    update();
  };

  const draw = (preselect) => {
    rows = shown().map((entry) => {
      const node = el('div', { role: 'option', class: 'file-dialog-entry', 'aria-selected': 'false', tabindex: '-1',
        'data-folder': String(entry.folder) },
      el('span', { class: 'file-dialog-icon', 'aria-hidden': 'true' }, entry.folder ? '▸' : ''),
      el('span', { class: 'file-dialog-name', translate: 'no' }, entry.name),
      el('span', { class: 'file-dialog-size' }, entry.folder ? '文件夹' : sizeText(entry.size)));
      return { node, entry };
    });
    list.replaceChildren(...rows.map((r) => r.node));
    rows.forEach((r, n) => {
      r.node.addEventListener('click', () => setActive(n));
      r.node.addEventListener('dblclick', () => { setActive(n); activate(); });
    });
    active = -1;
    const at = preselect ? rows.findIndex((r) => r.entry.name === preselect) : -1;
    if (at >= 0) setActive(at, { focus: false, fill: false });
    else if (rows.length > 0) { rows[0].node.tabIndex = 0; }
    const more = truncated ? '（只列出了前面的一部分）' : '';
    note.textContent = rows.length === 0 ? `这个文件夹里没有可选的项目${more}` : more;
    update();
  };

  // Shows a listing the shell gave.
  const apply = (got, preselect = '') => {
    folder = got.path;
    home = got.home;
    entries = got.entries;
    truncated = got.truncated === true;
    where.textContent = folder;
    up.disabled = got.parent === null;
    up.dataset.parent = got.parent ?? '';
    draw(preselect);
  };
  const listFolder = (path) => vk.invoke('plugin:dialog|list', path ? { path } : {});
  // Lists `path`; keeps the current folder when it cannot be read (and says
  // so unless `quiet`). True when it was listed.
  const go = async (path, { preselect = '', quiet = false } = {}) => {
    const mine = ++listing;
    const inList = list.contains(document.activeElement);
    problem.textContent = '';
    try {
      const got = await listFolder(path);
      if (mine !== listing || closed) return false;
      apply(got, preselect);
      // Moving through folders from the list keeps the focus in it.
      if (inList && rows.length > 0) setActive(active < 0 ? 0 : active, { fill: false });
      else if (inList) list.focus();
      return true;
    } catch (e) {
      if (mine !== listing || closed) return false;
      if (!quiet) problem.textContent = '无法打开这个文件夹';
      console.warn('file dialog list', errorText(e));
      return false;
    }
  };

  const update = () => {
    const row = rows[active];
    if (save) choose.disabled = folder === null || nameInput.value.trim() === '';
    else if (directory) choose.disabled = folder === null;
    else choose.disabled = !row;
  };

  const openFolder = (entry) => go(joinPath(folder, entry.name));

  const saveAs = async () => {
    const typed = nameInput.value.trim();
    const why = nameProblem(typed);
    if (why) { problem.textContent = why; nameInput.focus(); return; }
    const name = withExtension(typed, filter());
    const same = entries.find((e) => e.name === name);
    if (same?.folder) { nameInput.value = ''; await openFolder(same); return; }
    const path = joinPath(folder, name);
    if (!same) { await answer([path]); return; }
    pendingReplace = path;
    askText.textContent = `“${name}”已存在，替换它会覆盖原来的内容。`;
    ask.showModal();
    keep.focus();
  };

  const activate = async () => {
    const row = rows[active];
    if (row?.entry.folder) { await openFolder(row.entry); return; }
    if (save) { await saveAs(); return; }
    if (directory) { await answer([folder]); return; }
    if (row) await answer([joinPath(folder, row.entry.name)]);
  };

  list.addEventListener('keydown', (e) => {
    const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 }[e.key];
    if (step !== undefined) { e.preventDefault(); setActive(active < 0 ? 0 : active + step); return; }
    if (e.key === 'Home' || e.key === 'End') { e.preventDefault(); setActive(e.key === 'Home' ? 0 : rows.length - 1); return; }
    if (e.key === 'Enter') { e.preventDefault(); activate(); return; }
    if (e.key === 'Backspace' && !up.disabled) { e.preventDefault(); goUp(); return; }
    // Typing a letter moves to the next name that starts with it.
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== ' ') {
      const key = e.key.toLowerCase();
      const from = active < 0 ? 0 : active + 1;
      const order = [...rows.keys()].map((n) => (n + from) % rows.length);
      const hit = order.find((n) => rows[n].entry.name.toLowerCase().startsWith(key));
      if (hit !== undefined) { e.preventDefault(); setActive(hit); }
    }
  });
  list.addEventListener('focus', () => { if (rows.length > 0) setActive(active < 0 ? 0 : active, { fill: false }); });

  const goUp = () => go(up.dataset.parent, { preselect: splitPath(folder)[1] });
  up.addEventListener('click', goUp);
  homeButton.addEventListener('click', () => go(home ?? null));
  typeSelect.addEventListener('change', () => draw(rows[active]?.entry.name ?? ''));
  nameInput.addEventListener('input', () => { problem.textContent = ''; update(); });
  nameInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); saveAs(); } });
  choose.addEventListener('click', () => (save ? saveAs() : activate()));
  cancel.addEventListener('click', () => answer(null));
  keep.addEventListener('click', () => ask.close());
  replace.addEventListener('click', () => { const p = pendingReplace; pendingReplace = null; answer([p]); });

  // Escape is Cancel: of the question when it is open, else of the dialog.
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); answer(null); });
  ask.addEventListener('cancel', (e) => { e.preventDefault(); keep.click(); });
  // The browser may close a dialog on Escape without asking: the same answers.
  dialog.addEventListener('close', () => { if (!closed) answer(null); });
  ask.addEventListener('close', () => {
    pendingReplace = null;
    if (!closed) nameInput.focus();
  });
  // Focus stays in the dialog: Tab past its last control comes back to its first.
  for (const box of [dialog, ask]) {
    box.addEventListener('keydown', (e) => {
      if (e.key !== 'Tab') return;
      const focusable = [...box.querySelectorAll('button, input, select, [role="option"][tabindex="0"]')]
        .filter((n) => !n.disabled && n.getClientRects().length > 0);
      if (focusable.length === 0) return;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
      else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
    });
  }

  // The first folder: the default path itself when it is a folder, else its
  // folder, else the home folder.
  (async () => {
    let first = null;
    try { first = await listFolder(null); } catch (e) { console.warn('file dialog home', errorText(e)); }
    if (closed) return;
    const start = startOf(options.defaultPath, first?.home ?? '/');
    if (start.maybeFolder && await go(start.full, { quiet: true })) {
      if (save) nameInput.value = '';
    } else if (closed) {
      return;
    } else if (!(start.maybeFolder && await go(start.folder, { preselect: save ? '' : start.name, quiet: true }))) {
      if (closed) return;
      if (first) apply(first);
      else problem.textContent = '无法打开这个文件夹';
    }
    if (closed) return;
    if (save) {
      nameInput.focus();
      const dot = nameInput.value.lastIndexOf('.');
      nameInput.setSelectionRange(0, dot > 0 ? dot : nameInput.value.length);
    } else if (rows.length > 0) {
      setActive(active < 0 ? 0 : active);
    } else {
      cancel.focus();
    }
  })();
  update();
  return { id: request.id, close };
}
