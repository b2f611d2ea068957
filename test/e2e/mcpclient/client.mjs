// Drives an MCP server over streamable HTTP with the official MCP TypeScript client and
// prints what it saw as JSON lines on standard output, one per step, for the C++ test to
// check: {"step":"initialize",...}, {"step":"list",...}, {"step":"call",...}, ...
//
//   node client.mjs http://127.0.0.1:PORT/mcp
//
// Every structuredContent is also checked here against the tool's outputSchema with the
// SDK's validator (and a copy with an undeclared key must fail that check). Exits 0 after
// {"step":"done"}; on an unexpected failure prints {"step":"error","message":...}, exits 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { out, withTimeout } from './lines.mjs';

async function main() {
  const url = new URL(process.argv[2]);

  // Every HTTP exchange the transport makes, to see the GET it tries after initialising.
  const exchanges = [];
  let sawGet;
  const getSeen = new Promise((resolve) => { sawGet = resolve; });
  const spy = async (input, init) => {
    const res = await fetch(input, init);
    const headers = new Headers(init?.headers);
    const method = init?.method ?? 'GET';
    exchanges.push({
      method,
      status: res.status,
      protocolVersion: headers.get('mcp-protocol-version'),
      contentType: res.headers.get('content-type'),
      allow: res.headers.get('allow'),
      sessionId: res.headers.get('mcp-session-id'),
    });
    if (method === 'GET') sawGet();
    return res;
  };

  const transport = new StreamableHTTPClientTransport(url, { fetch: spy });
  const client = new Client({ name: 'tarno-interop', version: '1.0.0' });
  await client.connect(transport);
  out({
    step: 'initialize',
    asked: LATEST_PROTOCOL_VERSION,
    protocolVersion: transport.protocolVersion ?? null,
    serverInfo: client.getServerVersion() ?? null,
    capabilities: client.getServerCapabilities() ?? null,
    instructions: client.getInstructions() ?? null,
    sessionId: transport.sessionId ?? null,
  });
  await withTimeout(getSeen, 10000, 'the GET after initialising');

  const { tools } = await client.listTools();
  out({ step: 'list', tools });

  const validator = new AjvJsonSchemaValidator();
  const schemas = new Map(tools.map((t) => [t.name, t.outputSchema]));
  const call = async (label, name, args, options) => {
    const progress = [];
    const opts = options?.progress ? { onprogress: (p) => progress.push(p) } : undefined;
    const result = await client.callTool({ name, arguments: args }, undefined, opts);
    let outputValid = null;
    let mutantRejected = null;
    if (result.structuredContent !== undefined) {
      const check = validator.getValidator(schemas.get(name));
      const verdict = check(result.structuredContent);
      outputValid = verdict.valid ? true : verdict.errorMessage;
      mutantRejected = !check({ ...result.structuredContent, undeclared: 1 }).valid;
    }
    out({ step: 'call', label, result, progress, outputValid, mutantRejected });
  };

  await call('echo', 'echo', { text: 'héllo "q" <&>', repeat: 2, tags: ['a', 'b'], loud: null });
  await call('echo loud', 'echo', { text: 'abc', loud: true });
  await call('echo bytes', 'echo', { text: 'x', invalid_utf8: true });
  await call('count', 'count', { steps: 3 }, { progress: true });
  await call('count quiet', 'count', { steps: 2 });
  await call('fail', 'fail', { reason: 'no disk' });
  await call('bad arguments', 'echo', { text: 5 });
  await call('undeclared argument', 'fail', { reason: 'x', extra: true });

  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
    out({ step: 'unknown tool', code: null });
  } catch (e) {
    out({ step: 'unknown tool', code: e.code ?? null, message: e.message });
  }

  await client.ping();
  out({ step: 'ping' });

  const get = await fetch(url, { method: 'GET', headers: { accept: 'text/event-stream' } });
  out({ step: 'raw get', status: get.status, allow: get.headers.get('allow') });

  out({ step: 'exchanges', exchanges });
  await client.close();
  out({ step: 'done' });
}

main().then(
  () => process.exit(0),
  (e) => {
    out({ step: 'error', message: String(e?.stack ?? e) });
    process.exit(1);
  },
);
