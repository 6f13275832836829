'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseCommandLine, LineSplitter } = require('../relay/lib/line_protocol.cjs');
const { relayToken } = require('../relay/lib/relay_auth.cjs');
const { startChild, request, eventOf } = require('./helpers.cjs');

test('command lines: valid commands pass, everything else is a problem', () => {
  const cases = [
    ['{"type":"GET_STATUS"}', 'GET_STATUS'],
    ['  {"type":"STOP"}\r', 'STOP'],
    ['{"type":"SAFARI_HOST_STATE","running":false}', 'SAFARI_HOST_STATE'],
    ['{"type":"COMPUTER_USE_RESULT","requestId":"r1","output":"ok","width":10,"height":5}', 'COMPUTER_USE_RESULT'],
    ['{"type":"COMPUTER_USE_RESULT","requestId":"r1","error":null}', 'COMPUTER_USE_RESULT'],
    ['', null],
    ['hello', null],
    ['[1,2]', null],
    ['42', null],
    ['{"type":7}', null],
    ['{"type":"get_status"}', null], // types are case-sensitive
    ['{"type":"SAFARI_HOST_STATE","running":0}', null], // a number is not a boolean
    ['{"type":"SAFARI_HOST_STATE"}', null],
    ['{"type":"COMPUTER_USE_RESULT","output":"x"}', null], // no requestId
    ['{"type":"COMPUTER_USE_RESULT","requestId":"r","width":1.5}', null],
    ['{"type":"COMPUTER_USE_RESULT","requestId":"r","output":3}', null],
  ];
  for (const [line, type] of cases) {
    const parsed = parseCommandLine(line);
    if (type === null) {
      assert.equal(parsed.command, undefined, `line ${JSON.stringify(line)} should be refused`);
      assert.equal(typeof parsed.problem, 'string');
    } else {
      assert.equal(parsed.command?.type, type, `line ${JSON.stringify(line)}`);
    }
  }
});

test('the line splitter keeps an unterminated tail until its line feed arrives', () => {
  const splitter = new LineSplitter();
  assert.deepEqual(splitter.push('{"type":"GET_'), []);
  assert.deepEqual(splitter.push('STATUS"}\r\n\n  \n{"type":"STOP"}\n{"ty'), ['{"type":"GET_STATUS"}', '{"type":"STOP"}']);
  assert.deepEqual(splitter.push('pe":"SYSTEM_WAKE"}\n'), ['{"type":"SYSTEM_WAKE"}']);
});

test('the sidecar answers each command with its event, in order, and exits 0 after STOP', async (t) => {
  const run = startChild(t);
  const ready = await run.stdout.nextEvent('READY');
  assert.ok(Number.isInteger(ready.port) && ready.port > 0);
  assert.equal(ready.httpsPort, 3848);
  assert.match(ready.relaySessionSecret, /^[0-9a-f]{64}$/);

  // Garbage between the commands is logged and skipped; the answers keep the order of
  // the commands, and one chunk may carry several lines.
  run.child.stdin.write('not json\n{"type":"GET_STATUS"}\n[1]\n{"type":"NOPE"}\n');
  run.send({ type: 'GET_SYNC_STATUS' });
  run.send({ type: 'LIST_MCP_SERVERS' });
  run.send({ type: 'STOP_ALL_MCP_SERVERS' });
  run.send({ type: 'SYSTEM_WAKE' });
  run.send({ type: 'SAFARI_HOST_STATE', running: true });
  run.send({ type: 'SAFARI_HOST_STATE', running: 'yes' });
  run.send({ type: 'GET_STATUS' });
  await run.stdout.nextEvent('MCP_ALL_SERVERS_STOPPED');
  await run.stdout.nextEvent('STATUS');

  const answers = run.stdout.events().map((event) => event.type);
  assert.deepEqual(answers, ['READY', 'STATUS', 'SYNC_STATUS', 'MCP_SERVERS', 'MCP_ALL_SERVERS_STOPPED', 'STATUS']);
  const [, status, sync, mcp] = run.stdout.events();
  assert.deepEqual(status, {
    type: 'STATUS',
    isRunning: true,
    extensionConnected: false,
    clientCount: 0,
    httpsEnabled: false,
  });
  for (const key of ['lastSyncTimestamp', 'threadsCount', 'skillsCount', 'attachmentsCount']) {
    assert.ok(Number.isInteger(sync[key]), `SYNC_STATUS.${key}`);
  }
  for (const key of ['hasSettings', 'hasUIAssets', 'hasAgentBundle']) assert.equal(typeof sync[key], 'boolean');
  assert.equal(sync.hasUIAssets, true);
  assert.deepEqual(mcp.servers, []);
  for (const bad of ['not json', '[1]', 'NOPE', 'running']) {
    assert.ok(
      run.stdout.lines.some((line) => line.startsWith('[relay] WARN: ignored standard-input line') && line.includes(bad)),
      `a log line for ${bad}`,
    );
  }

  // SYSTEM_WAKE and SAFARI_HOST_STATE were recorded; the invalid state did not count.
  const token = relayToken(ready.relaySessionSecret, 'native-shell', '');
  const state = await request(ready.port, 'GET', '/api/agent/state', { headers: { 'x-relay-auth': token } });
  assert.equal(state.status, 200);
  assert.equal(state.json.host.wakeCount, 1);
  assert.equal(state.json.host.safariRunning, true);
  assert.equal(state.json.commandCounts.SAFARI_HOST_STATE, 1);

  run.send({ type: 'STOP' });
  assert.deepEqual(await run.exited, { code: 0, signal: null });
  // Every free line is log text for the host: none of them parses as an event.
  for (const line of run.stdout.lines) {
    if (!line.startsWith('{')) assert.equal(eventOf(line), null);
  }
  // The secret is printed once, in READY, and nowhere else (standard error included).
  const everything = [...run.stdout.lines, ...run.stderr.lines];
  assert.equal(everything.filter((line) => line.includes(ready.relaySessionSecret)).length, 1);
});

