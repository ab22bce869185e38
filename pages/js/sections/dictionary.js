// 词库: the words and phrases the recogniser should know, as a list with add
// and remove; Save stores them (and uploads them for a signed-in account,
// warning when the upload failed); Import and Export go through the shell's
// file dialogs (text files, a word a line), Export refused while the list is
// empty; 从账号载入 loads the account's copy. On sign-in ("vk:signed-in") the
// account's copy is loaded, falling back to the local one.
// An import replaces the whole list, so it asks first when words or unsaved
// changes would go; afterwards the list is what is stored, also when the import
// failed after storing. A long list is drawn a part at a time.
import { el } from '../dom.js';
import { button, card, focusFirst, redrawKeepingFocus } from '../controls.js';
import { splitPath } from '../file_dialog.js';
import { shownText } from '../session_model.js';

export const DICTIONARY_EXPORT_NAME = 'vellum-key-dictionary.txt';
export const TEXT_FILTERS = [{ name: '文本文件', extensions: ['txt'] }];
export const SAVED_TEXT = '词库已保存，将从下次录音生效';
export const CLOUD_FAILED_TEXT = '词库已保存到本机，但云同步失败';
export const EXPORT_BLANK_TEXT = '词库为空，无法导出';
const UNSAVED_TEXT = '有未保存的更改';
// Words drawn at first and added by each 显示更多.
export const SHOWN_STEP = 500;

// What an import of the file `name` will cost: the question's sentences, or
// null when nothing would be lost (an empty list, nothing unsaved).
export function importQuestion(name, count, unsaved) {
  if (count === 0 && !unsaved) return null;
  const lost = count > 0 ? [`词库里现有的 ${count} 个词都会被换成文件里的词。`] : [];
  if (unsaved) lost.push('还没保存的更改也会丢失。');
  return { before: '导入“', name, after: `”会替换整个词库：${lost.join('')}` };
}

// The words of a dictionary text: one a line, trimmed, blank lines left out.
export const wordsOf = (text) => String(text ?? '').split('\n').map((w) => w.trim()).filter((w) => w !== '');

