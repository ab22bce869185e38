// The dictionary editor of the real program in headless Chromium against the
// platform-server peer: a local save while signed out, the account's copy
// loaded on sign-in, a save whose upload fails (the warning) and one that
// syncs, export refused while the list is empty and then through the save
// dialog, and an import through the open dialog; the words are added and
// removed as a list, the focus kept in it when a word goes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, eventually, launchBrowser, programPath, showSection, startProgram, stopAfterAll, test,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/platform_server/platform_server_peer');
let scratch, home, browser, app, peer, record;

const exited = (child) => new Promise((resolve) => child.on('exit', resolve));
const recorded = async () => (await readFile(record, 'utf8')).split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
const hotwordRequests = async (method) =>
  (await recorded()).filter((r) => r.path === '/api/hotwords/mine' && r.method === method);
const storedText = async () => JSON.parse(await readFile(path.join(home, '.vellum-key', 'dictionary.json'), 'utf8')).text;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-dictionary-'));
  record = path.join(scratch, 'requests.jsonl');
  const script = path.join(scratch, 'script.json');
  await writeFile(script, JSON.stringify({ routes: [
    { method: 'GET', path: '/api/hotwords/mine', body: JSON.stringify([{ text: '云', source: 'user' },
      { text: '团队', source: 'team' }]), times: 1 },
    { method: 'PUT', path: '/api/hotwords/mine', status: 500, content_type: 'text/html', body: '<html></html>',
      times: 1 },
  ] }));
  const peerChild = spawn(peerPath, ['--script', script, '--record', record], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, port] = await announced(peerChild, /listening on http:\/\/127\.0\.0\.1:(\d+)/, 'the platform peer');
  peer = { child: peerChild, exited: exited(peerChild) };

  home = path.join(scratch, 'home');
  await mkdir(path.join(home, '.vellum-key'), { recursive: true });
  await writeFile(path.join(home, '.vellum-key', 'config.json'),
    JSON.stringify({ config_schema_version: 1, platform_url: `ws://127.0.0.1:${port}` }));
  app = await startProgram({ home });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], services: [peer], scratch }), { signal: 'SIGKILL' });

const idle = (page) => page.waitForFunction(() => document.querySelector('#dictionary')?.dataset.busy === undefined);
const status = (page) => page.locator('#dictionary').getByRole('status').textContent();
const words = (page) => page.getByRole('list', { name: '词库中的词' }).getByRole('listitem').locator('span').allTextContents();
const wordsAre = (page, expected) => eventually(async () => JSON.stringify(await words(page)) === JSON.stringify(expected),
  `the words ${expected.join(' ')}`);
async function add(page, ...list) {
  for (const w of list) {
    await page.getByRole('textbox', { name: '新词' }).fill(w);
    await page.getByRole('button', { name: '添加', exact: true }).click();
  }
}
const save = (page) => page.getByRole('button', { name: '保存', exact: true }).click();

