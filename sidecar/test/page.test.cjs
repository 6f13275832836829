'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  createBridgeClient, relayToken: pageToken, kChannels, kConsole, kSelfTest, selfTestRows, judge, runSelfTest,
} = require('../ui/sidepanel.js');
const { relayToken } = require('../relay/lib/relay_auth.cjs');

// A hand-driven clock: timers fire only when the test says so.
function fakeTimers() {
  const timers = new Map();
  let next = 1;
  return {
    setTimer(fn, ms) {
      const id = next++;
      timers.set(id, { fn, ms });
      return id;
    },
    clearTimer(id) {
      timers.delete(id);
    },
    fireAll() {
      for (const [id, { fn }] of [...timers]) {
        timers.delete(id);
        fn();
      }
    },
    pending: () => [...timers.values()].map((timer) => timer.ms),
  };
}

function recordingHandlers(names) {
  const posted = [];
  const handlers = {};
  for (const name of names) handlers[name] = { postMessage: (body) => posted.push({ channel: name, body }) };
  return { handlers, posted };
}

test('a bridge call posts the envelope and settles exactly once', async () => {
  const timers = fakeTimers();
  const { handlers, posted } = recordingHandlers(['clipboard', 'whisperSTT', 'openURL']);
  const settled = [];
  const client = createBridgeClient({ handlers, ...timers, onSettle: (record) => settled.push(record) });

  const write = client.call('clipboard', 'write', ['hello']);
  const load = client.call('whisperSTT', 'loadModel', 'not an array');
  const status = client.call('whisperSTT', 'getStatus', []);
  assert.equal(posted.length, 3);
  const [writeEnvelope, loadEnvelope, statusEnvelope] = posted.map((p) => p.body);
  assert.deepEqual(Object.keys(writeEnvelope).sort(), ['action', 'args', 'callId']);
  assert.deepEqual({ ...writeEnvelope, callId: 'x' }, { callId: 'x', action: 'write', args: ['hello'] });
  assert.deepEqual(loadEnvelope.args, []);
  assert.equal(new Set(posted.map((p) => p.body.callId)).size, 3);
  assert.deepEqual(timers.pending().sort((a, b) => a - b), [15000, 15000, 300000]); // a model load may take minutes

  const quoted = 'it\'s "quoted"\\\nline';
  assert.equal(client.resolve(writeEnvelope.callId, quoted), true);
  assert.equal(client.resolve(writeEnvelope.callId, 'again'), false); // a second answer is ignored
  assert.equal(client.reject(loadEnvelope.callId, 'Missing model variant'), true);
  assert.equal(client.resolve('never-issued', 1), false);
  timers.fireAll(); // getStatus gets no answer
  assert.equal(client.resolve(statusEnvelope.callId, {}), false); // too late

  assert.deepEqual((await write).result, quoted);
  assert.deepEqual(await load, {
    callId: loadEnvelope.callId, channel: 'whisperSTT', action: 'loadModel', outcome: 'rejected', error: 'Missing model variant',
  });
  assert.equal((await status).outcome, 'timeout');
  assert.equal(settled.length, 3);
  assert.equal(client.pendingCount(), 0);

  const nothing = client.call('clipboard', 'write', []);
  client.resolve(posted[3].body.callId, undefined);
  assert.equal((await nothing).result, null); // an absent result reaches the page as null
  assert.equal(client.post('openURL', 'https://example.org/'), true);
  assert.deepEqual(posted.at(-1), { channel: 'openURL', body: 'https://example.org/' });
});

test('without a native bridge every call is refused at once and nothing waits', async () => {
  const timers = fakeTimers();
  for (const handlers of [undefined, {}, { clipboard: {} }]) {
    const client = createBridgeClient({ handlers, ...timers });
    const answer = await client.call('clipboard', 'write', ['x']);
    assert.equal(answer.outcome, 'rejected');
    assert.match(answer.error, /No native bridge/);
    assert.equal(client.post('openURL', 'x'), false);
  }
  assert.deepEqual(timers.pending(), []);
});

