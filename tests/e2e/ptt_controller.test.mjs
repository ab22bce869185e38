// The main page's push-to-talk controller without a page: the commands it
// sends for each gesture (exact actions and arguments), which results it
// delivers and how often, what reaches the overlay page, the runtime mirror,
// the hotkey registration and the onboarding practice. Timers run on a
// manual clock; commands are answered from a script and can be held back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge } from './fake_bridge.mjs';
import {
  OVERLAY_FINAL_UNITS, PARTIAL_DRAW_MS, PracticeBuffer, PttController, errorCode, hotkeySpec, listenerRetryDelay, registrationConfigs, setupRetryDelay,
} from '../../pages/js/ptt_controller.js';

const settle = () => new Promise((resolve) => { setImmediate(resolve); });

const SETTINGS = {
  settings_revision: 1, unified_hotkey: 'RightMeta', enter_hotkey: 'Return', edit_hotkey: 'AltGr',
  enter_stops_recording: true, hotkey_mode: 'hold', overlay_enabled: true, overlay_live_preview: true,
};

function deferred() {
  let resolve, reject;
  const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
  promise.catch(() => {}); // rejected before anyone awaits it is fine here
  return { promise, resolve, reject };
}

const snapshot = (over = {}) => ({ revision: 0, phase: 'idle', mode: null, session_id: null, last_error: null, ...over });
const result = (over = {}) => ({ session_id: null, stop_outcome: null, snapshot: snapshot(), ...over });

class Harness {
  constructor({ settings = {}, status = { type: 'Idle' }, listenFailures = {} } = {}) {
    this.now = 0;
    this.timers = [];
    this.nextTimer = 1;
    this.revision = 0;
    this.nextSession = 1;
    this.held = new Map();
    this.overlay = [];
    this.reports = [];
    this.states = [];
    this.practiceStates = [];
    this.listenFailures = listenFailures;
    this.vk = new FakeBridge({
      get_runtime_snapshot: snapshot(),
      get_app_settings: { ...SETTINGS, ...settings },
      get_recording_status: status,
      sync_hotkey_registration: (a) => ({ status: 'applied', requestedRevision: a.revision,
        appliedRevision: a.revision, enabled: a.enabled, configCount: a.configs.length }),
      dispatch_runtime_action: (a) => this.answerAction(a),
      inject_text: null,
      delete_selected_text: null,
    });
    const scheduler = {
      setTimeout: (fn, ms) => {
        const id = this.nextTimer++;
        this.timers.push({ id, at: this.now + Math.max(0, ms), fn });
        return id;
      },
      clearTimeout: (id) => { this.timers = this.timers.filter((t) => t.id !== id); },
    };
    this.listenedAt = [];
    this.ctl = new PttController({
      invoke: (cmd, args) => this.vk.invoke(cmd, args),
      listen: (event, handler) => {
        this.listenedAt.push([event, this.now]);
        if (this.listenFailures[event] > 0) {
          this.listenFailures[event] -= 1;
          throw new Error('bridge not ready');
        }
        return this.vk.listen(event, handler);
      },
      emitTo: (label, event, payload) => {
        this.overlay.push({ label, event, payload });
        return Promise.resolve();
      },
      scheduler,
      clock: { now: () => this.now },
      view: { update: (s) => this.states.push(s), report: (r) => this.reports.push(r),
        practice: (s) => this.practiceStates.push(s) },
      firstRevision: 1,
    });
  }

  // A controller in main mode: signed in, settings read, registration acknowledged.
  static async main(options) {
    const h = new Harness(options);
    h.ctl.start();
    await settle();
    h.ctl.setSignedIn(true);
    await settle();
    h.vk.calls.length = 0;
    h.overlay.length = 0;
    return h;
  }

  answerAction(args) {
    const queue = this.held.get(args.action);
    if (queue?.length) return queue.shift().promise;
    if (args.action === 'start_voice' || args.action === 'start_edit') {
      return result({ session_id: String(this.nextSession++) });
    }
    if (args.action === 'stop_active') return result({ stop_outcome: 'draining_started' });
    return result();
  }

  // The next dispatch of `action` waits for the returned deferred.
  hold(action) {
    const d = deferred();
    if (!this.held.has(action)) this.held.set(action, []);
    this.held.get(action).push(d);
    return d;
  }

  async advance(ms) {
    const target = this.now + ms;
    for (;;) {
      await settle();
      const due = this.timers.filter((t) => t.at <= target).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.timers = this.timers.filter((t) => t !== due);
      this.now = due.at;
      due.fn();
    }
    this.now = target;
    await settle();
  }

  async key(id, action, timestamp = this.now + 1_700_000_000_000) {
    this.vk.emit('hotkey-event', { id, action, timestamp_ms: timestamp });
    await settle();
  }

  // The runtime coordinator moves on (a newer revision each time).
  async runtime(phase, mode = null, session = null) {
    this.revision += 1;
    this.vk.emit('runtime-state-changed', snapshot({ revision: this.revision, phase, mode, session_id: session }));
    await settle();
  }

  async event(name, payload) {
    this.vk.emit(name, payload);
    await settle();
  }

  dispatched() {
    return this.vk.calls.filter((c) => c.cmd === 'dispatch_runtime_action').map((c) => c.args);
  }

