// The main page's push-to-talk controller: hotkey gestures become recording
// commands (all through dispatch_runtime_action), recognition results become
// one text delivery each, and the overlay page is kept informed.
//
// Pure logic: every effect comes in through the options, so the whole flow,
// timers included, runs under node:test without a page:
//   invoke(cmd, args) → Promise        the native commands
//   listen(event, handler) → unlisten  (or a Promise of it; may fail)
//   emitTo(label, event, payload)      events to another page
//   scheduler {setTimeout, clearTimeout}
//   clock {now() → ms}
//   view {update(state), report(report), practice(state)} (each optional)

import { hotkeyGesture } from './keys.js';

export const HOLD_MIN_MS = 800;
export const DRAIN_POLL_MS = 100;
export const DRAIN_WAIT_MS = 2000;
export const OVERLAY_FINAL_REPEAT_MS = 1200;
export const DEFAULT_ERROR_TTL_MS = 4000;
export const EDIT_ERROR_TTL_MS = 2500;
export const ASSISTANT_ERROR_TTL_MS = 3000;
export const DOUBLE_TAP_THRESHOLD_MS = 300;
// A burst of partials is drawn at most this often: each draw of a long text
// costs the page a layout, and the final behind them must not wait for texts
// already replaced.
export const PARTIAL_DRAW_MS = 100;
// The overlay shows a final on one line, cut with an ellipsis: it is sent no
// more of it than this many UTF-16 units, however long the final (an edit's
// may be megabytes, each copy of which would cost the shell and the overlay).
export const OVERLAY_FINAL_UNITS = 1024;
export const PRACTICE_MAX_SESSIONS = 4;
export const PRACTICE_MAX_EVENTS = 64;
const LISTENER_RETRY_MS = [200, 500, 1000];
const LISTENER_RETRY_LAST_MS = 2000;
const OVERLAY = 'waveform';

// The runtime mirror's setup is retried after 100 ms × 2^n, n at most 16, at most 5 s.
export function setupRetryDelay(attempt) {
  return Math.min(100 * 2 ** Math.min(attempt, 16), 5000);
}

// Attaching listeners is retried after 200, 500, 1000 and then every 2000 ms.
export function listenerRetryDelay(attempt) {
  return LISTENER_RETRY_MS[attempt] ?? LISTENER_RETRY_LAST_MS;
}

// A session id as the page keeps it: trimmed text; empty or missing is none.
export function sessionId(value) {
  if (value === null || value === undefined) return null;
  const text = String(value).trim();
  return text === '' ? null : text;
}

// The public codes of the native side's user-facing errors.
export const PUBLIC_CODES = new Set([
  'mic_not_found', 'mic_permission_denied', 'mic_unavailable', 'mic_config_unsupported', 'keyboard_mic_unavailable',
  'auth_failed', 'network_unavailable', 'audio_unavailable', 'operation_failed', 'service_unavailable',
  'service_timeout', 'clipboard_unavailable', 'keyboard_state_not_neutral', 'edit_source_required',
  'edit_source_unavailable', 'edit_source_timeout', 'edit_hold_source_unavailable', 'assistant_unavailable',
  'paste_history_empty', 'history_unavailable', 'text_delivery_failed', 'text_target_unavailable',
  'text_delivery_ambiguous', 'text_delivery_committed', 'text_delivery_stale', 'recognition_failed',
  'recognition_timeout', 'recording_timeout', 'recording_internal', 'hotkey_failed', 'speaker_carrier_unavailable',
  'speaker_wifi_busy', 'speaker_wifi_open_failed', 'speaker_wifi_recovery_failed', 'speaker_firmware_unsupported',
  'speaker_transfer_failed', 'speaker_commit_outcome_unknown',
]);

const KIND_CODES = {
  InjectionTargetUnavailable: 'text_target_unavailable',
  InjectionAmbiguous: 'text_delivery_ambiguous',
  InjectionCommitted: 'text_delivery_committed',
  Injection: 'text_delivery_failed',
  Network: 'network_unavailable',
  Audio: 'audio_unavailable',
  Auth: 'auth_failed',
  Config: 'operation_failed',
  Internal: 'operation_failed',
};

// The public code shown for a failed command: its own code when it is a
// public one, else its kind's, else recording_internal.
export function errorCode(error) {
  if (error && typeof error === 'object') {
    if (typeof error.code === 'string' && PUBLIC_CODES.has(error.code)) return error.code;
    if (typeof error.kind === 'string' && Object.hasOwn(KIND_CODES, error.kind)) return KIND_CODES[error.kind];
  }
  return 'recording_internal';
}

// ---------------------------------------------------------------- hotkey specs

// The engine's gesture for a hotkey setting ("RightMeta", "DoubleTap:RightMeta",
// "Meta+Shift+K"), or null for an empty one and for one whose names the engine
// does not know (it would match no key).
export function hotkeySpec(text) {
  const { parts } = hotkeyGesture(text);
  if (!parts) return null;
  return parts.type === 'DoubleTap' ? { ...parts, threshold_ms: DOUBLE_TAP_THRESHOLD_MS } : parts;
}

