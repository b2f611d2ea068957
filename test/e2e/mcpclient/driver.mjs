// Drives tarno's MCP endpoint with the official MCP TypeScript client, one scripted session
// per run, and prints what it saw as JSON lines on standard output for the C++ tests.
//
//   node driver.mjs SCRIPT.json
//
// SCRIPT.json:
//   {"url": "http://127.0.0.1:PORT/mcp",
//    "token": "...",            // optional: "Authorization: Bearer <token>"
//    "cookie": "name=value",    // optional: "Cookie: <cookie>"
//    "steps": [
//      {"op": "list"},
//      {"op": "call", "label": "L", "name": "vm_exec", "arguments": {...},
//       "progress": true,       // ask for progress notifications (a progress token)
//       "timeout_ms": 120000},  // how long the client waits for the answer
//      {"op": "call", "name": ..., "arguments_file": "/path"},
//                               // arguments read from a file that the test writes later
//                               // (atomically) from what earlier steps printed
//      ...]}
//
// Lines printed, in order:
//   {"step":"initialize","asked":..,"protocolVersion":..,"serverInfo":..,"capabilities":..,
//    "instructions":..,"sessionId":..,"get":{"status":..,"allow":..}}
//     ("get" is the GET the transport tries after initialising, as the server answered it)
//   {"step":"list","tools":[...]}
//   {"step":"progress","label":..,"progress":..,"message":..} as each notification arrives
//   {"step":"call","label":..,"result":..,"progress":[...],"outputValid":..}
//     ("outputValid": true, null without structuredContent, else the validator's message;
//      a call the client itself fails, for instance a protocol error, prints
//      {"step":"call","label":..,"error":{"code":..,"message":..},"progress":[...]})
//   {"step":"connect failed","code":..,"message":..} when initialising fails (exit 0)
//   {"step":"done"}
// Every tool's structuredContent is checked against the tool's outputSchema with the SDK's
// own validator (the tool list is read at start for that even when no "list" step asks).
// Exits 0 after {"step":"done"}; on an unexpected failure prints {"step":"error",...}, exits 1.
import { existsSync, readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { out, withTimeout } from './lines.mjs';

async function main() {
  const script = JSON.parse(readFileSync(process.argv[2], 'utf8'));
  const url = new URL(script.url);

  // The credentials go on every request the transport makes, the GET included.
  const auth = {};
  if (script.token !== undefined) auth.authorization = `Bearer ${script.token}`;
  if (script.cookie !== undefined) auth.cookie = script.cookie;

  let sawGet;
  const getSeen = new Promise((resolve) => { sawGet = resolve; });
  const spy = async (input, init) => {
    const headers = new Headers(init?.headers);
    for (const [k, v] of Object.entries(auth)) headers.set(k, v);
    const res = await fetch(input, { ...init, headers });
    if ((init?.method ?? 'GET') === 'GET') {
      sawGet({ status: res.status, allow: res.headers.get('allow') });
    }
    return res;
  };

  const transport = new StreamableHTTPClientTransport(url, { fetch: spy });
  const client = new Client({ name: 'tarno-e2e', version: '1.0.0' });
  try {
    await client.connect(transport);
  } catch (e) {
    out({ step: 'connect failed', code: e?.code ?? null, message: String(e?.message ?? e) });
    out({ step: 'done' });
    return;
  }
  const get = await withTimeout(getSeen, 10000, 'the GET after initialising');
  out({
    step: 'initialize',
    asked: LATEST_PROTOCOL_VERSION,
    protocolVersion: transport.protocolVersion ?? null,
    serverInfo: client.getServerVersion() ?? null,
    capabilities: client.getServerCapabilities() ?? null,
    instructions: client.getInstructions() ?? null,
    sessionId: transport.sessionId ?? null,
    get,
  });

  // listTools also primes the client's own check of structuredContent against outputSchema.
  const { tools } = await client.listTools();
  const validator = new AjvJsonSchemaValidator();
  const schemas = new Map(tools.map((t) => [t.name, t.outputSchema]));

  for (const step of script.steps ?? []) {
    if (step.op === 'list') {
      const listed = await client.listTools();
      out({ step: 'list', tools: listed.tools });
      continue;
    }
    if (step.op !== 'call') throw new Error(`unknown op ${step.op}`);
    const progress = [];
    const opts = { timeout: step.timeout_ms ?? 120000 };
    if (step.progress) {
      opts.onprogress = (p) => {
        progress.push(p);
        out({ step: 'progress', label: step.label ?? step.name, ...p });
      };
    }
    let args = step.arguments;
    if (step.arguments_file !== undefined) {
      const deadline = Date.now() + 60000;
      while (!existsSync(step.arguments_file)) {
        if (Date.now() > deadline) throw new Error(`no ${step.arguments_file} within 60s`);
        await sleep(20);
      }
      args = JSON.parse(readFileSync(step.arguments_file, 'utf8'));
    }
    try {
      const result = await client.callTool({ name: step.name, arguments: args },
                                            undefined, opts);
      let outputValid = null;
      if (result.structuredContent !== undefined) {
        const schema = schemas.get(step.name);
        if (schema === undefined) {
          outputValid = 'the tool has no outputSchema';
        } else {
          const verdict = validator.getValidator(schema)(result.structuredContent);
          outputValid = verdict.valid ? true : verdict.errorMessage;
        }
      }
      out({ step: 'call', label: step.label ?? step.name, result, progress, outputValid });
    } catch (e) {
      out({
        step: 'call',
        label: step.label ?? step.name,
        error: { code: e?.code ?? null, message: String(e?.message ?? e) },
        progress,
      });
    }
  }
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