  deliveries() {
    return this.vk.calls.filter((c) => c.cmd === 'inject_text' || c.cmd === 'delete_selected_text');
  }

  overlayEvents(event) { return this.overlay.filter((o) => o.event === event).map((o) => o.payload); }
  liveItems(mode) { return this.overlayEvents('overlay-live-text').filter((p) => p.mode === mode); }
}

const START_VOICE = (t) => ({ action: 'start_voice', hotkeyTimestampMs: t, requireInjectionTarget: true });
const STOP = { action: 'stop_active' };
const RESET = { action: 'force_reset' };

test('a 300 ms hold: the start carries the press time, the stop follows 800 ms after the press', async () => {
  const h = await Harness.main();
  await h.key('unified', 'pressed', 5000);
  await h.key('unified', 'released', 5300);
  assert.deepEqual(h.dispatched(), [START_VOICE(5000)]);
  await h.advance(499);
  assert.deepEqual(h.dispatched(), [START_VOICE(5000)]);
  await h.advance(1);
  assert.deepEqual(h.dispatched(), [START_VOICE(5000), STOP]);
  // A hold past 800 ms stops at once.
  const long = await Harness.main();
  await long.key('unified', 'pressed', 5000);
  await long.key('unified', 'released', 6200);
  assert.deepEqual(long.dispatched(), [START_VOICE(5000), STOP]);
});

test('a release or cancel while the start is outstanding gives one stop once the start answers', async () => {
  for (const action of ['released', 'cancelled']) {
    const h = await Harness.main();
    const start = h.hold('start_voice');
    await h.key('unified', 'pressed', 1000);
    await h.key('unified', action, 3000);
    await h.advance(3000);
    assert.deepEqual(h.dispatched(), [START_VOICE(1000)], action);
    start.resolve(result({ session_id: '4' }));
    await h.advance(3000);
    assert.deepEqual(h.dispatched(), [START_VOICE(1000), STOP], action);
  }
});

test('a start answered after the page cancelled it is stopped, or reset when that stop fails', async () => {
  for (const [stopFails, tail] of [[false, [STOP]], [true, [STOP, RESET]]]) {
    const h = await Harness.main();
    const start = h.hold('start_voice');
    await h.key('unified', 'pressed', 1000);
    await h.key('unified', 'pressed', 1500);
    assert.deepEqual(h.dispatched(), [START_VOICE(1000), RESET]);
    if (stopFails) h.hold('stop_active').reject({ kind: 'Internal' });
    start.resolve(result({ session_id: '3' }));
    await h.advance(100);
    assert.deepEqual(h.dispatched().slice(2), tail, `stop fails: ${stopFails}`);
  }
});

test('toggle mode: the first press starts, the second (starting or recording) stops, releases do nothing', async () => {
  for (const phase of ['starting', 'recording']) {
    const h = await Harness.main({ settings: { hotkey_mode: 'toggle' } });
    await h.key('unified', 'pressed', 1000);
    await h.key('unified', 'released', 1100);
    await h.runtime(phase, 'voice', '1');
    await h.key('unified', 'pressed', 3000);
    await h.key('unified', 'released', 3100);
    await h.advance(2000);
    assert.deepEqual(h.dispatched(), [START_VOICE(1000), STOP], phase);
  }
});

test('a voice press while a session is active but not stoppable resets everything', async () => {
  for (const [phase, mode] of [['processing', 'voice'], ['draining', 'voice'], ['displaying', 'edit']]) {
    const h = await Harness.main();
    await h.runtime(phase, mode, '3');
    await h.key('unified', 'pressed', 1000);
    assert.deepEqual(h.dispatched(), [RESET], `${phase}/${mode}`);
  }
});

test('a press while the runtime drains without a session waits up to 2 s, then resets; nothing starts', async () => {
  const h = await Harness.main();
  await h.runtime('draining');
  await h.key('unified', 'pressed', 1000);
  await h.advance(1950);
  assert.deepEqual(h.dispatched(), []);
  await h.advance(100);
  assert.deepEqual(h.dispatched(), [RESET]);
  // Idle within the wait: no reset, no start.
  const quiet = await Harness.main();
  await quiet.runtime('draining');
  await quiet.key('unified', 'pressed', 1000);
  await quiet.advance(500);
  await quiet.runtime('idle');
  await quiet.advance(3000);
  assert.deepEqual(quiet.dispatched(), []);
});

test('an edit press while voice records resets first, then starts the edit', async () => {
  const START_EDIT = { action: 'start_edit', hotkeyTimestampMs: 7000, hotkeyMode: 'hold', requireInjectionTarget: true };
  // The runtime records voice; and a voice start still outstanding (local intent).
  const h = await Harness.main();
  await h.runtime('recording', 'voice', '2');
  await h.key('edit', 'pressed', 7000);
  assert.deepEqual(h.dispatched(), [RESET, START_EDIT]);
  assert.deepEqual(h.overlayEvents('edit-mode-changed'), [{ isEditMode: true }]);

  const local = await Harness.main();
  local.hold('start_voice');
  await local.key('unified', 'pressed', 6000);
  await local.key('edit', 'pressed', 7000);
  assert.deepEqual(local.dispatched(), [START_VOICE(6000), RESET, START_EDIT]);
});