test('save, the account copy on sign-in, the failed and the synced upload, export and import', async () => {
  const page = await browser.newPage();
  await page.goto(app.url);
  await showSection(page, '词库');
  await page.waitForFunction(() => document.querySelector('#dictionary')?.dataset.loaded === 'true');
  assert.deepEqual(await words(page), []);
  assert.equal(await page.getByRole('button', { name: '从账号载入' }).isDisabled(), true);

  // Signed out: saved here only, a word a line.
  await add(page, '甲', ' 乙 ');
  await wordsAre(page, ['甲', '乙']);
  assert.equal(await status(page), '有未保存的更改');
  await save(page);
  await idle(page);
  assert.equal(await status(page), '词库已保存，将从下次录音生效');
  assert.equal(await storedText(), '甲\n乙');
  assert.equal((await hotwordRequests('PUT')).length, 0);

  // Signing in makes the account's words the dictionary.
  await showSection(page, '账号');
  await page.getByRole('textbox', { name: '邮箱' }).fill('user@example.com');
  await page.getByRole('textbox', { name: '密码', exact: true }).fill('pw');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await showSection(page, '词库');
  await wordsAre(page, ['云']);
  assert.equal(await storedText(), '云');

  // The first upload fails: the local save stands and the page warns.
  await add(page, '丙');
  await save(page);
  await idle(page);
  assert.equal(await status(page), '词库已保存到本机，但云同步失败');
  assert.equal(await storedText(), '云\n丙');
  await save(page);
  await page.waitForFunction(() => document.querySelector('#dictionary-status').textContent === '词库已保存，将从下次录音生效');
  const puts = await hotwordRequests('PUT');
  assert.equal(puts.length, 2);
  assert.equal(puts[1].body, '{"items":[{"text":"云","weight":5},{"text":"丙","weight":5}]}');
  assert.ok(puts[1].bearer, 'with the session token');

  // Export: refused while the list is empty, then through the save dialog.
  const exported = path.join(scratch, 'out', 'mine.txt');
  const imported = path.join(scratch, 'in.txt');
  await mkdir(path.dirname(exported), { recursive: true });
  await writeFile(imported, '丁\n\n戊');
  await page.evaluate(([saveTo, open]) => {
    window.dialogs = [];
    window.__VK__.listen('shell:dialog-request', ({ payload }) => {
      window.dialogs.push(payload);
      window.__VK__.invoke('plugin:dialog|answer', { id: payload.id, paths: [window.dialogs.length === 1 ? saveTo : open] });
    });
  }, [exported, imported]);
  // Removed from the keyboard alone, the focus stays in the list: on the next
  // word's 删除, else the previous one's, else the field for a new word.
  await add(page, '乙');
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
  await page.getByRole('button', { name: '删除“云”' }).focus();
  await page.keyboard.press('Space');
  await wordsAre(page, ['丙', '乙']);
  assert.equal(await focused(), '删除“丙”');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), '删除“乙”');
  await page.keyboard.press('Space');
  await wordsAre(page, ['丙']);
  assert.equal(await focused(), '删除“丙”');
  await page.keyboard.press('Space');
  await wordsAre(page, []);
  assert.equal(await focused(), '新词');
  await page.getByRole('button', { name: '导出…' }).click();
  await idle(page);
  assert.equal(await status(page), '词库为空，无法导出');
  assert.equal(await page.evaluate(() => window.dialogs.length), 0, 'no dialog for an empty list');
  await add(page, '云', '丙');
  await save(page);
  await idle(page);
  await page.getByRole('button', { name: '导出…' }).click();
  await page.waitForFunction(() => document.querySelector('#dictionary-status').textContent.startsWith('已导出到 '));
  assert.equal(await readFile(exported, 'utf8'), '云\n丙');

  // Import: it replaces the list, so it asks first (cancelled: nothing
  // changes); agreed, the file becomes the dictionary and goes up.
  await add(page, '未存');
  await page.getByRole('button', { name: '导入…' }).click();
  const question = page.getByRole('alertdialog', { name: '替换词库？' });
  await question.waitFor();
  assert.equal(await question.locator('p').textContent(),
    '导入“in.txt”会替换整个词库：词库里现有的 3 个词都会被换成文件里的词。还没保存的更改也会丢失。');
  await question.getByRole('button', { name: '取消' }).click();
  await idle(page);
  await wordsAre(page, ['云', '丙', '未存']);
  assert.equal(await storedText(), '云\n丙');
  await page.getByRole('button', { name: '导入…' }).click();
  await question.getByRole('button', { name: '导入并替换' }).click();
  await wordsAre(page, ['丁', '戊']);
  await idle(page);
  assert.equal(await storedText(), '丁\n\n戊');
  const dialogs = await page.evaluate(() => window.dialogs.map((d) => d.options));
  assert.equal(dialogs[0].defaultPath, 'vellum-key-dictionary.txt');
  assert.deepEqual(dialogs[0].filters, [{ name: '文本文件', extensions: ['txt'] }]);
  assert.deepEqual(dialogs[1].filters, [{ name: '文本文件', extensions: ['txt'] }]);
  assert.equal((await hotwordRequests('PUT')).at(-1).body, '{"items":[{"text":"丁","weight":5},{"text":"戊","weight":5}]}');
  await page.close();
});

// Answers every file request of the page with the next of `paths`.
const answering = (page, paths) => page.evaluate((list) => {
  window.answers = list;
  window.__VK__.listen('shell:dialog-request', ({ payload }) => {
    window.__VK__.invoke('plugin:dialog|answer', { id: payload.id, paths: [window.answers.shift()] });
  });
}, paths);

test('a word list of 200,000 lines is shown and stored; a file that is not UTF-8 says so', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(app.url);
  await showSection(page, '词库');
  await page.waitForFunction(() => document.querySelector('#dictionary')?.dataset.loaded === 'true');
  await idle(page);
  const big = path.join(scratch, 'big.txt');
  const latin1 = path.join(scratch, 'latin1.txt');
  await writeFile(big, Array.from({ length: 200000 }, (_, i) => `词${i}`).join('\n'));
  await writeFile(latin1, Buffer.from('caf\xe9\n', 'latin1'));
  await answering(page, [big, latin1]);
  const question = page.getByRole('alertdialog', { name: '替换词库？' });
  const before = await words(page);

  await page.getByRole('button', { name: '导入…' }).click();
  if (before.length > 0) await question.getByRole('button', { name: '导入并替换' }).click();
  await page.waitForFunction(() => document.querySelector('#dictionary').dataset.words === '200000', null,
    { timeout: 60000 });
  await idle(page);
  assert.equal(await status(page), '词库已保存，将从下次录音生效');
  assert.equal((await storedText()).split('\n').length, 200000);
  assert.equal(await page.getByText('共 200000 个').count(), 1);
  // Drawn a part at a time: the first words, then more on asking.
  const items = page.getByRole('list', { name: '词库中的词' }).getByRole('listitem');
  assert.equal(await items.count(), 500);
  assert.equal(await items.first().locator('span').textContent(), '词0');
  await page.getByRole('button', { name: '显示更多（还有 199500 个）' }).click();
  assert.equal(await items.count(), 1000);
  // What is shown is what 保存 writes back.
  await save(page);
  await idle(page);
  assert.equal((await storedText()).split('\n').length, 200000);

  // Not UTF-8: refused in those words, the list and the store as they were.
  await page.getByRole('button', { name: '导入…' }).click();
  await question.getByRole('button', { name: '导入并替换' }).click();
  await page.waitForFunction(() => document.querySelector('#dictionary-status').textContent.includes('UTF-8'));
  assert.equal(await status(page), '这个文件不是 UTF-8 编码的文本，不能导入。请先把它另存为 UTF-8 文本，再重新导入。');
  assert.equal(await page.getByText('共 200000 个').count(), 1);
  assert.equal((await storedText()).split('\n').length, 200000);
  assert.deepEqual(errors, []);
  await page.close();
});
