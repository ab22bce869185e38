// The main page's session logic without a page: when start-up renews the
// login, what "auth-expired" leads to, and how failure texts are shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, rejecting } from './fake_bridge.mjs';
import {
  EXPIRED_RENEW_GAP_MS, MAX_SHOWN_CHARS, PageSession, SESSION_EXPIRED_TEXT, needsStartupRenewal, shownText,
}
  from '../../pages/js/session_model.js';

const USER = { user_id: 'u-1', email: 'user@example.com' };
const AUTH_ERROR = { kind: 'Auth', code: 'auth_failed', message: '登录操作未能完成。请检查输入后重试。' };

function recordingView() {
  const seen = [];
  return { seen, signedIn: (u) => seen.push(`in:${u.email}`), signedOut: () => seen.push('out'),
    notice: (t) => seen.push(`notice:${t}`) };
}

const status = (over) => ({ is_logged_in: true, user: USER, token_expired: false, seconds_until_exp: 200000,
  refresh_token_present: true, ...over });

test('start-up renews an expired token, or a login without a refresh token or with a day or less left', async () => {
  const cases = [
    ['fresh login', status({}), false],
    ['a day left', status({ seconds_until_exp: 86400 }), true],
    ['a second more', status({ seconds_until_exp: 86401 }), false],
    ['unreadable expiry', status({ seconds_until_exp: null }), false],
    ['no refresh token', status({ refresh_token_present: false }), true],
    ['expired', status({ is_logged_in: false, token_expired: true, seconds_until_exp: -5 }), true],
    ['signed out', { is_logged_in: false, user: null, token_expired: false, seconds_until_exp: null,
      refresh_token_present: true }, false],
  ];
  for (const [name, reply, renews] of cases) {
    assert.equal(needsStartupRenewal(reply), renews, name);
    const vk = new FakeBridge({ get_auth_status: reply, refresh_auth_session: USER });
    const view = recordingView();
    await new PageSession(vk, view).start();
    assert.deepEqual(vk.commands(), renews ? ['get_auth_status', 'refresh_auth_session'] : ['get_auth_status'], name);
    assert.deepEqual(view.seen, [reply.is_logged_in || renews ? 'in:user@example.com' : 'out'], name);
  }
  // A failed start-up renewal keeps a login still in force and signs an expired one out.
  for (const [reply, seen] of [[status({ seconds_until_exp: 10 }), 'in:user@example.com'],
    [status({ is_logged_in: false, token_expired: true }), 'out']]) {
    const view = recordingView();
    await new PageSession(new FakeBridge({ get_auth_status: reply, refresh_auth_session: rejecting(AUTH_ERROR) }), view)
      .start();
    assert.deepEqual(view.seen, [seen]);
  }
});

test('"auth-expired" renews once and logs out with the notice when that fails', async () => {
  const vk = new FakeBridge({ get_auth_status: status({}), refresh_auth_session: rejecting(AUTH_ERROR), logout: null });
  const view = recordingView();
  const session = new PageSession(vk, view);
  await session.start();
  vk.emit('auth-expired', { code: 'auth_failed', reason: 'auth_expired', seconds_until_exp: -1 });
  vk.emit('auth-expired', { code: 'auth_failed', reason: 'auth_expired', seconds_until_exp: -1 });
  await session.renewing;
  assert.deepEqual(vk.commands(), ['get_auth_status', 'refresh_auth_session', 'logout']);
  assert.deepEqual(view.seen, ['in:user@example.com', 'out', `notice:${SESSION_EXPIRED_TEXT}`]);

  // A renewal that works keeps the user.
  vk.answer('refresh_auth_session', USER);
  vk.calls.length = 0;
  vk.emit('auth-expired');
  await session.renewing;
  assert.deepEqual(vk.commands(), ['refresh_auth_session']);
  assert.equal(view.seen.at(-1), 'in:user@example.com');
});

// A speech service that refuses the renewed login too closes every new
// connection with "auth-expired": one renewal per EXPIRED_RENEW_GAP_MS, not
// a renewal (and a reconnect) for each.
test('"auth-expired" right after a renewal that worked renews nothing until the gap has passed', async () => {
  const clock = { t: 0, now() { return this.t; } };
  const vk = new FakeBridge({ get_auth_status: status({}), refresh_auth_session: USER });
  const view = recordingView();
  const session = new PageSession(vk, view, clock);
  await session.start();
  vk.calls.length = 0;
  const expired = async (at) => {
    clock.t = at;
    vk.emit('auth-expired', { code: 'auth_failed', reason: 'auth_expired', seconds_until_exp: 600000 });
    await session.renewing;
  };
  for (const at of [0, 50, 1000, EXPIRED_RENEW_GAP_MS - 1]) await expired(at);
  assert.deepEqual(vk.commands(), ['refresh_auth_session']);
  await expired(EXPIRED_RENEW_GAP_MS);
  assert.deepEqual(vk.commands(), ['refresh_auth_session', 'refresh_auth_session']);
  assert.deepEqual(view.seen, ['in:user@example.com', 'in:user@example.com', 'in:user@example.com']);
});

test('failure texts are plain and cut to their limit', () => {
  assert.equal(shownText('用户不存在'), '用户不存在');
  assert.equal(shownText(AUTH_ERROR), AUTH_ERROR.message);
  const page = `<html><body>${'坏'.repeat(600)}</body></html>`;
  const shown = shownText(page);
  assert.equal([...shown].length, MAX_SHOWN_CHARS);
  assert.ok(shown.startsWith('<html><body>坏'));
  assert.ok(shown.endsWith('…'));
  assert.equal(shownText('x'.repeat(MAX_SHOWN_CHARS)), 'x'.repeat(MAX_SHOWN_CHARS));
});