test('an edit release or cancel during an outstanding start acts on exactly that start\'s session', async () => {
  for (const [action, expected] of [['released', { action: 'stop_active', expectedSessionId: '12' }],
    ['cancelled', { action: 'force_reset', expectedSessionId: '12' }]]) {
    const h = await Harness.main();
    const start = h.hold('start_edit');
    await h.key('edit', 'pressed', 1000);
    await h.key('edit', action, 1500);
    assert.equal(h.dispatched().length, 1, action);
    start.resolve(result({ session_id: ' 12 ' }));
    await h.advance(1000);
    assert.deepEqual(h.dispatched().slice(1), [expected], action);
  }
});

test('an edit cancel during the preparation resets that session, whose later events change nothing', async () => {
  const h = await Harness.main();
  await h.key('edit', 'pressed', 1000);
  await h.runtime('preparing_edit', 'edit', '5');
  await h.key('edit', 'cancelled', 1200);
  assert.deepEqual(h.dispatched().slice(1), [{ action: 'force_reset', expectedSessionId: '5' }]);
  h.overlay.length = 0;
  await h.event('speech-started', { session_id: 5 });
  await h.event('stt-partial', { session_id: 5, text: 'abc' });
  await h.event('stt-final', { session_id: 5, full_text: 'abc' });
  assert.deepEqual(h.deliveries(), []);
  assert.deepEqual(h.overlay, []);
  assert.equal(h.ctl.viewState().speechPhase, 'idle');
});

test('Enter-stop on session 7 stops it by id and only its delivery presses Enter', async () => {
  const h = await Harness.main();
  await h.runtime('recording', 'voice', '7');
  await h.key('enter', 'pressed');
  assert.deepEqual(h.dispatched(), [{ action: 'stop_active', expectedSessionId: '7' }]);
  await h.event('stt-final', { session_id: 7, full_text: 'hello' });
  await h.runtime('recording', 'voice', '8');
  await h.event('stt-final', { session_id: 8, full_text: 'world' });
  assert.deepEqual(h.deliveries(), [
    { cmd: 'inject_text', args: { text: 'hello', enterAfter: true, sessionId: '7' } },
    { cmd: 'inject_text', args: { text: 'world', enterAfter: false, sessionId: '8' } },
  ]);
  // The pending Enter belongs to its session: a late final of the page's
  // previous start does not take it.
  const late = await Harness.main();
  await late.key('unified', 'pressed', 1000);
  await late.runtime('recording', 'voice', '2');
  await late.key('enter', 'pressed');
  await late.event('stt-final', { session_id: 1, full_text: 'late' });
  await late.event('stt-final', { session_id: 2, full_text: 'now' });
  assert.deepEqual(late.deliveries().map((c) => [c.args.sessionId, c.args.enterAfter]), [['1', false], ['2', true]]);
  // Enter while an edit prepares finishes it by id, with Enter after its text.
  const edit = await Harness.main();
  await edit.key('edit', 'pressed', 1000);
  await edit.runtime('preparing_edit', 'edit', '1');
  await edit.key('enter', 'pressed');
  assert.deepEqual(edit.dispatched().slice(1), [{ action: 'stop_active', expectedSessionId: '1' }]);
  await edit.event('stt-final', { session_id: 1, full_text: 'edited' });
  assert.deepEqual(edit.deliveries().map((c) => c.args), [{ text: 'edited', enterAfter: true, sessionId: '1' }]);
  // With the setting off the key does nothing.
  const off = await Harness.main({ settings: { enter_stops_recording: false } });
  await off.runtime('recording', 'voice', '7');
  await off.key('enter', 'pressed');
  assert.deepEqual(off.dispatched(), []);
});

test('the home page\'s start is recognition only: its final is shown, never delivered', async () => {
  const h = await Harness.main();
  await h.ctl.homeStart();
  assert.deepEqual(h.dispatched(), [{ action: 'start_voice', requireInjectionTarget: false }]);
  await h.event('stt-final', { session_id: 1, text: 'a note' });
  assert.deepEqual(h.deliveries(), []);
  assert.deepEqual(h.liveItems('final'),
    [{ text: 'a note', stableText: 'a note', unstableText: '', mode: 'final', session_id: '1' }]);
});

// The overlay shows one line of a final: a long one is cut to its start
// there (never inside a character), and is delivered whole.
test('a long final: the overlay is sent its start only, the delivery gets all of it', async () => {
  const rows = [
    ['short', ' 改好的文字 ', '改好的文字'],
    ['exactly the limit', 'x'.repeat(OVERLAY_FINAL_UNITS), 'x'.repeat(OVERLAY_FINAL_UNITS)],
    ['megabytes', '字'.repeat(3_000_000), '字'.repeat(OVERLAY_FINAL_UNITS)],
    ['a pair across the limit', `${'x'.repeat(OVERLAY_FINAL_UNITS - 1)}😀y`, 'x'.repeat(OVERLAY_FINAL_UNITS - 1)],
  ];
  for (const [name, text, shown] of rows) {
    const h = await Harness.main();
    await h.runtime('recording', 'edit', '3');
    await h.event('stt-final', { session_id: 3, text, full_text: text });
    assert.deepEqual(h.liveItems('final'),
      [{ text: shown, stableText: shown, unstableText: '', mode: 'final', session_id: '3' }], name);
    assert.ok(h.deliveries().length === 1 && h.deliveries()[0].args.text === text, name);
  }
});

