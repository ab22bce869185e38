// The history view of the real program in headless Chromium: entries imported
// from the legacy file at start-up are listed newest first page by page, and
// copy (checked on the simulated pasteboard through the control socket),
// delete, export (through the shell's save dialog; one into a place that
// cannot be written shows the program's message), a date range and clear work
// from the section's controls; a history that cannot be read says so.
// Also the view's rules that need no page.
import assert from 'node:assert/strict';
import { createConnection } from 'node:net';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  before, eventually, launchBrowser, programPath, showSection, startProgram, stopAfterAll, test,
} from './support.mjs';
import { activityAccepted, pageRequest, rangeOf, withPage, EMPTY_LIST } from '../../pages/js/history_model.js';

const ENTRIES = 55;
let scratch, browser, app, control, unreadable;

// One request on the program's control socket, one answer.
function ask(request) {
  return new Promise((resolve, reject) => {
    const socket = createConnection(control);
    let data = '';
    socket.on('error', reject);
    socket.on('data', (c) => {
      data += c;
      const end = data.indexOf('\n');
      if (end >= 0) { socket.end(); resolve(JSON.parse(data.slice(0, end))); }
    });
    socket.write(`${JSON.stringify(request)}\n`);
  });
}

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-history-'));
  const home = path.join(scratch, 'home');
  const data = path.join(home, '.vellum-key');
  await mkdir(data, { recursive: true });
  const base = Date.now() - 60 * 60 * 1000;
  const entries = Array.from({ length: ENTRIES }, (_, i) => ({
    id: i + 1, text: `条目 ${i}`, created_at: base + i * 1000, duration_ms: 100, word_count: 3 }));
  await writeFile(path.join(data, 'history.json'), JSON.stringify({ entries }));
  control = path.join(scratch, 'control.sock');
  app = await startProgram({ home, control });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app, unreadable], scratch }), { signal: 'SIGKILL' });

test('the history section lists, loads more, copies, deletes, exports and clears', async () => {
  const page = await browser.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(app.url);
  await showSection(page, '历史');
  const items = page.getByRole('list', { name: '历史记录' }).getByRole('listitem');
  const count = () => items.count();
  const total = page.getByText(/^共 \d+ 条$/);
  const dailyBars = page.getByRole('img', { name: '每日字数' }).locator('g');
  await eventually(async () => (await count()) === 50, 'the first page');
  assert.equal(await total.textContent(), `共 ${ENTRIES} 条`);
  assert.equal(await items.first().locator('.history-text').textContent(), `条目 ${ENTRIES - 1}`);
  // All fourteen days are drawn, the days without entries as empty bars.
  await eventually(async () => (await dailyBars.count()) === 14, 'the fourteen days in the daily chart');
  const busyDay = page.getByRole('img', { name: '每日字数' }).locator('g:not([data-value="0"])');
  assert.equal(await busyDay.count(), 1);
  assert.match(await busyDay.locator('title').textContent(), new RegExp(`：${ENTRIES} 条，${ENTRIES * 3} 字$`));
  assert.match(await dailyBars.first().locator('title').textContent(), /：0 条，0 字$/);
  // The labels are drawn at their own proportions, whatever the chart's width.
  const scale = await page.getByRole('img', { name: '每日字数' }).evaluate((svg) => {
    const m = svg.querySelector('text').getScreenCTM();
    return [m.a, m.d];
  });
  assert.deepEqual(scale, [1, 1]);
  // The hourly chart comes with its own reply.
  await eventually(async () => (await page.getByRole('img', { name: '按小时的字数' }).locator('g').count()) === 8,
    'the eight bins of the hourly chart');

  await page.getByRole('button', { name: '加载更多' }).click();
  await eventually(async () => (await count()) === ENTRIES, 'the second page');
  assert.equal(await page.getByRole('button', { name: '加载更多' }).isHidden(), true);

  // Copy: the pasteboard holds the text; the mark goes after a while.
  const newest = `条目 ${ENTRIES - 1}`;
  await page.getByRole('button', { name: `复制：${newest}` }).click();
  await page.waitForFunction(() => document.querySelector('#history li')?.dataset.copied === 'true');
  const clip = await ask({ op: 'clipboard' });
  assert.equal(clip.ok, true);
  assert.deepEqual(clip.items,
    [[{ type: 'public.utf8-plain-text', data: Buffer.from(newest).toString('base64') }]]);
  await page.waitForFunction(() => document.querySelector('#history li')?.dataset.copied === undefined);

  // Delete after confirming (from the keyboard): one fewer, the totals
  // announced again, the focus on the next entry's 删除.
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
  await page.getByRole('button', { name: `删除：${newest}` }).focus();
  await page.keyboard.press('Space');
  await eventually(async () => (await total.textContent()) === `共 ${ENTRIES - 1} 条`, 'one fewer');
  await eventually(async () => (await items.first().locator('.history-text').textContent()) === `条目 ${ENTRIES - 2}`,
    'the next newest first');
  await eventually(async () => (await busyDay.locator('title').textContent()).includes(`${ENTRIES - 1} 条`),
    'the daily totals again');
  assert.equal(await focused(), `删除：条目 ${ENTRIES - 2}`);

  // Export through the save dialog, answered as the user would: first into
  // places that cannot be written (each says why), then for real.
  const target = path.join(scratch, 'exports', 'mine.json');
  await page.evaluate((p) => {
    window.dialogPaths = ['/dev/null/history.json', `${p.slice(0, p.lastIndexOf('/'))}/${'长'.repeat(100)}.json`, p];
    window.__VK__.listen('shell:dialog-request', ({ payload }) => {
      window.dialogOptions = payload.options;
      window.__VK__.invoke('plugin:dialog|answer', { id: payload.id, paths: [window.dialogPaths.shift()] });
    });
  }, target);
  const status = page.getByRole('status').filter({ hasText: /导出|操作/ });
  await page.getByRole('button', { name: '导出…' }).click();
  await page.getByText('要保存到的文件夹不存在，文件没有导出。请重新选择文件夹。').waitFor();
  await page.getByRole('button', { name: '导出…' }).click();
  await page.getByText('文件名太长，这个磁盘存不下，文件没有导出。请换一个短一些的文件名。').waitFor();
  await page.getByRole('button', { name: '导出…' }).click();
  await page.getByText(/^已导出到 /).waitFor();
  assert.equal(await status.count(), 1);
  const options = await page.evaluate(() => window.dialogOptions);
  assert.equal(options.defaultPath, 'vellum-key-history.json');
  assert.deepEqual(options.filters, [{ name: 'JSON', extensions: ['json'] }]);
  const exported = JSON.parse(await readFile(target, 'utf8'));
  assert.equal(exported.length, ENTRIES - 1);
  assert.equal(exported[0].text, `条目 ${ENTRIES - 2}`);

  // A range of days with nothing in it, then all again.
  await page.getByRole('textbox', { name: '开始日期' }).fill('2001-01-01');
  await page.getByRole('textbox', { name: '结束日期' }).fill('2001-01-02');
  await page.getByText('这段日期里没有记录。').waitFor();
  assert.equal(await count(), 0);
  await page.getByRole('button', { name: '显示全部' }).click();
  await eventually(async () => (await count()) === 50, 'all again');

  // Clear after confirming: nothing left to clear or export.
  await page.getByRole('button', { name: '清空历史' }).focus();
  await page.keyboard.press('Space');
  await eventually(async () => (await count()) === 0 && (await total.textContent()) === '共 0 条', 'nothing left');
  // 清空历史 goes with the entries: the focus to 显示全部 before it.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), '显示全部');
  assert.equal(await page.getByRole('button', { name: '清空历史' }).isHidden(), true);
  assert.equal(await page.getByRole('button', { name: '导出…' }).isHidden(), true);
  await page.getByText('还没有统计。').waitFor();
  await page.close();
});

