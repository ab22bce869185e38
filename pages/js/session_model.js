// The main page's login session without the page: the start-up renewal rule,
// the answer to "auth-expired", and the text shown for a failed command.
// Pure or driven through the bridge handed in, so it runs under node:test.

export const SESSION_EXPIRED_TEXT = '登录已过期，请重新登录';
// Renew at start-up when at most this much of the token's life is left.
export const RENEW_AHEAD_SECS = 86400;
// After a renewal that worked, "auth-expired" renews again only this much
// later: a speech service that refuses the renewed login as well would
// otherwise be answered with a renewal and a reconnect as fast as they go.
export const EXPIRED_RENEW_GAP_MS = 30000;
// Longest text a failed command may show (server pages can be long).
export const MAX_SHOWN_CHARS = 512;

// The reply of get_auth_status: renew when the token has expired, or a user is
// logged in without a refresh token or with at most a day left.
export function needsStartupRenewal(status) {
  if (!status || typeof status !== 'object') return false;
  if (status.token_expired === true) return true;
  if (status.is_logged_in !== true) return false;
  if (status.refresh_token_present !== true) return true;
  return typeof status.seconds_until_exp === 'number' && status.seconds_until_exp <= RENEW_AHEAD_SECS;
}

// A command's rejection as plain text (a text, or the AppError object's
// message), cut to MAX_SHOWN_CHARS characters with "…". Callers show it with
// textContent only.
export function shownText(error) {
  let text;
  if (typeof error === 'string') text = error;
  else if (error && typeof error.message === 'string') text = error.message;
  else text = String(JSON.stringify(error) ?? error);
  const chars = [...text];
  return chars.length <= MAX_SHOWN_CHARS ? text : `${chars.slice(0, MAX_SHOWN_CHARS - 1).join('')}…`;
}

// The session as the page follows it. `view` gets signedIn(user),
// signedOut() and notice(text).
export class PageSession {
  constructor(vk, view, clock = Date) {
    this.vk = vk;
    this.view = view;
    this.clock = clock;
    this.renewing = null;
    this.renewedAt = null; // when an "auth-expired" renewal last worked
    vk.listen('auth-expired', () => { this.expired(); });
  }

  // After get_auth_status: the user, renewed first when the rule asks.
  async start() {
    let status;
    try {
      status = await this.vk.invoke('get_auth_status');
    } catch (e) {
      this.view.signedOut();
      this.view.notice(shownText(e));
      return;
    }
    if (needsStartupRenewal(status)) {
      try {
        this.view.signedIn(await this.vk.invoke('refresh_auth_session'));
        return;
      } catch {
        // A login still in force stays; an expired one needs a new login.
      }
    }
    if (status.is_logged_in && status.user) this.view.signedIn(status.user);
    else this.view.signedOut();
  }

  // The login was refused: one renewal (shared by events that arrive while
  // it runs, and by those within EXPIRED_RENEW_GAP_MS after it worked); when
  // it fails, logout and the expired notice.
  expired() {
    if (this.renewing) return this.renewing;
    if (this.renewedAt !== null && this.clock.now() - this.renewedAt < EXPIRED_RENEW_GAP_MS) return null;
    this.renewing = (async () => {
      try {
        this.view.signedIn(await this.vk.invoke('refresh_auth_session'));
        this.renewedAt = this.clock.now();
      } catch {
        try { await this.vk.invoke('logout'); } catch { /* signed out locally either way */ }
        this.view.signedOut();
        this.view.notice(SESSION_EXPIRED_TEXT);
      } finally {
        this.renewing = null;
      }
    })();
    return this.renewing;
  }

  async logout() {
    try {
      await this.vk.invoke('logout');
      this.view.signedOut();
    } catch (e) {
      this.view.notice(shownText(e));
    }
  }
}
