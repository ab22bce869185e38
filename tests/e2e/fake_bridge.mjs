// A stand-in for window.__VK__ in tests of page logic that runs without a
// page: commands answered as scripted (a value, or a function of the
// arguments that may throw to reject), every call recorded in order, and
// events the test pushes to the listeners.
export class FakeBridge {
  constructor(answers = {}) {
    this.answers = new Map(Object.entries(answers));
    this.calls = [];
    this.listeners = new Map();
  }

  answer(cmd, reply) { this.answers.set(cmd, reply); }

  invoke(cmd, args = {}) {
    this.calls.push({ cmd, args });
    if (!this.answers.has(cmd)) return Promise.reject(`unscripted command ${cmd}`);
    const reply = this.answers.get(cmd);
    try {
      return Promise.resolve(typeof reply === 'function' ? reply(args) : reply);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event, handler) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(handler);
    return () => this.listeners.get(event)?.delete(handler);
  }

  emit(event, payload = null) {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload });
  }

  commands() { return this.calls.map((c) => c.cmd); }
}

// A scripted answer that rejects with `error`.
export const rejecting = (error) => () => { throw error; };