// The registration for a mode: "main" (voice, Enter-stop and edit keys),
// "practice" (voice key only) or anything else (disabled). Empty hotkeys and
// those the engine cannot match are left out; of two configs with one gesture
// the first wins.
export function registrationConfigs(mode, settings) {
  if (!settings || (mode !== 'main' && mode !== 'practice')) return null;
  const rows = [['unified', settings.unified_hotkey, true]];
  if (mode === 'main') rows.push(['enter', settings.enter_hotkey, false], ['edit', settings.edit_hotkey, true]);
  const configs = [];
  const seen = new Set();
  for (const [id, hotkey, needRelease] of rows) {
    const spec = hotkeySpec(hotkey);
    const { gesture } = hotkeyGesture(hotkey);
    if (!spec || seen.has(gesture)) continue;
    seen.add(gesture);
    configs.push({ id, spec, need_release: needRelease });
  }
  return configs;
}

// The start of a text that the overlay can show, not cutting a character in two.
export function overlayFinalText(text, units = OVERLAY_FINAL_UNITS) {
  if (text.length <= units) return text;
  const code = text.charCodeAt(units - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? units - 1 : units);
}

// ---------------------------------------------------------------- practice buffer

// Events of sessions not yet known, kept per session: the oldest session goes
// when a fifth arrives, the oldest event when a session holds 64.
export class PracticeBuffer {
  constructor(maxSessions = PRACTICE_MAX_SESSIONS, maxEvents = PRACTICE_MAX_EVENTS) {
    this.maxSessions = maxSessions;
    this.maxEvents = maxEvents;
    this.sessions = new Map();
  }

  push(session, item) {
    let list = this.sessions.get(session);
    if (!list) {
      if (this.sessions.size >= this.maxSessions) this.sessions.delete(this.sessions.keys().next().value);
      list = [];
      this.sessions.set(session, list);
    }
    if (list.length >= this.maxEvents) list.shift();
    list.push(item);
  }

  take(session) {
    const list = this.sessions.get(session) ?? [];
    this.sessions.clear();
    return list;
  }

  clear() { this.sessions.clear(); }
}

// ---------------------------------------------------------------- snapshots

const IDLE_SNAPSHOT = Object.freeze({ revision: 0, phase: 'idle', mode: null, session_id: null, last_error: null });
const SESSION_MODES = new Set(['voice', 'edit', 'assistant']);
const EDIT_MODES = new Set(['edit', 'assistant']);
const SESSION_EVENTS = ['speech-started', 'speech-ended', 'stt-partial', 'stt-delta', 'stt-final', 'stt-error',
  'recording-error', 'state-timeout'];

function present(value) { return value !== undefined && value !== null; }

function textOf(payload, ...keys) {
  for (const key of keys) if (typeof payload?.[key] === 'string') return payload[key];
  return undefined;
}

// The text of a partial result: stable + unstable when either is given, else
// the full text, text or delta.
export function partialText(payload) {
  const stable = textOf(payload, 'stableText', 'stable_text');
  const unstable = textOf(payload, 'unstableText', 'unstable_text');
  if (stable !== undefined || unstable !== undefined) {
    return { text: (stable ?? '') + (unstable ?? ''), stable: stable ?? '', unstable: unstable ?? '' };
  }
  const text = textOf(payload, 'full_text', 'text', 'delta') ?? '';
  return { text, stable: '', unstable: text };
}

const noop = () => {};

export class PttController {
  constructor({ invoke, listen, emitTo, scheduler = globalThis, clock = Date, view = {}, firstRevision } = {}) {
    this.invoke = invoke;
    this.listenFn = listen;
    this.emitToFn = emitTo ?? (() => Promise.resolve());
    this.scheduler = scheduler;
    this.clock = clock;
    this.view = view;

    this.mirror = { ...IDLE_SNAPSHOT };
    this.settings = null;
    this.speechPhase = 'idle';
    this.intent = null; // {edit: bool}
    this.editFlag = false;
    this.lastAdmitted = null;
    this.recognitionOnly = null;
    this.blocked = null;
    this.pendingEnter = null; // {session}
    this.voicePressTime = 0;
    this.voiceStartInFlight = false;
    this.pendingStop = null; // {forced}
    this.epoch = 0;
    this.pendingEdit = null;
    this.editPressEpoch = 0;
    this.editPress = null; // {epoch, timestamp, mode}
    this.partialPreview = '';
    this.lastTranscription = '';
    this.lastPartialKey = null;
    this.liveQueued = null; // the newest partial not yet sent to the overlay
    this.liveSending = false;
    this.drawTimer = null;
    this.lastDrawAt = -Infinity;
    this.lastFinal = null; // {text, at}
    this.draining = false;

    this.signedIn = false;
    this.mode = 'none';
    this.loginChecked = false;
    this.registration = { revision: (firstRevision ?? Math.floor(Date.now())) - 1, key: null, acked: false };
    this.practice = null;
    this.attached = new Set();
  }

  // ------------------------------------------------------------ set-up

  start() {
    this.setupMirror(0);
    this.attachListeners(0);
  }

  async setupMirror(attempt) {
    try {
      if (!this.attached.has('runtime-state-changed')) {
        await this.listenFn('runtime-state-changed', ({ payload }) => this.acceptSnapshot(payload));
        this.attached.add('runtime-state-changed');
      }
      this.acceptSnapshot(await this.invoke('get_runtime_snapshot'));
    } catch {
      this.later(setupRetryDelay(attempt), () => this.setupMirror(attempt + 1));
    }
  }

  async attachListeners(attempt) {
    const handlers = [
      ['recording-state-changed', (p) => this.onRecordingState(p)],
      ...SESSION_EVENTS.map((name) => [name, (p) => this.onSessionEvent(name, p)]),
      ['hotkey-event', (p) => this.onHotkeyEvent(p)],
      ['app-settings-changed', (p) => this.acceptSettings(p)],
    ];
    try {
      for (const [name, handle] of handlers) {
        if (this.attached.has(name)) continue;
        await this.listenFn(name, ({ payload }) => handle(payload));
        this.attached.add(name);
      }
      if (!this.settings) this.acceptSettings(await this.invoke('get_app_settings'));
    } catch {
      this.later(listenerRetryDelay(attempt), () => this.attachListeners(attempt + 1));
    }
  }

