// Load and reliability of kest mcp: several server processes writing one archive
// at once, one server answering a long run of mixed calls with flat memory, and
// servers killed in the middle of writes.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  call, connect, conversation, errorText, failure, readArchive, sandbox, structured, workspaceId, writeArchive,
} from './harness.mjs';

const BUSY = 'memory store is busy; another import may be running';

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
}

// Runs task(i) for i in [0, n) with at most width calls in flight.
async function pool(n, width, task) {
  let next = 0;
  const worker = async () => {
    while (next < n) await task(next++);
  };
  await Promise.all(Array.from({ length: width }, worker));
}

describe('several servers on one archive', () => {
  let box, clients;
  before(async () => {
    box = sandbox();
    clients = await Promise.all(Array.from({ length: 4 }, () => connect(box)));
  });
  after(async () => {
    await Promise.all((clients ?? []).map((c) => c.close()));
    box?.cleanup();
  });

  test('no write that reported success is missing; a refused one changed nothing', async () => {
    const succeeded = [];
    const refused = [];
    await Promise.all(
      clients.map((c, ci) =>
        pool(30, 3, async (i) => {
          const text = `note ${ci}-${i} about the shared archive`;
          const r =
            i % 3 === 2
              ? await c.client.callTool({
                  name: 'kest_save_session',
                  arguments: { session_id: `s-${ci}-${i}`, project: 'shared', messages: [{ role: 'user', text }] },
                })
              : await c.client.callTool({ name: 'kest_remember', arguments: { text, project: 'shared' } });
          if (r.isError) {
            assert.equal(errorText(r), BUSY);
            refused.push(text);
          } else {
            assert.equal(structured(r).added, 1);
            succeeded.push(text);
          }
        }),
      ),
    );
    const stored = readArchive(box.archive).conversations.map((c) => c.messages[0].text);
    assert.deepEqual([...stored].sort(), [...succeeded].sort());
    for (const text of refused) assert.ok(!stored.includes(text), text);
    assert.ok(succeeded.length > 0);
    assert.equal(existsSync(`${box.archive}.lock`), false);
    // Every server sees every write.
    for (const c of clients) assert.equal((await call(c, 'kest_status')).conversations, succeeded.length);
  });
});

describe('one server under a long run of mixed calls', () => {
  let box, conn;
  const topics = Array.from({ length: 40 }, (_, i) => `topic${i}`);
  before(async () => {
    box = sandbox();
    const here = workspaceId(box.project);
    writeArchive(
      box.archive,
      topics.map((t, i) =>
        conversation({
          id: `conv-${i}`, workspace: here, minute: i % 60,
          texts: [`What did we decide about ${t}?`, `For ${t} we picked option ${i} after the review.`],
        }),
      ),
    );
    conn = await connect(box);
    await conn.client.listTools();
  });
  after(async () => {
    await conn?.close();
    box?.cleanup();
  });

  test('2,000 calls keep every answer right and memory flat', async () => {
    const pid = conn.transport.pid;
    const calls = Number(process.env.KEST_LOAD_CALLS ?? 2000);
    const warmUp = calls / 2;
    let warmRss = 0;
    const titles = 16;
    await pool(calls, 4, async (i) => {
      const t = i % topics.length;
      switch (i % 5) {
        case 0: {
          const s = await call(conn, 'kest_search_memory', { query: topics[t] });
          assert.equal(s.results[0]?.conversation_id, `conv-${t}`, `call ${i}`);
          break;
        }
        case 1: {
          const r = await call(conn, 'kest_recall', { query: `${topics[t]} decision`, max_chars: 2000 });
          assert.ok(r.context.includes(`option ${t} after`), `call ${i}`);
          break;
        }
        case 2: {
          // A fixed set of titles: after the first round every write replaces one.
          const w = await call(conn, 'kest_remember', { title: `fact ${i % titles}`, text: `fact number ${i}` });
          // Another write of the same title that took its time later may supersede
          // this one while it waits for the lock; then it counts nothing.
          assert.ok(w.added + w.updated <= 1, `call ${i}`);
          assert.ok(w.conversations <= topics.length + titles, `call ${i}`);
          break;
        }
        case 3: {
          const s = await call(conn, 'kest_get_source', { conversation_id: `conv-${t}`, message_id: `conv-${t}-m1` });
          assert.equal(s.messages.length, 2, `call ${i}`);
          break;
        }
        default: {
          const l = await call(conn, 'kest_list_memories');
          assert.ok(l.count <= titles, `call ${i}`);
        }
      }
      if (i === warmUp) warmRss = rssKiB(pid);
    });
    const endRss = rssKiB(pid);
    const status = await call(conn, 'kest_status');
    assert.equal(status.conversations, topics.length + titles);
    const facts = (await call(conn, 'kest_list_memories')).items;
    assert.equal(facts.length, titles);
    for (const f of facts) {
      const n = Number(/^fact number (\d+)$/.exec(f.preview)[1]);
      assert.equal(`fact ${n % titles}`, f.title);
      assert.ok(n >= calls - 5 * titles * 2, `${f.title} holds the old ${f.preview}`);
    }
    const growth = endRss - warmRss;
    // The allocator settles within a few hundred KiB; a per-call leak of a store,
    // an index or a result would pass this within the second thousand calls. Under
    // AddressSanitizer freed memory sits in its quarantine, so RSS says nothing there
    // (its leak checker covers that build instead).
    if (process.env.KEST_SANITIZED !== '1') {
      assert.ok(growth < 3072, `RSS grew from ${warmRss} KiB to ${endRss} KiB`);
    }
  });
});