test('a history that cannot be read says so and why, never that there is none', async () => {
  const home = path.join(scratch, 'unreadable-home');
  await mkdir(path.join(home, '.vellum-key'), { recursive: true });
  await writeFile(path.join(home, '.vellum-key', 'history.db'), 'this is not a database, only a file in its place');
  unreadable = await startProgram({ home });
  const page = await browser.newPage();
  await page.goto(unreadable.url);
  await showSection(page, '历史');
  await page.getByText(/^无法读取历史记录：.+/).waitFor();
  assert.equal(await page.getByText('还没有历史记录。').count(), 0);
  assert.equal(await page.getByText(/^共 \d+ 条$/).isVisible(), false);
  await page.close();
});

test('page requests, ranges and accepted activity replies', () => {
  assert.deepEqual(pageRequest(null, null), { limit: 50, cursor: null });
  assert.deepEqual(pageRequest({ created_at: 5, id: 2 }, { startMs: 1, endMs: 9 }),
    { limit: 50, cursor: { created_at: 5, id: 2 }, startMs: 1, endMs: 9 });
  assert.equal(rangeOf('2026-12-13', ''), null);
  assert.equal(rangeOf('2026-12-14', '2026-12-13'), null);
  const day = rangeOf('2026-12-13', '2026-12-13');
  assert.equal(day.endMs - day.startMs, 24 * 60 * 60 * 1000);
  const words = [0, 1, 2, 3, 4, 5, 6, 7];
  assert.equal(activityAccepted({ words, start_hour: 0, end_hour: 24 }), true);
  for (const bad of [null, { words: words.slice(1), start_hour: 0, end_hour: 24 },
    { words: [...words.slice(1), -1], start_hour: 0, end_hour: 24 },
    { words: [...words.slice(1), 0.5], start_hour: 0, end_hour: 24 }, { words, start_hour: 1, end_hour: 24 }]) {
    assert.equal(activityAccepted(bad), false, JSON.stringify(bad));
  }
  const one = withPage(EMPTY_LIST, { items: [{ id: 2 }], next_cursor: { created_at: 1, id: 2 }, has_more: true, total_count: 2 }, false);
  const two = withPage(one, { items: [{ id: 1 }], next_cursor: null, has_more: false, total_count: 2 }, true);
  assert.deepEqual(two, { items: [{ id: 2 }, { id: 1 }], nextCursor: null, hasMore: false, total: 2 });
});