test('equal finals within 1200 ms: one overlay item, every final delivered with its own session', async () => {
  const h = await Harness.main();
  const finals = [[0, '10', ' same '], [1000, '11', 'same'], [200, '12', 'same']];
  for (const [after, session, text] of finals) {
    await h.advance(after);
    await h.runtime('recording', 'voice', session);
    await h.event('stt-final', { session_id: Number(session), full_text: text });
  }
  assert.deepEqual(h.liveItems('final').map((p) => p.session_id), ['10', '12']);
  assert.deepEqual(h.deliveries().map((c) => c.args), [
    { text: ' same ', enterAfter: false, sessionId: '10' },
    { text: 'same', enterAfter: false, sessionId: '11' },
    { text: 'same', enterAfter: false, sessionId: '12' },
  ]);
});

test('a delete_selection result deletes only when it is a clean delete of a real selection', async () => {
  const valid = { full_text: '', action: 'delete_selection', edit_task: 'delete', edit_reason_code: 'none',
    original_text: 'old words' };
  const cases = [
    ['valid', valid, true],
    ['with a text', { ...valid, full_text: 'x' }, false],
    ['another task', { ...valid, edit_task: 'rewrite' }, false],
    ['a reason', { ...valid, edit_reason_code: 'unclear' }, false],
    ['blank original', { ...valid, original_text: '  ' }, false],
    ['no original', { ...valid, original_text: null }, false],
  ];
  for (const [name, payload, deletes] of cases) {
    const h = await Harness.main();
    await h.runtime('recording', 'edit', '3');
    await h.event('stt-final', { session_id: 3, ...payload });
    assert.deepEqual(h.deliveries(), deletes
      ? [{ cmd: 'delete_selected_text', args: { enterAfter: false, sessionId: '3' } }] : [], name);
    assert.deepEqual(h.overlayEvents('overlay-error'), deletes ? []
      : [{ session_id: '3', ttl: 2500, domain: 'edit', code: 'llm_invalid_output' }], name);
  }
});

test('edit and assistant errors of a final are shown with their ttl and nothing is delivered', async () => {
  const cases = [
    [{ edit_error: 'edit_failed', edit_reason_code: 'no_selection', full_text: 'x' },
      { session_id: '4', ttl: 2500, domain: 'edit', code: 'edit_failed', reason_code: 'no_selection' }],
    [{ assistant_error: 'assistant_unavailable', full_text: 'x' },
      { session_id: '4', ttl: 3000, domain: 'assistant', code: 'assistant_unavailable' }],
  ];
  for (const [payload, shown] of cases) {
    const h = await Harness.main();
    await h.runtime('recording', 'edit', '4');
    await h.event('stt-final', { session_id: 4, ...payload });
    assert.deepEqual(h.deliveries(), []);
    assert.deepEqual(h.overlayEvents('overlay-error'), [shown]);
    assert.deepEqual(h.reports, [shown]);
  }
});

test('an Idle of the runtime\'s own session while the mirror is starting is ignored', async () => {
  for (const [phase, after] of [['starting', 'recording'], ['recording', 'idle']]) {
    const h = await Harness.main();
    await h.key('unified', 'pressed', 1000);
    await h.runtime(phase, 'voice', '1');
    await h.event('speech-started', { session_id: 1 });
    await h.event('recording-state-changed', { type: 'Idle', session_id: 1 });
    assert.equal(h.ctl.viewState().speechPhase, after, phase);
  }
});

test('entering main mode checks the recording state and resets a session left running', async () => {
  for (const [type, sent] of [['Idle', []], ['Listening', [RESET]], ['Draining', [RESET]]]) {
    const h = new Harness({ status: { type } });
    h.ctl.start();
    await settle();
    assert.deepEqual(h.vk.commands().filter((c) => c === 'get_recording_status'), [], 'not before the login');
    h.ctl.setSignedIn(true);
    await settle();
    assert.deepEqual(h.vk.commands().filter((c) => c === 'get_recording_status'), ['get_recording_status'], type);
    assert.deepEqual(h.dispatched(), sent, type);
  }
});

test('the mirror takes snapshots in revision order only, whatever their source', async () => {
  const h = new Harness();
  h.vk.answer('get_runtime_snapshot', snapshot({ revision: 5, phase: 'recording', mode: 'voice', session_id: '1' }));
  h.ctl.start();
  await settle();
  h.ctl.setSignedIn(true);
  await settle();
  const phase = () => h.ctl.viewState().phase;
  assert.equal(phase(), 'recording');
  h.vk.emit('runtime-state-changed', snapshot({ revision: 5, phase: 'idle' }));
  assert.equal(phase(), 'recording', 'an equal revision');
  h.vk.emit('runtime-state-changed', snapshot({ revision: 6, phase: 'draining', mode: 'voice', session_id: '1' }));
  assert.equal(phase(), 'draining');
  // A command's result: older, then newer.
  h.vk.answer('dispatch_runtime_action', result({ snapshot: snapshot({ revision: 6, phase: 'idle' }) }));
  await h.ctl.homeReset();
  assert.equal(phase(), 'draining');
  h.vk.answer('dispatch_runtime_action', result({ snapshot: snapshot({ revision: 7, phase: 'idle' }) }));
  await h.ctl.homeReset();
  assert.equal(phase(), 'idle');
  h.vk.emit('runtime-state-changed', snapshot({ revision: 3, phase: 'recording' }));
  assert.equal(phase(), 'idle');
});

