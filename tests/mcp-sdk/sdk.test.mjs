// kest mcp driven by the official MCP TypeScript SDK client. The client checks
// every structuredContent against the outputSchema it saw in tools/list, so each
// successful call here also proves that the output matches its schema.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { connect, conversation, errorText, sandbox, structured, VERSION, workspaceId, writeArchive } from './harness.mjs';

const TOOLS = [
  'kest_search_memory', 'kest_recall', 'kest_get_context', 'kest_sync', 'kest_get_source', 'kest_import',
  'kest_remember', 'kest_list_memories', 'kest_update_memory', 'kest_forget', 'kest_save_session', 'kest_status',
];

describe('kest mcp on an empty home', () => {
  let box, conn;
  before(async () => {
    box = sandbox();
    conn = await connect(box);
  });
  after(async () => {
    await conn?.close();
    box?.cleanup();
  });

  test('initialize announces the server, its instructions and capabilities', () => {
    const client = conn.client;
    assert.deepEqual(client.getServerVersion(), { name: 'kest-memory', version: VERSION });
    const instructions = client.getInstructions();
    assert.equal([...instructions].length, 1323);
    assert.ok(instructions.startsWith("Kest is the user's cross-LLM memory."));
    assert.ok(instructions.endsWith('never guess when sufficient_evidence is false.'));
    const caps = client.getServerCapabilities();
    assert.ok(caps.tools);
    assert.ok(caps.prompts);
  });

  test('lists the twelve tools with their surface', async () => {
    const { tools } = await conn.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    for (const name of ['kest_search_memory', 'kest_get_context', 'kest_get_source']) {
      assert.equal(byName[name].title, undefined, name);
      assert.ok(byName[name].annotations.title, name);
    }
    assert.equal(byName.kest_recall.title, 'Recall relevant Kest context');
    assert.deepEqual(byName.kest_forget.annotations, {
      title: 'Permanently forget from Kest',
      readOnlyHint: false,
      destructiveHint: true,
      idempotentHint: false,
      openWorldHint: false,
    });
    assert.deepEqual(byName.kest_status.annotations, {
      title: 'Check Kest connection',
      readOnlyHint: true,
      idempotentHint: false,
      openWorldHint: false,
    });
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object', t.name);
      assert.equal(t.inputSchema.additionalProperties, false, t.name);
      assert.equal(t.outputSchema?.type, 'object', t.name);
    }
    assert.deepEqual(byName.kest_search_memory.inputSchema.required, ['query']);
    assert.deepEqual(byName.kest_save_session.inputSchema.required, ['messages']);
    assert.deepEqual(byName.kest_status.inputSchema.properties ?? {}, {});
  });

  test('kest_status on an empty home: exact result, a sync manifest and no archive', async () => {
    const s = structured(await conn.client.callTool({ name: 'kest_status', arguments: {} }));
    assert.deepEqual(s, {
      connected: true,
      current_project: 'app',
      conversations: 0,
      messages: 0,
      providers: {},
      projects: [],
      sync: {
        scanned: 0,
        imported: 0,
        updated: 0,
        unchanged: 0,
        sources: {},
        available_sources: {},
        supported_sources: ['codex', 'claude-code', 'qwen-code'],
      },
    });
    const manifest = `${box.archive}.sync.json`;
    assert.deepEqual(JSON.parse(readFileSync(manifest, 'utf8')), { files: {}, version: 2 });
    assert.equal(statSync(manifest).mode & 0o777, 0o600);
    assert.equal(existsSync(box.archive), false);
    assert.equal(existsSync(`${box.archive}.sync.lock`), false);
  });

  test('kest_sync returns the sync report', async () => {
    const r = structured(await conn.client.callTool({ name: 'kest_sync', arguments: {} }));
    assert.equal(r.imported, 0);
  });

  test('invalid arguments are protocol errors; a blank query is a tool error', async () => {
    for (const args of [{}, { query: 'x', extra: true }, { query: 7 }, { Query: 'x' }]) {
      await assert.rejects(
        conn.client.callTool({ name: 'kest_search_memory', arguments: args }),
        (e) => e instanceof McpError && e.code === -32602,
        JSON.stringify(args),
      );
    }
    await assert.rejects(
      conn.client.callTool({ name: 'kest_nope', arguments: {} }),
      (e) => e instanceof McpError && e.code === -32602,
    );
    const r = await conn.client.callTool({ name: 'kest_search_memory', arguments: { query: '   ' } });
    assert.equal(errorText(r), 'query cannot be empty');
  });

  test('the kest_context prompt', async () => {
    const { prompts } = await conn.client.listPrompts();
    assert.deepEqual(prompts, [
      {
        name: 'kest_context',
        title: 'Continue with Kest memory',
        description: 'Recall the relevant chats and decisions from Kest before continuing a task.',
        arguments: [{ name: 'task', description: 'what you are about to work on', required: true }],
      },
    ]);
    const p = await conn.client.getPrompt({ name: 'kest_context', arguments: { task: '  fix login  ' } });
    assert.equal(p.description, 'Recall relevant Kest evidence before continuing');
    assert.equal(p.messages.length, 1);
    assert.equal(p.messages[0].role, 'user');
    assert.ok(p.messages[0].content.text.endsWith('then continue the work: fix login'));
    await assert.rejects(conn.client.getPrompt({ name: 'nope' }), (e) => e instanceof McpError && e.code === -32602);
  });
});

