// The overlay page's protocol without a page: the retry rule, the renderer
// token, stale demands, paint acknowledgements and their retries, the preview's
// hide timer, the forced reset and the window revisions of each epoch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge } from './fake_bridge.mjs';
import { createOverlayProtocol, makeRendererToken, retryDelayMs, shouldLogAttempt }
  from '../../pages/js/overlay_protocol.js';

const settle = async (turns = 20) => {
  for (let i = 0; i < turns; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

function fakeTimers() {
  const t = {
    slept: [],
    timers: new Map(),
    nextId: 1,
    sleep(ms) { t.slept.push(ms); return new Promise((resolve) => setImmediate(resolve)); },
    setTimer(fn, ms) { const id = t.nextId++; t.timers.set(id, { fn, ms }); return id; },
    clearTimer(id) { t.timers.delete(id); },
    fire(id) { const entry = t.timers.get(id); t.timers.delete(id); entry.fn(); },
  };
  return t;
}

function fakeSurface() {
  let revealed = false;
  return {
    mount() {}, render() {},
    async close() { revealed = false; }, async closed() {},
    async reveal() { revealed = true; }, revealed: () => revealed,
    async viewportMatches() {}, async pointerReady() {},
    errorSizeClass: () => 'wide-error-2',
  };
}

const requestOf = (args) => args.request;

// A native side that answers every step as a well-behaved host would.
function nativeSide({ epoch = 1, confirm = () => ({ status: 'accepted' }) } = {}) {
  const bridge = new FakeBridge({
    write_diagnostic_log: null,
    begin_overlay_window_session: { epoch },
    get_app_settings: { settings: { overlay_anchor_mode: 'fixed', overlay_position: 'bottom' } },
    get_runtime_snapshot: { phase: 'idle', session_id: null },
    mark_overlay_renderer_ready: (a) => ({ epoch: a.request.epoch, status: 'ready' }),
    quiesce_overlay_window_state: (a) => ({ ...stamp(a), status: 'quiesced' }),
    prepare_overlay_window_state: (a) => ({ ...stamp(a), status: requestOf(a).visible ? 'prepared' : 'hidden',
      viewportRoundingTolerance: requestOf(a).visible ? 1 : null }),
    present_overlay_window_state: (a) => ({ ...stamp(a), status: 'presented' }),
    validate_overlay_window_presentation: (a) => ({ epoch: requestOf(a).epoch, revision: requestOf(a).revision,
      status: 'valid', scaleGeneration: 0 }),
    activate_overlay_window_input: (a) => ({ ...stamp(a), status: 'activated' }),
    confirm_overlay_display_painted: (a) => ({ requestId: requestOf(a).requestId, epoch: requestOf(a).epoch,
      revision: requestOf(a).revision, scaleGeneration: 0, ...confirm(requestOf(a)) }),
  });
  return bridge;
}
const stamp = (a) => ({ epoch: a.request.epoch, revision: a.request.revision, viewportRoundingTolerance: null,
  scaleGeneration: 0 });

const logs = (bridge) => bridge.calls.filter((c) => c.cmd === 'write_diagnostic_log').map((c) => c.args.message);
const calls = (bridge, cmd) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args.request);

async function booted(bridge, timers = fakeTimers()) {
  const protocol = createOverlayProtocol({ bridge, timers, surface: fakeSurface(), storage: null,
    cryptoSource: { randomUUID: () => 'token-1' } });
  await protocol.boot();
  await settle();
  return { protocol, timers };
}

const preview = (over = {}) => ({ requestId: 1, epoch: 1, kind: 'preview', ttlMs: 2000, recoveryCount: 0,
  sessionId: null, ...over });

test('retries wait 100, 200, 400, 800, 1600, 3200, then 5000 ms and log attempts 1, 5, 10, 20', async () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 7, 30].map(retryDelayMs), [100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000]);
  const bridge = nativeSide();
  let failures = 21;
  bridge.answer('begin_overlay_window_session', () => {
    if (failures-- > 0) throw 'shell busy';
    return { epoch: 1 };
  });
  const { timers } = await booted(bridge);
  assert.deepEqual(timers.slept.slice(0, 8), [100, 200, 400, 800, 1600, 3200, 5000, 5000]);
  const failed = logs(bridge).filter((l) => l.includes('overlay session begin failed'));
  assert.deepEqual(failed.map((l) => l.match(/attempt=(\d+)/)[1]), ['1', '5', '10', '20']);
  assert.equal(failed[0], '[frontend:waveform] overlay session begin failed attempt=1 next_delay_ms=100 error=shell busy');
  assert.ok([1, 5, 10, 20, 30, 40].every(shouldLogAttempt) && ![2, 4, 6, 11, 25].some(shouldLogAttempt));
  assert.ok(logs(bridge).includes('[frontend:waveform] renderer ready epoch=1'));
});

