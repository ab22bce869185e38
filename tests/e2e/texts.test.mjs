// What the main window shows a person, section by section, in the real
// program with some history and dictionary words: no raw setting key
// (snake_case) and no JSON text anywhere in the visible text, and nothing
// wider than the smallest window (900×600), in the light and the dark scheme.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, launchBrowser, openPage, programPath, showSection, startProgram, test } from './support.mjs';
import { SECTIONS } from '../../pages/js/sections.js';

let scratch, browser, app;

const SNAKE = /\b[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]+\b/g;
const JSON_TEXT = /[{[]\s*"|"\s*:\s*["{[\d]|\\u[0-9a-f]{4}/g;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-texts-'));
  const home = path.join(scratch, 'home');
  const data = path.join(home, '.vellum-key');
  await mkdir(data, { recursive: true });
  const base = Date.now() - 2 * 60 * 60 * 1000;
  const entries = Array.from({ length: 6 }, (_, i) => ({
    id: i + 1, text: `第 ${i + 1} 条记录`, created_at: base + i * 60000, duration_ms: 1500, word_count: 5 }));
  await writeFile(path.join(data, 'history.json'), JSON.stringify({ entries }));
  await writeFile(path.join(data, 'dictionary.json'), JSON.stringify({ text: 'Vellumkey\n语音输入' }));
  app = await startProgram({
    home,
    world: {
      permissions: { accessibility: true, input_monitoring: false, microphone: 'granted' },
      input_devices: [{ uid: 'desk', name: 'Desk microphone', default: true, sample_rate: 48000, channels: 1,
        format: 'f32', source: 'silence' }],
    },
  });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'), { viewport: { width: 900, height: 600 } });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

for (const colorScheme of ['light', 'dark']) {
  test(`every section's visible text, ${colorScheme}: no raw key, no JSON, nothing wider than the window`, async () => {
    const page = await openPage(browser, app);
    await page.emulateMedia({ colorScheme });
    await page.waitForFunction(() => document.body.dataset.historyLoaded !== undefined);
    const found = [];
    for (const { title } of SECTIONS) {
      await showSection(page, title);
      const panel = page.getByRole('tabpanel', { name: title, exact: true });
      const text = `${await page.locator('nav').innerText()}\n${await panel.innerText()}`;
      for (const pattern of [SNAKE, JSON_TEXT]) {
        for (const m of text.matchAll(pattern)) found.push(`${title}: ${m[0]}`);
      }
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 900, `${title} is ${wide} px wide at 900 px`);
    }
    assert.deepEqual(found, []);
    await page.close();
  });
}
