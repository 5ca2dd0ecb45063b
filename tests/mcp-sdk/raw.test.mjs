// Protocol details of kest mcp at the level of raw lines: error codes, version
// negotiation, a roots request that the client answers too late or never, and a
// standard output that carries protocol frames and nothing else.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { conversation, initialize, rawPeer, sandbox, writeArchive } from './harness.mjs';

let box;
before(() => {
  box = sandbox();
});
after(() => box?.cleanup());

// Every line written to standard output is one JSON-RPC 2.0 frame.
function assertOnlyFrames(peer) {
  for (const line of peer.rawLines) {
    const f = JSON.parse(line);
    assert.equal(f.jsonrpc, '2.0', line);
  }
}

describe('raw protocol', () => {
  test('errors, ping and the end of input', async () => {
    const peer = rawPeer(box);
    const init = await initialize(peer);
    assert.equal(init.result.protocolVersion, '2025-06-18');

    peer.send({ jsonrpc: '2.0', id: 1, method: 'no/such/method' });
    assert.equal((await peer.reply(1)).error.code, -32601);

    peer.send({ jsonrpc: '2.0', id: 2, method: 'ping' });
    assert.deepEqual((await peer.reply(2)).result, {});

    const refused = [
      { name: 'kest_search_memory', arguments: {} },
      { name: 'kest_search_memory', arguments: { query: 'x', unknown: 1 } },
      { name: 'kest_search_memory', arguments: { query: ['x'] } },
      { name: 'kest_recall', arguments: { query: 'x', limit: 1.5 } },
      { name: 'kest_save_session', arguments: { messages: [{ role: 'user' }] } },
      { name: 'kest_status', arguments: { verbose: true } },
      { name: 'kest_unknown', arguments: {} },
    ];
    for (const [i, params] of refused.entries()) {
      peer.send({ jsonrpc: '2.0', id: 100 + i, method: 'tools/call', params });
      const r = await peer.reply(100 + i);
      assert.equal(r.error?.code, -32602, JSON.stringify({ params, r }));
    }

    // A tool failure is a result, not a protocol error.
    peer.send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'kest_search_memory', arguments: { query: ' ', limit: 51 } } });
    const failed = await peer.reply(3);
    assert.equal(failed.result.isError, true);
    assert.deepEqual(failed.result.content, [{ type: 'text', text: 'query cannot be empty' }]);

    peer.send('{"jsonrpc":"2.0","id":4,"method":');
    const parseError = await peer.next((f) => f.error?.code === -32700);
    assert.equal(parseError.id, null);

    peer.end();
    assert.equal(await peer.exited, 0);
    assertOnlyFrames(peer);
    assert.equal(peer.stderr(), '');
  });

  test('protocol versions', async () => {
    for (const [asked, answered] of [
      ['2025-06-18', '2025-06-18'],
      ['2025-03-26', '2025-03-26'],
      ['2024-11-05', '2024-11-05'],
      ['2025-11-25', '2025-06-18'],
      ['1999-01-01', '2025-06-18'],
    ]) {
      const peer = rawPeer(box);
      const init = await initialize(peer, { protocolVersion: asked });
      assert.equal(init.result.protocolVersion, answered, asked);
      peer.end();
      assert.equal(await peer.exited, 0);
    }
  });

  test('a roots request without an answer times out and a late answer is ignored', async () => {
    const peer = rawPeer(box);
    await initialize(peer, { roots: true });
    const started = Date.now();
    peer.send({ jsonrpc: '2.0', id: 'status', method: 'tools/call', params: { name: 'kest_status', arguments: {} } });
    const ask = await peer.next((f) => f.method === 'roots/list');
    assert.ok(ask.id !== undefined);
    const r = await peer.reply('status');
    const waited = Date.now() - started;
    assert.ok(waited >= 450, `answered after ${waited} ms`);
    assert.ok(waited < 3000, `answered after ${waited} ms`);
    assert.equal(r.result.structuredContent.current_project, 'app');

    // The answer arrives after the server gave up: it is dropped, serving goes on.
    peer.send({ jsonrpc: '2.0', id: ask.id, result: { roots: [{ uri: 'file:///x/late' }] } });
    peer.send({ jsonrpc: '2.0', id: 'after', method: 'ping' });
    assert.deepEqual((await peer.reply('after')).result, {});

    // An answer in time is used.
    peer.send({ jsonrpc: '2.0', id: 'status2', method: 'tools/call', params: { name: 'kest_status', arguments: {} } });
    const ask2 = await peer.next((f) => f.method === 'roots/list' && f.id !== ask.id);
    peer.send({ jsonrpc: '2.0', id: ask2.id, result: { roots: [{ uri: 'file:///x/in-time' }] } });
    const r2 = await peer.reply('status2');
    assert.equal(r2.result.structuredContent.current_project, 'in-time');

    peer.end();
    assert.equal(await peer.exited, 0);
    assertOnlyFrames(peer);
  });

  test('a connection closed before any request writes nothing', async () => {
    const peer = rawPeer(box);
    peer.end();
    assert.equal(await peer.exited, 0);
    assert.deepEqual(peer.rawLines, []);
  });
});

describe('kest mcp command', () => {
  test('--store relative to the working directory', async () => {
    const rel = join('data', 'archive.json');
    mkdirSync(join(box.project, 'data'), { recursive: true });
    writeArchive(join(box.project, rel), [conversation({ id: 'one', texts: ['hello there'] })]);
    const peer = rawPeer(box, ['mcp', '--store', rel]);
    await initialize(peer);
    peer.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'kest_status', arguments: {} } });
    const r = await peer.reply(1);
    assert.equal(r.result.structuredContent.conversations, 1);
    peer.end();
    assert.equal(await peer.exited, 0);
  });

  test('extra arguments are refused before any server starts', async () => {
    const peer = rawPeer(box, ['mcp', 'extra']);
    peer.end();
    assert.notEqual(await peer.exited, 0);
    assert.deepEqual(peer.rawLines, []);
  });
});