export function start(panel, { vk = window.__VK__ } = {}) {
  const word = el('input', { type: 'text', 'aria-label': '新词', placeholder: '输入一个词或短语' });
  const add = button('添加');
  const list = el('ul', { class: 'word-list', 'aria-label': '词库中的词' });
  const more = button('显示更多', { hidden: true });
  const empty = el('p', { class: 'muted' }, '词库是空的。添加常用的人名、产品名或术语，识别会更准。');
  const count = el('span', { class: 'muted small' });
  const save = button('保存', { class: 'primary' });
  const importButton = button('导入…');
  const exportButton = button('导出…');
  const load = button('从账号载入');
  const status = el('p', { class: 'status-line', role: 'status', id: 'dictionary-status' });

  // The import question, over the window.
  const askText = el('p', { id: 'dictionary-ask-text' });
  const keep = button('取消');
  const replace = button('导入并替换', { class: 'primary' });
  const ask = el('dialog', { class: 'question', role: 'alertdialog', 'aria-modal': 'true',
    'aria-labelledby': 'dictionary-ask-title', 'aria-describedby': 'dictionary-ask-text' },
  el('h2', { id: 'dictionary-ask-title' }, '替换词库？'), askText,
  el('div', { class: 'actions question-actions' }, keep, replace));

  const section = el('section', { id: 'dictionary' }, el('h1', {}, '词库'),
    card('词和短语',
      el('div', { class: 'actions' }, word, add, count),
      list, more, empty,
      el('div', { class: 'actions' }, save, importButton, exportButton, load), status), ask);
  panel.append(section);

  let words = [];
  // The text last known to be stored.
  let stored = '';
  const unsaved = () => words.join('\n') !== wordsOf(stored).join('\n');
  let shown = SHOWN_STEP;
  const say = (text) => { status.textContent = text; };
  const draw = () => {
    const items = [];
    const upTo = Math.min(words.length, shown);
    for (let i = 0; i < upTo; i += 1) {
      const w = words[i];
      const remove = button('删除', { class: 'link', 'aria-label': `删除“${w}”` });
      remove.addEventListener('click', () => { words.splice(i, 1); changed(); });
      items.push(el('li', { 'data-key': w }, el('span', {}, w), remove));
    }
    // One node a call: a list of any length, never one argument a word. A
    // removed word's focus goes to the next word's 删除, else the previous, else the new-word field.
    redrawKeepingFocus(list, () => {
      list.replaceChildren();
      for (const item of items) list.append(item);
    }, word);
    more.hidden = words.length <= upTo;
    more.textContent = `显示更多（还有 ${words.length - upTo} 个）`;
    empty.hidden = words.length > 0;
    count.textContent = `共 ${words.length} 个`;
    section.dataset.words = String(words.length);
  };
  const changed = () => { draw(); say(UNSAVED_TEXT); };
  more.addEventListener('click', () => {
    const first = shown;
    shown += SHOWN_STEP;
    draw();
    // All shown, 显示更多 goes: the focus to the first word it brought.
    if (more.hidden) focusFirst(list.children[first]?.querySelector('button'), word);
  });
  const busy = async (work) => {
    section.dataset.busy = 'true';
    try { await work(); } catch (e) { say(shownText(e)); } finally { delete section.dataset.busy; }
  };
  // A load started later wins over one still under way.
  let generation = 0;
  const show = (text, ofLoad = generation) => {
    if (ofLoad !== generation) return;
    stored = String(text ?? '');
    words = wordsOf(stored);
    shown = SHOWN_STEP;
    draw();
    section.dataset.loaded = 'true';
  };
  const addWord = () => {
    const w = word.value.trim();
    if (w === '') return;
    if (!words.includes(w)) words.push(w);
    word.value = '';
    changed();
    word.focus();
  };
  add.addEventListener('click', addWord);
  word.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); addWord(); } });

  // Whether the user agrees to the import of `path`; asked only when something would be lost.
  const agreed = (path) => {
    const question = importQuestion(splitPath(path)[1], words.length, unsaved());
    if (question === null) return Promise.resolve(true);
    askText.replaceChildren(question.before, el('bdi', { translate: 'no' }, question.name), question.after);
    return new Promise((resolve) => {
      const answer = (yes) => {
        keep.onclick = null;
        replace.onclick = null;
        ask.oncancel = null;
        ask.close();
        resolve(yes);
      };
      keep.onclick = () => answer(false);
      replace.onclick = () => answer(true);
      ask.oncancel = (e) => { e.preventDefault(); answer(false); };
      ask.showModal();
      keep.focus();
    });
  };

  const loadLocal = async (ofLoad = ++generation) => show(await vk.invoke('get_dictionary'), ofLoad);
  const loadForAccount = async () => {
    const ofLoad = ++generation;
    try {
      show(await vk.invoke('load_dictionary_from_platform'), ofLoad);
    } catch {
      await loadLocal(ofLoad);
    }
  };

  save.addEventListener('click', () => busy(async () => {
    const text = words.join('\n');
    const reply = await vk.invoke('save_dictionary', { text });
    stored = text;
    say(reply?.cloud_sync === 'failed' ? CLOUD_FAILED_TEXT : SAVED_TEXT);
  }));
  importButton.addEventListener('click', () => busy(async () => {
    const path = await vk.invoke('plugin:dialog|open',
      { options: { title: '导入词库', multiple: false, filters: TEXT_FILTERS } });
    if (typeof path !== 'string' || !(await agreed(path))) return;
    const ofLoad = ++generation;
    try {
      show(await vk.invoke('import_dictionary', { path }), ofLoad);
      say(SAVED_TEXT);
    } catch (e) {
      // An import can fail after it stored the file: the list follows the store,
      // and keeps unsaved words only while the store is as it was.
      const now = await vk.invoke('get_dictionary').catch(() => stored);
      if (now !== stored) show(now, ofLoad);
      say(shownText(e));
    }
  }));
  exportButton.addEventListener('click', () => busy(async () => {
    if (words.length === 0) {
      say(EXPORT_BLANK_TEXT);
      return;
    }
    const path = await vk.invoke('plugin:dialog|save',
      { options: { title: '导出词库', defaultPath: DICTIONARY_EXPORT_NAME, filters: TEXT_FILTERS } });
    if (typeof path !== 'string') return;
    say(`已导出到 ${await vk.invoke('export_dictionary', { path })}`);
  }));
  load.addEventListener('click', () => busy(async () => {
    show(await vk.invoke('load_dictionary_from_platform'), ++generation);
    say('已载入账号中的词库');
  }));
  const signedIn = (on) => { load.disabled = !on; };
  signedIn(document.body.dataset.account === 'signed-in');
  window.addEventListener('vk:signed-in', () => { signedIn(true); busy(loadForAccount); });
  window.addEventListener('vk:signed-out', () => signedIn(false));
  busy(loadLocal);
  return section;
}