test('the renderer token is a UUID, or four 32-bit words in hex where that is missing', () => {
  assert.equal(makeRendererToken({ randomUUID: () => '1b4e28ba-2fa1-41d2-883f-0016d3cca427' }),
    '1b4e28ba-2fa1-41d2-883f-0016d3cca427');
  const words = [0x1, 0xdeadbeef, 0xffffffff, 0];
  const token = makeRendererToken({ getRandomValues: (a) => { a.set(words); return a; } });
  assert.equal(token, '00000001-deadbeef-ffffffff-00000000');
});

test('an ignored ready report is retried until the native side answers ready', async () => {
  const bridge = nativeSide();
  let ignored = 2;
  bridge.answer('mark_overlay_renderer_ready', (a) => ({ epoch: a.request.epoch, status: ignored-- > 0 ? 'ignored' : 'duplicate' }));
  await booted(bridge);
  assert.equal(calls(bridge, 'mark_overlay_renderer_ready').length, 3);
  assert.ok(logs(bridge).some((l) => l.includes('renderer ready ACK failed epoch=1 attempt=1 next_delay_ms=100 error=ignored')));
});

test('a demand of another epoch is never shown or acknowledged', async () => {
  const bridge = nativeSide();
  await booted(bridge);
  bridge.emit('overlay-display-request', preview({ epoch: 2, requestId: 7 }));
  await settle();
  assert.equal(calls(bridge, 'confirm_overlay_display_painted').length, 0);
  assert.ok(logs(bridge).includes('[frontend:waveform] ignored stale display request request_id=7 epoch=2 current_epoch=1'));
  assert.ok(calls(bridge, 'quiesce_overlay_window_state').every((r) => r.visible === false));
});

test('not_presented is retried; a painted preview hides max(250, ttlMs) after its acknowledgement', async () => {
  for (const [ttl, hideAfter] of [[100, 250], [2000, 2000]]) {
    let early = 2;
    const bridge = nativeSide({ confirm: () => ({ status: early-- > 0 ? 'not_presented' : 'accepted' }) });
    const { protocol, timers } = await booted(bridge);
    timers.slept.length = 0;
    bridge.emit('overlay-display-request', preview({ ttlMs: ttl }));
    await settle();
    const acks = calls(bridge, 'confirm_overlay_display_painted');
    assert.equal(acks.length, 3);
    assert.deepEqual(timers.slept.slice(-2), [100, 200]);
    const visible = calls(bridge, 'quiesce_overlay_window_state').at(-1);
    assert.equal(visible.visible, true);
    assert.deepEqual(acks[2], { rendererToken: 'token-1', epoch: 1, revision: visible.revision, requestId: 1,
      scaleGeneration: 0 });
    assert.equal(protocol.state.demand, null);
    const [[id, hide]] = [...timers.timers.entries()];
    assert.equal(hide.ms, hideAfter);
    timers.fire(id);
    await settle();
    assert.equal(calls(bridge, 'quiesce_overlay_window_state').at(-1).visible, false, 'hidden again');
  }
});

test('a runtime overlay has no hide timer and waits for its session', async () => {
  const bridge = nativeSide();
  const { protocol, timers } = await booted(bridge);
  bridge.emit('overlay-display-request', preview({ kind: 'runtime', ttlMs: 0, sessionId: 5 }));
  await settle();
  assert.ok(logs(bridge).some((l) => l.includes('runtime display demand awaiting matching session request_id=1 demand_session=5 current_session=none')));
  assert.equal(calls(bridge, 'confirm_overlay_display_painted').length, 0);
  // The previous recording still shows: not yet this demand's.
  bridge.emit('runtime-state-changed', { phase: 'processing', session_id: 4 });
  await settle();
  assert.equal(calls(bridge, 'confirm_overlay_display_painted').length, 0);
  bridge.emit('runtime-state-changed', { phase: 'recording', session_id: 5 });
  await settle();
  assert.equal(calls(bridge, 'confirm_overlay_display_painted').length, 1);
  assert.equal(protocol.state.trackedSession, 5);
  assert.equal(timers.timers.size, 0);
});

test('a forced reset drops the demand, which is then never acknowledged', async () => {
  const bridge = nativeSide();
  await booted(bridge);
  let release;
  bridge.answer('prepare_overlay_window_state', (a) => new Promise((resolve) => {
    release = () => resolve({ ...stamp(a), status: 'prepared', viewportRoundingTolerance: 1 });
  }));
  bridge.emit('overlay-display-request', preview({ requestId: 3 }));
  await settle();
  bridge.emit('overlay-force-reset', null);
  release();
  await settle();
  assert.equal(calls(bridge, 'confirm_overlay_display_painted').length, 0);
});