test('a failed command is reported once with its public code; failed key stops are silent', async () => {
  const codes = [
    [{ kind: 'UserFacing', code: 'mic_not_found', message: 'x' }, 'mic_not_found'],
    [{ kind: 'InjectionTargetUnavailable', code: 'nothing_known' }, 'text_target_unavailable'],
    [{ kind: 'InjectionAmbiguous' }, 'text_delivery_ambiguous'],
    [{ kind: 'InjectionCommitted' }, 'text_delivery_committed'],
    [{ kind: 'Injection' }, 'text_delivery_failed'],
    [{ kind: 'Network' }, 'network_unavailable'],
    [{ kind: 'Audio' }, 'audio_unavailable'],
    [{ kind: 'Auth' }, 'auth_failed'],
    [{ kind: 'Config' }, 'operation_failed'],
    [{ kind: 'Internal' }, 'operation_failed'],
    [{ kind: 'Elsewhere' }, 'recording_internal'],
    ['command dispatch_runtime_action not found', 'recording_internal'],
    [null, 'recording_internal'],
  ];
  for (const [error, code] of codes) assert.equal(errorCode(error), code, JSON.stringify(error));

  // A failed start: one report, no intent left, the stop recorded meanwhile dropped.
  const h = await Harness.main();
  const start = h.hold('start_voice');
  await h.key('unified', 'pressed', 1000);
  await h.key('unified', 'released', 2000);
  start.reject({ kind: 'Audio', code: 'audio_unavailable', message: '音频功能暂时不可用。' });
  await h.advance(1000);
  assert.deepEqual(h.dispatched(), [START_VOICE(1000)]);
  assert.deepEqual(h.overlayEvents('overlay-error'), [{ ttl: 4000, domain: 'recording', code: 'audio_unavailable' }]);
  assert.deepEqual(h.overlayEvents('edit-mode-changed'), []);
  await h.key('unified', 'pressed', 3000);
  assert.deepEqual(h.dispatched(), [START_VOICE(1000), START_VOICE(3000)], 'a new press starts again');

  // The key's stop fails: nothing shown. The home page's stop fails: shown.
  const k = await Harness.main();
  await k.key('unified', 'pressed', 1000);
  k.vk.answer('dispatch_runtime_action', () => { throw { kind: 'Internal', code: 'operation_failed' }; });
  await k.key('unified', 'released', 2000);
  await k.advance(100);
  assert.deepEqual(k.dispatched().at(-1), STOP);
  assert.deepEqual(k.overlayEvents('overlay-error'), []);
  await k.runtime('recording', 'voice', '1');
  await k.ctl.homeStop();
  assert.deepEqual(k.overlayEvents('overlay-error'), [{ ttl: 4000, domain: 'recording', code: 'operation_failed' }]);
});

test('a failed delivery clears the pending Enter, is reported with where its text is kept, and is not retried', async () => {
  const h = await Harness.main();
  h.vk.answer('inject_text', () => { throw { kind: 'UserFacing', code: 'text_delivery_stale' }; });
  await h.runtime('recording', 'voice', '6');
  await h.key('enter', 'pressed');
  await h.event('stt-final', { session_id: 6, full_text: 'once' });
  await h.advance(5000);
  assert.equal(h.deliveries().length, 1);
  const stale = { session_id: '6', ttl: 4000, domain: 'recording', code: 'text_delivery_stale' };
  assert.deepEqual(h.overlayEvents('overlay-error'), [stale]);
  assert.deepEqual(h.reports, [{ ...stale, undelivered: true }]);
  assert.equal(h.ctl.pendingEnter, null);
});

// A delivery that fails late (a long final, a busy machine) fails after its
// session is over and the page has moved on: it is said all the same, unless
// the user cancelled that session. One that got no answer may have typed.
test('a late delivery failure is reported unless its session was cancelled', async () => {
  const cases = [
    ['a newer session is running', async (h) => { await h.runtime('recording', 'voice', '8'); }, 'text_delivery_stale'],
    ['the session failed meanwhile', async (h) => {
      await h.event('recording-error', { session_id: 7, code: 'recording_timeout' });
      h.overlay.length = 0;
      h.reports.length = 0;
    }, 'text_delivery_stale'],
    ['the connection went', null, 'text_delivery_ambiguous'],
    ['the user cancelled it', async (h) => { await h.key('unified', 'pressed'); }, null],
  ];
  for (const [name, meanwhile, code] of cases) {
    const h = await Harness.main();
    const answer = deferred();
    h.vk.answer('inject_text', () => answer.promise);
    await h.runtime('recording', 'voice', '7');
    await h.event('stt-final', { session_id: 7, full_text: 'late words' });
    await meanwhile?.(h);
    await h.runtime('idle');
    answer.reject(meanwhile ? { kind: 'UserFacing', code: 'text_delivery_stale' } : 'connection closed');
    await h.advance(10);
    const expected = code ? [{ session_id: '7', ttl: 4000, domain: 'recording', code }] : [];
    assert.deepEqual(h.overlayEvents('overlay-error'), expected, name);
    assert.deepEqual(h.reports, expected.map((r) => ({ ...r, undelivered: true })), name);
  }
});

