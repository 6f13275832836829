'use strict';
// Shared test helpers: a real sidecar child process with line-level access to its output,
// an in-process sidecar on a real loopback port, and a small HTTP client.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const { readConfig } = require('../relay/lib/config.cjs');
const { Sidecar } = require('../relay/lib/sidecar.cjs');

const kSidecarRoot = path.resolve(__dirname, '..');
const kRelayDir = path.join(kSidecarRoot, 'relay');
const kUiDir = path.join(kSidecarRoot, 'ui');
const kServerBundle = path.join(kRelayDir, 'server-bundle.cjs');

function tempDir(t, label = 'sidecar') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `quibex-${label}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Collects lines and lets a test wait for the next one that matches, in order.
class LineWatcher {
  constructor() {
    this.lines = [];
    this.tail = '';
    this.cursor = 0;
    this.waiters = [];
    this.closed = false;
  }

  push(chunk) {
    this.tail += chunk;
    const parts = this.tail.split('\n');
    this.tail = parts.pop();
    for (const line of parts) if (line.trim().length > 0) this.lines.push(line);
    this.check();
  }

  close() {
    this.closed = true;
    this.check();
  }

  check() {
    for (const waiter of [...this.waiters]) {
      for (let i = this.cursor; i < this.lines.length; i += 1) {
        if (waiter.match(this.lines[i])) {
          this.cursor = i + 1;
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          waiter.resolve(this.lines[i]);
          break;
        }
      }
      if (this.waiters.includes(waiter) && this.closed) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.reject(new Error(`stream ended before a matching line; saw:\n${this.lines.join('\n')}`));
      }
    }
  }

  // The next line after the last match for which `match(line)` holds.
  next(match) {
    return new Promise((resolve, reject) => {
      this.waiters.push({ match, resolve, reject });
      this.check();
    });
  }

  // The next event line of `type`, parsed.
  async nextEvent(type) {
    const line = await this.next((text) => eventOf(text)?.type === type);
    return JSON.parse(line);
  }

  events() {
    return this.lines.map(eventOf).filter(Boolean);
  }
}

function eventOf(line) {
  if (!line.startsWith('{')) return null;
  try {
    const value = JSON.parse(line);
    return value && typeof value.type === 'string' ? value : null;
  } catch {
    return null;
  }
}

// Starts `node relay/server-bundle.cjs` with PORT=0 and the given extra environment.
function startChild(t, env = {}, { dataDir, bundle = kServerBundle } = {}) {
  const data = dataDir || tempDir(t, 'data');
  const child = spawn(process.execPath, [bundle], {
    cwd: path.dirname(bundle),
    env: {
      PATH: process.env.PATH,
      HOME: data,
      PORT: '0',
      HTTPS_PORT: '3848',
      quibex_DATA_DIR: data,
      quibex_UI_DIST: kUiDir,
      QUIBEX_SIDECAR_POLL_INTERVAL_MS: '0',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const stdout = new LineWatcher();
  const stderr = new LineWatcher();
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (chunk) => stdout.push(chunk));
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const exited = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      stdout.close();
      stderr.close();
      resolve({ code, signal });
    });
  });
  child.stdin.on('error', () => {});
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    return exited;
  });
  return {
    child,
    stdout,
    stderr,
    exited,
    dataDir: data,
    send(value) {
      child.stdin.write(`${typeof value === 'string' ? value : JSON.stringify(value)}\n`);
    },
  };
}

// An in-process sidecar on a real loopback port; exit statuses are recorded, not acted on.
async function startInProcess(t, env = {}, { relayDir = kRelayDir, secret, dataDir } = {}) {
  const data = dataDir || tempDir(t, 'data');
  const config = readConfig(
    { PORT: '0', quibex_DATA_DIR: data, quibex_UI_DIST: kUiDir, QUIBEX_SIDECAR_POLL_INTERVAL_MS: '0', ...env },
    relayDir,
  );
  const out = new LineWatcher();
  const exits = [];
  let onExit = () => {};
  const sidecar = new Sidecar({
    config,
    secret,
    write: (text) => out.push(text),
    exit: (status) => {
      exits.push(status);
      onExit(status);
    },
  });
  const port = await sidecar.start();
  t.after(() => new Promise((resolve) => {
    if (sidecar.stopping) {
      resolve();
      return;
    }
    onExit = () => resolve();
    sidecar.shutdown(0);
  }));
  return { sidecar, port, out, exits, dataDir: data, exitedWith: () => new Promise((resolve) => { onExit = resolve; }) };
}

// A plain HTTP request on 127.0.0.1. Resolves { status, text, json } (json null when the
// body is not JSON). `body` objects are sent as JSON.
function request(port, method, pathname, { headers = {}, body, signal } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const allHeaders = { ...headers };
    if (payload !== undefined && allHeaders['Content-Type'] === undefined) allHeaders['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, headers: allHeaders, signal }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try {
          json = JSON.parse(text);
        } catch {
          // not JSON
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// POST /api/assistant/message, read as server-sent events. Resolves { status, events:
// [{ type, data }], json } when the answer ends; `onEvent(event)` sees each as it comes.
function assistantMessage(port, token, body, { onEvent = () => {}, signal } = {}) {
  return new Promise((resolve, reject) => {
    const payload = JSON.stringify(body);
    const headers = { 'Content-Type': 'application/json', 'x-relay-auth': token };
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/assistant/message', headers, signal }, (res) => {
      res.setEncoding('utf8');
      const events = [];
      let pending = '';
      let all = '';
      res.on('data', (text) => {
        all += text;
        pending += text;
        let end;
        while ((end = pending.indexOf('\n\n')) >= 0) {
          const block = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const type = /^event: (.*)$/m.exec(block)?.[1];
          const data = /^data: (.*)$/m.exec(block)?.[1];
          if (type === undefined || data === undefined) continue;
          const event = { type, data: JSON.parse(data) };
          events.push(event);
          onEvent(event);
        }
      });
      res.on('end', () => {
        let json = null;
        try {
          json = JSON.parse(all);
        } catch {
          // an event stream
        }
        resolve({ status: res.statusCode, events, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// Lets the event loop turn until `predicate()` holds (the test's own time-out bounds it).
async function until(predicate) {
  while (!predicate()) await new Promise((resolve) => setImmediate(resolve));
}

module.exports = { assistantMessage, until, kSidecarRoot, kRelayDir, kUiDir, kServerBundle, tempDir, startChild, startInProcess, request, eventOf };
