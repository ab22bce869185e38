// The main window's file dialog in headless Chromium, against the real
// program and the simulated world, used as a person would: history exported
// (cancelled, into a folder moved to, then over an existing file after the
// replace question), the dictionary imported and exported, and a boot sound
// file chosen, each through the dialog the shell's request shows, by mouse and
// by keyboard. Also the dialog's rules that need no page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, eventually, launchBrowser, programPath, showSection, startProgram, stopAfterAll, test, toneWav,
} from './support.mjs';
import {
  folderNameProblem, nameParts, nameProblem, passes, refusalText, startOf, typedPath, withExtension,
} from '../../pages/js/file_dialog.js';

let scratch, home, browser, app, page;
const docs = () => path.join(home, '文档');

// The shell's answers to a command can be held back, as a slow folder or disk
// would hold them: the page's connection goes through the test.
const holds = new Set();
let toPage = null;
function holdAnswers(command) {
  const hold = { command, ids: new Set(), held: [] };
  holds.add(hold);
  return {
    held: () => hold.held.length,
    release() {
      holds.delete(hold);
      for (const m of hold.held.splice(0)) toPage.send(m);
    },
  };
}
async function routePage(tab) {
  await tab.routeWebSocket(/\/ipc/, (ws) => {
    toPage = ws;
    const shell = ws.connectToServer();
    ws.onMessage((m) => {
      const sent = JSON.parse(m);
      for (const hold of holds) if (sent.cmd === hold.command) hold.ids.add(sent.id);
      shell.send(m);
    });
    shell.onMessage((m) => {
      const { id } = JSON.parse(m);
      const hold = [...holds].find((h) => h.ids.has(id));
      if (hold) hold.held.push(m);
      else ws.send(m);
    });
  });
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
  await writeFile(path.join(home, '声音', 'tone.wav'), toneWav(0.3));
  await writeFile(path.join(home, '声音', '说明.txt'), '不是声音\n');
  const base = Date.now() - 60 * 60 * 1000;
  const entries = Array.from({ length: 3 }, (_, i) => ({
    id: i + 1, text: `条目 ${i}`, created_at: base + i * 1000, duration_ms: 100, word_count: 2 }));
  await writeFile(path.join(data, 'history.json'), JSON.stringify({ entries }));
  app = await startProgram({ home });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
  page = await browser.newPage();
  await routePage(page);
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
  // By keyboard: Tab from 取消 to 替换, Space. The export takes a while (its
  // answer held back): the focus is on 导出… again once it is done.
  await d.getByRole('button', { name: '存储' }).click();
  await ask.waitFor();
  assert.equal(await focusedName(), '取消');
  await page.keyboard.press('Tab');
  assert.equal(await focusedName(), '替换');
  const exporting = holdAnswers('export_history');
  await page.keyboard.press('Space');
  await gone(d);
  await eventually(async () => exporting.held() === 1, 'the export done, its answer held');
  await eventually(async () => (await readFile(target, 'utf8')).startsWith('['), 'the file replaced');
  assert.equal(JSON.parse(await readFile(target, 'utf8')).length, 3);
  assert.equal(await exportButton.isDisabled(), true, 'no second export meanwhile');
  // A frame or two with the button disabled, as a slow export has.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  exporting.release();
  await page.getByText(`已导出到 ${target}`).waitFor();
  await eventually(async () => await exportButton.isEnabled() && await focusedName() === '导出…', 'the focus on 导出…');

  // 上一级 up to the root, where it is disabled: the focus goes to the listing.
  await exportButton.click();
  d = dialog('导出历史记录');
  await d.getByRole('option', { name: '文档' }).waitFor();
  const up = d.getByRole('button', { name: '上一级' });
  await up.focus();
  let last = home;
  for (let at = home; at !== '/'; last = at, at = path.dirname(at)) {
    assert.equal(await focusedName(), '上一级', at);
    await page.keyboard.press('Space');
    await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === path.dirname(at), `up from ${at}`);
  }
  assert.equal(await up.isDisabled(), true);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'option');
  assert.equal(await focusedName(), path.basename(last), 'the folder it came from');
  await page.keyboard.press('Escape');
  await gone(d);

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
  assert.equal(await d.getByRole('textbox', { name: '名称或路径' }).inputValue(), '');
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
  const kinds = await d.getByRole('combobox', { name: '文件类型' }).locator('option:checked').textContent();
  assert.match(kinds, /^音频文件（.*\*\.wav/);
  assert.match(kinds, /\*\.mp3/);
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

// Opens the history export's dialog and goes into the home folder's `name`.
async function exportInto(name) {
  await showSection(page, '历史');
  await page.getByRole('button', { name: '导出…' }).click();
  const d = dialog('导出历史记录');
  await d.getByRole('option', { name }).dblclick();
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === path.join(home, name), `into ${name}`);
  return d;
}

