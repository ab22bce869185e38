// The main page's dictionary editor: one free text, a word or phrase per line.
// On sign-in ("vk:signed-in" from sign_in.js) the account's copy is loaded,
// falling back to the local text; Save warns when the upload failed; Import
// and Export go through the shell's file dialogs (text files), and Export is
// refused while the editor is blank.
import { shownText } from './session_model.js';
import { el } from './dom.js';

export const DICTIONARY_EXPORT_NAME = 'vellum-key-dictionary.txt';
export const TEXT_FILTERS = [{ name: 'Text', extensions: ['txt'] }];
export const SAVED_TEXT = '词库已保存，将从下次录音生效';
export const CLOUD_FAILED_TEXT = '词库已保存到本机，但云同步失败';
export const EXPORT_BLANK_TEXT = '词库为空，无法导出';

export function startDictionary({ root = document.getElementById('app'), vk = window.__VK__ } = {}) {
  const v = {
    section: el('section', { id: 'dictionary' }),
    text: el('textarea', { id: 'dictionary-text', rows: '8', spellcheck: 'false' }),
    save: el('button', { type: 'button', id: 'dictionary-save' }, '保存'),
    importButton: el('button', { type: 'button', id: 'dictionary-import' }, '导入'),
    exportButton: el('button', { type: 'button', id: 'dictionary-export' }, '导出'),
    status: el('p', { id: 'dictionary-status', role: 'status' }),
  };
  v.section.append(el('h2', {}, '词库'), el('p', {}, '每行一个词或短语'), v.text,
    el('p', {}, v.save, ' ', v.importButton, ' ', v.exportButton), v.status);
  root.append(v.section);

  const say = (text) => { v.status.textContent = text; };
  const busy = async (work) => {
    v.section.dataset.busy = 'true';
    try { await work(); } catch (e) { say(shownText(e)); } finally { delete v.section.dataset.busy; }
  };
  // A load started later wins over one still under way.
  let generation = 0;
  const show = (text, ofLoad = generation) => {
    if (ofLoad !== generation) return;
    v.text.value = text;
    v.section.dataset.loaded = 'true';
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

  v.save.addEventListener('click', () => busy(async () => {
    const reply = await vk.invoke('save_dictionary', { text: v.text.value });
    say(reply?.cloud_sync === 'failed' ? CLOUD_FAILED_TEXT : SAVED_TEXT);
  }));
  v.importButton.addEventListener('click', () => busy(async () => {
    const path = await vk.invoke('plugin:dialog|open', { options: { multiple: false, filters: TEXT_FILTERS } });
    if (typeof path !== 'string') return;
    show(await vk.invoke('import_dictionary', { path }), ++generation);
    say(SAVED_TEXT);
  }));
  v.exportButton.addEventListener('click', () => busy(async () => {
    if (v.text.value.trim() === '') {
      say(EXPORT_BLANK_TEXT);
      return;
    }
    const path = await vk.invoke('plugin:dialog|save',
      { options: { defaultPath: DICTIONARY_EXPORT_NAME, filters: TEXT_FILTERS } });
    if (typeof path !== 'string') return;
    say(`已导出到 ${await vk.invoke('export_dictionary', { path })}`);
  }));

  window.addEventListener('vk:signed-in', () => busy(loadForAccount));
  busy(loadLocal);
  return v;
}

