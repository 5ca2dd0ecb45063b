// Shared set-up for the tests that drive `kest mcp`: a private HOME, a project
// folder to start the server in, a small archive, and clients (the official SDK
// one, or a raw line pipe for protocol details the SDK hides).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListRootsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

export const KEST = process.env.KEST_BINARY;
if (!KEST) throw new Error('KEST_BINARY must name the kest executable');

export const VERSION = '0.10.0-alpha.7';

// A fresh HOME with a project folder <home>/work/app; removed by cleanup().
export function sandbox() {
  const home = realpathSync(mkdtempSync(join(tmpdir(), 'kest-mcp-sdk-')));
  const project = join(home, 'work', 'app');
  mkdirSync(project, { recursive: true });
  return {
    home,
    project,
    archive: join(home, 'store', 'archive.json'),
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  };
}

// The memory's identity of a folder, as kest computes it: the path cleaned by the
// Windows rules (here: '/' becomes '\'), lower-cased, SHA-256, 24 hex digits.
export function workspaceId(path) {
  const cleaned = path.replaceAll('/', '\\').toLowerCase();
  return createHash('sha256').update(cleaned, 'utf8').digest('hex').slice(0, 24);
}

const at = (minute, second = 0) =>
  `2024-05-01T10:${String(minute).padStart(2, '0')}:${String(second).padStart(2, '0')}Z`;

// One archived conversation of alternating user and assistant turns.
export function conversation({ id, provider = 'chatgpt', collection = 'app', workspace = '', minute = 0, texts }) {
  return {
    id,
    provider,
    collection,
    ...(workspace ? { workspace_id: workspace } : {}),
    title: `Conversation ${id}`,
    created_at: at(minute),
    updated_at: at(minute),
    source_file: '',
    source_id: `digest-${id}`,
    messages: texts.map((text, i) => ({
      id: `${id}-m${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      text,
      created_at: at(minute, i),
    })),
  };
}

export function writeArchive(path, conversations) {
  mkdirSync(join(path, '..'), { recursive: true, mode: 0o700 });
  writeFileSync(path, JSON.stringify({ version: 1, conversations }, null, 2) + '\n', { mode: 0o600 });
}

// The environment of a server: only what it needs, with HOME pointed at the sandbox.
export function serverEnv(box) {
  return { HOME: box.home, PATH: process.env.PATH ?? '/usr/bin:/bin', LANG: 'C.UTF-8' };
}

// An SDK client connected to `kest mcp --store <archive>` started in the project
// folder. roots: a list of URIs to answer roots/list with (declares the capability).
export async function connect(box, { roots, args } = {}) {
  const transport = new StdioClientTransport({
    command: KEST,
    args: args ?? ['mcp', '--store', box.archive],
    cwd: box.project,
    env: serverEnv(box),
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr?.on('data', (d) => stderr.push(String(d)));
  const capabilities = roots ? { roots: { listChanged: true } } : {};
  const client = new Client({ name: 'kest-e2e', version: '1.0.0' }, { capabilities });
  if (roots) {
    client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: roots.map((uri) => ({ uri })) }));
  }
  await client.connect(transport);
  return { client, transport, stderr, close: () => client.close() };
}

// What a successful call's text item and structured content must agree on.
export function structured(result) {
  assert.ok(!result.isError, `tool failed: ${JSON.stringify(result.content)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

// The text of an error result (one text item, no structured content).
export function errorText(result) {
  assert.equal(result.isError, true, `expected an error result, got ${JSON.stringify(result)}`);
  assert.equal(result.structuredContent, undefined);
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

// Calls a tool and gives its structured result; fails the test on an error result.
export async function call(conn, name, args = {}) {
  return structured(await conn.client.callTool({ name, arguments: args }));
}

// Calls a tool that must fail and gives its error text.
export async function failure(conn, name, args = {}) {
  return errorText(await conn.client.callTool({ name, arguments: args }));
}

// The archive file as JSON, or null when it does not exist.
export function readArchive(path) {
  if (!existsSync(path)) return null;
  return JSON.parse(readFileSync(path, 'utf8'));
}

export const FIXTURES = fileURLToPath(new URL('../fixtures', import.meta.url));

// A raw line-level peer of `kest mcp`: send objects or raw lines, await frames.
export function rawPeer(box, args = ['mcp', '--store', box.archive]) {
  const child = spawn(KEST, args, { cwd: box.project, env: serverEnv(box), stdio: ['pipe', 'pipe', 'pipe'] });
  const frames = [];
  const rawLines = [];
  const waiters = [];
  let buffered = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      rawLines.push(line);
      frames.push(JSON.parse(line));
      for (const w of [...waiters]) w();
    }
  });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  return {
    child,
    frames,
    rawLines,
    stderr: () => stderr,
    exited,
    send(msg) {
      child.stdin.write((typeof msg === 'string' ? msg : JSON.stringify(msg)) + '\n');
    },
    end() {
      child.stdin.end();
    },
    // The first frame (seen so far or still to come) that matches pred.
    next(pred, timeoutMs = 5000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const f = frames.find(pred);
          if (f) {
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            resolve(f);
          }
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no matching frame within ${timeoutMs} ms; got ${JSON.stringify(frames)}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    reply(id) {
      return this.next((f) => f.id === id && ('result' in f || 'error' in f));
    },
  };
}

export async function initialize(peer, { roots = false, protocolVersion = '2025-06-18' } = {}) {
  peer.send({
    jsonrpc: '2.0',
    id: 'init',
    method: 'initialize',
    params: {
      protocolVersion,
      capabilities: roots ? { roots: { listChanged: true } } : {},
      clientInfo: { name: 'raw', version: '1' },
    },
  });
  const r = await peer.reply('init');
  peer.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  return r;
}