  acceptSettings(snapshot) {
    if (!snapshot || typeof snapshot !== 'object' || !Number.isInteger(snapshot.settings_revision)) return;
    if (this.settings && snapshot.settings_revision < this.settings.settings_revision) return;
    this.settings = snapshot;
    this.updateMode();
  }

  toggleMode() { return this.settings?.hotkey_mode === 'toggle'; }
  hotkeyModeSetting() { return this.settings?.hotkey_mode === 'toggle' ? 'toggle' : 'hold'; }

  // ------------------------------------------------------------ effects

  later(ms, fn) { return this.scheduler.setTimeout(fn, ms); }
  delay(ms) { return new Promise((resolve) => { this.later(ms, resolve); }); }

  changed() {
    if (this.drawTimer !== null) {
      this.scheduler.clearTimeout(this.drawTimer);
      this.drawTimer = null;
    }
    this.lastDrawAt = this.clock.now();
    this.view.update?.(this.viewState());
  }

  // A partial is drawn at once unless one was drawn less than PARTIAL_DRAW_MS
  // ago; then the newest is drawn when that time is up.
  drawPartial() {
    if (this.drawTimer !== null) return;
    const wait = this.lastDrawAt + PARTIAL_DRAW_MS - this.clock.now();
    if (wait <= 0) {
      this.changed();
      return;
    }
    this.drawTimer = this.later(wait, () => {
      this.drawTimer = null;
      this.changed();
    });
  }

  viewState() {
    return {
      speechPhase: this.speechPhase, partialPreview: this.partialPreview, lastTranscription: this.lastTranscription,
      mode: this.mode, phase: this.mirror.phase, sessionId: this.mirror.session_id, stoppable: this.stoppable(),
      hotkeysAcknowledged: this.registration.acked,
    };
  }

  emit(event, payload) {
    try {
      return Promise.resolve(this.emitToFn(OVERLAY, event, payload)).catch(noop);
    } catch {
      return Promise.resolve();
    }
  }

  overlayEnabled() {
    return this.settings?.overlay_enabled === true && this.settings?.overlay_live_preview === true;
  }

  // One live-text item for the overlay; answers the emit's promise, or null
  // when the settings or an empty text keep it back.
  liveText(mode, session, text = '', stable = '', unstable = '') {
    // A partial still waiting must not come after what replaces it.
    if (mode !== 'partial') this.liveQueued = null;
    if (!this.overlayEnabled()) return null;
    if (mode !== 'reset' && text === '') return null;
    return this.emit('overlay-live-text', { text, stableText: stable, unstableText: unstable, mode, session_id: session });
  }

  overlayReset(session = null) {
    this.lastPartialKey = null;
    return this.liveText('reset', session) ?? Promise.resolve();
  }

  // Report an error: the overlay's error item, and the page's own line.
  // `undelivered`: a final's text was not typed (the window adds where it is kept).
  report({ code, domain = 'recording', ttl = DEFAULT_ERROR_TTL_MS, session = null, reasonCode = null, undelivered = false }) {
    const payload = {};
    if (session) payload.session_id = session;
    payload.ttl = ttl;
    payload.domain = domain;
    payload.code = code;
    if (domain === 'edit' && present(reasonCode)) payload.reason_code = reasonCode;
    this.emit('overlay-error', payload);
    this.view.report?.(undelivered ? { ...payload, undelivered } : payload);
  }

  reportFailure(error, extra = {}) { this.report({ ...extra, code: errorCode(error) }); }

  setIntent(intent) {
    this.intent = intent;
    const edit = intent?.edit === true;
    if (edit !== this.editFlag) {
      this.editFlag = edit;
      this.emit('edit-mode-changed', { isEditMode: edit });
    }
  }

  // ------------------------------------------------------------ mirror

  acceptSnapshot(snapshot) {
    if (!snapshot || typeof snapshot !== 'object' || !Number.isFinite(snapshot.revision)) return false;
    if (snapshot.revision <= this.mirror.revision) return false;
    // The whole report, for views that show more of it than the mirror keeps.
    this.lastSnapshot = snapshot;
    this.mirror = {
      revision: snapshot.revision, phase: typeof snapshot.phase === 'string' ? snapshot.phase : 'idle',
      mode: SESSION_MODES.has(snapshot.mode) ? snapshot.mode : null, session_id: sessionId(snapshot.session_id),
      last_error: snapshot.last_error ?? null,
    };
    const rec = this.pendingEdit;
    const s = this.mirror.session_id;
    if (rec && this.preparing() && s) {
      if (rec.abortRequested && !rec.abortDispatched) this.abort(rec, s);
      else if (rec.finishRequested && !rec.finishDispatched) this.finish(rec, s).catch(noop);
    }
    this.changed();
    return true;
  }

  acceptResult(result) {
    if (result && typeof result === 'object') this.acceptSnapshot(result.snapshot);
    return result;
  }