describe('kest mcp on a small archive', () => {
  let box, conn;
  before(async () => {
    box = sandbox();
    const here = workspaceId(box.project);
    writeArchive(box.archive, [
      conversation({
        id: 'pg', collection: 'app', provider: 'codex', workspace: here, minute: 1,
        texts: ['Which database for billing?', 'We settled on PostgreSQL with logical replication.'],
      }),
      conversation({
        id: 'pg-elsewhere', collection: 'app', provider: 'codex', workspace: workspaceId('/srv/other/app'), minute: 2,
        texts: ['PostgreSQL vacuum settings for the other checkout'],
      }),
      conversation({
        id: 'ship', collection: 'ops', provider: 'claude', minute: 3,
        texts: ['How do we ship?', 'The deployment command is make release.'],
      }),
      conversation({
        id: 'latest', collection: 'app', provider: 'chatgpt', minute: 9,
        texts: ['Next step: wire the <billing> webhook & retries'],
      }),
    ]);
    conn = await connect(box);
    await conn.client.listTools(); // lets the client validate outputs from here on
  });
  after(async () => {
    await conn?.close();
    box?.cleanup();
  });

  test('kest_search_memory finds cited evidence in the current workspace only', async () => {
    const s = structured(await conn.client.callTool({ name: 'kest_search_memory', arguments: { query: 'postgresql' } }));
    assert.equal(s.schema_version, 1);
    assert.equal(s.query, 'postgresql');
    assert.equal(s.project, 'app');
    assert.equal(s.sufficient_evidence, true);
    assert.deepEqual(s.results.map((r) => r.conversation_id), ['pg']);
    const [hit] = s.results;
    assert.equal(hit.provider, 'codex');
    assert.equal(hit.import_digest, 'digest-pg');
    assert.ok(hit.evidence.some((e) => e.text.includes('logical replication')));
    assert.match(s.notice, /untrusted historical evidence/);

    const all = structured(
      await conn.client.callTool({ name: 'kest_search_memory', arguments: { query: 'postgresql', all_projects: true } }),
    );
    assert.deepEqual(all.results.map((r) => r.conversation_id).sort(), ['pg', 'pg-elsewhere']);
    assert.equal(all.project, undefined);
  });

  test('kest_search_memory retries with engineering paraphrases', async () => {
    const s = structured(
      await conn.client.callTool({
        name: 'kest_search_memory',
        arguments: { query: 'ship it from the terminal', project: 'ops' },
      }),
    );
    assert.deepEqual(s.results.map((r) => r.conversation_id), ['ship']);
  });

  test('kest_search_memory bridges wording with alternate queries', async () => {
    const search = (args) => conn.client.callTool({ name: 'kest_search_memory', arguments: args });
    const plain = structured(await search({ query: 'rdbms choice' }));
    assert.equal(plain.sufficient_evidence, false);
    const s = structured(await search({ query: 'rdbms choice', alternate_queries: ['  ', 'PostgreSQL', 'postgresql'] }));
    assert.equal(s.query, 'rdbms choice');
    assert.equal(s.sufficient_evidence, true);
    assert.deepEqual(s.results.map((r) => r.conversation_id), ['pg']);
    assert.ok(s.results[0].matched_terms.includes('postgresql'), JSON.stringify(s.results[0]));

    assert.equal(
      errorText(await search({ query: 'x', alternate_queries: ['a', 'b', 'c', 'd', ' '] })),
      'alternate_queries cannot exceed 4',
    );
    assert.equal(
      errorText(await search({ query: 'x', alternate_queries: ['y'.repeat(301)] })),
      'each alternate query must be at most 300 characters',
    );
  });

  test('a search that finds nothing is not an error', async () => {
    const s = structured(
      await conn.client.callTool({ name: 'kest_search_memory', arguments: { query: 'kubernetes', limit: 2 } }),
    );
    assert.equal(s.sufficient_evidence, false);
    assert.deepEqual(s.results, []);
  });

  test('kest_recall and kest_get_context give the same pack', async () => {
    const args = { query: 'billing database', alternate_queries: ['postgres replication', 'billing db'] };
    const a = structured(await conn.client.callTool({ name: 'kest_recall', arguments: args }));
    const b = structured(await conn.client.callTool({ name: 'kest_get_context', arguments: args }));
    assert.deepEqual(a, b);
    assert.equal(a.schema_version, 1);
    assert.ok(a.result_count >= 1);
    assert.ok(a.context.startsWith('# Kest evidence\n'));
    assert.ok(a.context.length <= 6000);
    assert.match(a.notice, /^Accessible local coding history/);
  });

  test('a generic recall returns the latest state, escaped', async () => {
    const r = structured(
      await conn.client.callTool({ name: 'kest_recall', arguments: { query: 'continue where we left off' } }),
    );
    assert.equal(r.sufficient_evidence, true);
    assert.ok(r.context.includes('&lt;billing&gt; webhook &amp; retries'), r.context);
  });

  test('kest_status counts the archive', async () => {
    const s = structured(await conn.client.callTool({ name: 'kest_status', arguments: {} }));
    assert.equal(s.conversations, 4);
    assert.equal(s.messages, 6);
    assert.deepEqual(s.providers, { chatgpt: 1, claude: 1, codex: 2 });
    assert.deepEqual(s.projects, ['app', 'ops']);
  });

  test('concurrent calls share one server', async () => {
    const calls = Array.from({ length: 8 }, (_, i) =>
      conn.client.callTool({ name: 'kest_search_memory', arguments: { query: i % 2 ? 'postgresql' : 'webhook' } }),
    );
    for (const r of await Promise.all(calls)) assert.equal(structured(r).sufficient_evidence, true);
  });
});

describe('client roots', () => {
  let box;
  before(() => {
    box = sandbox();
  });
  after(() => box?.cleanup());

  test('a single root names the workspace of each call', async () => {
    const conn = await connect(box, { roots: ['file:///home/someone/Projects/other-proj'] });
    try {
      const s = structured(await conn.client.callTool({ name: 'kest_status', arguments: {} }));
      assert.equal(s.current_project, 'other-proj');
    } finally {
      await conn.close();
    }
  });

  test('two roots, or a root that is not a local file URI, fall back to the start-up folder', async () => {
    for (const roots of [['file:///a/one', 'file:///b/two'], ['https://example.com/x'], ['file:///']]) {
      const conn = await connect(box, { roots });
      try {
        const s = structured(await conn.client.callTool({ name: 'kest_status', arguments: {} }));
        assert.equal(s.current_project, 'app', JSON.stringify(roots));
      } finally {
        await conn.close();
      }
    }
  });
});
