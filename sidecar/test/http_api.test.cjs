'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { relayToken } = require('../relay/lib/relay_auth.cjs');
const { startInProcess, request } = require('./helpers.cjs');

const kSecret = 'http-test-secret';
const kToken = relayToken(kSecret, 'native-shell', '');

const kRefusedTokens = [
  ['no header', undefined],
  ['empty header', ''],
  ['token of another secret', relayToken('a-different-run', 'native-shell', '')],
  ['token with a changed MAC', kToken.replace(/.$/, (c) => (c === 'a' ? 'b' : 'a'))],
  ['the secret itself', kSecret],
];

test('/api/debug-logs answers 401 unless the relay token verifies, and the unified log otherwise', async (t) => {
  const { port, sidecar } = await startInProcess(t, {}, { secret: kSecret });
  for (const [label, token] of kRefusedTokens) {
    const headers = token === undefined ? {} : { 'x-relay-auth': token };
    const answer = await request(port, 'GET', '/api/debug-logs?limit=500', { headers });
    assert.equal(answer.status, 401, label);
    assert.equal(answer.json.logs, undefined, label);
  }
  sidecar.logbook.warn('browser', 'second to last');
  sidecar.logbook.info('relay', 'last one');
  const answer = await request(port, 'GET', '/api/debug-logs?limit=2', { headers: { 'x-relay-auth': kToken } });
  assert.equal(answer.status, 200);
  assert.deepEqual(
    answer.json.logs.map(({ level, source, args }) => ({ level, source, args })),
    [
      { level: 'warn', source: 'browser', args: 'second to last' },
      { level: 'info', source: 'relay', args: 'last one' },
    ],
  );
  for (const entry of answer.json.logs) assert.ok(Number.isInteger(entry.timestamp) && entry.timestamp > 0);
  assert.ok(answer.json.totalCount > 2);
  assert.deepEqual(answer.json.sources, ['browser', 'relay']);
  // A token for another user made with this run's secret is as good as the host's own.
  const other = relayToken(kSecret, 'user-1', 'ada@example.org');
  assert.equal((await request(port, 'GET', '/api/debug-logs', { headers: { 'x-relay-auth': other } })).status, 200);
  // Nothing the sidecar logged contains the secret.
  const all = (await request(port, 'GET', '/api/debug-logs?limit=5000', { headers: { 'x-relay-auth': kToken } })).json;
  assert.ok(all.logs.every((entry) => !entry.args.includes(kSecret)));
});

test('every agent endpoint refuses a missing or wrong token and emits nothing', async (t) => {
  const { port, out } = await startInProcess(t, {}, { secret: kSecret });
  const endpoints = [
    ['POST', '/api/agent/notify', { title: 't', body: 'b' }],
    ['POST', '/api/agent/error', { error: 'e' }],
    ['POST', '/api/agent/close-safari-tabs', { urlPatterns: ['*'] }],
    ['POST', '/api/agent/activate-safari', {}],
    ['POST', '/api/agent/computer-use', { action: { type: 'screenshot' }, timeoutMs: 1 }],
    ['POST', '/api/agent/restart', {}],
    ['POST', '/api/agent/poll-updates', {}],
    ['GET', '/api/agent/state', undefined],
  ];
  const before = out.lines.length;
  for (const [method, path, body] of endpoints) {
    for (const [label, token] of kRefusedTokens) {
      const headers = token === undefined ? {} : { 'x-relay-auth': token };
      const answer = await request(port, method, path, { headers, body });
      assert.equal(answer.status, 401, `${path} with ${label}`);
    }
  }
  assert.deepEqual(out.lines.slice(before).filter((line) => line.startsWith('{')), []);
});

