// The overlay page's side of the display protocol: one renderer token per
// document, the renderer session and its epoch, the ready report, the window
// state transaction (quiesce, prepare, present, validate, activate) for each
// window state the page needs, and the paint acknowledgement of each display
// demand. Every protocol call is repeated until it succeeds or the state it
// served has changed.
//
// createOverlayProtocol takes the bridge ({invoke, listen}), a timer source
// ({sleep(ms) → Promise, setTimer(fn, ms) → id, clearTimer(id)}), the surface
// the page draws on (overlay_view.js, or a stand-in in tests), a storage for
// the custom position and a crypto source for the token.

export const SIZE_CLASSES = Object.freeze({
  compact: { width: 80, height: 48 },
  'wide-single': { width: 304, height: 48 },
  'wide-error-2': { width: 304, height: 49 },
  'wide-error-3': { width: 304, height: 65 },
});

export const CUSTOM_POSITION_KEY = 'overlayCustomPosition';
const RETRYABLE_PAINT = new Set(['not_ready', 'not_presented', 'native_host_invalid', 'scale_reconciling']);
const BUSY_PHASES = new Set(['preparing_edit', 'starting', 'recording', 'draining', 'processing']);
const ACTIVATE_DELAYS = [100, 200, 400, 800];
const CUSTOM_POSITION_DEBOUNCE_MS = 300;
const LOG_LIMIT = 4000;

// The wait before retry number k (0 after the first failure).
export function retryDelayMs(k) {
  return Math.min(5000, 100 * 2 ** Math.min(k, 16));
}

// Failures are logged for the attempts numbered 1, 5, 10, 20, 30, …
export function shouldLogAttempt(attempt) {
  return attempt === 1 || attempt === 5 || (attempt >= 10 && attempt % 10 === 0);
}

export function makeRendererToken(cryptoSource) {
  if (typeof cryptoSource?.randomUUID === 'function') return cryptoSource.randomUUID();
  const words = new Uint32Array(4);
  cryptoSource.getRandomValues(words);
  return [...words].map((w) => w.toString(16).padStart(8, '0')).join('-');
}

export function pageLogLine(page, text) {
  return `[frontend:${page}] ${text}`.slice(0, LOG_LIMIT);
}

const errorText = (e) => (typeof e === 'string' ? e : (e?.message ?? JSON.stringify(e)));

