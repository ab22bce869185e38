// The pages' only way to the native core: window.__VK__.invoke(name, args)
// answers a Promise (resolved with the reply's value, rejected with its error);
// window.__VK__.listen(event, handler) calls handler({event, payload}) for each
// event and answers a function that stops listening.
//
// The page's window label comes from <meta name="vk-window">, the shell's secret
// from the address's fragment. Invokes made before the connection is open wait
// for it; those still unanswered when it closes are rejected, and the bridge
// connects again. When the shell destroyed the window (close code 4001), the
// document is loaded afresh once the window exists again.
//
// One page is its window's page: the newest to connect. An older one is told
// so ("shell:page-standby") and waits: it sends no commands (invoke rejects at
// once), gets no events, never connects again on its own (which would knock the
// newer page off in turn) and takes the window back only when loaded afresh,
// claim(). window.__VK__.pageState() is 'window', 'standby' (another page has
// the window) or 'free' (waiting, and the window's page has gone);
// onPageState(handler) calls handler(state) on each change and answers a
// function that stops it.
(() => {
  if (window.__VK__) return;

  const meta = document.querySelector('meta[name="vk-window"]');
  const label = meta ? meta.content : 'main';
  const secret = decodeURIComponent(location.hash.slice(1));
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ipc` +
    `?window=${encodeURIComponent(label)}&secret=${encodeURIComponent(secret)}`;

  let socket = null;
  let open = false;
  let nextId = 1;
  let retryMs = 250;
  let reloadWhenBack = false;
  const WINDOW_DESTROYED = 4001;
  const STANDBY_EVENT = 'shell:page-standby';
  // What a refused or lost command says beside its control.
  const TEXTS = {
    standby: '这个窗口已在另一个页面中打开，这个页面的操作不会执行',
    closed: '与 Vellumkey 的连接中断了，请再试一次',
  };
  const queued = [];
  const pending = new Map();
  const listeners = new Map();
  const stateHandlers = new Set();
  let state = 'window';

  function setState(next) {
    if (next === state) return;
    state = next;
    for (const handler of [...stateHandlers]) {
      try { handler(state); } catch (e) { console.error(e); }
    }
  }

  function connect() {
    socket = new WebSocket(url);
    socket.addEventListener('open', () => {
      if (reloadWhenBack) {
        location.reload();
        return;
      }
      open = true;
      retryMs = 250;
      for (const text of queued.splice(0)) socket.send(text);
    });
    socket.addEventListener('message', (message) => {
      let data;
      try { data = JSON.parse(message.data); } catch { return; }
      if (data.event === STANDBY_EVENT) {
        setState(data.payload?.windowFree === true ? 'free' : 'standby');
        return;
      }
      if (typeof data.event === 'string') {
        for (const handler of [...(listeners.get(data.event) ?? [])]) {
          try { handler({ event: data.event, payload: data.payload }); } catch (e) { console.error(e); }
        }
        return;
      }
      const entry = pending.get(data.id);
      if (!entry) return;
      pending.delete(data.id);
      if ('ok' in data) entry.resolve(data.ok); else entry.reject(data.err);
    });
    socket.addEventListener('close', (event) => {
      if (event.code === WINDOW_DESTROYED) reloadWhenBack = true;
      open = false;
      const waiting = state !== 'window';
      for (const [id, entry] of pending) {
        entry.reject(waiting ? TEXTS.standby : TEXTS.closed);
        pending.delete(id);
      }
      if (waiting) return;
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    });
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      if (state !== 'window') {
        reject(TEXTS.standby);
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const text = JSON.stringify({ id, cmd, args });
      if (open) socket.send(text); else queued.push(text);
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event)?.delete(handler);
  }

  function onPageState(handler) {
    stateHandlers.add(handler);
    return () => stateHandlers.delete(handler);
  }

  // A page loaded afresh connects as the newest and so takes the window.
  function claim() { location.reload(); }

  window.__VK__ = Object.freeze({ invoke, listen, label, pageState: () => state, onPageState, claim });
  connect();
})();
