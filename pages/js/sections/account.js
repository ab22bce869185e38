// 账号: sign-in (password with the remembered password, or in the browser),
// registration with its e-mail code, the forgotten password, the signed-in
// user with the logout button, and the platform address with a connection
// check; "vk:signed-in" on the window tells the other sections that a user
// signed in. Texts from the core or the server are shown with textContent
// only, cut by shownText.
import { PageSession, shownText } from '../session_model.js';
import { el } from '../dom.js';
import { card, describedBy, focusFirst, indicator, saveWith, settingRow } from '../controls.js';
import { settingsStore } from '../settings_store.js';

function field(id, label, type = 'text') {
  const input = el('input', { id, name: id, type, autocomplete: 'off' });
  return { input, row: el('label', { for: id, class: 'field' }, label, input) };
}

const LOOPBACK = /^(?:localhost|127(?:\.\d{1,3}){3}|\[::1\])$/i;

// Why the platform address `text` would be refused, before it is sent: the
// settings take a secure WebSocket address, a plain one only on this computer.
export function platformUrlRefusal(text) {
  const value = String(text ?? '').trim();
  if (value === '') return '请填写平台地址';
  const example = '平台地址应是 wss:// 开头的地址，例如 wss://example.com';
  if (/\s/.test(value)) return example;
  let url;
  try { url = new URL(value); } catch { return example; }
  if (url.username || url.password || url.hostname === '') return example;
  if (url.protocol === 'wss:') return '';
  if (url.protocol === 'ws:') return LOOPBACK.test(url.hostname) ? '' : 'ws:// 只能用于本机地址，其他地址请用 wss://';
  return example;
}

function button(id, text, cls = '') { return el('button', { id, type: 'button', class: cls || null }, text); }