test('after an stt-error the session is reset by id; when that reset fails the page is idle all the same', async () => {
  for (const fails of [false, true]) {
    const h = await Harness.main();
    await h.key('unified', 'pressed', 1000);
    await h.runtime('recording', 'voice', '1');
    await h.event('speech-started', { session_id: 1 });
    if (fails) h.vk.answer('dispatch_runtime_action', () => { throw { kind: 'Internal' }; });
    await h.event('stt-error', { session_id: 1, message: '没有识别出有效内容。' });
    assert.deepEqual(h.dispatched().at(-1), { action: 'force_reset', expectedSessionId: '1' });
    assert.deepEqual(h.overlayEvents('overlay-error'), [{ session_id: '1', ttl: 4000, domain: 'recording',
      code: 'recognition_failed' }], `one report (reset fails: ${fails})`);
    if (fails) assert.equal(h.ctl.viewState().speechPhase, 'idle');
  }
});

test('events without a session, of a foreign session or of a blocked one change nothing', async () => {
  const cases = [
    ['no session', { full_text: 'x' }],
    ['empty session', { session_id: '  ', full_text: 'x' }],
    ['foreign session', { session_id: 99, full_text: 'x' }],
  ];
  for (const [name, payload] of cases) {
    const h = await Harness.main();
    await h.runtime('recording', 'voice', '2');
    h.overlay.length = 0;
    for (const event of ['speech-started', 'stt-partial', 'stt-final', 'stt-error', 'recording-error']) {
      await h.event(event, payload);
    }
    assert.deepEqual(h.deliveries(), [], name);
    assert.deepEqual(h.overlay, [], name);
    assert.deepEqual(h.dispatched(), [], name);
  }
  // Blocked: the session the page cancelled, until another one reaches Listening.
  const h = await Harness.main();
  await h.key('unified', 'pressed', 1000);
  await h.runtime('processing', 'voice', '1');
  await h.key('unified', 'pressed', 2000);
  await h.event('stt-final', { session_id: 1, full_text: 'late' });
  assert.deepEqual(h.deliveries(), []);
  await h.runtime('recording', 'voice', '2');
  await h.event('recording-state-changed', { type: 'Listening', session_id: 2 });
  await h.event('stt-final', { session_id: 2, full_text: 'new' });
  assert.deepEqual(h.deliveries().map((c) => c.args.sessionId), ['2']);
});

test('partial results reach the overlay once per change, only with the overlay and its preview on', async () => {
  const h = await Harness.main();
  await h.runtime('recording', 'voice', '2');
  await h.event('stt-partial', { session_id: 2, stableText: 'ab', unstableText: 'c' });
  await h.event('stt-delta', { session_id: 2, stable_text: 'ab', unstable_text: 'c' });
  await h.event('stt-partial', { session_id: 2, text: '' });
  await h.event('stt-delta', { session_id: 2, delta: 'abcd' });
  assert.deepEqual(h.liveItems('partial'), [
    { text: 'abc', stableText: 'ab', unstableText: 'c', mode: 'partial', session_id: '2' },
    { text: 'abcd', stableText: '', unstableText: 'abcd', mode: 'partial', session_id: '2' },
  ]);
  const off = await Harness.main({ settings: { overlay_live_preview: false } });
  await off.runtime('recording', 'voice', '2');
  await off.event('stt-partial', { session_id: 2, text: 'abc' });
  await off.event('stt-final', { session_id: 2, text: 'abc' });
  assert.deepEqual(off.overlayEvents('overlay-live-text'), []);
  assert.equal(off.deliveries().length, 1);
});

// The page reads a burst faster than it draws: the final behind 700 long
// partials is delivered at once, with one draw and one overlay item for the
// texts it replaces, never a partial after it.
test('a burst of partials: the newest is drawn and passed on, one at a time, and the final goes straight through', async () => {
  const h = await Harness.main();
  const sending = [];
  h.ctl.emitToFn = (label, event, payload) => {
    h.overlay.push({ label, event, payload });
    const d = deferred();
    sending.push(d);
    return d.promise;
  };
  await h.runtime('recording', 'voice', '3');
  h.states.length = 0;
  const burst = async (from, count) => {
    for (let i = from; i < from + count; i += 1) await h.event('stt-partial', { session_id: 3, text: `partial ${i}` });
  };
  await burst(0, 350);
  assert.deepEqual(h.liveItems('partial').map((p) => p.text), ['partial 0']);
  assert.deepEqual(h.states, [], 'the runtime\'s change was drawn just now');
  await h.advance(PARTIAL_DRAW_MS);
  assert.deepEqual(h.states.map((s) => s.partialPreview), ['partial 349']);
  // The overlay took the first: the newest waiting goes next, the rest never.
  sending.shift().resolve();
  await settle();
  await burst(350, 350);
  assert.deepEqual(h.liveItems('partial').map((p) => p.text), ['partial 0', 'partial 349']);
  await h.advance(PARTIAL_DRAW_MS);
  assert.deepEqual(h.states.map((s) => s.partialPreview), ['partial 349', 'partial 699']);

  await burst(700, 5);
  await h.event('stt-final', { session_id: 3, text: 'the final' });
  assert.deepEqual(h.deliveries().map((c) => c.args), [{ text: 'the final', enterAfter: false, sessionId: '3' }]);
  for (const d of sending.splice(0)) d.resolve();
  await h.advance(PARTIAL_DRAW_MS);
  assert.deepEqual(h.overlayEvents('overlay-live-text').map((p) => `${p.mode} ${p.text}`),
    ['partial partial 0', 'partial partial 349', 'final the final']);
  assert.deepEqual(h.states.map((s) => s.partialPreview), ['partial 349', 'partial 699', '']);
  assert.equal(h.deliveries().length, 1);
});

