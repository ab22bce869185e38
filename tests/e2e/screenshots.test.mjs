// scripts/screenshots as a person runs it: every picture it lists is written,
// is 1280×800 and is not blank (many colours, not one flat fill); one per
// section and state in both colour schemes. No pixel comparison.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { PNG } from 'pngjs';
import { before, programPath, root, stopAfterAll, test } from './support.mjs';
import { SECTIONS } from '../../pages/js/sections.js';

let scratch;

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-screenshots-'));
});

stopAfterAll(() => ({ scratch }));

// The whole program and Chromium through every picture: on a 2-core machine this
// took over the 120 s a test has by default.
test('scripts/screenshots writes every picture it lists, none blank', { timeout: 300000 }, async () => {
  const dir = path.join(scratch, 'pictures');
  const { stdout } = await promisify(execFile)(path.join(root, 'scripts/screenshots'), [dir],
    { timeout: 240000, maxBuffer: 1 << 20 });
  const files = stdout.trim().split('\n');
  const names = files.map((f) => path.basename(f));
  for (const state of ['account-signed-out', 'account-signed-in', 'home-dictating', 'history-week', 'dictation-error',
    'keyboard-keymap', 'keyboard-shortcut-refused', 'keyboard-absent', 'firmware-transferring', 'firmware-recovery-inspected',
    'agents-running', 'bootsound-syncing', 'keyboard-unconfirmed', 'guide-microphone-quiet',
    'file-dialog-save', 'file-dialog-replace', 'file-dialog-open', 'file-dialog-open-path', 'dictionary-import-question', 'first-run', 'hotkey-recording', 'key-conflict',
    'page-standby',
    ...SECTIONS.filter((s) => s.id !== 'account' && s.id !== 'history').map((s) => s.id)]) {
    for (const scheme of ['light', 'dark']) {
      assert.ok(names.some((n) => n.endsWith(`-${state}-${scheme}.png`)), `${state} in ${scheme}: ${names.join(' ')}`);
    }
  }
  for (const file of files) {
    assert.equal(path.dirname(file), dir);
    const png = PNG.sync.read(readFileSync(file));
    assert.equal(`${png.width}×${png.height}`, '1280×800', file);
    const colours = new Set();
    for (let i = 0; i < png.data.length && colours.size < 64; i += 4 * 97) {
      colours.add(png.data.readUInt32BE(i));
    }
    assert.ok(colours.size >= 16, `${path.basename(file)} looks blank: ${colours.size} colours`);
  }
});