  stoppable() { return this.mirror.phase === 'starting' || this.mirror.phase === 'recording'; }
  preparing() { return this.mirror.phase === 'preparing_edit'; }
  drainingPhase() { return this.mirror.phase === 'draining'; }
  busy() { return this.mirror.phase !== 'idle' && this.mirror.phase !== 'displaying'; }
  active() { return SESSION_MODES.has(this.mirror.mode) && this.mirror.phase !== 'idle'; }
  editActive() { return EDIT_MODES.has(this.mirror.mode) && this.mirror.phase !== 'idle'; }
  mirrorEditSession() { return EDIT_MODES.has(this.mirror.mode) ? this.mirror.session_id : null; }

  // ------------------------------------------------------------ shared steps

  async dispatch(action, extra = {}) {
    return this.acceptResult(await this.invoke('dispatch_runtime_action', { action, ...extra }));
  }

  forceReset(session = null) {
    if (!session || session === this.mirror.session_id || session === this.lastAdmitted) this.pendingEnter = null;
    if (!session || session === this.recognitionOnly) this.recognitionOnly = null;
    if (!session || session === this.lastAdmitted) this.lastAdmitted = null;
    return this.dispatch('force_reset', session ? { expectedSessionId: session } : {});
  }

  stop(session = null) {
    return this.dispatch('stop_active', session ? { expectedSessionId: session } : {});
  }

  // A stop sent by a key: its failure is not shown.
  quietStop(session = null) { this.stop(session).catch(noop); }

  cancelLocally(session = null) {
    const target = session ?? this.mirror.session_id;
    if (!target) return;
    this.blocked = target;
    if (this.recognitionOnly === target) this.recognitionOnly = null;
  }

  cancelWaitingResult() {
    this.pendingEnter = null;
    this.epoch += 1;
    this.cancelLocally();
    this.speechPhase = 'idle';
    this.setIntent(null);
    this.forceReset().catch((e) => this.reportFailure(e));
    this.changed();
  }

  forceStopAndReset() {
    this.cancelLocally();
    this.epoch += 1;
    this.forceReset().catch((e) => this.reportFailure(e));
    this.speechPhase = 'idle';
    this.changed();
  }

  async waitOutDraining() {
    if (this.draining) return;
    this.draining = true;
    try {
      for (let waited = 0; waited < DRAIN_WAIT_MS && this.busy(); waited += DRAIN_POLL_MS) {
        await this.delay(DRAIN_POLL_MS);
      }
      if (this.busy()) await this.forceReset().catch((e) => this.reportFailure(e));
    } finally {
      this.draining = false;
    }
  }

  takeEnter(session) {
    if (this.pendingEnter?.session !== session) return false;
    this.pendingEnter = null;
    return true;
  }

  clearEnterFor(session) {
    if (this.pendingEnter?.session === session) this.pendingEnter = null;
  }

  // ------------------------------------------------------------ voice key

  handleUnifiedKeyPressed(timestamp) {
    if (this.mode === 'practice') return this.practicePress(timestamp);
    if (this.active() || this.intent) {
      this.voicePressTime = 0;
      if (this.toggleMode() && this.stoppable()) {
        this.epoch += 1;
        this.quietStop();
      } else {
        this.cancelWaitingResult();
      }
      return undefined;
    }
    if (this.drainingPhase()) return this.waitOutDraining();
    this.voicePressTime = timestamp;
    return this.startVoice({ timestamp, delivery: true });
  }

  async startVoice({ timestamp = 0, delivery }) {
    if (this.voiceStartInFlight) return;
    this.epoch += 1;
    const epoch = this.epoch;
    this.voiceStartInFlight = true;
    this.pendingStop = null;
    this.overlayReset(null);
    this.setIntent({ edit: false });
    this.pendingEnter = null;
    this.recognitionOnly = null;
    this.lastAdmitted = null;
    const args = delivery ? { hotkeyTimestampMs: timestamp, requireInjectionTarget: true }
      : { requireInjectionTarget: false };
    try {
      const result = await this.invoke('dispatch_runtime_action', { action: 'start_voice', ...args });
      const session = sessionId(result?.session_id);
      this.lastAdmitted = session;
      if (!delivery) this.recognitionOnly = session;
      this.acceptResult(result);
      if (this.epoch !== epoch) {
        this.stop().catch(() => this.forceReset().catch(noop));
      } else if (this.pendingStop) {
        this.pendingStop = null;
        this.quietStop();
      }
    } catch (e) {
      if (this.epoch === epoch) {
        this.setIntent(null);
        this.reportFailure(e);
        this.pendingStop = null;
      }
    } finally {
      this.voiceStartInFlight = false;
      this.changed();
    }
  }

  async handleUnifiedKeyReleased(timestamp) {
    // In toggle mode the next press stops, in the practice as in main mode.
    if (this.toggleMode()) return undefined;
    if (this.mode === 'practice') return this.practiceRelease(timestamp, false);
    const pressed = this.voicePressTime;
    this.voicePressTime = 0;
    if (!pressed) return undefined;
    const wait = pressed && timestamp ? HOLD_MIN_MS - (timestamp - pressed) : 0;
    if (wait > 0) await this.delay(wait);
    if (this.voiceStartInFlight) this.pendingStop = { forced: false };
    else this.quietStop();
    return undefined;
  }

  handleUnifiedKeyCancelled(timestamp) {
    if (this.mode === 'practice') return this.practiceRelease(timestamp, true);
    this.voicePressTime = 0;
    if (this.voiceStartInFlight) {
      this.pendingStop = { forced: true };
    } else if (this.intent || this.active()) {
      this.epoch += 1;
      this.quietStop();
    }
    return undefined;
  }

  // ------------------------------------------------------------ edit key