test('hotkey events count only once the current registration is acknowledged', async () => {
  const h = new Harness();
  const ack = deferred();
  h.vk.answer('sync_hotkey_registration', () => ack.promise);
  h.ctl.start();
  await settle();
  h.ctl.setSignedIn(true);
  await settle();
  const sync = h.vk.calls.find((c) => c.cmd === 'sync_hotkey_registration');
  assert.deepEqual(sync.args, { revision: 1, enabled: true, configs: [
    { id: 'unified', spec: { type: 'SingleModifier', key: 'RightMeta' }, need_release: true },
    { id: 'enter', spec: { type: 'Combo', modifiers: [], key: 'Return' }, need_release: false },
    { id: 'edit', spec: { type: 'SingleModifier', key: 'AltGr' }, need_release: true },
  ] });
  await h.key('unified', 'pressed', 1000);
  assert.deepEqual(h.dispatched(), []);
  ack.resolve({ status: 'applied', requestedRevision: 1, appliedRevision: 1, enabled: true, configCount: 3 });
  await settle();
  await h.key('unified', 'pressed', 2000);
  assert.deepEqual(h.dispatched(), [START_VOICE(2000)]);
  // New settings: a new revision, unacknowledged until answered.
  h.vk.answer('sync_hotkey_registration', () => new Promise(() => {}));
  h.vk.emit('app-settings-changed', { ...SETTINGS, settings_revision: 2, edit_hotkey: '' });
  await settle();
  assert.deepEqual(h.vk.calls.filter((c) => c.cmd === 'sync_hotkey_registration').at(-1).args.revision, 2);
  await h.key('unified', 'released', 3000);
  assert.deepEqual(h.dispatched(), [START_VOICE(2000)]);
});

test('registrations by mode and hotkey texts as gestures', () => {
  assert.equal(registrationConfigs('main', null), null);
  assert.equal(registrationConfigs('none', SETTINGS), null);
  assert.deepEqual(registrationConfigs('practice', SETTINGS).map((c) => c.id), ['unified']);
  assert.deepEqual(registrationConfigs('main', { ...SETTINGS, edit_hotkey: 'RightMeta' }).map((c) => c.id),
    ['unified', 'enter'], 'one hotkey twice: the first wins');
  assert.deepEqual(registrationConfigs('main', { ...SETTINGS, enter_hotkey: ' ' }).map((c) => c.id), ['unified', 'edit']);
  assert.deepEqual(registrationConfigs('main', { ...SETTINGS, edit_hotkey: 'MetaRight', enter_hotkey: 'Cmd+K' })
    .map((c) => c.id), ['unified'], 'one gesture in two spellings: the first wins; a name the engine does not know: left out');
  // Modifier keys by their canonical names (the engine matches those alone), a
  // combination's names as written; what the core would not store matches no key.
  const specs = [
    ['RightMeta', { type: 'SingleModifier', key: 'RightMeta' }],
    [' MetaRight ', { type: 'SingleModifier', key: 'RightMeta' }],
    ['Ctrl', { type: 'SingleModifier', key: 'LeftControl' }],
    ['DoubleTap:RightMeta', { type: 'DoubleTap', key: 'RightMeta', threshold_ms: 300 }],
    ['doubletap: ShiftLeft', { type: 'DoubleTap', key: 'LeftShift', threshold_ms: 300 }],
    ['CmdOrCtrl+Shift+K', { type: 'Combo', modifiers: ['CmdOrCtrl', 'Shift'], key: 'K' }],
    ['Ctrl + Space', { type: 'Combo', modifiers: ['Ctrl'], key: 'Space' }],
    ['Alt+F5', { type: 'Combo', modifiers: ['Alt'], key: 'F5' }],
    ['Enter', { type: 'Combo', modifiers: [], key: 'Return' }],
    ['', null], ['+', null], ['doubletap:', null], ['metaright', null], ['option', null], ['Cmd+Shift+k', null],
    ['Alt+f5', null],
  ];
  for (const [text, spec] of specs) assert.deepEqual(hotkeySpec(text), spec, text);
});

