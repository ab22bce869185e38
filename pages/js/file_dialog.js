// The file dialog of the main window. The shell asks for a file with
// "shell:dialog-request" {id, kind: "open" | "save", options {title,
// defaultPath, filters, multiple, directory}} and waits for
// "plugin:dialog|answer" {id, paths}; this module shows each request as a
// modal dialog over the page: one folder at a time ("plugin:dialog|list"),
// starting from the default path or the home folder, the request's filters as
// a choice that filters the listing, for a save a name field prefilled with the
// default name and a new folder ("plugin:dialog|create_folder"), for an open a
// field for a name (in the folder shown) or a path, so that what a long folder
// does not list can still be reached. Before a typed or chosen path is answered
// it is asked what it names ("plugin:dialog|inspect"): a folder is entered; a
// save asks before anything existing is replaced, and what is no regular file
// is refused. A listing under way says so. Cancel and Escape answer no path.
// Requests wait their turn; one the shell closes ("shell:dialog-closed" {id},
// answered elsewhere) goes away unanswered. Focus returns to what had it when
// the request came, and a control that goes away or is disabled while it has
// the focus hands it to the nearest one. Names from the file system are drawn
// isolated, their invisible controls shown.
import { el, errorText } from './dom.js';

const ALL_FILES = '所有文件';

// The dialog's words for what the file system or the shell said.
const TEXT = {
  listing: '正在读取这个文件夹…',
  cannotList: '无法打开这个文件夹',
  busy: '文件系统还没有回应前面的请求，请稍后再试。',
  nameTooLong: '文件名太长了，这里的文件系统存不下，请换一个短一些的名称。',
  folderNameTooLong: '文件夹名称太长了，这里的文件系统存不下，请换一个短一些的名称。',
  typedTooLong: '名称或路径太长了，不会有这样的项目，请检查输入的内容。',
  cannotInspectSave: '无法确认这个位置是否已有同名的项目，请换一个文件夹再试。',
  cannotInspectOpen: '无法确认这个位置上是什么，请换一个再试。',
  enterName: '请输入要打开的名称或路径',
};

// What the shell's refusal of a file-system request means to the user, when it
// says more than that the request failed: the name is too long, or earlier
// requests still wait on the file system. `tooLong` is the words for the first.
export function refusalText(error, tooLong = TEXT.nameTooLong) {
  const text = errorText(error);
  if (text.startsWith('name too long:')) return tooLong;
  if (text.startsWith('busy:')) return TEXT.busy;
  return '';
}

// What a name or path typed into an open dialog names, seen from `folder`:
// a path that starts with "/" as it is, anything else in that folder.
export function typedPath(typed, folder) {
  return typed.startsWith('/') ? typed : joinPath(folder, typed);
}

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

// Why a typed name cannot name a new folder, or '' when it can.
export function folderNameProblem(name) {
  if (name.trim() === '') return '请输入文件夹名称';
  if (name.includes('/')) return '文件夹名称中不能有“/”';
  if (name === '.' || name === '..') return '这个名称不能用作文件夹名称';
  return '';
}

// Characters that change the order or the lines a name is drawn in: the
// direction controls and the line breaks. Drawn as their code points.
const HIDDEN = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C\n\r\v\f\u0085\u2028\u2029]/g;
const codePoint = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// A name as the parts it is drawn in: plain text, and each hidden character as
// its code point.
export function nameParts(name) {
  const parts = [];
  let from = 0;
  for (const m of name.matchAll(HIDDEN)) {
    if (m.index > from) parts.push({ text: name.slice(from, m.index) });
    parts.push({ text: codePoint(m[0]), control: true });
    from = m.index + m[0].length;
  }
  if (from < name.length || parts.length === 0) parts.push({ text: name.slice(from) });
  return parts;
}

// A name from the file system, isolated from the text around it and with its
// controls visible, so that it reads as the characters it is made of.
export function nameNode(name, cls = 'file-dialog-name') {
  return el('bdi', { class: cls, dir: 'ltr', translate: 'no' },
    ...nameParts(name).map((p) => (p.control ? el('span', { class: 'file-dialog-control' }, p.text) : p.text)));
}

