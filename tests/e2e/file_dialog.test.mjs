// The main window's file dialog in headless Chromium, against the real
// program and the simulated world, used as a person would: history exported
// (cancelled, into a folder moved to, then over an existing file after the
// replace question), the dictionary imported and exported, and a boot sound
// file chosen, each through the dialog the shell's request shows, by mouse and
// by keyboard. Also the dialog's rules that need no page.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, eventually, launchBrowser, programPath, showSection, startProgram, stopAfterAll, test,
} from './support.mjs';
import { nameProblem, passes, startOf, withExtension } from '../../pages/js/file_dialog.js';

let scratch, home, browser, app, page;
const docs = () => path.join(home, '文档');

// A short mono 16-bit WAV of a tone.
function wav(seconds = 0.3, rate = 16000) {
  const samples = Math.round(seconds * rate);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
  head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 2, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-file-dialog-'));
  home = path.join(scratch, 'home');
  const data = path.join(home, '.vellum-key');
  await mkdir(data, { recursive: true });
  await mkdir(path.join(docs(), '旧的'), { recursive: true });
  await mkdir(path.join(home, '声音'), { recursive: true });
  await writeFile(path.join(docs(), '词表.txt'), '甲\n乙\n');
  await writeFile(path.join(docs(), '说明.md'), '# 不是词表\n');
  await writeFile(path.join(docs(), '.隐藏.txt'), '丙\n');
  await writeFile(path.join(home, '声音', 'tone.wav'), wav());
  await writeFile(path.join(home, '声音', '说明.txt'), '不是声音\n');
  const base = Date.now() - 60 * 60 * 1000;
  const entries = Array.from({ length: 3 }, (_, i) => ({
    id: i + 1, text: `条目 ${i}`, created_at: base + i * 1000, duration_ms: 100, word_count: 2 }));
  await writeFile(path.join(data, 'history.json'), JSON.stringify({ entries }));
  app = await startProgram({ home });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
  page = await browser.newPage();
  await page.goto(app.url);
});

stopAfterAll(() => ({ browser, programs: [app], scratch }), { signal: 'SIGKILL' });

const dialog = (name) => page.getByRole('dialog', { name });
const entryNames = (d) => d.getByRole('option').locator('.file-dialog-name').allTextContents();
// The name of what has the focus: an entry's file name, else a control's label or text.
const focusedName = () => page.evaluate(() => {
  const a = document.activeElement;
  return a?.querySelector('.file-dialog-name')?.textContent ?? a?.getAttribute('aria-label')
    ?? a?.labels?.[0]?.textContent ?? a?.textContent ?? '';
});
const gone = (d) => d.waitFor({ state: 'detached' });