  newEditRecord() {
    return { pressEpoch: this.editPressEpoch, finishRequested: false, finishDispatched: false, finishOutcome: null,
      enterAfter: false, abortRequested: false, abortDispatched: false, session: null };
  }

  handleEditKeyPressed(timestamp) {
    if (this.mode === 'practice') return undefined;
    this.editPressEpoch += 1;
    if (this.preparing()) {
      this.editPress = null;
      this.requestFinish();
      return undefined;
    }
    if (this.editActive() || this.intent?.edit) {
      const mode = this.editPress?.mode ?? this.hotkeyModeSetting();
      this.editPress = null;
      if (this.stoppable()) {
        if (mode === 'toggle') this.quietStop(this.mirror.session_id);
      } else {
        this.cancelWaitingResult();
      }
      return undefined;
    }
    if (this.pendingEdit) {
      this.editPress = null;
      this.requestFinish();
      return undefined;
    }
    if (this.drainingPhase()) return this.waitOutDraining();
    if ((this.mirror.mode === 'voice' && this.stoppable()) || (this.intent && !this.intent.edit)) {
      this.forceStopAndReset();
    }
    this.editPress = { epoch: this.editPressEpoch, timestamp, mode: this.hotkeyModeSetting() };
    return this.startEdit(timestamp);
  }

  async startEdit(timestamp) {
    if (this.pendingEdit) return;
    this.epoch += 1;
    const epoch = this.epoch;
    const rec = this.newEditRecord();
    this.pendingEdit = rec;
    this.setIntent({ edit: true });
    await this.overlayReset(null);
    if (this.epoch !== epoch || this.pendingEdit !== rec) {
      if (this.pendingEdit === rec) this.pendingEdit = null;
      return;
    }
    this.pendingEnter = null;
    this.recognitionOnly = null;
    this.lastAdmitted = null;
    try {
      const result = await this.invoke('dispatch_runtime_action', { action: 'start_edit',
        hotkeyTimestampMs: timestamp, hotkeyMode: this.hotkeyModeSetting(), requireInjectionTarget: true });
      const session = sessionId(result?.session_id);
      if (this.pendingEdit === rec) {
        this.lastAdmitted = session;
        this.acceptResult(result);
      }
      if (rec.abortRequested || rec.finishRequested || this.epoch !== epoch) {
        const target = rec.session ?? session;
        if (target && rec.abortRequested && !rec.abortDispatched) this.abort(rec, target);
        else if (target && rec.finishRequested && !rec.finishDispatched) this.finish(rec, target).catch(noop);
      }
    } catch (e) {
      if (this.pendingEdit === rec) {
        if (rec.enterAfter) this.pendingEnter = null;
        this.setIntent(null);
        this.reportFailure(e);
      }
    } finally {
      if (this.pendingEdit === rec) this.pendingEdit = null;
      this.changed();
    }
  }

  // Ask the edit session to finish (with Enter after it when `enterAfter`).
  // Without a start in flight the request stands on its own record.
  requestFinish(enterAfter = false) {
    const rec = this.pendingEdit ?? this.newEditRecord();
    if (rec.abortRequested) return;
    rec.finishRequested = true;
    if (enterAfter) rec.enterAfter = true;
    const session = this.mirrorEditSession();
    if (session) this.finish(rec, session).catch(noop);
  }

  async finish(rec, session) {
    if (rec.abortRequested) return;
    if (rec.session && rec.session !== session) return;
    rec.session = session;
    if (rec.finishDispatched && rec.finishOutcome === 'rejected') return;
    if (rec.enterAfter) this.pendingEnter = { session };
    if (rec.finishDispatched) return;
    rec.finishDispatched = true;
    try {
      const result = await this.stop(session);
      if (result?.stop_outcome === 'draining_started') {
        rec.finishOutcome = 'accepted';
        if (this.pendingEdit === rec) this.pendingEdit = null;
      } else {
        rec.finishOutcome = 'rejected';
        this.clearEnterFor(session);
      }
    } catch (e) {
      rec.finishDispatched = false;
      this.clearEnterFor(session);
      throw e;
    }
  }

  async abort(rec, session) {
    if (rec.session && rec.session !== session) return;
    rec.session = session;
    if (rec.abortDispatched) return;
    rec.abortDispatched = true;
    this.clearEnterFor(session);
    this.cancelLocally(session);
    try {
      await this.forceReset(session);
      if (this.pendingEdit === rec) this.pendingEdit = null;
    } catch {
      rec.abortDispatched = false;
    }
    this.changed();
  }

  handleEditKeyReleased() {
    if (this.mode === 'practice') return;
    if (this.editPress && this.editPress.mode === 'toggle') return;
    const held = this.editPress;
    this.editPress = null;
    if (!held || held.epoch !== this.editPressEpoch) return;
    if (this.preparing()) this.requestFinish();
    else if (this.editActive()) this.quietStop(this.mirror.session_id);
    else if (this.pendingEdit) this.requestFinish();
    else if (this.intent?.edit) this.epoch += 1;
  }

  handleEditKeyCancelled() {
    if (this.mode === 'practice') return;
    this.editPressEpoch += 1;
    this.editPress = null;
    if (this.preparing() || this.editActive() || this.pendingEdit) {
      const rec = this.pendingEdit ?? this.newEditRecord();
      rec.abortRequested = true;
      rec.enterAfter = false;
      this.epoch += 1;
      const session = rec.session ?? this.mirrorEditSession();
      if (session) this.abort(rec, session);
    } else if (this.intent?.edit) {
      this.epoch += 1;
      if (this.stoppable()) this.quietStop(this.mirror.session_id);
      else this.cancelWaitingResult();
    }
  }