export function createOverlayProtocol({ bridge, timers, surface, storage = null, cryptoSource = globalThis.crypto, page = 'waveform' }) {
  const token = makeRendererToken(cryptoSource);
  const st = {
    epoch: null,
    readyEpoch: null,
    demand: null,
    trackedSession: null,
    nextRevision: 0,
    presented: null,
    hideTimer: null,
    previewVisible: false,
    runtime: { phase: 'idle', session_id: null },
    settings: { overlay_anchor_mode: 'fixed', overlay_position: 'bottom', overlay_enabled: true },
    liveText: null,
    error: null,
    errorTimer: null,
    listenersReady: false,
    settingsLoaded: false,
    snapshotLoaded: false,
    txn: null,
    scaleGeneration: 0,
    geometryTimer: null,
    dragging: false,
  };

  function log(text) {
    Promise.resolve()
      .then(() => bridge.invoke('write_diagnostic_log', { message: pageLogLine(page, text) }))
      .catch(() => {});
  }

  // Repeats `call` until it answers {ok: true, value} or `relevant()` turns false.
  async function retry(call, relevant, describeFailure) {
    for (let attempt = 1; ; attempt += 1) {
      if (!relevant()) return { abandoned: true };
      let failure;
      try {
        const outcome = await call();
        if (outcome.ok) return { value: outcome.value };
        failure = outcome.error;
      } catch (e) {
        failure = e;
      }
      const delay = retryDelayMs(attempt - 1);
      if (shouldLogAttempt(attempt)) log(describeFailure(attempt, delay, errorText(failure)));
      await timers.sleep(delay);
    }
  }

  const ok = (value) => ({ ok: true, value });
  const notOk = (error) => ({ ok: false, error });

  // ---------------------------------------------------------------- what to show

  function customPosition() {
    if (!storage) return null;
    try {
      const stored = JSON.parse(storage.getItem(CUSTOM_POSITION_KEY) ?? 'null');
      if (stored?.schemaVersion !== 1 || stored.userPlaced !== true) return null;
      if (!Number.isFinite(stored.x) || !Number.isFinite(stored.y)) return null;
      return { x: stored.x, y: stored.y, width: stored.width ?? null, height: stored.height ?? null };
    } catch {
      return null;
    }
  }

  function runtimeShowing() {
    return BUSY_PHASES.has(st.runtime.phase);
  }

  function desired() {
    const visible = st.previewVisible || runtimeShowing() || st.error !== null;
    let sizeClass = 'compact';
    if (st.error) sizeClass = surface.errorSizeClass(st.error);
    else if (st.liveText && runtimeShowing()) sizeClass = 'wide-single';
    return {
      visible,
      sizeClass,
      anchorMode: st.settings.overlay_anchor_mode ?? 'fixed',
      position: st.settings.overlay_position ?? 'bottom',
      customPosition: customPosition(),
    };
  }

  function render() {
    surface.render({
      preview: st.previewVisible,
      phase: st.runtime.phase,
      liveText: runtimeShowing() ? st.liveText : null,
      error: st.error,
    });
  }

  // ---------------------------------------------------------------- window state transactions

  function update() {
    render();
    if (st.epoch === null) return;
    const want = desired();
    const key = JSON.stringify(want);
    if (st.txn && st.txn.epoch === st.epoch && st.txn.key === key) return;
    startTransaction(want, key);
  }

  function startTransaction(want, key, scaleGeneration = st.scaleGeneration) {
    const txn = { epoch: st.epoch, revision: st.nextRevision, key, want, scaleGeneration };
    st.nextRevision += 1;
    st.txn = txn;
    st.presented = null;
    runTransaction(txn);
  }

  const current = (txn) => st.txn === txn && st.epoch === txn.epoch;

  function requestOf(txn, scaleGeneration) {
    return {
      epoch: txn.epoch,
      revision: txn.revision,
      visible: txn.want.visible,
      sizeClass: txn.want.sizeClass,
      anchorMode: txn.want.anchorMode,
      position: txn.want.position,
      customPosition: txn.want.customPosition,
      scaleGeneration,
    };
  }

  class Abandon extends Error {}

  async function step(txn, command, request) {
    const reply = await bridge.invoke(command, { request });
    if (!current(txn)) throw new Abandon();
    return reply;
  }

  async function runTransaction(txn) {
    let nativeDone = false;
    let scaleGeneration = txn.scaleGeneration;
    for (let attempt = 1; ; attempt += 1) {
      if (!current(txn)) return;
      let stage = nativeDone ? 'renderer_observation' : 'native_stage';
      try {
        if (!nativeDone) {
          await surface.close();
          const q = await step(txn, 'quiesce_overlay_window_state', requestOf(txn, scaleGeneration));
          if (q.status === 'ignored') return;
          if (q.status !== 'quiesced') throw new Error(`quiesce answered ${q.status}`);
          await surface.closed();
          if (!current(txn)) return;
          const p = await step(txn, 'prepare_overlay_window_state', requestOf(txn, scaleGeneration));
          if (p.status === 'ignored') return;
          if (!txn.want.visible || p.status === 'hidden') return;
          if (p.status !== 'prepared' && p.status !== 'presented') throw new Error(`prepare answered ${p.status}`);
          if (!Number.isInteger(p.scaleGeneration) || p.scaleGeneration < 0) throw new Error('prepare answered no scale generation');
          const tolerance = p.viewportRoundingTolerance;
          if (!Number.isInteger(tolerance) || tolerance < 1 || tolerance > 4) throw new Error('prepare answered no rounding tolerance');
          scaleGeneration = p.scaleGeneration;
          await surface.viewportMatches(SIZE_CLASSES[txn.want.sizeClass], tolerance);
          if (!current(txn)) return;
          if (p.status === 'prepared') {
            const pr = await step(txn, 'present_overlay_window_state', requestOf(txn, scaleGeneration));
            if (pr.status === 'ignored') return;
            if (pr.status !== 'presented') throw new Error(`present answered ${pr.status}`);
          }
          nativeDone = true;
        }
        stage = 'renderer_observation';
        await surface.reveal();
        if (!current(txn)) return;
        const v = await step(txn, 'validate_overlay_window_presentation', requestOf(txn, scaleGeneration));
        if (v.status === 'ignored') return;
        if (v.status === 'scale_reconciling') throw new Error('validate answered scale_reconciling');
        if (v.status === 'scale_invalid' || (v.status === 'valid' && v.scaleGeneration !== scaleGeneration)) {
          await requiesce(txn);
          st.scaleGeneration = v.scaleGeneration;
          if (current(txn)) startTransaction(txn.want, txn.key, v.scaleGeneration);
          return;
        }
        if (v.status !== 'valid') {
          nativeDone = false;
          await requiesce(txn);
          throw new Error(`validate answered ${v.status}`);
        }
        if (txn.want.sizeClass !== 'wide-single') {
          await surface.pointerReady();
          const activated = await activate(txn, scaleGeneration);
          if (activated === 'abandoned') return;
        }
        st.presented = { epoch: txn.epoch, revision: txn.revision, scaleGeneration };
        maybeAcknowledge();
        return;
      } catch (e) {
        if (e instanceof Abandon || !current(txn)) return;
        const delay = retryDelayMs(attempt - 1);
        if (shouldLogAttempt(attempt)) {
          log(`overlay transaction failed epoch=${txn.epoch} revision=${txn.revision} stage=${stage} attempt=${attempt} next_delay_ms=${delay} error=${errorText(e)}`);
        }
        await timers.sleep(delay);
      }
    }
  }

  async function requiesce(txn) {
    st.presented = null;
    await surface.close();
    if (!current(txn)) return;
    try {
      await bridge.invoke('quiesce_overlay_window_state', { request: requestOf(txn, txn.scaleGeneration) });
    } catch {
      // The next round quiesces again.
    }
  }

  async function activate(txn, scaleGeneration) {
    let last = null;
    for (let i = 0; i < 5; i += 1) {
      if (i > 0) await timers.sleep(ACTIVATE_DELAYS[i - 1]);
      if (!current(txn)) return 'abandoned';
      try {
        const a = await step(txn, 'activate_overlay_window_input', requestOf(txn, scaleGeneration));
        if (a.status === 'ignored') {
          await requiesce(txn);
          return 'abandoned';
        }
        if (a.status === 'activated') return 'activated';
        last = new Error(`activate answered ${a.status}`);
      } catch (e) {
        if (e instanceof Abandon) throw e;
        last = e;
      }
    }
    throw last;
  }

  // ---------------------------------------------------------------- paint acknowledgements

  let acknowledging = null;

  function maybeAcknowledge() {
    const demand = st.demand;
    const presented = st.presented;
    if (!demand || !presented || demand.epoch !== st.epoch || presented.epoch !== st.epoch) return;
    // A runtime demand is shown for its own recording, once the snapshot reports it.
    if (demand.kind === 'runtime' && demand.sessionId !== st.runtime.session_id) return;
    if (!surface.revealed()) return;
    if (acknowledging && acknowledging.demand === demand && acknowledging.presented === presented) return;
    acknowledging = { demand, presented };
    acknowledge(demand, presented).finally(() => {
      if (acknowledging?.demand === demand && acknowledging.presented === presented) acknowledging = null;
    });
  }

  async function acknowledge(demand, presented) {
    const request = {
      rendererToken: token,
      epoch: presented.epoch,
      revision: presented.revision,
      requestId: demand.requestId,
      scaleGeneration: presented.scaleGeneration,
    };
    const r = await retry(
      async () => {
        const reply = await bridge.invoke('confirm_overlay_display_painted', { request });
        if (RETRYABLE_PAINT.has(reply.status)) return notOk(reply.status);
        return ok(reply);
      },
      () => st.presented === presented && st.demand === demand,
      (attempt, delay, error) =>
        `paint ACK failed request_id=${demand.requestId} epoch=${presented.epoch} revision=${presented.revision} attempt=${attempt} next_delay_ms=${delay} error=${error}`,
    );
    if (r.abandoned) return;
    const reply = r.value;
    if (st.presented !== presented) return;
    if (st.demand !== demand) {
      log(`ignored stale paint ACK request_id=${demand.requestId} epoch=${demand.epoch}`);
      return;
    }
    if (reply.status === 'scale_invalid') {
      st.scaleGeneration = reply.scaleGeneration;
      if (st.txn) startTransaction(st.txn.want, st.txn.key, reply.scaleGeneration);
      return;
    }
    if (reply.status === 'accepted' || reply.status === 'duplicate') {
      st.demand = null;
      if (demand.kind === 'preview') {
        const ttl = Math.max(250, demand.ttlMs);
        st.hideTimer = timers.setTimer(() => {
          st.hideTimer = null;
          st.previewVisible = false;
          update();
        }, ttl);
      }
      return;
    }
    log(`paint ACK terminal request_id=${demand.requestId} status=${reply.status}`);
    dropDemand(demand);
    update();
  }

  function cancelHideTimer() {
    if (st.hideTimer !== null) timers.clearTimer(st.hideTimer);
    st.hideTimer = null;
  }

  // Forgets the demand: a preview hides, a runtime demand stops tracking its session.
  function dropDemand(demand) {
    st.demand = null;
    if (demand.kind === 'preview') {
      cancelHideTimer();
      st.previewVisible = false;
    } else if (st.trackedSession === demand.sessionId) {
      st.trackedSession = null;
    }
  }

  // ---------------------------------------------------------------- events

  function onDemand(demand) {
    if (st.epoch === null || demand.epoch !== st.epoch) {
      log(`ignored stale display request request_id=${demand.requestId} epoch=${demand.epoch} current_epoch=${st.epoch ?? 'none'}`);
      return;
    }
    st.demand = demand;
    cancelHideTimer();
    if (demand.kind === 'preview') {
      st.previewVisible = true;
    } else {
      st.trackedSession = demand.sessionId;
      if (demand.sessionId !== st.runtime.session_id) {
        log(`runtime display demand awaiting matching session request_id=${demand.requestId} demand_session=${demand.sessionId} current_session=${st.runtime.session_id ?? 'none'}`);
      }
    }
    update();
    maybeAcknowledge();
  }

  function onCancelled(c) {
    const demand = st.demand;
    if (!demand || demand.epoch !== c.epoch || demand.requestId !== c.requestId) return;
    dropDemand(demand);
    log(`display demand cancelled request_id=${c.requestId} epoch=${c.epoch} reason=${c.reason}`);
    update();
  }

  function onForceReset() {
    st.demand = null;
    st.trackedSession = null;
    cancelHideTimer();
    st.previewVisible = false;
    st.liveText = null;
    st.error = null;
    update();
  }

  function onRuntime(snapshot) {
    if (!snapshot) return;
    st.runtime = { phase: snapshot.phase ?? 'idle', session_id: snapshot.session_id ?? null };
    if (!BUSY_PHASES.has(st.runtime.phase)) st.liveText = null;
    update();
    maybeAcknowledge();
  }

  function onSettings(settings) {
    if (!settings) return;
    st.settings = { ...st.settings, ...settings };
    update();
  }

  function onLiveText(item) {
    if (!item || item.mode === 'reset') st.liveText = null;
    else if (item.text) st.liveText = { text: item.text, stable: item.stableText ?? '', unstable: item.unstableText ?? '' };
    update();
  }

  function onError(item) {
    if (!item) return;
    if (st.errorTimer !== null) timers.clearTimer(st.errorTimer);
    st.error = { domain: item.domain, code: item.code, reason: item.reason_code ?? null };
    st.errorTimer = timers.setTimer(() => {
      st.errorTimer = null;
      st.error = null;
      update();
    }, Number.isFinite(item.ttl) ? item.ttl : 4000);
    update();
  }

  // The window moved or was resized: a drag's end is stored 300 ms after its last move.
  function onGeometry(geometry) {
    surface.geometry?.(geometry);
    if (!st.dragging || !storage) return;
    if (st.geometryTimer !== null) timers.clearTimer(st.geometryTimer);
    st.geometryTimer = timers.setTimer(() => {
      st.geometryTimer = null;
      st.dragging = false;
      storage.setItem(CUSTOM_POSITION_KEY, JSON.stringify({
        schemaVersion: 1,
        userPlaced: true,
        x: geometry.position.x,
        y: geometry.position.y,
        width: geometry.size.width,
        height: geometry.size.height,
      }));
    }, CUSTOM_POSITION_DEBOUNCE_MS);
  }

  const HANDLERS = {
    'overlay-display-request': (e) => onDemand(e.payload),
    'overlay-display-cancelled': (e) => onCancelled(e.payload),
    'overlay-force-reset': () => onForceReset(),
    'runtime-state-changed': (e) => onRuntime(e.payload),
    'app-settings-changed': (e) => onSettings(e.payload?.settings ?? e.payload),
    'overlay-live-text': (e) => onLiveText(e.payload),
    'overlay-error': (e) => onError(e.payload),
    'edit-mode-changed': (e) => surface.editMode?.(Boolean(e.payload?.isEditMode)),
    'shell:window-geometry': (e) => onGeometry(e.payload),
  };

  // ---------------------------------------------------------------- boot, session, ready

  async function registerListeners() {
    await retry(
      async () => {
        const stops = [];
        try {
          for (const [event, handler] of Object.entries(HANDLERS)) stops.push(bridge.listen(event, handler));
          return ok(true);
        } catch (e) {
          for (const stop of stops) stop?.();
          return notOk(e);
        }
      },
      () => true,
      (attempt, delay, error) => `overlay listener registration failed attempt=${attempt} next_delay_ms=${delay} error=${error}`,
    );
    st.listenersReady = true;
  }

  async function beginSession() {
    const r = await retry(
      async () => ok(await bridge.invoke('begin_overlay_window_session', { request: { rendererToken: token } })),
      () => true,
      (attempt, delay, error) => `overlay session begin failed attempt=${attempt} next_delay_ms=${delay} error=${error}`,
    );
    st.epoch = r.value.epoch;
    st.nextRevision = 0;
    st.txn = null;
    st.presented = null;
  }

  async function loadState() {
    const settings = await retry(async () => ok(await bridge.invoke('get_app_settings')), () => true,
      (attempt, delay, error) => `overlay settings load failed attempt=${attempt} next_delay_ms=${delay} error=${error}`);
    onSettings(settings.value?.settings ?? settings.value);
    st.settingsLoaded = true;
    const snapshot = await retry(async () => ok(await bridge.invoke('get_runtime_snapshot')), () => true,
      (attempt, delay, error) => `overlay runtime snapshot load failed attempt=${attempt} next_delay_ms=${delay} error=${error}`);
    onRuntime(snapshot.value);
    st.snapshotLoaded = true;
  }

  async function reportReady() {
    const epoch = st.epoch;
    const r = await retry(
      async () => {
        const reply = await bridge.invoke('mark_overlay_renderer_ready', { request: { rendererToken: token, epoch } });
        if (reply.status === 'ready' || reply.status === 'duplicate') return ok(reply);
        return notOk(reply.status);
      },
      () => st.epoch === epoch,
      (attempt, delay, error) => `renderer ready ACK failed epoch=${epoch} attempt=${attempt} next_delay_ms=${delay} error=${error}`,
    );
    if (r.abandoned) return;
    st.readyEpoch = epoch;
    log(`renderer ready epoch=${epoch}`);
  }

  async function boot() {
    log('renderer document boot');
    await registerListeners();
    await beginSession();
    await loadState();
    surface.mount();
    update();
    await reportReady();
  }

  function startDrag() {
    st.dragging = true;
  }

  return {
    token,
    boot,
    startDrag,
    state: st,
    // For tests and the view.
    desired,
  };
}