test('the agent API emits the host-driving events', async (t) => {
  const { port, out } = await startInProcess(t, {}, { secret: kSecret });
  const headers = { 'x-relay-auth': kToken };
  const cases = [
    ['/api/agent/notify', { title: 'Done', body: 'Task finished', threadId: 'th-9' },
      { type: 'NOTIFY_USER', title: 'Done', body: 'Task finished', threadId: 'th-9' }],
    ['/api/agent/notify', { title: 'No thread', body: '' }, { type: 'NOTIFY_USER', title: 'No thread', body: '' }],
    ['/api/agent/error', { error: 'Something broke' }, { type: 'ERROR', error: 'Something broke' }],
    ['/api/agent/close-safari-tabs', { urlPatterns: ['https://a.example/*'] },
      { type: 'CLOSE_SAFARI_TABS', urlPatterns: ['https://a.example/*'] }],
    ['/api/agent/activate-safari', {}, { type: 'ACTIVATE_SAFARI' }],
  ];
  for (const [path, body, event] of cases) {
    const answer = await request(port, 'POST', path, { headers, body });
    assert.equal(answer.status, 200, path);
    assert.deepEqual(await out.nextEvent(event.type), event, path);
  }
  const invalid = [
    ['/api/agent/notify', { title: 3, body: 'x' }],
    ['/api/agent/error', {}],
    ['/api/agent/close-safari-tabs', { urlPatterns: 'x' }],
    ['/api/agent/close-safari-tabs', { urlPatterns: [1] }],
    ['/api/agent/computer-use', { action: 'click' }],
    ['/api/agent/browser-command', { browserId: 'nobody', command: { type: 'X' } }],
  ];
  for (const [path, body] of invalid) {
    const answer = await request(port, 'POST', path, { headers, body });
    assert.ok(answer.status === 400 || answer.status === 404, `${path} ${JSON.stringify(body)} gave ${answer.status}`);
  }
  // A computer-use request nobody answers ends with 504 and is forgotten.
  const waited = await request(port, 'POST', '/api/agent/computer-use', {
    headers,
    body: { action: { type: 'wait' }, timeoutMs: 1 },
  });
  assert.equal(waited.status, 504);
  const state = await request(port, 'GET', '/api/agent/state', { headers });
  assert.equal(state.json.pendingComputerUse, 0);
});

test('storage statistics count what is in the data directory', async (t) => {
  const { port, dataDir } = await startInProcess(t, {}, { secret: kSecret });
  fs.mkdirSync(path.join(dataDir, 'threads'));
  fs.writeFileSync(path.join(dataDir, 'threads', 'a.json'), 'x'.repeat(100));
  fs.writeFileSync(path.join(dataDir, 'threads', 'b.json'), 'y'.repeat(24));
  fs.mkdirSync(path.join(dataDir, 'skills'));
  fs.writeFileSync(path.join(dataDir, 'skills', 's.md'), 'z'.repeat(4));
  const answer = await request(port, 'GET', '/api/storage-stats');
  assert.deepEqual(answer.json, {
    total: { sizeBytes: 128 },
    threads: { activeCount: 2 },
    attachments: { count: 0 },
    skills: { count: 1 },
  });
});

test('the page and its assets are served from the web interface folder only', async (t) => {
  const { port } = await startInProcess(t, {}, { secret: kSecret });
  const page = await request(port, 'GET', '/sidepanel.html');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  const assets = page.text.match(/(?:src|href)="([^"]+)"/g).map((m) => m.split('"')[1]).filter((a) => !a.startsWith('#'));
  assert.ok(assets.includes('assistant.js') && assets.includes('sidepanel.js'));
  for (const asset of assets) {
    const answer = await request(port, 'GET', `/${asset}`);
    assert.equal(answer.status, 200, asset);
  }
  const refused = [
    '/../relay/server-bundle.cjs',
    '/%2e%2e/relay/server-bundle.cjs',
    '/..%2frelay%2fserver-bundle.cjs',
    '/nothing-here.html',
    '/%E0%A4%A',
  ];
  for (const pathname of refused) {
    const answer = await request(port, 'GET', pathname);
    assert.ok(answer.status === 404 || answer.status === 400, `${pathname} gave ${answer.status}`);
    assert.ok(!answer.text.includes('use strict'), pathname);
  }
  assert.equal((await request(port, 'GET', '/')).headers.location, '/sidepanel.html');
});

test('requests that name a host other than loopback are refused', async (t) => {
  const { port } = await startInProcess(t, {}, { secret: kSecret });
  const cases = [
    [`127.0.0.1:${port}`, 200],
    [`localhost:${port}`, 200],
    [`[::1]:${port}`, 200],
    ['attacker.example', 403],
    [`attacker.example:${port}`, 403],
    [`127.0.0.1.attacker.example:${port}`, 403],
  ];
  for (const [host, status] of cases) {
    const answer = await request(port, 'GET', '/api/browsers', { headers: { Host: host } });
    assert.equal(answer.status, status, host);
  }
});