  // ------------------------------------------------------------ Enter-stop key

  handleEnterPressed() {
    if (this.mode === 'practice' || this.settings?.enter_stops_recording !== true) return;
    if (this.preparing()) {
      this.requestFinish(true);
    } else if (this.stoppable()) {
      const session = this.mirror.session_id;
      if (!session) return;
      this.pendingEnter = { session };
      this.stop(session).then((result) => {
        if (result?.stop_outcome !== 'draining_started') this.clearEnterFor(session);
      }, (e) => {
        this.clearEnterFor(session);
        this.reportFailure(e);
      });
    } else if (this.drainingPhase() || this.speechPhase === 'recognizing') {
      this.cancelWaitingResult();
    } else if (this.pendingEdit) {
      this.requestFinish(true);
    }
  }

  // ------------------------------------------------------------ hotkey events

  onHotkeyEvent(payload) {
    if (!this.registration.acked || !payload || typeof payload !== 'object') return;
    const at = Number.isFinite(payload.timestamp_ms) ? payload.timestamp_ms : 0;
    const handlers = {
      unified: { pressed: 'handleUnifiedKeyPressed', released: 'handleUnifiedKeyReleased',
        cancelled: 'handleUnifiedKeyCancelled' },
      edit: { pressed: 'handleEditKeyPressed', released: 'handleEditKeyReleased',
        cancelled: 'handleEditKeyCancelled' },
      enter: { pressed: 'handleEnterPressed' },
    };
    const name = handlers[payload.id]?.[payload.action];
    if (!name) return;
    if (this.mode === 'practice' && payload.id !== 'unified') return;
    this[name](at);
  }

  // ------------------------------------------------------------ session events

  accepted(session) {
    return session !== null && session !== this.blocked &&
      (session === this.mirror.session_id || session === this.lastAdmitted);
  }

  onRecordingState(payload) {
    if (!payload || typeof payload !== 'object') return;
    const g = sessionId(payload.session_id);
    const q = this.mirror.session_id;
    const type = payload.type;
    if (g && q && g === q && (type === 'Ready' || type === 'Listening')) this.lastAdmitted = g;
    if (this.practice) this.practiceEvent('recording-state-changed', payload);
    if (g && q && g !== q) return;
    if (type === 'Idle' && this.mirror.phase === 'starting') return;
    switch (type) {
      case 'Idle':
        this.speechPhase = 'idle';
        this.setIntent(null);
        break;
      case 'PreparingEdit': case 'Ready': case 'Draining':
        this.speechPhase = 'idle';
        break;
      case 'Listening':
        this.speechPhase = 'idle';
        if (this.blocked !== g) this.blocked = null;
        this.partialPreview = '';
        this.overlayReset(g);
        break;
      default:
        return;
    }
    this.changed();
  }

  onSessionEvent(name, payload) {
    if (!payload || typeof payload !== 'object') return;
    if (this.practice) this.practiceEvent(name, payload);
    const session = sessionId(payload.session_id);
    if (!this.accepted(session)) return;
    switch (name) {
      case 'speech-started': this.speechPhase = 'recording'; break;
      case 'speech-ended': this.speechPhase = 'recognizing'; break;
      case 'stt-partial': case 'stt-delta':
        this.onPartial(session, payload);
        this.drawPartial();
        return;
      case 'recording-error': case 'state-timeout': this.onSessionFailure(session, payload); break;
      case 'stt-error': this.onSttError(session, payload); break;
      case 'stt-final': this.onFinal(session, payload); break;
      default: break;
    }
    this.changed();
  }

  onPartial(session, payload) {
    const { text, stable, unstable } = partialText(payload);
    if (text === '') return;
    this.partialPreview = text;
    this.liveQueued = { session, text, stable, unstable };
    if (!this.liveSending) this.sendQueuedLive();
  }

  // One partial on its way to the overlay at a time: the newest waits for it
  // and replaces any older one waiting.
  sendQueuedLive() {
    const next = this.liveQueued;
    this.liveQueued = null;
    if (!next) return;
    const key = JSON.stringify([next.text, next.stable, next.unstable]);
    if (key === this.lastPartialKey) return;
    const sent = this.liveText('partial', next.session, next.text, next.stable, next.unstable);
    if (!sent) return;
    this.lastPartialKey = key;
    this.liveSending = true;
    sent.finally(() => {
      this.liveSending = false;
      this.sendQueuedLive();
    });
  }

  dropMarks(session) {
    if (this.recognitionOnly === session) this.recognitionOnly = null;
    if (this.lastAdmitted === session) this.lastAdmitted = null;
  }

  onSessionFailure(session, payload) {
    this.dropMarks(session);
    this.report({ session, code: typeof payload.code === 'string' ? payload.code : 'recording_internal',
      domain: typeof payload.domain === 'string' ? payload.domain : 'recording',
      ttl: Number.isFinite(payload.ttl) ? payload.ttl : DEFAULT_ERROR_TTL_MS });
    this.speechPhase = 'idle';
    this.setIntent(null);
    this.overlayReset(session);
  }

  onSttError(session, payload) {
    this.dropMarks(session);
    this.report({ session, code: typeof payload.code === 'string' ? payload.code : 'recognition_failed' });
    this.partialPreview = '';
    this.pendingEnter = null;
    this.setIntent(null);
    this.overlayReset(session);
    this.forceReset(session).catch(() => {
      this.speechPhase = 'idle';
      this.setIntent(null);
      this.editPress = null;
      this.changed();
    });
  }

