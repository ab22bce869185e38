// The sign-in view of the real program in headless Chromium against the
// platform-server peer: registration with its code and "remember" on, the
// saved-password login after a reload, the password reset and back to the
// login, a server's HTML error page shown as plain, cut text, and the refused
// browser sign-in's message; the controls found by role and name, the section
// kept across the reload.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  announced, before, buildDir, eventually, launchBrowser, programPath, startProgram, stopAfterAll, test, showSection,
} from './support.mjs';

const peerPath = path.join(buildDir, 'tests/peers/platform_server/platform_server_peer');
const HTML_502 = `<html><body><b>Bad gateway</b>${'网关错误'.repeat(200)}</body></html>`;
let scratch, browser, app, peer, record;

const exited = (child) => new Promise((resolve) => child.on('exit', resolve));
const recorded = async () => (await readFile(record, 'utf8')).trim().split('\n').map((l) => JSON.parse(l));

before(async () => {
  assert.ok(existsSync(programPath), `build the program first: ${programPath} is missing (VK_BUILD_DIR)`);
  scratch = await mkdtemp(path.join(tmpdir(), 'vk-e2e-sign-in-'));
  record = path.join(scratch, 'requests.jsonl');
  const script = path.join(scratch, 'script.json');
  await writeFile(script, JSON.stringify({ routes: [
    { method: 'POST', path: '/api/auth/password/forgot', status: 502, content_type: 'text/html', body: HTML_502,
      times: 1 },
  ] }));
  const peerChild = spawn(peerPath, ['--script', script, '--record', record], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, port] = await announced(peerChild, /listening on http:\/\/127\.0\.0\.1:(\d+)/, 'the platform peer');
  peer = { child: peerChild, exited: exited(peerChild) };

  const home = path.join(scratch, 'home');
  await mkdir(path.join(home, '.vellum-key'), { recursive: true });
  await writeFile(path.join(home, '.vellum-key', 'config.json'),
    JSON.stringify({ config_schema_version: 1, platform_url: `ws://127.0.0.1:${port}` }));
  app = await startProgram({ home });
  browser = await launchBrowser(path.join(scratch, 'chromium-profile'));
});

stopAfterAll(() => ({ browser, programs: [app], services: [peer], scratch }), { signal: 'SIGKILL' });

const atStep = (page, step) => page.waitForFunction((s) => document.querySelector('#account')?.dataset.step === s, step);
const idle = (page) => page.waitForFunction(() => document.querySelector('#account')?.dataset.busy === undefined);

test('register, verify and remember; the saved password after a reload; reset; a plain error page', async () => {
  const page = await browser.newPage();
  await page.goto(app.url);
  await showSection(page, '账号');
  await atStep(page, 'login');

  // Each step shown from a control of the one before takes the focus to its first control.
  const focused = () => page.evaluate(() => document.activeElement?.id);
  await page.getByRole('button', { name: '注册新账号' }).click();
  assert.equal(await focused(), 'register-email');
  await page.getByRole('textbox', { name: '邮箱' }).fill('New@Example.com');
  await page.getByRole('textbox', { name: '密码', exact: true }).fill('pw 1');
  await page.getByRole('checkbox', { name: '记住密码' }).check();
  await page.getByRole('button', { name: '发送验证码' }).click();
  await atStep(page, 'verify');
  await page.getByText('验证码已发送到 New@Example.com').waitFor();
  await page.getByRole('textbox', { name: '验证码' }).fill('123456');
  await page.getByRole('button', { name: '验证并登录' }).click();
  await atStep(page, 'signed-in');
  await idle(page);
  await page.getByText('当前账号：user@example.com').waitFor();
  assert.equal(await focused(), 'logout');

  await page.getByRole('button', { name: '退出登录' }).click();
  await atStep(page, 'login');
  await eventually(async () => (await focused()) === 'login-email', 'the focus on 邮箱 once signed out');
  await page.reload();
  await atStep(page, 'login');
  await page.getByRole('button', { name: '使用已保存的密码登录' }).waitFor();
  // The button shows before the saved login is read; the address comes with it.
  const email = page.getByRole('textbox', { name: '邮箱' });
  await eventually(async () => (await email.inputValue()) === 'new@example.com', 'the saved address filled in');
  await page.getByRole('button', { name: '使用已保存的密码登录' }).click();
  await atStep(page, 'signed-in');

  await page.getByRole('button', { name: '退出登录' }).click();
  await atStep(page, 'login');
  await page.getByRole('button', { name: '忘记密码' }).click();
  await page.getByRole('textbox', { name: '邮箱' }).fill('new@example.com');
  await page.getByRole('button', { name: '发送重置验证码' }).click();
  await idle(page);
  const notice = page.locator('#account').getByRole('alert');
  const shown = await notice.textContent();
  assert.ok(shown.startsWith('<html><body><b>Bad gateway</b>网关错误'), shown);
  assert.ok([...shown].length <= 512 && shown.endsWith('…'), `${[...shown].length} characters`);
  assert.equal(await notice.evaluate((n) => n.childElementCount), 0, 'no element made from the page');
  await atStep(page, 'forgot');

  await page.getByRole('button', { name: '发送重置验证码' }).click();
  await atStep(page, 'reset');
  await page.getByRole('textbox', { name: '验证码' }).fill('777777');
  await page.getByRole('textbox', { name: '新密码' }).fill('pw 2');
  await page.getByRole('button', { name: '重置密码' }).click();
  await atStep(page, 'login');
  assert.equal(await notice.textContent(), 'ok');
  assert.equal(await page.getByRole('textbox', { name: '邮箱' }).inputValue(), 'new@example.com');

  // The browser sign-in is refused by this build: its message in the notice.
  await page.getByRole('button', { name: '在浏览器中登录' }).click();
  await idle(page);
  assert.equal(await notice.textContent(), 'Google 登录暂未开放，请先使用邮箱注册或登录');

  const bodies = Object.fromEntries((await recorded()).map((r) => [r.path, r.body]));
  assert.equal(bodies['/api/auth/register/start'], '{"email":"New@Example.com","nickname":null,"password":"pw 1"}');
  assert.equal(bodies['/api/auth/register/verify'], '{"code":"123456","email":"New@Example.com"}');
  assert.equal(bodies['/api/auth/login'], '{"email":"new@example.com","password":"pw 1"}');
  assert.equal(bodies['/api/auth/password/reset'], '{"code":"777777","email":"new@example.com","new_password":"pw 2"}');
  await page.close();
});