test('retry delays of the mirror set-up and of attaching the listeners', async () => {
  assert.deepEqual([0, 1, 2, 5, 6, 16, 40].map(setupRetryDelay), [100, 200, 400, 3200, 5000, 5000, 5000]);
  assert.deepEqual([0, 1, 2, 3, 9].map(listenerRetryDelay), [200, 500, 1000, 2000, 2000]);

  const h = new Harness();
  let failures = 3;
  h.vk.answer('get_runtime_snapshot', () => {
    if (failures-- > 0) throw new Error('not yet');
    return snapshot({ revision: 2, phase: 'recording', mode: 'voice', session_id: '1' });
  });
  const readAt = [];
  const invoke = h.vk.invoke.bind(h.vk);
  h.vk.invoke = (cmd, args) => {
    if (cmd === 'get_runtime_snapshot') readAt.push(h.now);
    return invoke(cmd, args);
  };
  h.ctl.start();
  await h.advance(10000);
  assert.deepEqual(readAt, [0, 100, 300, 700]);
  assert.equal(h.ctl.viewState().phase, 'recording');

  const l = new Harness({ listenFailures: { 'recording-state-changed': 4 } });
  l.ctl.start();
  await l.advance(10000);
  const attempts = l.listenedAt.filter(([e]) => e === 'recording-state-changed').map(([, at]) => at);
  assert.deepEqual(attempts, [0, 200, 700, 1700, 3700]);
  l.ctl.setSignedIn(true);
  await settle();
  assert.ok(l.vk.calls.some((c) => c.cmd === 'sync_hotkey_registration'), 'settings read after the listeners');
});

test('the practice buffer keeps four sessions of 64 events, dropping the oldest', () => {
  const b = new PracticeBuffer();
  for (const s of ['1', '2', '3', '4', '5']) b.push(s, s);
  assert.deepEqual([...b.sessions.keys()], ['2', '3', '4', '5']);
  for (let i = 0; i < 65; i += 1) b.push('5', i);
  const kept = b.take('5');
  assert.equal(kept.length, 64);
  assert.deepEqual([kept[0], kept.at(-1)], [1, 64]);
  assert.equal(b.sessions.size, 0, 'taking a session discards the rest');
});

test('practice in toggle mode: letting the key go keeps recording, the next press stops, the result stays', async () => {
  const h = await Harness.main({ settings: { hotkey_mode: 'toggle' } });
  assert.equal(await h.ctl.enterPractice(), true);
  await settle();
  await h.key('unified', 'pressed', 1000);
  await h.key('unified', 'released', 1100);
  await h.advance(2000);
  assert.deepEqual(h.dispatched(), [{ action: 'start_voice', requireInjectionTarget: false }]);
  assert.equal(h.practiceStates.at(-1).phase, 'recording');
  await h.key('unified', 'pressed', 4000);
  await h.key('unified', 'released', 4100);
  await h.advance(2000);
  assert.deepEqual(h.dispatched().slice(1), [{ action: 'stop_active', expectedSessionId: '1' }]);
  // The end of speech announced after the final leaves the result shown.
  await h.event('stt-final', { session_id: '1', full_text: 'practised' });
  await h.event('speech-ended', { session_id: '1' });
  await h.event('recording-state-changed', { type: 'Idle', session_id: '1' });
  assert.deepEqual(h.practiceStates.at(-1), { ready: true, phase: 'done', text: 'practised' });
});

test('onboarding practice: the runtime must be idle, events of the start are replayed, nothing is delivered', async () => {
  // Not idle even after one reset: not ready, and presses do nothing.
  const busy = await Harness.main();
  busy.vk.answer('get_runtime_snapshot', snapshot({ revision: 9, phase: 'draining', mode: 'voice', session_id: '3' }));
  assert.equal(await busy.ctl.enterPractice(), false);
  assert.deepEqual(busy.dispatched(), [RESET]);
  await busy.key('unified', 'pressed', 1000);
  assert.deepEqual(busy.dispatched(), [RESET]);

  const h = await Harness.main();
  assert.equal(await h.ctl.enterPractice(), true);
  assert.deepEqual(h.vk.calls.filter((c) => c.cmd === 'sync_hotkey_registration').at(-1).args.configs.map((c) => c.id),
    ['unified']);
  await settle();
  const start = h.hold('start_voice');
  await h.key('unified', 'pressed', 1000);
  await h.key('unified', 'released', 1200);
  await h.event('speech-started', { session_id: 21 });
  await h.event('stt-partial', { session_id: 21, text: 'prac' });
  await h.event('stt-partial', { session_id: 20, text: 'someone else' });
  start.resolve(result({ session_id: null, snapshot: snapshot({ revision: 30, phase: 'starting', mode: 'voice',
    session_id: '21' }) }));
  await settle();
  assert.deepEqual(h.dispatched(), [{ action: 'start_voice', requireInjectionTarget: false }]);
  assert.deepEqual(h.practiceStates.at(-1), { ready: true, phase: 'recording', text: '', preview: 'prac' });
  // The release during the start stops 600 ms later (800 − 200 held).
  await h.advance(599);
  assert.equal(h.dispatched().length, 1);
  await h.advance(1);
  assert.deepEqual(h.dispatched()[1], { action: 'stop_active', expectedSessionId: '21' });
  await h.event('stt-final', { session_id: 20, full_text: 'someone else' });
  await h.event('stt-final', { session_id: 21, full_text: ' practised ' });
  assert.deepEqual(h.practiceStates.at(-1), { ready: true, phase: 'done', text: 'practised' });
  assert.deepEqual(h.deliveries(), []);
  // Leaving resets the practice session and brings the main registration back.
  h.ctl.leavePractice();
  await settle();
  assert.deepEqual(h.dispatched()[2], { action: 'force_reset', expectedSessionId: '21' });
  assert.deepEqual(h.vk.calls.filter((c) => c.cmd === 'sync_hotkey_registration').at(-1).args.configs.map((c) => c.id),
    ['unified', 'enter', 'edit']);
});
