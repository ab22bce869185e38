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
  const queued = [];
  const pending = new Map();
  const listeners = new Map();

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
      for (const [id, entry] of pending) {
        entry.reject('connection closed');
        pending.delete(id);
      }
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 5000);
    });
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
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

  window.__VK__ = Object.freeze({ invoke, listen, label });
  connect();
})();