// What a path that is no regular file is, in the user's words.
const KIND_TEXT = {
  fifo: '命名管道', socket: '套接字', device: '设备', broken_link: '指向不存在位置的链接', other: '特殊文件',
};

// The shell's refusal of a new folder in the user's words.
function createFolderProblem(error, name) {
  const text = errorText(error);
  if (text.startsWith('already exists:')) return ['已有名为“', nameNode(name), '”的项目，请换一个名称。'];
  if (text.startsWith('not allowed:')) return ['没有权限在这个文件夹里新建文件夹。'];
  return [refusalText(error, TEXT.folderNameTooLong) || '无法在这里新建文件夹。'];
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
    // The shell sends what waits again to a page that connects: shown once.
    if (current?.id === payload.id || queue.some((r) => r.id === payload.id)) return;
    queue.push({ ...payload, opener: document.activeElement });
    next();
  });
  vk.listen('shell:dialog-closed', ({ payload }) => {
    const at = queue.findIndex((r) => r.id === payload?.id);
    if (at >= 0) queue.splice(at, 1);
    if (current?.id === payload?.id) current.close();
  });
}

// One folder's entries as a list a person moves through by mouse and by
// keyboard: `shows(entry)` says which entries the list holds, `onSelect(entry,
// {pick})` follows each selection (`pick` when a person chose it: a click, an
// arrow, a letter), `onActivate(entry)` a double click or Enter, `onBack()`
// Backspace. A folder may list thousands of entries: the rows in sight are
// drawn at once and the rest follow a batch at a time, and a selection touches
// only the rows it changes.
const FIRST_ROWS = 200;
const ROWS_A_BATCH = 1000;