test('the page signs agent calls exactly like the sidecar checks them', async () => {
  for (const [secret, user, email] of [['abc', 'native-shell', ''], ['s€cret', 'üser', 'a@b.c']]) {
    assert.equal(await pageToken(globalThis.crypto.subtle, secret, user, email), relayToken(secret, user, email));
  }
});

test('the page offers every channel action the host declares', () => {
  const declared = Object.fromEntries(kChannels);
  assert.deepEqual(Object.keys(declared), ['whisperSTT', 'saveFile', 'folderPicker', 'permissions', 'clipboard', 'auth', 'location']);
  assert.equal(declared.whisperSTT.length, 11);
  assert.equal(declared.permissions.length, 8);
  assert.equal(declared.auth.length, 7);
});

test('every console action has example arguments that are an array', () => {
  for (const [channel, actions] of Object.entries(kConsole)) {
    for (const [action, args] of Object.entries(actions)) assert.ok(Array.isArray(args), `${channel}.${action}`);
  }
});

test('the self-test runs rows only for what the host advertises, plus one refused action', () => {
  const panelOnly = [
    'linux:channel.clipboard.write', 'linux:channel.clipboard.writeHtml', 'linux:channel.folderPicker.pickFolder',
    'linux:channel.permissions.getStatus', 'linux:channel.saveFile.saveBinaryFile', 'linux:channel.saveFile.saveFile',
    'linux:channel.openURL',
  ];
  const rows = selfTestRows(panelOnly, 'linux');
  assert.deepEqual(rows.map((row) => `${row.channel} ${row.label}`), [
    'saveFile saveFile', 'folderPicker missingAction', 'permissions getStatus', 'clipboard writeHtml', 'saveFile delete',
  ]);
  assert.equal(rows.find((row) => row.label === 'missingAction').action, undefined);
  // Another platform's identifiers, or none at all, run nothing.
  assert.deepEqual(selfTestRows(panelOnly, 'macos'), []);
  assert.deepEqual(selfTestRows(null, 'linux'), []);
  // A channel added to the table runs once the host advertises it; an advertised "delete"
  // is no longer a refusal test.
  const table = { location: [{ action: 'checkPermission', args: [], expect: { resolved: () => true } }] };
  const refusal = { channel: 'saveFile', action: 'delete', args: [], expect: { rejected: 'x' } };
  assert.deepEqual(selfTestRows(panelOnly, 'linux', table, refusal).map((row) => row.label), ['delete']);
  const withLocation = [...panelOnly, 'linux:channel.location.checkPermission', 'linux:channel.saveFile.delete'];
  assert.deepEqual(selfTestRows(withLocation, 'linux', table, refusal).map((row) => row.label), ['checkPermission']);
});

test('the self-test judges each answer and reports every row in order', async () => {
  const refused = { expect: { rejected: 'Unknown saveFile action: delete' } };
  const status = { expect: { resolved: (value) => value && value.ok === true } };
  const cases = [
    [refused, { outcome: 'rejected', error: 'Unknown saveFile action: delete' }, true],
    [refused, { outcome: 'rejected', error: 'Write failed: x' }, false],
    [refused, { outcome: 'resolved', result: true }, false],
    [refused, { outcome: 'timeout', error: 'No answer within 15000 ms' }, false],
    [status, { outcome: 'resolved', result: { ok: true } }, true],
    [status, { outcome: 'resolved', result: null }, false],
    [status, { outcome: 'rejected', error: 'nope' }, false],
  ];
  for (const [row, record, ok] of cases) {
    const verdict = judge(row, record);
    assert.equal(verdict.ok, ok, JSON.stringify(record));
    if (!ok) assert.equal(typeof verdict.error, 'string');
  }

  const answers = [{ outcome: 'rejected', error: 'Missing data or filename' }, { outcome: 'resolved', result: 1 }];
  const calls = [];
  const client = { call: async (...args) => { calls.push(args); return answers.shift(); } };
  const reports = [];
  const rows = [
    { channel: 'saveFile', label: 'saveFile', action: 'saveFile', args: [], expect: { rejected: 'Missing data or filename' } },
    { channel: 'folderPicker', label: 'missingAction', args: [], expect: { rejected: "Missing 'action' field" } },
  ];
  const summary = await runSelfTest({ client, rows, report: async (r) => reports.push(r) });
  assert.deepEqual(summary, { passed: 1, total: 2 });
  assert.deepEqual(calls.map((c) => c.slice(0, 2)), [['saveFile', 'saveFile'], ['folderPicker', undefined]]);
  assert.deepEqual(reports.map((r) => [r.channel, r.action, r.ok]), [['saveFile', 'saveFile', true], ['folderPicker', 'missingAction', false]]);
});