test('history is exported through the save dialog: cancelled, into another folder, then replacing a file', async () => {
  await showSection(page, '历史');
  await page.getByText('共 3 条').waitFor();
  const exportButton = page.getByRole('button', { name: '导出…' });

  // Cancel answers no path: nothing written, focus back on the button.
  await exportButton.click();
  let d = dialog('导出历史记录');
  await d.waitFor();
  const nameField = d.getByRole('textbox', { name: '存储为' });
  assert.equal(await nameField.inputValue(), 'vellum-key-history.json');
  assert.match(await d.getByRole('combobox', { name: '文件类型' }).locator('option:checked').textContent(), /^JSON（\*\.json）$/);
  await eventually(async () => (await entryNames(d)).includes('文档'), 'the home folder listed');
  assert.deepEqual(await entryNames(d), ['Library', '声音', '文档'], 'folders of the home folder, hidden ones left out');
  assert.equal(await d.locator('.file-dialog-path').textContent(), home);
  await d.getByRole('button', { name: '取消' }).click();
  await gone(d);
  assert.equal(await focusedName(), '导出…');
  assert.equal(await page.getByText(/^已导出到 /).count(), 0);

  // Into 文档 (a double click), a name typed without its extension.
  await exportButton.click();
  d = dialog('导出历史记录');
  await d.getByRole('option', { name: '文档' }).dblclick();
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === docs(), 'into 文档');
  assert.deepEqual(await entryNames(d), ['旧的'], 'only the folder: no JSON file in 文档');
  await d.getByRole('textbox', { name: '存储为' }).fill('历史');
  await d.getByRole('button', { name: '存储' }).click();
  await gone(d);
  const target = path.join(docs(), '历史.json');
  await page.getByText(`已导出到 ${target}`).waitFor();
  assert.equal(JSON.parse(await readFile(target, 'utf8')).length, 3);

  // Over that file: the question first; Escape and 取消 keep the file, 替换 writes it.
  await writeFile(target, 'old');
  await exportButton.click();
  d = dialog('导出历史记录');
  await d.getByRole('option', { name: '文档' }).waitFor();
  await d.getByRole('listbox', { name: '文件夹内容' }).focus();
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await d.getByRole('option', { name: '历史.json' }).click();
  assert.equal(await d.getByRole('textbox', { name: '存储为' }).inputValue(), '历史.json');
  await d.getByRole('button', { name: '存储' }).click();
  const ask = page.getByRole('alertdialog', { name: '替换文件？' });
  await ask.waitFor();
  assert.match(await ask.textContent(), /“历史\.json”已存在/);
  await page.keyboard.press('Escape');
  await ask.waitFor({ state: 'hidden' });
  assert.equal(await d.isVisible(), true, 'Escape closes the question only');
  await d.getByRole('button', { name: '存储' }).click();
  await ask.getByRole('button', { name: '取消' }).click();
  assert.equal(await readFile(target, 'utf8'), 'old');
  await d.getByRole('button', { name: '存储' }).click();
  await ask.getByRole('button', { name: '替换' }).click();
  await gone(d);
  await eventually(async () => (await readFile(target, 'utf8')).startsWith('['), 'the file replaced');
  assert.equal(JSON.parse(await readFile(target, 'utf8')).length, 3);

  // Escape on the dialog is Cancel.
  const before = (await stat(target)).mtimeMs;
  await exportButton.click();
  d = dialog('导出历史记录');
  await d.getByRole('option', { name: '文档' }).waitFor();
  await page.keyboard.press('Escape');
  await gone(d);
  assert.equal(await focusedName(), '导出…');
  assert.equal(await exportButton.isEnabled(), true);
  assert.equal((await stat(target)).mtimeMs, before);
});

test('the dictionary is imported and exported through the dialogs, by keyboard', async () => {
  await showSection(page, '词库');
  const section = page.locator('#dictionary');
  const idle = () => page.waitForFunction(() => document.querySelector('#dictionary')?.dataset.busy === undefined);
  await idle();
  const importButton = section.getByRole('button', { name: '导入…' });

  // A cancelled import leaves the section ready again.
  await importButton.click();
  let d = dialog('导入词库');
  await d.getByRole('option', { name: '文档' }).waitFor();
  await d.getByRole('button', { name: '取消' }).click();
  await gone(d);
  await idle();

  // Arrows, Enter into 文档 (only the text file and the folder), Enter on the file.
  await importButton.click();
  d = dialog('导入词库');
  await d.getByRole('option', { name: '文档' }).waitFor();
  assert.equal(await d.getByRole('textbox').count(), 0, 'no name field to open a file');
  assert.equal(await d.getByRole('combobox', { name: '文件类型' }).locator('option:checked').textContent(), '文本文件（*.txt）');
  assert.equal(await focusedName(), 'Library');
  await page.keyboard.press('End');
  assert.equal(await focusedName(), '文档');
  await page.keyboard.press('Enter');
  await eventually(async () => JSON.stringify(await entryNames(d)) === JSON.stringify(['旧的', '词表.txt']), 'into 文档');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedName(), '词表.txt');
  // Backspace goes up and back to where it was.
  await page.keyboard.press('Backspace');
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === home, 'up to the home folder');
  assert.equal(await focusedName(), '文档');
  await page.keyboard.press('Enter');
  await d.getByRole('option', { name: '词表.txt' }).waitFor();
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await gone(d);
  await idle();
  await eventually(async () => JSON.stringify(await section.getByRole('listitem').locator('span').allTextContents())
    === JSON.stringify(['甲', '乙']), 'the imported words');

  // Export: the default name in the home folder; 上一级 and back, then stored.
  await section.getByRole('button', { name: '导出…' }).click();
  d = dialog('导出词库');
  const nameField = d.getByRole('textbox', { name: '存储为' });
  assert.equal(await nameField.inputValue(), 'vellum-key-dictionary.txt');
  await d.getByRole('option', { name: '文档' }).waitFor();
  assert.equal(await focusedName(), '存储为');
  await d.getByRole('button', { name: '上一级' }).click();
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === path.dirname(home), 'up');
  await d.getByRole('button', { name: '主文件夹' }).click();
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === home, 'home again');
  await nameField.press('Enter');
  await gone(d);
  await idle();
  const exported = path.join(home, 'vellum-key-dictionary.txt');
  await section.getByText(`已导出到 ${exported}`).waitFor();
  assert.deepEqual((await readFile(exported, 'utf8')).split('\n').filter((w) => w !== ''), ['甲', '乙']);
});

