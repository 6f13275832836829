'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { publishBundle, UsageError } = require('../tools/publish-bundle.cjs');
const { relayToken } = require('../relay/lib/relay_auth.cjs');
const { tempDir, startChild, startInProcess, request, kRelayDir, kSidecarRoot } = require('./helpers.cjs');

const kTool = path.join(kSidecarRoot, 'tools', 'publish-bundle.cjs');

// What the host's admission and probe demand of a sidecar bundle, written out independently:
// returns the list of problems (empty when the bundle is admissible against `buildInfo`).
function manifestProblems(manifest, relayDir, buildInfo, mark) {
  const problems = [];
  const isInt = (v) => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 2147483647;
  const isVersion = (v) => typeof v === 'string' && /^[0-9]{1,9}(\.[0-9]{1,9})*$/.test(v);
  const isIdList = (v) => Array.isArray(v) && v.every((s) => typeof s === 'string' && /^[\x21-\x7e]+$/.test(s));
  if (manifest.kind !== 'sidecar-bundle') problems.push('kind');
  if (!isVersion(manifest.version)) problems.push('version');
  if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z$/.test(manifest.createdAt)) problems.push('createdAt');
  const compat = manifest.compat;
  if (!compat || typeof compat !== 'object') return [...problems, 'compat'];
  if (!isInt(compat.protocol) || compat.protocol < buildInfo.protocol) problems.push('protocol');
  if (!compat.requires || typeof compat.requires !== 'object') problems.push('requires');
  else {
    for (const [key, ids] of Object.entries(compat.requires)) {
      if (!/^[a-z][a-z0-9-]*$/.test(key) || !isIdList(ids)) problems.push(`requires.${key}`);
      if (key === 'native' && !ids.every((id) => /^[a-z][a-z0-9]*:/.test(id))) problems.push('requires.native prefix');
    }
  }
  if (!compat.provides || !isIdList(compat.provides.migrations)) problems.push('provides');
  else for (const step of buildInfo.contractMigrationIds) if (!compat.provides.migrations.includes(step)) problems.push(`provides ${step}`);
  const spawn = compat.spawn;
  if (!spawn || Object.keys(spawn).some((k) => k !== 'entry' && k !== 'args')) problems.push('spawn keys');
  else {
    if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]*(\/[A-Za-z0-9_-][A-Za-z0-9._-]*)*$/.test(spawn.entry)) problems.push('spawn entry');
    if (!(manifest.files || []).some((f) => f.path === `/${spawn.entry}`)) problems.push('spawn entry not listed');
    if (spawn.args !== undefined && !(Array.isArray(spawn.args) && spawn.args.every((a) => /^--[a-z0-9][a-z0-9-]*(=[\x21-\x7e]*)?$/.test(a)))) {
      problems.push('spawn args');
    }
  }
  if (!manifest.publish || !isInt(manifest.publish.sequence)) problems.push('publish.sequence');
  else if (manifest.publish.sequence < mark) problems.push('below high-water');
  if (!Array.isArray(manifest.files)) return [...problems, 'files'];
  for (const file of manifest.files) {
    if (typeof file.path !== 'string' || !file.path.startsWith('/') || !isInt(file.size)) {
      problems.push('file entry');
      continue;
    }
    const stat = fs.lstatSync(path.join(relayDir, file.path.slice(1)), { throwIfNoEntry: false });
    if (!stat || !stat.isFile()) problems.push(`${file.path} missing`);
    else if (stat.size !== file.size) problems.push(`${file.path} size`);
  }
  const nodeModules = fs.statSync(path.join(relayDir, 'node_modules'), { throwIfNoEntry: false });
  if (!nodeModules || !nodeModules.isDirectory()) problems.push('node_modules');
  return problems;
}