test('the server listens on the loopback interface only', async (t) => {
  const { sidecar } = await startInProcess(t, {}, { secret: kSecret });
  assert.equal(sidecar.server.address().address, '127.0.0.1');
});

test('SYNC_STATUS reflects the data directory, the agent bundle, the page build and the extension build', async (t) => {
  const { tempDir } = require('./helpers.cjs');
  const ui = tempDir(t, 'ui');
  fs.writeFileSync(path.join(ui, 'sidepanel.html'), '<html></html>');
  fs.writeFileSync(path.join(ui, 'build-info.json'), JSON.stringify({ version: '4.5.6' }));
  const agentBundle = path.join(__dirname, '..', 'relay', 'agent-bundle.cjs');
  const { port, out, sidecar, dataDir } = await startInProcess(
    t,
    { quibex_UI_DIST: ui, quibex_AGENT_BUNDLE: agentBundle },
    { secret: kSecret },
  );
  fs.mkdirSync(path.join(dataDir, 'attachments'));
  fs.writeFileSync(path.join(dataDir, 'attachments', 'one.bin'), '');
  fs.writeFileSync(path.join(dataDir, 'settings.json'), '{}');
  await request(port, 'POST', '/api/browser/register', {
    body: { browserId: 'ff', browserType: 'firefox', name: 'F', capabilities: { extensionBuild: 'ext-9' } },
  });
  await request(port, 'POST', '/api/browser/ff/event', { body: { type: 'sync' } });
  sidecar.handleLine('{"type":"GET_SYNC_STATUS"}');
  const sync = await out.nextEvent('SYNC_STATUS');
  assert.ok(sync.lastSyncTimestamp > 0);
  delete sync.lastSyncTimestamp;
  assert.deepEqual(sync, {
    type: 'SYNC_STATUS',
    threadsCount: 0,
    skillsCount: 0,
    attachmentsCount: 1,
    hasSettings: true,
    hasUIAssets: true,
    hasAgentBundle: true,
    extensionBuild: 'ext-9',
    uiAssetsVersion: '4.5.6',
    agentBundleVersion: '1.0.0',
  });
});

test('the self-test endpoints print one SELFTEST line per outcome, once per process', async (t) => {
  const off = await startInProcess(t);
  assert.deepEqual((await request(off.port, 'GET', '/api/selftest')).json, { enabled: false });
  assert.equal((await request(off.port, 'POST', '/api/selftest/result', { body: {} })).status, 404);

  const { port, out } = await startInProcess(t, { QUIBEX_SIDECAR_SELFTEST: '1' });
  assert.deepEqual((await request(port, 'GET', '/api/selftest')).json, { enabled: true });
  const report = (body) => request(port, 'POST', '/api/selftest/result', { body });
  assert.equal((await report({ channel: 'saveFile', action: 'saveFile', ok: true })).status, 200);
  assert.equal((await report({ channel: 'auth', action: 'keychainSet', ok: true, note: '(no Secret Service\nhere)' })).status, 200);
  assert.equal((await report({ channel: 'clipboard', action: 'writeHtml', ok: false, error: 'got\nthis\u2028instead' })).status, 200);
  for (const bad of [
    { channel: 'a b', action: 'x', ok: true }, // a channel that would break the line's words
    { channel: 'saveFile', action: 'x', ok: 'yes' },
    { channel: 'saveFile', ok: true },
  ]) {
    assert.equal((await report(bad)).status, 400, JSON.stringify(bad));
  }
  const done = (body) => request(port, 'POST', '/api/selftest/done', { body });
  assert.equal((await done({ passed: 3, total: 2 })).status, 400);
  assert.equal((await done({ passed: 1, total: 2 })).status, 200);
  assert.deepEqual((await request(port, 'GET', '/api/selftest')).json, { enabled: false });
  assert.deepEqual(out.lines.filter((line) => line.startsWith('SELFTEST')), [
    'SELFTEST saveFile saveFile ok',
    'SELFTEST auth keychainSet ok (no Secret Service here)',
    'SELFTEST clipboard writeHtml error got this instead',
    'SELFTEST done 1/2',
  ]);
  // Reports must be declared JSON like every other POST.
  const form = await request(port, 'POST', '/api/selftest/result', {
    body: 'channel=x', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
  });
  assert.equal(form.status, 415);
});
