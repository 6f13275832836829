'use strict';
// A scripted OpenAI-compatible Chat Completions server on loopback. Each request to
// /v1/chat/completions takes the next step of the script; the parsed request bodies are
// kept for the test to inspect. Steps are functions (body, res) => void, made by the
// helpers below.

const http = require('node:http');

function sse(res, payloads, { done = true, end = true } = {}) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  for (const payload of payloads) res.write(`data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`);
  if (done) res.write('data: [DONE]\n\n');
  if (end) res.end();
}

const chunk = (delta, finish = null) => ({
  id: 'chatcmpl-fake', object: 'chat.completion.chunk', model: 'fake', choices: [{ index: 0, delta, finish_reason: finish }],
});

// A streamed text answer in the given pieces.
function text(...pieces) {
  return (body, res) => sse(res, [chunk({ role: 'assistant' }), ...pieces.map((piece) => chunk({ content: piece })), chunk({}, 'stop')]);
}

// Tool calls, each { name, arguments (object or raw text), id? }, streamed in fragments.
function toolCalls(calls, { preface } = {}) {
  return (body, res) => {
    const payloads = [chunk({ role: 'assistant' })];
    if (preface) payloads.push(chunk({ content: preface }));
    calls.forEach((call, index) => {
      const args = typeof call.arguments === 'string' ? call.arguments : JSON.stringify(call.arguments);
      const half = Math.floor(args.length / 2);
      payloads.push(chunk({ tool_calls: [{ index, id: call.id || `call-${index}`, type: 'function', function: { name: call.name, arguments: args.slice(0, half) } }] }));
      payloads.push(chunk({ tool_calls: [{ index, function: { arguments: args.slice(half) } }] }));
    });
    payloads.push(chunk({}, 'tool_calls'));
    sse(res, payloads);
  };
}

function status(code, errorBody) {
  return (body, res) => {
    res.writeHead(code, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(errorBody));
  };
}

function raw(payloads, options) {
  return (body, res) => sse(res, payloads, options);
}

// Streams the first pieces, then holds the connection open without another byte.
function stall(...pieces) {
  return (body, res) => sse(res, [chunk({ role: 'assistant' }), ...pieces.map((piece) => chunk({ content: piece }))], { done: false, end: false });
}

// Streams one piece, then waits for `next()` to resolve before each further piece: a
// client that sees a piece only when the answer ends never gets the rest.
function gated(pieces, next) {
  return async (body, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    for (const [i, piece] of pieces.entries()) {
      if (i > 0) await next();
      res.write(`data: ${JSON.stringify(chunk({ content: piece }))}\n\n`);
    }
    res.write(`data: ${JSON.stringify(chunk({}, 'stop'))}\n\ndata: [DONE]\n\n`);
    res.end();
  };
}

async function startFakeModel(t, script) {
  const requests = [];
  const steps = [...script];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (data) => chunks.push(data));
    req.on('end', () => {
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        body = null;
      }
      requests.push({ path: req.url, headers: req.headers, body });
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404).end();
        return;
      }
      const step = steps.shift();
      if (!step) {
        res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'the fake model has no more scripted answers' } }));
        return;
      }
      step(body, res);
    });
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  const { port } = server.address();
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    push: (...more) => steps.push(...more),
    remaining: () => steps.length,
  };
}

module.exports = { startFakeModel, gated, text, toolCalls, status, raw, stall, chunk };