test('a fresh relay secret on every start', async (t) => {
  const first = await startChild(t).stdout.nextEvent('READY');
  const second = await startChild(t).stdout.nextEvent('READY');
  assert.notEqual(first.relaySessionSecret, second.relaySessionSecret);
});

test('each COMPUTER_USE_RESULT completes the request it answers', async (t) => {
  const run = startChild(t);
  const ready = await run.stdout.nextEvent('READY');
  const headers = { 'x-relay-auth': relayToken(ready.relaySessionSecret, 'native-shell', '') };
  const first = request(ready.port, 'POST', '/api/agent/computer-use', {
    headers,
    body: { action: { type: 'screenshot' } },
  });
  const firstEvent = await run.stdout.nextEvent('COMPUTER_USE_ACTION');
  const second = request(ready.port, 'POST', '/api/agent/computer-use', {
    headers,
    body: { action: { type: 'click', x: 3, y: 4 } },
  });
  const secondEvent = await run.stdout.nextEvent('COMPUTER_USE_ACTION');
  assert.deepEqual(firstEvent.action, { type: 'screenshot' });
  assert.deepEqual(secondEvent.action, { type: 'click', x: 3, y: 4 });
  assert.notEqual(firstEvent.requestId, secondEvent.requestId);

  // Answers arrive in the opposite order, with a stray one for a request nobody made.
  run.send({ type: 'COMPUTER_USE_RESULT', requestId: 'nobody-asked', output: 'stray' });
  run.send({ type: 'COMPUTER_USE_RESULT', requestId: secondEvent.requestId, output: 'clicked' });
  run.send({
    type: 'COMPUTER_USE_RESULT',
    requestId: firstEvent.requestId,
    output: 'captured',
    base64Image: 'iVBORw0KGgo=',
    width: 640,
    height: 480,
  });
  const [a, b] = await Promise.all([first, second]);
  assert.equal(a.status, 200);
  assert.deepEqual(a.json, {
    requestId: firstEvent.requestId,
    output: 'captured',
    base64Image: 'iVBORw0KGgo=',
    width: 640,
    height: 480,
  });
  assert.deepEqual(b.json, { requestId: secondEvent.requestId, output: 'clicked' });
  assert.ok(run.stdout.lines.some((line) => line.includes('unknown or finished request nobody-asked')));

  // A duplicate answer for a finished request changes nothing and is only logged.
  run.send({ type: 'COMPUTER_USE_RESULT', requestId: firstEvent.requestId, output: 'again' });
  run.send({ type: 'GET_STATUS' });
  await run.stdout.nextEvent('STATUS');
  assert.ok(run.stdout.lines.some((line) => line.includes(`unknown or finished request ${firstEvent.requestId}`)));
});

test('standard input closing ends the sidecar', async (t) => {
  const run = startChild(t);
  await run.stdout.nextEvent('READY');
  run.child.stdin.end();
  assert.deepEqual(await run.exited, { code: 0, signal: null });
});