// A folder of twice what a listing holds, made once.
let manyMade = null;
const manyFolder = () => {
  manyMade ??= (async () => {
    const many = path.join(home, '很多');
    await mkdir(many);
    const names = Array.from({ length: 20000 }, (_, i) => `f${String(i).padStart(5, '0')}.json`);
    for (let i = 0; i < names.length; i += 500) {
      await Promise.all(names.slice(i, i + 500).map((n) => writeFile(path.join(many, n), '[]')));
    }
    return many;
  })();
  return manyMade;
};

test('a save asks the file system what the chosen name is: a file past the first 10,000 entries, a pipe', async () => {
  // The file the export would replace sorts last.
  const many = await manyFolder();
  await writeFile(path.join(many, 'zz.json'), 'old');
  execFileSync('mkfifo', [path.join(many, '管道.json')]);

  // The rows are drawn a batch at a time, those in sight first, and a selection
  // touches only the rows it changes: one listing of thousands of rows at once
  // held the page for seconds.
  await showSection(page, '历史');
  await page.getByRole('button', { name: '导出…' }).click();
  const d = dialog('导出历史记录');
  await d.getByRole('option', { name: '很多' }).waitFor();
  await d.getByRole('listbox').evaluate((list) => {
    window.vkListWork = { batches: [], touched: 0 };
    new MutationObserver((changes) => {
      for (const c of changes) {
        if (c.type === 'attributes') window.vkListWork.touched += 1;
        else if (c.target === list && c.addedNodes.length > 0) window.vkListWork.batches.push(c.addedNodes.length);
      }
    }).observe(list, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-selected', 'tabindex'] });
  });
  await d.getByRole('option', { name: '很多' }).dblclick();
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === many, 'into 很多');
  await d.getByText('这个文件夹里有 20,001 项，这里只列出了前 10,000 项，其余的可以输入名称。').waitFor();
  await eventually(async () => (await d.locator('[role="option"]').count()) === 10000, 'every row drawn');
  assert.equal((await entryNames(d)).at(-1), 'f09999.json', 'the first 10,000 in the listing\'s order');
  const { batches } = await page.evaluate(() => window.vkListWork);
  assert.ok(batches.length > 1 && Math.max(...batches) <= 1000, `rows drawn in batches: ${batches.slice(0, 12).join(' ')}`);
  await page.evaluate(() => { window.vkListWork.touched = 0; });
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await focusedName(), 'f00003.json');
  assert.ok((await page.evaluate(() => window.vkListWork.touched)) <= 12, 'three steps touch the rows they change');
  const nameField = d.getByRole('textbox', { name: '存储为' });

  // Not among the entries shown, and still asked about.
  await nameField.fill('zz.json');
  await d.getByRole('button', { name: '存储' }).click();
  const ask = page.getByRole('alertdialog', { name: '替换文件？' });
  await ask.waitFor();
  assert.match(await ask.textContent(), /“zz\.json”已存在/);
  await ask.getByRole('button', { name: '取消' }).click();
  assert.equal(await readFile(path.join(many, 'zz.json'), 'utf8'), 'old');

  // A pipe is never answered as the path: the export would wait for a reader.
  await nameField.fill('管道');
  await d.getByRole('button', { name: '存储' }).click();
  await d.getByRole('alert').filter({ hasText: '“管道.json”是命名管道，不是普通文件，不能存储到这里。请换一个名称。' }).waitFor();
  assert.equal(await d.isVisible(), true);
  assert.equal(await focusedName(), '存储为');
  await d.getByRole('button', { name: '取消' }).click();
  await gone(d);
  assert.equal(await page.getByText(new RegExp(`^已导出到 ${many}`)).count(), 0);
  assert.equal(await readFile(path.join(many, 'zz.json'), 'utf8'), 'old');
});

