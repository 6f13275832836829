'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { relayToken } = require('../relay/lib/relay_auth.cjs');
const { startInProcess, request, until } = require('./helpers.cjs');

const kSecret = 'browser-test-secret';
const kAuth = { 'x-relay-auth': relayToken(kSecret, 'native-shell', '') };

async function register(port, browserId, extra = {}) {
  const answer = await request(port, 'POST', '/api/browser/register', {
    body: { browserType: 'firefox', browserId, name: 'Firefox on Linux', capabilities: {}, userAgent: 'UA', ...extra },
  });
  assert.equal(answer.status, 200, answer.text);
  return answer;
}

// Sends a command to the browser through the agent API; resolves with the agent's answer.
function command(port, browserId, cmd, timeoutMs) {
  return request(port, 'POST', '/api/agent/browser-command', {
    headers: kAuth,
    body: { browserId, command: cmd, timeoutMs },
  });
}

test('register, long-poll, respond: a command reaches a waiting poll and its answer comes back', async (t) => {
  const { port } = await startInProcess(t, {}, { secret: kSecret });
  await register(port, 'ff-1', { capabilities: { extensionBuild: 'ext-42' } });

  // The poll waits: nothing is queued yet.
  const poll = request(port, 'GET', '/api/browser/ff-1/poll?timeout=30000');
  const agent = command(port, 'ff-1', { type: 'GET_TABS', window: 1 });
  const polled = await poll;
  assert.equal(polled.status, 200);
  assert.equal(polled.json.commands.length, 1);
  const [sent] = polled.json.commands;
  assert.equal(sent.type, 'GET_TABS');
  assert.equal(sent.window, 1);
  assert.equal(typeof sent.requestId, 'string');

  // A response from another browser, or for another request, does not settle it.
  await register(port, 'ff-2');
  const foreign = await request(port, 'POST', '/api/browser/ff-2/response', {
    body: { requestId: sent.requestId, result: 'forged' },
  });
  assert.deepEqual(foreign.json, { ok: true, matched: false });
  const answered = await request(port, 'POST', '/api/browser/ff-1/response', {
    body: { requestId: sent.requestId, result: { tabs: [1, 2] }, error: 42 },
  });
  assert.deepEqual(answered.json, { ok: true, matched: true });
  const result = await agent;
  assert.equal(result.status, 200);
  assert.deepEqual(result.json, { requestId: sent.requestId, result: { tabs: [1, 2] } }); // non-string error dropped
});

test('queued commands are handed out whole by the next poll; an empty poll ends at its time-out', async (t) => {
  const { port, sidecar } = await startInProcess(t, {}, { secret: kSecret });
  await register(port, 'ff-1');
  const browser = sidecar.browsers.get('ff-1');
  const first = command(port, 'ff-1', { type: 'A' });
  await until(() => browser.queue.length === 1);
  const second = command(port, 'ff-1', { type: 'B' });
  await until(() => browser.queue.length === 2);
  const polled = await request(port, 'GET', '/api/browser/ff-1/poll?timeout=30000');
  assert.deepEqual(polled.json.commands.map((c) => c.type), ['A', 'B']);
  const empty = await request(port, 'GET', '/api/browser/ff-1/poll?timeout=1');
  assert.deepEqual(empty.json, { commands: [] });
  // A browser that disconnects fails the commands still waiting for its answer.
  await request(port, 'POST', '/api/browser/ff-1/disconnect', { body: {} });
  assert.deepEqual([(await first).status, (await second).status], [504, 504]);
  assert.equal((await first).json.error, 'Browser disconnected');
});

test('a command is not lost when the poll it would have gone to was abandoned', async (t) => {
  const { port, sidecar } = await startInProcess(t, {}, { secret: kSecret });
  await register(port, 'ff-1');
  const browser = sidecar.browsers.get('ff-1');
  const abort = new AbortController();
  const lost = request(port, 'GET', '/api/browser/ff-1/poll?timeout=30000', { signal: abort.signal });
  await until(() => browser.waiters.length === 1);
  abort.abort();
  await assert.rejects(lost);
  await until(() => browser.waiters.length === 0);
  const agent = command(port, 'ff-1', { type: 'AFTER_ABORT' });
  const next = await request(port, 'GET', '/api/browser/ff-1/poll?timeout=30000');
  assert.deepEqual(next.json.commands.map((c) => c.type), ['AFTER_ABORT']);
  await request(port, 'POST', '/api/browser/ff-1/response', {
    body: { requestId: next.json.commands[0].requestId, result: 1 },
  });
  assert.equal((await agent).json.result, 1);
});