function folderList({ shows, onSelect, onActivate, onBack }) {
  const node = el('div', { role: 'listbox', class: 'file-dialog-list', 'aria-label': '文件夹内容', tabindex: '-1' });
  const note = el('p', { class: 'file-dialog-note', role: 'status' });
  let listing = { entries: [], truncated: false, total: 0 };
  // Every entry shown, its row drawn once it is reached ({entry, node}).
  let rows = [];
  let built = 0;
  let drawing = 0;
  let active = -1;

  const rowNode = (entry, n) => el('div', { role: 'option', class: 'file-dialog-entry', 'aria-selected': 'false',
    tabindex: '-1', 'data-folder': String(entry.folder), 'data-row': String(n) },
  el('span', { class: 'file-dialog-icon', 'aria-hidden': 'true' }, entry.folder ? '▸' : ''),
  nameNode(entry.name),
  el('span', { class: 'file-dialog-size' }, entry.folder ? '文件夹' : sizeText(entry.size)));
  // Draws the rows before `end` that are not drawn yet.
  const build = (end) => {
    end = Math.min(end, rows.length);
    if (end <= built) return;
    const batch = document.createDocumentFragment();
    for (; built < end; built++) {
      rows[built].node = rowNode(rows[built].entry, built);
      batch.append(rows[built].node);
    }
    node.append(batch);
  };
  const rowAt = (n) => { build(n + 1); return rows[n]; };

  // The one row Tab reaches: the selected one, else the first.
  let tabStop = -1;
  const setTabStop = (n) => {
    if (rows[tabStop]) rows[tabStop].node.tabIndex = -1;
    tabStop = n;
    if (rows[n]) rowAt(n).node.tabIndex = 0;
  };

  const select = (i, { focus = true, pick = true } = {}) => {
    if (rows.length === 0) { active = -1; return; }
    rows[active]?.node.setAttribute('aria-selected', 'false');
    active = Math.max(0, Math.min(rows.length - 1, i));
    const row = rowAt(active);
    row.node.setAttribute('aria-selected', 'true');
    setTabStop(active);
    if (focus) row.node.focus();
    row.node.scrollIntoView({ block: 'nearest' });
    onSelect(row.entry, { pick });
  };

  let loading = false;
  // A folder of more than the listing holds says so: what is not shown can still be typed.
  const noteText = () => {
    if (loading) return TEXT.listing;
    const count = (n) => n.toLocaleString('zh-CN');
    const more = listing.truncated
      ? `这个文件夹里有 ${count(listing.total)} 项，这里只列出了前 ${count(listing.entries.length)} 项，其余的可以输入名称。` : '';
    return rows.length === 0 ? `这个文件夹里没有可选的项目。${more}` : more;
  };

  const draw = (preselect = '') => {
    const mine = ++drawing;
    rows = listing.entries.filter(shows).map((entry) => ({ entry, node: null }));
    built = 0;
    node.replaceChildren();
    build(FIRST_ROWS);
    active = -1;
    tabStop = -1;
    const at = preselect ? rows.findIndex((r) => r.entry.name === preselect) : -1;
    if (at >= 0) select(at, { focus: false, pick: false });
    else setTabStop(0);
    note.textContent = noteText();
    const more = () => {
      if (mine !== drawing || built >= rows.length) return;
      build(built + ROWS_A_BATCH);
      setTimeout(more, 0);
    };
    setTimeout(more, 0);
  };

  const rowOf = (e) => {
    const row = e.target.closest?.('[role="option"]');
    return row && node.contains(row) ? Number(row.dataset.row) : -1;
  };
  node.addEventListener('click', (e) => { const n = rowOf(e); if (n >= 0) select(n); });
  node.addEventListener('dblclick', (e) => {
    const n = rowOf(e);
    if (n >= 0) { select(n); onActivate(rows[n].entry); }
  });

  node.addEventListener('keydown', (e) => {
    const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 }[e.key];
    if (step !== undefined) { e.preventDefault(); select(active < 0 ? 0 : active + step); return; }
    if (e.key === 'Home' || e.key === 'End') { e.preventDefault(); select(e.key === 'Home' ? 0 : rows.length - 1); return; }
    if (e.key === 'Enter') { e.preventDefault(); onActivate(rows[active]?.entry ?? null); return; }
    if (e.key === 'Backspace') { e.preventDefault(); onBack(); return; }
    // Typing a letter moves to the next name that starts with it.
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== ' ') {
      const key = e.key.toLowerCase();
      const from = active < 0 ? 0 : active + 1;
      const order = [...rows.keys()].map((n) => (n + from) % rows.length);
      const hit = order.find((n) => rows[n].entry.name.toLowerCase().startsWith(key));
      if (hit !== undefined) { e.preventDefault(); select(hit); }
    }
  });
  node.addEventListener('focus', () => { if (rows.length > 0) select(active < 0 ? 0 : active, { pick: false }); });

  return {
    node,
    note,
    // Shows a listing the shell gave.
    show(got, preselect = '') {
      loading = false;
      node.removeAttribute('aria-busy');
      listing = { entries: got.entries, truncated: got.truncated === true, total: got.total ?? got.entries.length };
      draw(preselect);
    },
    // Says whether a listing is under way; what is shown stays until it comes.
    loading(on) {
      loading = on;
      if (on) node.setAttribute('aria-busy', 'true');
      else node.removeAttribute('aria-busy');
      note.textContent = noteText();
    },
    // Draws again (another filter), keeping the selected entry.
    redraw() { draw(rows[active]?.entry.name ?? ''); },
    // The entry with this name among everything listed, shown or not.
    find: (name) => listing.entries.find((e) => e.name === name),
    active: () => rows[active]?.entry ?? null,
    isEmpty: () => rows.length === 0,
    hasFocus: () => node.contains(document.activeElement),
    // Puts the focus on the selected row (the first when none is).
    focus() {
      if (rows.length > 0) select(active < 0 ? 0 : active, { pick: false });
      else node.focus();
    },
  };
}