export function start(root, { vk = window.__VK__ } = {}) {
  const section = el('section', { id: 'account', 'data-step': 'loading' });
  const notice = el('p', { id: 'account-notice', role: 'alert', class: 'status-line' });
  const steps = {};
  const step = (name, ...children) => {
    steps[name] = el('div', { id: `account-${name}`, class: 'stack', hidden: '' }, ...children);
    return steps[name];
  };

  const login = { email: field('login-email', '邮箱'), password: field('login-password', '密码', 'password'),
    remember: el('input', { id: 'login-remember', type: 'checkbox' }), submit: button('login-submit', '登录', 'primary'), browser: button('login-browser', '在浏览器中登录'),
    saved: button('login-saved', '使用已保存的密码登录'), clearSaved: button('login-clear-saved', '清除已保存的密码'),
    toRegister: button('to-register', '注册新账号'), toForgot: button('to-forgot', '忘记密码') };
  // Shown once the saved login has been read and names a password.
  login.saved.hidden = true;
  login.clearSaved.hidden = true;
  const register = { email: field('register-email', '邮箱'), password: field('register-password', '密码', 'password'),
    nickname: field('register-nickname', '昵称'), remember: el('input', { id: 'register-remember', type: 'checkbox' }),
    submit: button('register-submit', '发送验证码', 'primary'), back: button('register-back', '返回登录') };
  const verify = { email: el('span', { id: 'verify-email' }), detail: el('p', { id: 'verify-detail' }),
    code: field('verify-code', '验证码'), submit: button('verify-submit', '验证并登录', 'primary'),
    resend: button('verify-resend', '重新发送验证码') };
  const forgot = { email: field('forgot-email', '邮箱'), submit: button('forgot-submit', '发送重置验证码', 'primary'),
    back: button('forgot-back', '返回登录') };
  const reset = { code: field('reset-code', '验证码'), password: field('reset-password', '新密码', 'password'),
    submit: button('reset-submit', '重置密码', 'primary') };
  const user = { email: el('span', { id: 'account-user' }), logout: button('logout', '退出登录') };

  const row = (...children) => el('div', { class: 'actions' }, ...children);
  const box = el('div', { class: 'card' },
    step('login', el('h2', {}, '登录'), login.email.row, login.password.row,
      el('label', { class: 'check' }, login.remember, '记住密码'),
      row(login.submit, login.saved, login.clearSaved),
      row(login.browser, login.toRegister, login.toForgot)),
    step('register', el('h2', {}, '注册新账号'), register.email.row, register.password.row, register.nickname.row,
      el('label', { class: 'check' }, register.remember, '记住密码'), row(register.submit, register.back)),
    step('verify', el('h2', {}, '验证邮箱'), el('p', {}, '验证码已发送到 ', verify.email), verify.detail, verify.code.row,
      row(verify.submit, verify.resend)),
    step('forgot', el('h2', {}, '找回密码'), forgot.email.row, row(forgot.submit, forgot.back)),
    step('reset', el('h2', {}, '设置新密码'), reset.code.row, reset.password.row, row(reset.submit)),
    step('signed-in', el('h2', {}, '已登录'), el('p', {}, '当前账号：', user.email), row(user.logout)), notice);
  for (const b of [login.toRegister, login.toForgot, register.back, forgot.back, login.clearSaved]) b.classList.add('link');

  // The platform address: saved with set_platform_config, checked with
  // check_platform_connection.
  const store = settingsStore(vk);
  const address = el('input', { type: 'url', 'aria-label': '平台地址', spellcheck: 'false' });
  const addressInd = indicator();
  const check = el('button', { type: 'button' }, '检查连接');
  const checkInd = indicator();
  address.addEventListener('change', () => {
    const refusal = platformUrlRefusal(address.value);
    if (refusal) { addressInd.error(refusal); return; }
    saveWith(addressInd, () => vk.invoke('set_platform_config', { platformUrl: address.value }));
  });
  store.subscribe((s) => { if (document.activeElement !== address) address.value = s.platform_url ?? ''; });
  // The check asks the platform about this account: signed out there is nothing to ask.
  check.addEventListener('click', () => {
    if (document.body.dataset.account !== 'signed-in') { checkInd.error('检查连接需要先登录账号'); return; }
    saveWith(checkInd, () => vk.invoke('check_platform_connection'), '连接正常');
  });
  const server = card('服务器',
    settingRow('平台地址', address, { indicator: addressInd, hint: '改动后会重新连接' }),
    el('div', { class: 'actions' }, describedBy(check, checkInd), checkInd.node));
  section.append(el('h1', {}, '账号'), box, server);
  root.prepend(section);

  let hint = null;
  // What the verification step needs to finish a login the way it began.
  let pending = { email: '', password: '', remember: false };
  let resetEmail = '';

  const show = (name) => {
    const focused = Object.values(steps).some((node) => node.contains(document.activeElement));
    section.dataset.step = name;
    for (const [key, node] of Object.entries(steps)) node.hidden = key !== name;
    // A step left from one of its controls hands the focus to the first control of the step shown.
    if (focused && !steps[name].contains(document.activeElement)) {
      focusFirst(...steps[name].querySelectorAll('input, button, select, textarea'));
    }
  };
  const say = (text) => { notice.textContent = text; };
  const fail = (e) => say(shownText(e));
  const busy = async (work) => {
    section.dataset.busy = 'true';
    try { await work(); } catch (e) { fail(e); } finally { delete section.dataset.busy; }
  };

  const loadHint = async () => {
    try { hint = await vk.invoke('get_saved_login_hint'); } catch { hint = null; }
    const saved = hint?.has_password === true && typeof hint.email === 'string';
    login.saved.hidden = !saved;
    login.clearSaved.hidden = !saved;
    if (saved && !login.email.input.value) login.email.input.value = hint.email;
    login.remember.checked = saved;
  };

  // Other sections follow the account: "vk:signed-in" when a user becomes
  // signed in (not again for a renewal of the same session), "vk:signed-out"
  // when the user is signed out; data-account on the body for sections that
  // start later.
  let signedIn = false;
  const view = {
    signedIn(u) {
      user.email.textContent = u?.email ?? '';
      login.password.input.value = '';
      show('signed-in');
      document.body.dataset.account = 'signed-in';
      if (!signedIn) {
        signedIn = true;
        window.dispatchEvent(new CustomEvent('vk:signed-in', { detail: u }));
      }
    },
    signedOut() {
      const was = signedIn;
      signedIn = false;
      document.body.dataset.account = 'signed-out';
      show('login');
      loadHint();
      if (was) window.dispatchEvent(new CustomEvent('vk:signed-out'));
    },
    notice: say,
  };
  const session = new PageSession(vk, view);

  // After a login with a typed password: remember it, or forget the old one.
  const rememberChoice = async (email, password, remember) => {
    if (remember && password) await vk.invoke('save_login_password', { email, password });
    else if (!remember && hint?.has_password) await vk.invoke('clear_saved_login_password', {});
  };
  const answered = async (result, typed) => {
    if (result.status === 'verification_required') {
      pending = { ...typed, email: result.email };
      verify.email.textContent = result.email;
      verify.detail.textContent = shownText(result.detail);
      show('verify');
      return;
    }
    say('');
    if (typed) await rememberChoice(typed.email, typed.password, typed.remember).catch(fail);
    view.signedIn(result.user);
  };

  login.submit.addEventListener('click', () => busy(async () => {
    const typed = { email: login.email.input.value, password: login.password.input.value,
      remember: login.remember.checked };
    await answered(await vk.invoke('login_password', { email: typed.email, password: typed.password }), typed);
  }));
  login.saved.addEventListener('click', () => busy(async () => {
    await answered(await vk.invoke('login_with_saved_password', { email: login.email.input.value || hint?.email }), null);
  }));
  login.clearSaved.addEventListener('click', () => busy(async () => {
    await vk.invoke('clear_saved_login_password', {});
    const focused = document.activeElement === login.clearSaved;
    await loadHint();
    // Nothing saved, the two buttons go: the focus to 登录 beside them.
    if (focused && login.clearSaved.hidden) focusFirst(login.submit);
  }));
  login.browser.addEventListener('click', () => busy(async () => {
    await vk.invoke('login_with_google');
    say('已在浏览器中打开登录页面，请在浏览器中完成登录。');
  }));
  login.toRegister.addEventListener('click', () => { say(''); show('register'); });
  login.toForgot.addEventListener('click', () => { say(''); show('forgot'); });

  register.submit.addEventListener('click', () => busy(async () => {
    const nickname = register.nickname.input.value.trim();
    const typed = { email: register.email.input.value, password: register.password.input.value,
      remember: register.remember.checked };
    const started = await vk.invoke('start_email_registration',
      { email: typed.email, password: typed.password, nickname: nickname === '' ? null : nickname });
    pending = { ...typed, email: started.email };
    verify.email.textContent = started.email;
    verify.detail.textContent = shownText(started.detail);
    say('');
    show('verify');
  }));
  register.back.addEventListener('click', () => { say(''); show('login'); });

  verify.submit.addEventListener('click', () => busy(async () => {
    const u = await vk.invoke('verify_email_registration', { email: pending.email, code: verify.code.input.value });
    say('');
    await rememberChoice(pending.email, pending.password, pending.remember).catch(fail);
    pending = { email: '', password: '', remember: false };
    view.signedIn(u);
  }));
  verify.resend.addEventListener('click', () => busy(async () => {
    say(shownText(await vk.invoke('resend_verification_code', { email: pending.email })));
  }));

  forgot.submit.addEventListener('click', () => busy(async () => {
    resetEmail = forgot.email.input.value;
    say(shownText(await vk.invoke('start_password_reset', { email: resetEmail })));
    show('reset');
  }));
  forgot.back.addEventListener('click', () => { say(''); show('login'); });
  reset.submit.addEventListener('click', () => busy(async () => {
    say(shownText(await vk.invoke('complete_password_reset',
      { email: resetEmail, code: reset.code.input.value, newPassword: reset.password.input.value })));
    login.email.input.value = resetEmail;
    show('login');
  }));

  user.logout.addEventListener('click', () => busy(() => session.logout()));

  session.start();
  return { section, session };
}