test('the oldest live poll gets the command; a poll whose client is gone is skipped', () => {
  const { BrowserRegistry } = require('../relay/lib/browsers.cjs');
  const registry = new BrowserRegistry();
  const browser = registry.register({ browserId: 'b', browserType: 't', name: 'n', capabilities: {}, userAgent: '' });
  const got = [];
  registry.poll(browser, 30000, (commands) => got.push(['gone', commands]), () => true);
  registry.poll(browser, 30000, (commands) => got.push(['live', commands]), () => false);
  registry.poll(browser, 30000, (commands) => got.push(['later', commands]), () => false);
  const sent = registry.send(browser, { type: 'X' }, 30000);
  assert.deepEqual(got.map(([who, commands]) => [who, commands.map((c) => c.type)]), [['live', ['X']]]);
  registry.closeAll(); // ends the remaining poll and fails the pending command
  assert.deepEqual(got.map(([who]) => who), ['live', 'later']);
  return assert.rejects(sent, /disconnected/);
});

test('unknown browsers get 404 on every per-browser path; disconnect forgets a browser', async (t) => {
  const { port } = await startInProcess(t, {}, { secret: kSecret });
  const paths = [
    ['GET', '/api/browser/ghost/poll?timeout=1'],
    ['POST', '/api/browser/ghost/response'],
    ['POST', '/api/browser/ghost/event'],
    ['POST', '/api/browser/ghost/disconnect'],
  ];
  for (const [method, path] of paths) {
    const answer = await request(port, method, path, method === 'POST' ? { body: { requestId: 'x' } } : {});
    assert.equal(answer.status, 404, `${method} ${path}`);
  }
  await register(port, 'ff-1');
  const waiting = request(port, 'GET', '/api/browser/ff-1/poll?timeout=30000');
  assert.equal((await request(port, 'POST', '/api/browser/ff-1/disconnect', { body: {} })).status, 200);
  assert.deepEqual((await waiting).json, { commands: [] }); // the open poll ends at once
  assert.equal((await request(port, 'GET', '/api/browser/ff-1/poll?timeout=1')).status, 404);
});

test('/api/browsers lists browsers with tab counts and the active one; STATUS counts them', async (t) => {
  const { port, sidecar, out } = await startInProcess(t, {}, { secret: kSecret });
  assert.deepEqual((await request(port, 'GET', '/api/browsers')).json, { browsers: [] });
  await register(port, 'ch-1', { browserType: 'chrome', name: 'Chromium' });
  await register(port, 'ff-1');
  await request(port, 'POST', '/api/browser/ch-1/event', { body: { type: 'tabs', tabCount: 1 } });
  await request(port, 'POST', '/api/browser/ff-1/event', { body: { type: 'tabs', tabs: [{}, {}, {}] } });
  await request(port, 'GET', '/api/browser/ch-1/poll?timeout=0');
  const listed = (await request(port, 'GET', '/api/browsers')).json;
  assert.deepEqual(listed, {
    browsers: [
      { id: 'ch-1', name: 'Chromium', type: 'chrome', tabCount: 1 },
      { id: 'ff-1', name: 'Firefox on Linux', type: 'firefox', tabCount: 3 },
    ],
    activeBrowserId: 'ch-1',
  });
  sidecar.handleLine('{"type":"GET_STATUS"}');
  const status = await out.nextEvent('STATUS');
  assert.equal(status.extensionConnected, true);
  assert.equal(status.clientCount, 2);
});

test('browser API input is checked', async (t) => {
  const { port } = await startInProcess(t, {}, { secret: kSecret });
  const cases = [
    ['register without browserId', 'POST', '/api/browser/register', { body: { name: 'x' } }, 400],
    ['register with a non-JSON body', 'POST', '/api/browser/register', { body: '{oops' }, 400],
    ['register with a JSON array', 'POST', '/api/browser/register', { body: '[1]' }, 400],
    // A form post from a web page cannot declare JSON without a preflight.
    ['register as text/plain', 'POST', '/api/browser/register',
      { body: '{"browserId":"x"}', headers: { 'Content-Type': 'text/plain' } }, 415],
    ['poll with POST', 'POST', '/api/browser/x/poll', { body: {} }, 405],
    ['unknown browser path', 'GET', '/api/browser/x/other', {}, 404],
  ];
  for (const [label, method, path, options, status] of cases) {
    const answer = await request(port, method, path, options);
    assert.equal(answer.status, status, label);
    assert.equal(typeof answer.json?.error, 'string', label);
  }
  await register(port, 'ff-1');
  const noRequestId = await request(port, 'POST', '/api/browser/ff-1/response', { body: { result: 1 } });
  assert.equal(noRequestId.status, 400);
});