test('the keychain and location self-test rows tell a missing service from a fault', async () => {
  const rows = ['auth', 'location'].flatMap((channel) =>
    kSelfTest[channel].map((row) => ({ channel, label: row.action, ...row })));
  const noService = 'keychainSet could not store the value: no Secret Service is running (not provided)';
  // Each case: how the host answers (a function of the call) and the lines expected.
  const cases = [
    {
      name: 'a working keychain stores, reads back and removes the same value',
      answer: (store, [channel, action, args]) => {
        if (channel === 'location') return { outcome: 'resolved', result: { status: 'notDetermined' } };
        if (action === 'keychainSet') { store.set(args[0], args[1]); return { outcome: 'resolved', result: null }; }
        if (action === 'keychainGet') return { outcome: 'resolved', result: store.has(args[0]) ? store.get(args[0]) : null };
        store.delete(args[0]);
        return { outcome: 'resolved', result: null };
      },
      lines: ['auth keychainSet ok', 'auth keychainGet ok', 'auth keychainRemove ok', 'location checkPermission ok (status=notDetermined)'],
    },
    {
      name: 'no Secret Service: each line says so and none fails',
      answer: (store, [channel, action]) => {
        if (channel === 'location') return { outcome: 'resolved', result: { status: 'denied' } };
        if (action === 'keychainSet') return { outcome: 'rejected', error: noService };
        if (action === 'keychainGet') return { outcome: 'resolved', result: null };
        return { outcome: 'rejected', error: 'keychainRemove could not remove the value: no Secret Service is running (x)' };
      },
      lines: ['auth keychainSet ok (no Secret Service here)', 'auth keychainGet ok (no Secret Service here)',
        'auth keychainRemove ok (no Secret Service here)', 'location checkPermission ok (status=denied)'],
    },
    {
      name: 'a store that keeps something else, a locked keychain and a bad status fail',
      answer: (store, [channel, action]) => {
        if (channel === 'location') return { outcome: 'resolved', result: { status: 'a b' } };
        if (action === 'keychainSet') return { outcome: 'resolved', result: null };
        if (action === 'keychainGet') return { outcome: 'resolved', result: 'stale' };
        return { outcome: 'rejected', error: 'keychainRemove could not remove the value: the keyring is locked' };
      },
      lines: ['auth keychainSet ok', 'auth keychainGet error', 'auth keychainRemove error', 'location checkPermission error'],
    },
  ];
  for (const { name, answer, lines } of cases) {
    const store = new Map();
    const client = { call: async (...call) => answer(store, call) };
    const reports = [];
    await runSelfTest({ client, rows, report: async (r) => reports.push(r) });
    const got = reports.map((r) => `${r.channel} ${r.action} ${r.ok ? `ok${r.note ? ` ${r.note}` : ''}` : 'error'}`);
    assert.deepEqual(got, lines, name);
    assert.equal(store.size, 0, `${name}: the throw-away key is gone`);
  }
});

test('a call without an action posts an envelope without one', async () => {
  const timers = fakeTimers();
  const { handlers, posted } = recordingHandlers(['folderPicker']);
  const client = createBridgeClient({ handlers, ...timers });
  client.call('folderPicker', undefined, []);
  assert.deepEqual(Object.keys(posted[0].body).sort(), ['args', 'callId']);
});