function fixture(t) {
  const root = tempDir(t, 'publish');
  const from = path.join(root, 'bundle');
  fs.mkdirSync(path.join(from, 'lib', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(from, 'server-bundle.cjs'), 'console.log("hi")\n');
  fs.writeFileSync(path.join(from, 'lib', 'a.cjs'), 'module.exports = 1;\n');
  fs.writeFileSync(path.join(from, 'lib', 'deep', 'b.json'), '{}');
  fs.symlinkSync(path.join(from, 'lib', 'a.cjs'), path.join(from, 'linked.cjs'));
  const buildInfo = {
    admission: 1,
    version: '1.2.3',
    buildDate: '2026-01-01T00:00:00.000Z',
    protocol: 2,
    migrations: ['m1', 'm2'],
    contractMigrationIds: ['m1'],
  };
  const buildInfoPath = path.join(root, 'build-info.json');
  fs.writeFileSync(buildInfoPath, JSON.stringify(buildInfo));
  const dataDir = path.join(root, 'data');
  fs.mkdirSync(path.join(dataDir, 'sidecar-ota'), { recursive: true });
  return { root, from, buildInfo, buildInfoPath, dataDir };
}

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

test('a published bundle has an admissible manifest that lists exactly its files, and becomes current', (t) => {
  const { from, buildInfo, buildInfoPath, dataDir } = fixture(t);
  const statePath = path.join(dataDir, 'sidecar-ota', 'state.json');
  fs.writeFileSync(statePath, JSON.stringify({ bad: ['old'], highWater: { stable: 4, beta: 9 }, keepMe: { x: 1 } }));
  const now = new Date('2026-03-04T05:06:07.089Z');
  const summary = publishBundle({ dataDir, from, buildInfo: buildInfoPath, args: ['--max-old-space-size=256'] }, now);

  const bundleDir = path.join(dataDir, 'sidecar-ota', summary.publishId);
  const manifest = readJson(path.join(bundleDir, 'manifest.json'));
  assert.deepEqual(manifestProblems(manifest, path.join(bundleDir, 'relay'), buildInfo, 4), []);
  assert.equal(manifest.version, '1.2.3');
  assert.equal(manifest.createdAt, '2026-03-04T05:06:07.089Z');
  assert.equal(manifest.compat.protocol, 2);
  assert.deepEqual(manifest.publish, { sequence: 5, channel: 'stable' }); // one above the mark
  assert.deepEqual(manifest.compat.spawn, { entry: 'server-bundle.cjs', args: ['--max-old-space-size=256'] });
  assert.deepEqual(manifest.compat.provides, { migrations: ['m1'] });
  assert.ok(manifest.compat.requires.native.includes('linux:event.READY'));
  assert.ok(manifest.compat.requires.native.includes('linux:command.COMPUTER_USE_RESULT'));
  assert.deepEqual(manifest.files, [
    { path: '/lib/a.cjs', size: 20 },
    { path: '/lib/deep/b.json', size: 2 },
    { path: '/linked.cjs', size: 20 }, // a link is published as the file it points at
    { path: '/server-bundle.cjs', size: 18 },
  ]);

  // Marked current; everything else in the state survives; no staging folder is left.
  const state = readJson(statePath);
  assert.deepEqual(state.current, { publishId: summary.publishId, channel: 'stable' });
  assert.deepEqual(state.bad, ['old']);
  assert.deepEqual(state.highWater, { stable: 4, beta: 9 });
  assert.deepEqual(state.keepMe, { x: 1 });
  assert.deepEqual(fs.readdirSync(path.join(dataDir, 'sidecar-ota')).sort(), [summary.publishId, 'state.json'].sort());

  // The next publication on the channel goes one higher; --no-activate leaves current alone.
  const next = publishBundle({ dataDir, from, buildInfo: buildInfoPath, version: '1.2.4', activate: false });
  assert.equal(next.sequence, 6);
  assert.equal(readJson(statePath).current.publishId, summary.publishId);
  // Another channel counts from its own mark.
  assert.equal(publishBundle({ dataDir, from, buildInfo: buildInfoPath, channel: 'beta', activate: false }).sequence, 10);
});

test('publishing refuses bad input and leaves nothing behind', (t) => {
  const { from, buildInfoPath, dataDir } = fixture(t);
  const base = { dataDir, from, buildInfo: buildInfoPath };
  const cases = [
    ['no data dir', { ...base, dataDir: undefined }],
    ['no source', { ...base, from: path.join(from, 'missing') }],
    ['bad version', { ...base, version: '1.2.x' }],
    ['entry not in the folder', { ...base, entry: 'main.cjs' }],
    ['entry climbing out', { ...base, entry: '../server-bundle.cjs' }],
    ['upper-case argument', { ...base, args: ['--Max'] }],
    ['argument with a blank', { ...base, args: ['--x=a b'] }],
    ['bad minimum', { ...base, minimums: { node: '18' } }],
    ['bad publish id', { ...base, publishId: '../escape' }],
  ];
  for (const [label, options] of cases) {
    assert.throws(() => publishBundle(options), UsageError, label);
  }
  assert.deepEqual(fs.readdirSync(path.join(dataDir, 'sidecar-ota')), []);
  publishBundle({ ...base, publishId: 'fixed' });
  assert.throws(() => publishBundle({ ...base, publishId: 'fixed' }), /already exists/);
});

test('the command line prints a summary, and exits 2 on a usage error', (t) => {
  const { from, buildInfoPath, dataDir } = fixture(t);
  const out = execFileSync(process.execPath, [kTool, '--data-dir', dataDir, '--from', from, '--build-info', buildInfoPath,
    '--channel', 'beta', '--sequence', '7', '--publish-id', 'cli-1', '--minimum', 'linux:node=18.0.0']);
  const summary = JSON.parse(out);
  assert.equal(summary.publishId, 'cli-1');
  const manifest = readJson(path.join(dataDir, 'sidecar-ota', 'cli-1', 'manifest.json'));
  assert.deepEqual(manifest.publish, { sequence: 7, channel: 'beta' });
  assert.deepEqual(manifest.compat.minimums, { 'linux:node': '18.0.0' });
  const bad = spawnSync(process.execPath, [kTool, '--data-dir', dataDir, '--from', from, '--sequence', 'seven']);
  assert.equal(bad.status, 2);
  assert.match(bad.stderr.toString(), /--sequence must be an integer/);
});

test('a sidecar run from a published bundle stamps its poll and raises its channel mark', async (t) => {
  const root = tempDir(t, 'overlay');
  const dataDir = path.join(root, 'data');
  const buildInfoPath = path.join(root, 'build-info.json');
  fs.writeFileSync(buildInfoPath, JSON.stringify({ version: '0.1.0', protocol: 1, contractMigrationIds: [] }));
  const statePath = path.join(dataDir, 'sidecar-ota', 'state.json');
  fs.mkdirSync(path.dirname(statePath), { recursive: true });
  fs.writeFileSync(statePath, JSON.stringify({ highWater: { stable: 2, other: 5 }, attempts: { x: 1 } }));
  const summary = publishBundle({ dataDir, from: kRelayDir, buildInfo: buildInfoPath, sequence: 3 });

  const run = startChild(
    t,
    { QUIBEX_SIDECAR_POLL_INTERVAL_MS: '3600000', QUIBEX_SIDECAR_FIRST_POLL_DELAY_MS: '0' },
    { dataDir, bundle: path.join(summary.bundleDir, 'relay', 'server-bundle.cjs') },
  );
  await run.stdout.next((line) => line.includes(`running overlay bundle ${summary.publishId}`));
  await run.stdout.nextEvent('READY');
  await run.stdout.next((line) => line.includes('update poll: nothing new'));
  const state = readJson(statePath);
  assert.match(state.lastPollAttemptAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(state.highWater, { stable: 3, other: 5 });
  assert.deepEqual(state.attempts, { x: 1 });
  run.send({ type: 'STOP' });
  assert.equal((await run.exited).code, 0);
});

test('a poll that finds a newly activated bundle asks for a restart with exit 75', async (t) => {
  const root = tempDir(t, 'restart');
  const dataDir = path.join(root, 'data');
  const buildInfoPath = path.join(root, 'build-info.json');
  fs.writeFileSync(buildInfoPath, JSON.stringify({ version: '0.1.0', protocol: 1, contractMigrationIds: [] }));
  // A bundle that was already current when the sidecar started (the host chose not to run
  // it) does not make the sidecar restart over and over.
  publishBundle({ dataDir, from: kRelayDir, buildInfo: buildInfoPath, publishId: 'refused-by-host' });
  const secret = 'restart-secret';
  const { port, exits, exitedWith } = await startInProcess(t, {}, { dataDir, secret });
  const headers = { 'x-relay-auth': relayToken(secret, 'native-shell', '') };
  const quiet = await request(port, 'POST', '/api/agent/poll-updates', { headers, body: {} });
  assert.deepEqual(quiet.json, { restart: false, current: 'refused-by-host' });
  const firstStamp = readJson(path.join(dataDir, 'sidecar-ota', 'state.json')).lastPollAttemptAt;
  assert.equal(typeof firstStamp, 'string');

  // A bundle condemned by the host is not a reason either.
  publishBundle({ dataDir, from: kRelayDir, buildInfo: buildInfoPath, publishId: 'condemned' });
  const statePath = path.join(dataDir, 'sidecar-ota', 'state.json');
  fs.writeFileSync(statePath, JSON.stringify({ ...readJson(statePath), bad: ['condemned'] }));
  assert.equal((await request(port, 'POST', '/api/agent/poll-updates', { headers, body: {} })).json.restart, false);
  assert.deepEqual(exits, []);

  publishBundle({ dataDir, from: kRelayDir, buildInfo: buildInfoPath, publishId: 'fresh' });
  const exited = exitedWith();
  const answer = await request(port, 'POST', '/api/agent/poll-updates', { headers, body: {} });
  assert.deepEqual(answer.json, { restart: true, current: 'fresh' });
  assert.equal(await exited, 75);
  assert.deepEqual(exits, [75]);
});

test('the agent API can ask for a restart from the overlay', async (t) => {
  const secret = 'restart-secret';
  const { port, exitedWith } = await startInProcess(t, {}, { secret });
  const exited = exitedWith();
  const answer = await request(port, 'POST', '/api/agent/restart', {
    headers: { 'x-relay-auth': relayToken(secret, 'native-shell', '') },
    body: {},
  });
  assert.deepEqual(answer.json, { ok: true, exitStatus: 75 });
  assert.equal(await exited, 75);
});
