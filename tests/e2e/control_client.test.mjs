// The control socket's client in support.mjs against a stand-in socket: a
// socket that closes (or fails) must fail the requests still waiting for an
// answer, and later ones, instead of leaving a test waiting forever.
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { before, controlClient, stopAfterAll, test } from './support.mjs';

let dir;
before(async () => { dir = await mkdtemp(path.join(tmpdir(), 'vk-control-client-')); });
stopAfterAll(() => ({ scratch: dir }));

// A socket that answers the first `answered` lines {"ok":true,"n":<i>} and then
// closes the connection (as the program's socket does when it goes away).
async function standIn(name, answered) {
  const socketPath = path.join(dir, name);
  const server = createServer((connection) => {
    let lines = 0;
    let buffer = '';
    connection.setEncoding('utf8');
    connection.on('data', (chunk) => {
      buffer += chunk;
      let at;
      while ((at = buffer.indexOf('\n')) >= 0) {
        buffer = buffer.slice(at + 1);
        lines += 1;
        if (lines <= answered) connection.write(`${JSON.stringify({ ok: true, n: lines })}\n`);
        else connection.end();
      }
    });
  });
  await new Promise((ok) => server.listen(socketPath, ok));
  return { socketPath, close: () => new Promise((ok) => server.close(ok)) };
}

test('requests waiting when the socket closes fail, and so do later ones', { timeout: 10000 }, async () => {
  const server = await standIn('s', 1);
  const client = await controlClient(server.socketPath);
  try {
    assert.deepEqual(await client.ask({ op: 'events', since: 0 }), { ok: true, n: 1 });
    const unanswered = [client.ask({ op: 'events', since: 1 }), client.ask({ op: 'clipboard' })];
    for (const pending of unanswered) await assert.rejects(pending, /control socket .* closed/);
    await assert.rejects(client.ask({ op: 'clipboard' }), /control socket .* closed/);
  } finally {
    client.close();
    await server.close();
  }
});