// A small question over the dialog: a title, its content and two buttons;
// Escape is its first button.
function sheet(id, title, { cancelText = '取消', confirmText }) {
  const text = el('div', { id: `${id}-text`, class: 'file-dialog-sheet-text' });
  const keep = el('button', { type: 'button' }, cancelText);
  const confirm = el('button', { type: 'button', class: 'primary' }, confirmText);
  const box = el('dialog', { class: 'file-dialog-ask', role: 'alertdialog', 'aria-modal': 'true',
    'aria-labelledby': `${id}-title`, 'aria-describedby': `${id}-text` },
  el('h2', { id: `${id}-title` }, title), text,
  el('div', { class: 'actions file-dialog-actions' }, keep, confirm));
  box.addEventListener('cancel', (e) => { e.preventDefault(); keep.click(); });
  keep.addEventListener('click', () => box.close());
  return { box, text, keep, confirm };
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
  const newFolder = save ? el('button', { type: 'button' }, '新建文件夹') : null;
  const where = el('span', { class: 'file-dialog-path' });
  const nameInput = el('input', { type: 'text', id: `${id}-name`, autocomplete: 'off', spellcheck: 'false' });
  const typeSelect = el('select', { id: `${id}-type` });
  for (const [i, f] of filters.entries()) typeSelect.append(el('option', { value: String(i) }, filterText(f)));
  if (filters.length === 0) typeSelect.append(el('option', { value: '' }, ALL_FILES));
  const problem = el('p', { class: 'file-dialog-problem', role: 'alert' });
  const cancel = el('button', { type: 'button' }, '取消');
  const choose = el('button', { type: 'button', class: 'primary' }, save ? '存储' : directory ? '选择' : '打开');

  const filter = () => filters[Number(typeSelect.value)] ?? null;
  const list = folderList({
    shows: (e) => !e.hidden && (e.folder || (!directory && passes(e.name, filter()))),
    // A file chosen in a save dialog names the save; an entry chosen in an
    // open dialog is what its field names.
    onSelect: (entry, { pick }) => {
      if (pick && (save ? !entry.folder : !directory)) nameInput.value = entry.name;
      update();
    },
    onActivate: (entry) => activate(entry),
    onBack: () => { if (!up.disabled) goUp(); },
  });

  const fields = el('div', { class: 'file-dialog-fields' },
    el('label', { class: 'field', for: `${id}-name` }, save ? '存储为' : '名称或路径', nameInput),
    el('label', { class: 'field', for: `${id}-type` }, '文件类型', typeSelect));
  const dialog = el('dialog', { class: 'file-dialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-title`,
    'data-kind': request.kind },
  title,
  el('div', { class: 'file-dialog-bar' }, up, homeButton, newFolder, el('span', { class: 'muted small' }, '位置'), where),
  list.node, list.note, fields, problem,
  el('div', { class: 'actions file-dialog-actions' }, cancel, choose));

  // The replace question, and the new folder's name, over the dialog.
  const ask = sheet(`${id}-ask`, '替换文件？', { confirmText: '替换' });
  const folderInput = el('input', { type: 'text', id: `${id}-folder`, autocomplete: 'off', spellcheck: 'false' });
  const folderProblem = el('p', { class: 'file-dialog-problem', role: 'alert' });
  const make = sheet(`${id}-make`, '新建文件夹', { confirmText: '创建' });
  make.box.setAttribute('role', 'dialog');
  make.box.removeAttribute('aria-describedby');
  make.text.append(el('label', { class: 'field', for: `${id}-folder` }, '名称', folderInput), folderProblem);

  // The suggested name at once; the folder follows once it is listed.
  if (save && typeof options.defaultPath === 'string') nameInput.value = splitPath(options.defaultPath.replace(/\/+$/, ''))[1];
  host.append(dialog, ask.box, make.box);
  background?.setAttribute('inert', '');
  dialog.showModal();

  let folder = null;
  let home = null;
  let closed = false;
  let listing = 0;
  let asking = 0;
  let pendingReplace = null;

  // Disables a control; one that had the focus hands it to the nearest control
  // that stays: a save's name for its button, else the listing, else the field.
  const setDisabled = (control, on) => {
    const had = on && !control.disabled && document.activeElement === control;
    control.disabled = on;
    if (!had) return;
    if ((save && control === choose) || list.isEmpty()) nameInput.focus();
    else list.focus();
  };

  const close = () => {
    if (closed) return;
    closed = true;
    for (const box of [ask.box, make.box]) if (box.open) box.close();
    dialog.close();
    dialog.remove();
    ask.box.remove();
    make.box.remove();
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

  // Shows a listing the shell gave.
  const apply = (got, preselect = '') => {
    folder = got.path;
    home = got.home;
    where.replaceChildren(nameNode(folder, 'file-dialog-path-name'));
    up.dataset.parent = got.parent ?? '';
    list.show(got, preselect);
    setDisabled(up, got.parent === null);
    update();
  };
  const listFolder = (path) => vk.invoke('plugin:dialog|list', path ? { path } : {});
  // Lists `path`; keeps the current folder when it cannot be read (and says
  // so unless `quiet`). True when it was listed.
  const go = async (path, { preselect = '', quiet = false } = {}) => {
    const mine = ++listing;
    const inList = list.hasFocus();
    problem.textContent = '';
    list.loading(true);
    try {
      const got = await listFolder(path);
      if (mine !== listing || closed) return false;
      apply(got, preselect);
      // Moving through folders from the list keeps the focus in it.
      if (inList) list.focus();
      return true;
    } catch (e) {
      if (mine !== listing || closed) return false;
      list.loading(false);
      if (!quiet) problem.textContent = refusalText(e) || TEXT.cannotList;
      console.warn('file dialog list', errorText(e));
      return false;
    }
  };

  const update = () => {
    const typed = nameInput.value.trim() !== '';
    setDisabled(choose, folder === null || (save && !typed) || (!save && !directory && !typed && !list.active()));
    if (newFolder) setDisabled(newFolder, folder === null);
  };

  // Enters a folder; an open's field named what is left behind.
  const openFolder = async (path) => {
    const went = await go(path);
    if (went && !save && !closed) { nameInput.value = ''; update(); }
    return went;
  };

  // A save is answered only once the file system says what the chosen path
  // names: nothing (answered), a folder (entered), a file or a link to one
  // (the replace question), anything else (refused: no file flow can write it).
  const saveAs = async () => {
    const typed = nameInput.value.trim();
    const why = nameProblem(typed);
    if (why) { problem.textContent = why; nameInput.focus(); return; }
    const name = withExtension(typed, filter());
    const path = joinPath(folder, name);
    const mine = ++asking;
    problem.textContent = '';
    let facts;
    try {
      facts = await vk.invoke('plugin:dialog|inspect', { path });
    } catch (e) {
      if (mine !== asking || closed) return;
      console.warn('file dialog inspect', errorText(e));
      problem.textContent = refusalText(e) || TEXT.cannotInspectSave;
      return;
    }
    if (mine !== asking || closed) return;
    if (!facts?.exists) { await answer([path]); return; }
    if (facts.kind === 'folder') { nameInput.value = ''; await openFolder(path); return; }
    if (facts.kind !== 'file') {
      problem.replaceChildren('“', nameNode(name), `”是${KIND_TEXT[facts.kind] ?? KIND_TEXT.other}，不是普通文件，不能存储到这里。请换一个名称。`);
      nameInput.focus();
      return;
    }
    pendingReplace = path;
    ask.text.replaceChildren(el('p', {}, '“', nameNode(name), '”已存在，替换它会覆盖原来的内容。'));
    ask.box.showModal();
    ask.keep.focus();
  };

  // An open answers a typed name or path once the file system says what it
  // names: a folder is entered, a regular file (or a link to one) answered,
  // anything else refused. Without one it takes the entry chosen, and a
  // folder dialog the folder shown.
  const openTyped = async () => {
    const typed = nameInput.value.trim();
    if (typed === '') {
      if (directory || list.active()) await activate();
      else { problem.textContent = TEXT.enterName; nameInput.focus(); }
      return;
    }
    const path = typedPath(typed, folder);
    const mine = ++asking;
    problem.textContent = '';
    let facts;
    try {
      facts = await vk.invoke('plugin:dialog|inspect', { path });
    } catch (e) {
      if (mine !== asking || closed) return;
      console.warn('file dialog inspect', errorText(e));
      problem.textContent = refusalText(e, TEXT.typedTooLong) || TEXT.cannotInspectOpen;
      nameInput.focus();
      return;
    }
    if (mine !== asking || closed) return;
    if (facts?.kind === 'folder') { await openFolder(path); return; }
    if (facts?.kind === 'file' && !directory) { await answer([path]); return; }
    const named = nameNode(typed);
    if (!facts?.exists) problem.replaceChildren('找不到“', named, '”。请检查输入的名称或路径。');
    else if (facts.kind === 'file') problem.replaceChildren('“', named, '”不是文件夹。');
    else problem.replaceChildren('“', named, `”是${KIND_TEXT[facts.kind] ?? KIND_TEXT.other}，不是普通文件，不能打开。`);
    nameInput.focus();
  };

  const activate = async (entry = list.active()) => {
    if (entry?.folder) { await openFolder(joinPath(folder, entry.name)); return; }
    if (save) { await saveAs(); return; }
    if (directory) { await answer([folder]); return; }
    if (entry) await answer([joinPath(folder, entry.name)]);
  };

  // A new folder in the folder shown, entered once it is made.
  const startFolder = () => {
    folderInput.value = '未命名文件夹';
    folderProblem.textContent = '';
    make.box.showModal();
    folderInput.focus();
    folderInput.select();
  };
  const createFolder = async () => {
    const name = folderInput.value.trim();
    const why = folderNameProblem(name);
    if (why) { folderProblem.textContent = why; folderInput.focus(); return; }
    const parent = folder;
    make.confirm.disabled = true;
    try {
      const made = await vk.invoke('plugin:dialog|create_folder', { path: parent, name });
      if (closed) return;
      make.box.close();
      await go(made);
      // Entered: the name to save under is what comes next.
      if (!closed) nameInput.focus();
    } catch (e) {
      if (closed) return;
      console.warn('file dialog new folder', errorText(e));
      folderProblem.replaceChildren(...createFolderProblem(e, name));
      folderInput.focus();
    } finally {
      make.confirm.disabled = false;
    }
  };

  const goUp = () => go(up.dataset.parent, { preselect: splitPath(folder)[1] });
  up.addEventListener('click', goUp);
  homeButton.addEventListener('click', () => go(home ?? null));
  newFolder?.addEventListener('click', startFolder);
  typeSelect.addEventListener('change', () => { list.redraw(); update(); });
  nameInput.addEventListener('input', () => { problem.textContent = ''; update(); });
  nameInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); (save ? saveAs : openTyped)(); } });
  choose.addEventListener('click', () => (save ? saveAs() : openTyped()));
  cancel.addEventListener('click', () => answer(null));
  ask.confirm.addEventListener('click', () => { const p = pendingReplace; pendingReplace = null; answer([p]); });
  make.confirm.addEventListener('click', createFolder);
  folderInput.addEventListener('input', () => { folderProblem.textContent = ''; });
  folderInput.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); createFolder(); } });

  // Escape is Cancel: of the question when it is open, else of the dialog.
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); answer(null); });
  // The browser may close a dialog on Escape without asking: the same answers.
  dialog.addEventListener('close', () => { if (!closed) answer(null); });
  ask.box.addEventListener('close', () => {
    pendingReplace = null;
    if (!closed) nameInput.focus();
  });
  make.box.addEventListener('close', () => { if (!closed) nameInput.focus(); });
  // Focus stays in the dialog: Tab past its last control comes back to its first.
  for (const box of [dialog, ask.box, make.box]) {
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
    list.loading(true);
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
      else { list.loading(false); problem.textContent = TEXT.cannotList; }
    }
    if (closed) return;
    if (save) {
      nameInput.focus();
      const dot = nameInput.value.lastIndexOf('.');
      nameInput.setSelectionRange(0, dot > 0 ? dot : nameInput.value.length);
    } else if (!list.isEmpty()) {
      list.focus();
    } else {
      nameInput.focus();
    }
  })();
  update();
  return { id: request.id, close };
}
