// The dictionary editor of the real program in headless Chromium against the
// platform-server peer: a local save while signed out, the account's copy
// loaded on sign-in, a save whose upload fails (the warning) and one that
// syncs, export refused while the list is empty and then through the save
// dialog, and an import through the open dialog; the words are added and
// removed as a list.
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
async function removeAll(page) {
  for (const w of await words(page)) await page.getByRole('button', { name: `删除“${w}”` }).click();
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
  await removeAll(page);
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

  // Import: the file becomes the dictionary and goes up.
  await page.getByRole('button', { name: '导入…' }).click();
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