test('a boot sound file is chosen through the open dialog, audio files only', async () => {
  await showSection(page, '开机提示音');
  const panel = page.getByRole('tabpanel', { name: '开机提示音' });
  const choose = panel.getByRole('button', { name: '选择音频文件…' });
  await panel.getByRole('radio', { name: '不播放' }).waitFor();

  await choose.click();
  let d = dialog('选择音频文件');
  await d.getByRole('option', { name: '声音' }).waitFor();
  await page.keyboard.press('Escape');
  await gone(d);
  assert.equal(await panel.getByRole('radio', { name: 'tone.wav' }).count(), 0);
  assert.equal(await focusedName(), '选择音频文件…');

  await choose.click();
  d = dialog('选择音频文件');
  assert.match(await d.getByRole('combobox', { name: '文件类型' }).locator('option:checked').textContent(), /^音频文件（\*\.mp3、\*\.wav/);
  // Tab and Shift+Tab go round the dialog's controls and never leave it.
  await d.getByRole('option', { name: '声音' }).waitFor();
  for (const key of [...Array(8).fill('Tab'), ...Array(8).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    assert.equal(await d.evaluate((n) => n.contains(document.activeElement)), true, `focus in the dialog after ${key}`);
  }
  await d.getByRole('option', { name: '声音' }).dblclick();
  await eventually(async () => JSON.stringify(await entryNames(d)) === JSON.stringify(['tone.wav']), 'only the audio file');
  const open = d.getByRole('button', { name: '打开' });
  await d.getByRole('option', { name: 'tone.wav' }).click();
  await open.click();
  await gone(d);
  await panel.getByRole('radio', { name: 'tone.wav' }).waitFor();
  assert.equal(await panel.getByRole('radio', { name: 'tone.wav' }).getAttribute('aria-checked'), 'true');
  assert.equal(await panel.locator('#bootsound-file').textContent(), '已选择：tone.wav');
});

test('where a request starts, what a filter passes, and what a saved name becomes', () => {
  assert.deepEqual(startOf(undefined, '/h'), { folder: '/h', name: '', maybeFolder: false });
  assert.deepEqual(startOf('a.json', '/h'), { folder: '/h', name: 'a.json', maybeFolder: true, full: '/h/a.json' });
  assert.deepEqual(startOf('/x/y/a.json', '/h'), { folder: '/x/y', name: 'a.json', maybeFolder: true, full: '/x/y/a.json' });
  assert.deepEqual(startOf('/x/y/', '/h'), { folder: '/x', name: 'y', maybeFolder: true, full: '/x/y' });
  assert.deepEqual(startOf('/a', '/'), { folder: '/', name: 'a', maybeFolder: true, full: '/a' });
  const text = { name: '文本文件', extensions: ['txt'] };
  for (const [name, filter, yes] of [['a.txt', text, true], ['A.TXT', text, true], ['a.md', text, false],
    ['txt', text, false], ['.txt', text, false], ['a.md', null, true], ['a.md', { name: '全部', extensions: ['*'] }, true]]) {
    assert.equal(passes(name, filter), yes, name);
  }
  assert.equal(withExtension('词', text), '词.txt');
  assert.equal(withExtension('词.md', text), '词.md');
  assert.equal(withExtension('词', null), '词');
  for (const [name, problem] of [['a', ''], [' ', '请输入文件名'], ['a/b', '文件名中不能有“/”'], ['..', '这个名称不能用作文件名']]) {
    assert.equal(nameProblem(name), problem, name);
  }
});