  clearPreviews(session) {
    this.partialPreview = '';
    this.overlayReset(session);
  }

  // Said even when the session is over by then (it always is when the
  // delivery came late), unless the user cancelled it. A command that got no
  // answer at all (its connection went) may still have delivered. A final's
  // text is in the history whatever became of it; `kept` says so.
  deliveryFailed(session, error, kept) {
    this.pendingEnter = null;
    if (session === this.blocked) return;
    const code = error && typeof error === 'object' ? errorCode(error) : 'text_delivery_ambiguous';
    this.report({ session, code, undelivered: kept });
  }

  onFinal(session, payload) {
    const suppressed = session === this.recognitionOnly || this.mode === 'practice';
    if (present(payload.assistant_error)) {
      this.clearPreviews(session);
      this.pendingEnter = null;
      if (this.recognitionOnly === session) this.recognitionOnly = null;
      this.report({ domain: 'assistant', code: String(payload.assistant_error), session, ttl: ASSISTANT_ERROR_TTL_MS });
      return;
    }
    if (present(payload.edit_error)) {
      this.clearPreviews(session);
      this.pendingEnter = null;
      if (this.recognitionOnly === session) this.recognitionOnly = null;
      this.report({ domain: 'edit', code: String(payload.edit_error), reasonCode: payload.edit_reason_code, session,
        ttl: EDIT_ERROR_TTL_MS });
      return;
    }
    const text = textOf(payload, 'full_text', 'text') ?? '';
    if (payload.action === 'delete_selection') {
      this.clearPreviews(session);
      const valid = text === '' && payload.edit_task === 'delete' && payload.edit_reason_code === 'none' &&
        typeof payload.original_text === 'string' && payload.original_text.trim() !== '';
      if (!valid) {
        this.report({ domain: 'edit', code: 'llm_invalid_output', session, ttl: EDIT_ERROR_TTL_MS });
        this.pendingEnter = null;
        return;
      }
      if (suppressed) {
        this.pendingEnter = null;
        return;
      }
      const enterAfter = this.takeEnter(session);
      this.invoke('delete_selected_text', { enterAfter, sessionId: session })
        .catch((e) => this.deliveryFailed(session, e, false));
      return;
    }
    const trimmed = text.trim();
    if (trimmed === '') {
      this.clearPreviews(session);
      this.pendingEnter = null;
      return;
    }
    this.lastTranscription = text;
    this.partialPreview = '';
    const now = this.clock.now();
    const repeated = this.lastFinal && this.lastFinal.text === trimmed && now - this.lastFinal.at < OVERLAY_FINAL_REPEAT_MS;
    const shown = overlayFinalText(trimmed);
    if (!repeated && this.liveText('final', session, shown, shown, '')) this.lastFinal = { text: trimmed, at: now };
    if (suppressed) {
      this.pendingEnter = null;
      return;
    }
    const enterAfter = this.takeEnter(session);
    this.invoke('inject_text', { text, enterAfter, sessionId: session })
      .catch((e) => this.deliveryFailed(session, e, true));
  }

  // ------------------------------------------------------------ modes and registration

  // The account: signed in or out. Main mode needs a login and the settings.
  setSignedIn(on) {
    this.signedIn = on === true;
    if (!this.signedIn) this.loginChecked = false;
    this.updateMode();
  }

  updateMode() {
    const next = this.practice ? 'practice' : (this.signedIn && this.settings ? 'main' : 'none');
    const entered = next === 'main' && !this.loginChecked;
    this.mode = next;
    if (entered) {
      this.loginChecked = true;
      this.loginCheck();
    }
    this.syncRegistration();
    this.changed();
  }

  async loginCheck() {
    let status;
    try {
      status = await this.invoke('get_recording_status');
    } catch {
      return;
    }
    if (status?.type !== 'Idle') await this.forceReset().catch((e) => this.reportFailure(e));
  }

  // Registers the gestures of the current mode when they differ from the last
  // registration; hotkey events count only once the native side acknowledged it.
  async syncRegistration(force = false) {
    const configs = registrationConfigs(this.mode, this.settings);
    const body = { enabled: configs !== null, configs: configs ?? [] };
    const key = JSON.stringify(body);
    const reg = this.registration;
    if (!force && key === reg.key) return;
    if (reg.key === null && !body.enabled && !force) return; // never registered: nothing to switch off
    reg.revision += 1;
    const revision = reg.revision;
    reg.key = key;
    reg.acked = false;
    let answer;
    try {
      answer = await this.invoke('sync_hotkey_registration', { revision, ...body });
    } catch {
      if (reg.revision === revision) reg.key = null;
      return;
    }
    if (reg.revision !== revision) return;
    if (answer?.status === 'stale' && Number.isInteger(answer.appliedRevision) && answer.appliedRevision >= revision) {
      reg.revision = answer.appliedRevision;
      reg.key = null;
      this.syncRegistration();
      return;
    }
    reg.acked = answer?.status === 'applied' || answer?.status === 'idempotent';
    this.changed();
  }

  // Tries again a registration that was refused (the window got the focus,
  // a permission changed).
  retryRegistration() {
    if (this.registration.key === null) this.syncRegistration();
  }

  // ------------------------------------------------------------ home page buttons

  homeStart() { return this.startVoice({ delivery: false }); }

  async homeStop() {
    if (!this.stoppable()) return;
    await this.stop().catch((e) => this.reportFailure(e));
  }