test('a repeated cancellation changes nothing the second time', async () => {
  const bridge = nativeSide({ confirm: () => ({ status: 'not_presented' }) });
  const { protocol } = await booted(bridge);
  bridge.emit('overlay-display-request', preview({ requestId: 4 }));
  await settle(3);
  const cancel = { requestId: 4, epoch: 1, kind: 'preview', sessionId: null, reason: 'superseded' };
  bridge.emit('overlay-display-cancelled', cancel);
  bridge.emit('overlay-display-cancelled', cancel);
  await settle();
  assert.equal(protocol.state.demand, null);
  assert.equal(logs(bridge).filter((l) => l.includes('display demand cancelled request_id=4 epoch=1 reason=superseded')).length, 1);
});

test('window revisions start at 0 in each epoch and rise with each transaction', async () => {
  const first = nativeSide({ epoch: 1 });
  await booted(first);
  first.emit('overlay-display-request', preview());
  await settle();
  assert.deepEqual([...new Set(calls(first, 'quiesce_overlay_window_state').map((r) => r.revision))], [0, 1]);
  const second = nativeSide({ epoch: 2 });
  await booted(second);
  assert.deepEqual(calls(second, 'quiesce_overlay_window_state').map((r) => [r.epoch, r.revision]), [[2, 0]]);
});

test('the settings preview runs only when enabled, one at a time, and shows a code only when it is one', async () => {
  const { createOverlayPreview, previewFailureText, ENABLE_FIRST_TEXT } = await import('../../pages/js/overlay_preview.js');
  const shown = [];
  let enabled = false;
  let answer;
  const bridge = new FakeBridge({ write_diagnostic_log: null,
    request_overlay_preview: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
  const preview = createOverlayPreview({ vk: bridge, enabled: () => enabled, show: (t) => shown.push(t) });
  await preview();
  assert.deepEqual(shown, [ENABLE_FIRST_TEXT]);
  assert.equal(bridge.commands().length, 0);
  enabled = true;
  const first = preview();
  const second = await preview();
  assert.equal(second, null, 'one at a time');
  assert.deepEqual(bridge.calls.filter((c) => c.cmd === 'request_overlay_preview').map((c) => c.args), [{ ttlMs: 2000 }]);
  answer.reject({ code: 'OVERLAY_RENDERER_NOT_READY', detail: 'overlay renderer did not become ready within 5000ms' });
  assert.equal(await first, null);
  assert.equal(shown.at(-1), '悬浮窗预览失败（OVERLAY_RENDERER_NOT_READY）');
  assert.equal(bridge.calls.at(-1).args.message,
    '[frontend:settings] overlay preview failed: overlay renderer did not become ready within 5000ms');
  for (const [code, withCode] of [['AB', false], ['ABC', true], ['aBC', false], ['A'.repeat(64), true], ['A'.repeat(65), false], [7, false]])
    assert.equal(previewFailureText({ code }).includes('（'), withCode, String(code));
});

test('a dragged overlay keeps its last position 300 ms after the last move and asks for it next time', async () => {
  const bridge = nativeSide();
  const stored = new Map();
  const storage = { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) };
  const timers = fakeTimers();
  const protocol = createOverlayProtocol({ bridge, timers, surface: fakeSurface(), storage,
    cryptoSource: { randomUUID: () => 'token-1' } });
  await protocol.boot();
  await settle();
  const geometry = (x, y) => ({ position: { x, y }, size: { width: 160, height: 96 }, scaleFactor: 2 });
  bridge.emit('shell:window-geometry', geometry(10, 20));
  assert.equal(timers.timers.size, 0, 'a move without a drag is not stored');
  protocol.startDrag();
  bridge.emit('shell:window-geometry', geometry(30, 40));
  bridge.emit('shell:window-geometry', geometry(50, 60));
  const pending = [...timers.timers.entries()];
  assert.equal(pending.length, 1, 'each move restarts the wait');
  assert.equal(pending[0][1].ms, 300);
  timers.fire(pending[0][0]);
  assert.deepEqual(JSON.parse(stored.get('overlayCustomPosition')),
    { schemaVersion: 1, userPlaced: true, x: 50, y: 60, width: 160, height: 96 });
  bridge.emit('overlay-display-request', preview());
  await settle();
  assert.deepEqual(calls(bridge, 'prepare_overlay_window_state').at(-1).customPosition,
    { x: 50, y: 60, width: 160, height: 96 });
});