test('the open dialog reaches what its listing leaves out: a path as it is, a name in the folder shown', async () => {
  const many = await manyFolder();
  // Past the first 10,000 in the listing's order.
  await writeFile(path.join(many, 'zz.txt'), '丁\n');
  if (!existsSync(path.join(many, '管道.txt'))) execFileSync('mkfifo', [path.join(many, '管道.txt')]);
  await showSection(page, '词库');
  const section = page.locator('#dictionary');
  await section.getByRole('button', { name: '导入…' }).click();
  const d = dialog('导入词库');
  await d.getByRole('option', { name: '文档' }).waitFor();
  const field = d.getByRole('textbox', { name: '名称或路径' });
  const open = d.getByRole('button', { name: '打开' });

  // A chosen entry is what the field names; a folder's path typed is entered.
  await d.getByRole('option', { name: '文档' }).click();
  assert.equal(await field.inputValue(), '文档');
  await field.fill(many);
  await open.focus();
  await page.keyboard.press('Space');
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === many, 'into 很多');
  await d.getByText(/^这个文件夹里没有可选的项目。这个文件夹里有 20,00\d 项，这里只列出了前 10,000 项，其余的可以输入名称。$/).waitFor();
  assert.equal(await field.inputValue(), '', 'what the field named is left behind');
  assert.equal(await open.isDisabled(), true);
  assert.equal(await focusedName(), '名称或路径', 'the focus of the disabled 打开 goes to the field, the list showing nothing');

  // What is not there, no regular file, or too long is refused beside the field.
  for (const [typed, words] of [
    ['yy.txt', '找不到“yy.txt”。请检查输入的名称或路径。'],
    ['管道.txt', '“管道.txt”是命名管道，不是普通文件，不能打开。'],
    ['长'.repeat(100), '名称或路径太长了，不会有这样的项目，请检查输入的内容。'],
  ]) {
    await field.fill(typed);
    await field.press('Enter');
    await d.getByRole('alert').filter({ hasText: words }).waitFor();
    assert.equal(await d.isVisible(), true, typed);
    assert.equal(await focusedName(), '名称或路径', typed);
  }

  // A name the listing leaves out, in the folder shown.
  await field.fill('zz.txt');
  await field.press('Enter');
  await gone(d);
  const ask = page.getByRole('alertdialog', { name: '替换词库？' });
  await ask.waitFor();
  assert.match(await ask.textContent(), /导入“zz\.txt”/);
  await ask.getByRole('button', { name: '导入并替换' }).click();
  await eventually(async () => JSON.stringify(await section.getByRole('listitem').locator('span').allTextContents())
    === JSON.stringify(['丁']), 'the words of zz.txt');
});

test('a listing under way says so until the folder answers', async () => {
  const listing = holdAnswers('plugin:dialog|list');
  await showSection(page, '词库');
  await page.locator('#dictionary').getByRole('button', { name: '导入…' }).click();
  const d = dialog('导入词库');
  await d.getByRole('status').filter({ hasText: '正在读取这个文件夹…' }).waitFor();
  assert.equal(await d.getByRole('listbox').getAttribute('aria-busy'), 'true');
  await eventually(async () => listing.held() > 0, 'a listing held');
  listing.release();
  await d.getByRole('option', { name: '文档' }).waitFor();
  assert.equal(await d.getByRole('listbox').getAttribute('aria-busy'), null);
  assert.equal(await d.getByText('正在读取这个文件夹…').count(), 0);
  await d.getByRole('button', { name: '取消' }).click();
  await gone(d);
});

test('the save dialog makes a new folder and enters it; the open dialog makes none', async () => {
  const d = await exportInto('文档');
  await d.getByRole('button', { name: '新建文件夹' }).click();
  const make = page.getByRole('dialog', { name: '新建文件夹' });
  const nameField = make.getByRole('textbox', { name: '名称' });
  assert.equal(await nameField.inputValue(), '未命名文件夹');
  assert.equal(await focusedName(), '名称');
  for (const [name, problem] of [['旧的', '已有名为“旧的”的项目，请换一个名称。'], ['词表.txt', '已有名为“词表.txt”的项目，请换一个名称。'],
    ['甲/乙', '文件夹名称中不能有“/”'], ['..', '这个名称不能用作文件夹名称'], [' ', '请输入文件夹名称']]) {
    await nameField.fill(name);
    await make.getByRole('button', { name: '创建' }).click();
    await make.getByRole('alert').filter({ hasText: problem }).waitFor();
  }
  assert.equal(existsSync(path.join(docs(), '甲')), false);
  // Escape closes the box only.
  await page.keyboard.press('Escape');
  await make.waitFor({ state: 'hidden' });
  assert.equal(await d.isVisible(), true);

  await d.getByRole('button', { name: '新建文件夹' }).click();
  await nameField.fill('二〇二六年');
  await nameField.press('Enter');
  const made = path.join(docs(), '二〇二六年');
  await eventually(async () => (await d.locator('.file-dialog-path').textContent()) === made, 'into the new folder');
  assert.equal((await stat(made)).isDirectory(), true);
  assert.equal(await focusedName(), '存储为');
  await d.getByRole('button', { name: '存储' }).click();
  await gone(d);
  await page.getByText(`已导出到 ${path.join(made, 'vellum-key-history.json')}`).waitFor();

  await showSection(page, '词库');
  await page.locator('#dictionary').getByRole('button', { name: '导入…' }).click();
  const opening = dialog('导入词库');
  await opening.getByRole('option', { name: '文档' }).waitFor();
  assert.equal(await opening.getByRole('button', { name: '新建文件夹' }).count(), 0);
  await opening.getByRole('button', { name: '取消' }).click();
  await gone(opening);
});