  homeReset() { return this.forceReset().catch((e) => this.reportFailure(e)); }

  // ------------------------------------------------------------ onboarding practice

  practiceView(state) { this.view.practice?.(state); }

  // Starts the practice: the runtime must be idle (one reset is tried).
  // Answers whether the practice is ready.
  async enterPractice() {
    const generation = (this.practiceGeneration ?? 0) + 1;
    this.practiceGeneration = generation;
    this.practice = { generation, ready: false, session: null, starting: false, active: false, stopping: false,
      pressTime: 0, pressEpoch: 0, pendingRelease: null, buffer: new PracticeBuffer(), phase: 'idle', text: '' };
    this.updateMode();
    const idle = async () => {
      const snapshot = await this.invoke('get_runtime_snapshot');
      this.acceptSnapshot(snapshot);
      return snapshot?.phase === 'idle';
    };
    let ready = false;
    try {
      ready = await idle();
      if (!ready) {
        await this.forceReset().catch(noop);
        ready = await idle();
      }
    } catch {
      ready = false;
    }
    if (this.practice?.generation !== generation) return false;
    this.practice.ready = ready;
    this.practiceView({ ready, phase: 'idle', text: '' });
    return ready;
  }

  leavePractice() {
    const p = this.practice;
    if (!p) return;
    this.practice = null;
    this.practiceGeneration += 1;
    if (p.session) this.forceReset(p.session).catch(noop);
    this.updateMode();
  }

  async practicePress(timestamp) {
    const p = this.practice;
    if (!p || !p.ready) return;
    if (this.toggleMode() && (p.active || p.starting)) {
      this.practiceRelease(timestamp, false);
      return;
    }
    if (p.starting || p.active || p.stopping) return;
    p.buffer.clear();
    p.starting = true;
    p.pressTime = timestamp;
    p.pressEpoch += 1;
    const epoch = p.pressEpoch;
    p.pendingRelease = null;
    p.session = null;
    p.text = '';
    p.phase = 'starting';
    this.practiceView({ ready: true, phase: 'starting', text: '' });
    let result;
    try {
      result = await this.invoke('dispatch_runtime_action', { action: 'start_voice', requireInjectionTarget: false });
    } catch (e) {
      p.starting = false;
      this.reportFailure(e);
      this.practiceView({ ready: true, phase: 'idle', text: '', failed: true });
      return;
    }
    const session = sessionId(result?.session_id) ?? sessionId(result?.snapshot?.session_id);
    this.acceptResult(result);
    if (this.practice !== p || p.pressEpoch !== epoch) {
      if (session) this.forceReset(session).catch(noop);
      return;
    }
    p.starting = false;
    if (!session) {
      this.report({ code: 'recording_internal' });
      this.practiceView({ ready: true, phase: 'idle', text: '', failed: true });
      return;
    }
    p.session = session;
    p.active = true;
    this.practiceView({ ready: true, phase: 'recording', text: '' });
    for (const [name, payload] of p.buffer.take(session)) this.practiceApply(p, name, payload);
    if (p.pendingRelease) {
      const { timestamp: at, cancel } = p.pendingRelease;
      p.pendingRelease = null;
      this.practiceRelease(at, cancel);
    }
  }

  practiceRelease(timestamp, cancel) {
    const p = this.practice;
    if (!p) return;
    if (p.starting) {
      p.pendingRelease = { timestamp, cancel };
      return;
    }
    if (!p.active || !p.session) return;
    const session = p.session;
    const held = timestamp - p.pressTime;
    const wait = cancel || !p.pressTime || !timestamp ? 0 : Math.max(0, HOLD_MIN_MS - held);
    p.active = false;
    p.stopping = true;
    const send = () => {
      if (this.practice !== p || p.session !== session) return;
      this.stop(session).catch((e) => this.reportFailure(e));
    };
    if (wait > 0) this.later(wait, send);
    else send();
  }

  practiceEvent(name, payload) {
    const p = this.practice;
    const session = sessionId(payload?.session_id);
    if (!p || !session) return;
    if (p.starting && !p.session) {
      p.buffer.push(session, [name, payload]);
      return;
    }
    if (session === p.session) this.practiceApply(p, name, payload);
  }

  practiceApply(p, name, payload) {
    const show = (phase, extra = {}) => {
      p.phase = phase;
      this.practiceView({ ready: p.ready, phase, text: p.text, ...extra });
    };
    // The session stays the practice's until the next press: its final may
    // follow its Idle.
    const ended = () => {
      p.active = false;
      p.stopping = false;
    };
    switch (name) {
      case 'speech-started': show('recording'); break;
      // The end of speech may arrive after the session's final: the result stays shown.
      case 'speech-ended': if (p.phase !== 'done') show('recognizing'); break;
      case 'stt-partial': case 'stt-delta': {
        const { text } = partialText(payload);
        if (text !== '') show(p.phase, { preview: text });
        break;
      }
      case 'stt-final': {
        const text = (textOf(payload, 'full_text', 'text') ?? '').trim();
        if (text !== '') p.text = text;
        ended();
        show('done');
        break;
      }
      case 'stt-error': case 'recording-error': case 'state-timeout':
        ended();
        show('idle', { failed: true, code: typeof payload.code === 'string' ? payload.code : 'recognition_failed' });
        break;
      case 'recording-state-changed':
        if (payload.type === 'Idle' && (p.active || p.stopping)) {
          ended();
          show(p.text ? 'done' : 'idle');
        }
        break;
      default: break;
    }
  }
}