describe('a server killed in the middle of writes', () => {
  let box;
  before(() => {
    box = sandbox();
    // Large enough that a write holds the archive lock for a while.
    const filler = 'lorem ipsum dolor sit amet '.repeat(40);
    writeArchive(
      box.archive,
      Array.from({ length: 1500 }, (_, i) => conversation({ id: `bulk-${i}`, minute: i % 60, texts: [filler, `${i}`] })),
    );
  });
  after(() => box?.cleanup());

  test('never leaves a broken archive; its lock blocks writers until it is stale', async () => {
    const acknowledged = [];
    let lockLeft = false;
    for (let attempt = 0; attempt < 10 && !lockLeft; attempt++) {
      const conn = await connect(box);
      const pid = conn.transport.pid;
      let stop = false;
      const writer = pool(1000, 6, async (i) => {
        if (stop) return;
        const text = `killed-run ${attempt}-${i}`;
        try {
          const r = await conn.client.callTool({ name: 'kest_remember', arguments: { text } });
          if (!r.isError) acknowledged.push(text);
        } catch {
          stop = true; // the connection is gone
        }
      });
      await sleep(150 + attempt * 40);
      process.kill(pid, 'SIGKILL');
      stop = true;
      await writer;
      await conn.close().catch(() => {});

      const archive = readArchive(box.archive);
      assert.equal(archive.version, 1);
      const texts = new Set(archive.conversations.map((c) => c.messages.at(-1).text));
      for (const text of acknowledged) assert.ok(texts.has(text), `acknowledged ${text} is missing`);
      lockLeft = existsSync(`${box.archive}.lock`);
    }
    if (!lockLeft) {
      // No kill landed inside a write: leave a lock the way a crashed holder does.
      writeFileSync(`${box.archive}.lock`, '0123456789abcdef0123456789abcdef', { mode: 0o600 });
    }

    const conn = await connect(box);
    try {
      const before = readFileSync(box.archive);
      const started = Date.now();
      assert.equal(await failure(conn, 'kest_remember', { text: 'blocked by the dead lock' }), BUSY);
      assert.ok(Date.now() - started >= 2900, `gave up after ${Date.now() - started} ms`);
      assert.deepEqual(readFileSync(box.archive), before);

      const old = new Date(Date.now() - 11 * 60 * 1000);
      utimesSync(`${box.archive}.lock`, old, old);
      const w = await call(conn, 'kest_remember', { text: 'written once the lock was stale' });
      assert.equal(w.added, 1);
      assert.equal(existsSync(`${box.archive}.lock`), false);
    } finally {
      await conn.close();
    }
  });
});