test('a name with direction controls or line breaks is drawn isolated, its controls visible', async () => {
  const odd = path.join(home, '名字');
  await mkdir(odd);
  // Drawn as it is, "report" + U+202E + "exe.json" reads "reportnosj.exe".
  const reversed = 'report\u202Eexe.json';
  for (const name of [reversed, '两行\n名字.json', 'a\u2066b\u2069\u200F.json']) await writeFile(path.join(odd, name), '[]');
  const d = await exportInto('名字');
  await eventually(async () => (await entryNames(d)).length === 3, 'the three names');
  assert.deepEqual(await entryNames(d), ['aU+2066bU+2069U+200F.json', 'reportU+202Eexe.json', '两行U+000A名字.json']);
  const drawn = await d.locator('.file-dialog-name').evaluateAll((nodes) => nodes.map((n) => ({
    bidi: getComputedStyle(n).unicodeBidi, dir: n.dir, controls: [...n.querySelectorAll('.file-dialog-control')].map((c) => c.textContent),
  })));
  assert.deepEqual(drawn.map((n) => n.bidi), ['isolate', 'isolate', 'isolate']);
  assert.deepEqual(drawn.map((n) => n.controls), [['U+2066', 'U+2069', 'U+200F'], ['U+202E'], ['U+000A']]);
  // Left to right on the screen as the characters are stored: "exe" before ".json".
  const order = await d.locator('.file-dialog-name').nth(1).evaluate((n) => {
    const at = (text) => {
      const node = [...n.childNodes].find((c) => c.nodeType === Node.TEXT_NODE && c.textContent.includes(text));
      const range = document.createRange();
      const from = node.textContent.indexOf(text);
      range.setStart(node, from);
      range.setEnd(node, from + text.length);
      return range.getBoundingClientRect().left;
    };
    return at('exe') < at('.json') && at('report') < at('exe');
  });
  assert.equal(order, true, 'drawn in stored order');

  // The name picked is the file's own; the question shows it the same way.
  await d.getByRole('option').filter({ hasText: 'reportU+202Eexe.json' }).click();
  assert.equal(await d.getByRole('textbox', { name: '存储为' }).inputValue(), reversed);
  await d.getByRole('button', { name: '存储' }).click();
  const ask = page.getByRole('alertdialog', { name: '替换文件？' });
  await ask.waitFor();
  assert.equal(await ask.locator('.file-dialog-name').textContent(), 'reportU+202Eexe.json');
  assert.equal((await ask.textContent()).includes('\u202E'), false);
  await ask.getByRole('button', { name: '取消' }).click();
  await d.getByRole('button', { name: '取消' }).click();
  await gone(d);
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
  for (const [name, problem] of [['新的', ''], ['', '请输入文件夹名称'], ['a/b', '文件夹名称中不能有“/”'], ['.', '这个名称不能用作文件夹名称']]) {
    assert.equal(folderNameProblem(name), problem, name);
  }
  // Every direction control and line break becomes its code point; other text stays.
  const drawn = (name) => nameParts(name).map((p) => (p.control ? `[${p.text}]` : p.text)).join('');
  assert.equal(drawn('\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069\u200E\u200F\u061C'),
    '[U+202A][U+202B][U+202C][U+202D][U+202E][U+2066][U+2067][U+2068][U+2069][U+200E][U+200F][U+061C]');
  assert.equal(drawn('a\nb\r\nc\u2028d\u2029e\u0085'), 'a[U+000A]b[U+000D][U+000A]c[U+2028]d[U+2029]e[U+0085]');
  assert.equal(drawn('שלום مرحبا 报告.txt'), 'שלום مرحبا 报告.txt');
  assert.deepEqual(nameParts(''), [{ text: '' }]);
  // A name too long and a shell busy with earlier requests have their words; other refusals none.
  for (const [text, words] of [['name too long: /a/b', '文件名太长了，这里的文件系统存不下，请换一个短一些的名称。'],
    ['busy: earlier file dialog requests have not finished', '文件系统还没有回应前面的请求，请稍后再试。'],
    ['cannot inspect /a: Permission denied', '']]) {
    assert.equal(refusalText(text), words, text);
  }
  assert.equal(refusalText('name too long: /a', '太长'), '太长');
  assert.equal(typedPath('/x/y.txt', '/h'), '/x/y.txt');
  assert.equal(typedPath('y.txt', '/h'), '/h/y.txt');
  assert.equal(typedPath('a/y.txt', '/'), '/a/y.txt');
});
