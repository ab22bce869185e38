// What every page test shares: where the build and pages are, how Chromium is
// started, and how a host's "Main window: …" line is read.
import { createSocket } from 'node:dgram';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.VK_BUILD_DIR ?? path.join(root, 'build/ci');
export const pagesDir = path.join(root, 'pages');
// The programs the page tests start: the product, the application's page-test
// host (its dispatcher over a simulated world) and the bare shell's host.
export const programPath = path.join(buildDir, 'src/app/vellumkey');
export const appHostPath = path.join(buildDir, 'src/app/app_e2e_host');
export const shellHostPath = path.join(buildDir, 'shell/testing/shell_e2e_host');
const CHROMIUM = process.env.VK_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

// A headless Chromium with a fresh profile folder; `options` go to the context
// (a device scale factor, for instance).
export function launchBrowser(profileDir, options = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, chromiumSandbox: false, ...options });
}

// Resolves with the origin and secret of the main window the child announces on
// standard output; rejects when it does not within `timeoutMs`.
export function mainWindowAnnounced(child, timeoutMs = 10000, describe = () => '') {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(
      () => reject(new Error(`host did not announce its main window${describe()}`)), timeoutMs);
    child.on('error', reject);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^Main window: (http:\/\/127\.0\.0\.1:\d+)\/index\.html#([0-9a-f]+)$/m);
      if (m) { clearTimeout(timer); resolve({ origin: m[1], secret: m[2] }); }
    });
  });
}

// A loopback UDP port nobody holds at the moment of asking.
export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.on('error', reject);
    s.bind(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
