'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startChild, tempDir } = require('./helpers.cjs');

const fault = (mode) => ({ QUIBEX_SIDECAR_FAULT: mode });

// Each case is its own child process; they run side by side.
describe('fault modes', { concurrency: true }, () => {

  test('crash-at-start exits 1 before listening and sends nothing', async (t) => {
    const run = startChild(t, fault('crash-at-start'));
    assert.deepEqual(await run.exited, { code: 1, signal: null });
    assert.deepEqual(run.stdout.events(), []);
    assert.ok(run.stderr.lines.some((line) => line.includes('crash-at-start')));
  });

  test('crash-after-ready exits 1 right after READY', async (t) => {
    const run = startChild(t, fault('crash-after-ready'));
    assert.deepEqual(await run.exited, { code: 1, signal: null });
    assert.deepEqual(run.stdout.events().map((e) => e.type), ['READY']);
  });

  test('no-ready serves and answers commands but never sends READY', async (t) => {
    const run = startChild(t, fault('no-ready'));
    await run.stdout.next((line) => line.includes('listening on http://127.0.0.1:'));
    run.send({ type: 'GET_STATUS' });
    await run.stdout.nextEvent('STATUS');
    run.send({ type: 'STOP' });
    assert.equal((await run.exited).code, 0);
    assert.deepEqual(run.stdout.events().map((e) => e.type), ['STATUS']);
  });

  test('ignore-stop keeps running after STOP until it is signalled', async (t) => {
    const run = startChild(t, fault('ignore-stop'));
    await run.stdout.nextEvent('READY');
    run.send({ type: 'STOP_ALL_MCP_SERVERS' });
    run.send({ type: 'STOP' });
    run.send({ type: 'GET_STATUS' });
    await run.stdout.nextEvent('MCP_ALL_SERVERS_STOPPED');
    await run.stdout.nextEvent('STATUS'); // still alive after STOP
    assert.ok(run.stdout.lines.some((line) => line.includes('STOP ignored')));
    run.child.stdin.end(); // nor does losing its standard input end it
    await run.stdout.next((line) => line.includes('standard input closed; staying up'));
    run.child.kill('SIGTERM');
    assert.deepEqual(await run.exited, { code: null, signal: 'SIGTERM' });
  });

  test('flood-stdout pours out log lines and still answers commands', async (t) => {
    const run = startChild(t, fault('flood-stdout'));
    await run.stdout.nextEvent('READY');
    await run.stdout.next((line) => line.startsWith('[relay] flood 5000 '));
    run.send({ type: 'GET_SYNC_STATUS' });
    await run.stdout.nextEvent('SYNC_STATUS');
    run.send({ type: 'STOP' });
    assert.equal((await run.exited).code, 0);
  });

  test('exit-75-once asks for one restart, and the next start with the same data runs normally', async (t) => {
    const dataDir = tempDir(t, 'exit75');
    const first = startChild(t, fault('exit-75-once'), { dataDir });
    assert.deepEqual(await first.exited, { code: 75, signal: null });
    assert.deepEqual(first.stdout.events().map((e) => e.type), ['READY']);
    assert.ok(fs.existsSync(path.join(dataDir, 'fault-exit-75-once.done')));

    const second = startChild(t, fault('exit-75-once'), { dataDir });
    await second.stdout.nextEvent('READY');
    second.send({ type: 'STOP' });
    assert.equal((await second.exited).code, 0);
  });

  test('an unknown fault mode is logged and ignored', async (t) => {
    const run = startChild(t, fault('explode,ignore-stop'));
    await run.stdout.nextEvent('READY');
    assert.ok(run.stdout.lines.some((line) => line.includes('unknown fault mode ignored: explode')));
    assert.ok(run.stdout.lines.some((line) => line.includes('fault modes: ignore-stop')));
  });
});
