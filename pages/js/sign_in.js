// The main page's account section: sign-in (with the remembered password),
// registration with its e-mail code, the forgotten password, and the signed-in
// user with the logout button; "vk:signed-in" on the window tells the other
// sections that a user signed in. Texts from the core or the server are shown
// with textContent only, cut by shownText.
import { PageSession, shownText } from './session_model.js';
import { el } from './dom.js';

function field(id, label, type = 'text') {
  const input = el('input', { id, name: id, type, autocomplete: 'off' });
  return { input, row: el('label', { for: id }, label, input) };
}

function button(id, text) { return el('button', { id, type: 'button' }, text); }

export function startSignIn({ root = document.getElementById('app'), vk = window.__VK__ } = {}) {
  const section = el('section', { id: 'account', 'data-step': 'loading' });
  const notice = el('p', { id: 'account-notice', role: 'alert' });
  const steps = {};
  const step = (name, ...children) => {
    steps[name] = el('div', { id: `account-${name}`, hidden: '' }, ...children);
    return steps[name];
  };

  const login = { email: field('login-email', '邮箱'), password: field('login-password', '密码', 'password'),
    remember: el('input', { id: 'login-remember', type: 'checkbox' }), submit: button('login-submit', '登录'),
    saved: button('login-saved', '使用已保存的密码登录'), clearSaved: button('login-clear-saved', '清除已保存的密码'),
    toRegister: button('to-register', '注册新账号'), toForgot: button('to-forgot', '忘记密码') };
  const register = { email: field('register-email', '邮箱'), password: field('register-password', '密码', 'password'),
    nickname: field('register-nickname', '昵称'), remember: el('input', { id: 'register-remember', type: 'checkbox' }),
    submit: button('register-submit', '发送验证码'), back: button('register-back', '返回登录') };
  const verify = { email: el('span', { id: 'verify-email' }), detail: el('p', { id: 'verify-detail' }),
    code: field('verify-code', '验证码'), submit: button('verify-submit', '验证并登录'),
    resend: button('verify-resend', '重新发送验证码') };
  const forgot = { email: field('forgot-email', '邮箱'), submit: button('forgot-submit', '发送重置验证码'),
    back: button('forgot-back', '返回登录') };
  const reset = { code: field('reset-code', '验证码'), password: field('reset-password', '新密码', 'password'),
    submit: button('reset-submit', '重置密码') };
  const user = { email: el('span', { id: 'account-user' }), logout: button('logout', '退出登录') };

  section.append(el('h2', {}, '账号'), notice,
    step('login', login.email.row, login.password.row, el('label', {}, login.remember, '记住密码'), login.submit,
      login.saved, login.clearSaved, login.toRegister, login.toForgot),
    step('register', register.email.row, register.password.row, register.nickname.row,
      el('label', {}, register.remember, '记住密码'), register.submit, register.back),
    step('verify', el('p', {}, '验证码已发送到 ', verify.email), verify.detail, verify.code.row, verify.submit,
      verify.resend),
    step('forgot', forgot.email.row, forgot.submit, forgot.back),
    step('reset', reset.code.row, reset.password.row, reset.submit),
    step('signed-in', el('p', {}, '已登录：', user.email), user.logout));
  root.prepend(section);

  let hint = null;
  // What the verification step needs to finish a login the way it began.
  let pending = { email: '', password: '', remember: false };
  let resetEmail = '';

  const show = (name) => {
    section.dataset.step = name;
    for (const [key, node] of Object.entries(steps)) node.hidden = key !== name;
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
    await loadHint();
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

