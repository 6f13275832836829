#!/usr/bin/env node
'use strict';
// Publishes a folder as an over-the-air sidecar bundle into a data directory's overlay:
// DATA/sidecar-ota/ID/relay (a copy of the folder), DATA/sidecar-ota/ID/manifest.json, and
// (unless --no-activate) marks it current in DATA/sidecar-ota/state.json. The bundle folder
// is assembled under a hidden name and renamed into place, so a half-copied bundle is never
// visible under its publish id.
//
//   node tools/publish-bundle.cjs --data-dir DIR --from FOLDER [options]
//
// Run with --help for the options.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const overlay = require('../relay/lib/overlay.cjs');
const { kCommandTypes } = require('../relay/lib/line_protocol.cjs');

// The events this sidecar prints; with the command types it reads they are what it needs
// the host to handle.
const kEventsUsed = [
  'READY',
  'STATUS',
  'SYNC_STATUS',
  'MCP_SERVERS',
  'MCP_ALL_SERVERS_STOPPED',
  'NOTIFY_USER',
  'ERROR',
  'CLOSE_SAFARI_TABS',
  'ACTIVATE_SAFARI',
  'COMPUTER_USE_ACTION',
];

const kUsage = `usage: node tools/publish-bundle.cjs --data-dir DIR --from FOLDER [options]

  --build-info FILE        packaged ui-dist/build-info.json: default version, protocol and
                           the migrations every bundle must provide (default: ../ui-dist/
                           build-info.json beside this tool, when there is one)
  --version V              bundle version (dotted numbers); default: the packaged version
  --protocol N             sidecar-host protocol; default: the packaged protocol, else 1
  --channel NAME           update channel (default stable)
  --sequence N             publish sequence; default: one above every earlier one on the channel
  --publish-id ID          folder name; default: VERSION-TIME-RANDOM
  --entry PATH             spawn entry inside the folder (default server-bundle.cjs)
  --arg --name[=value]     extra Node.js argument (repeatable)
  --platform P             platform whose host must handle our events and commands
                           (repeatable; default linux)
  --requires-native ID     extra native requirement, e.g. linux:channel.clipboard.write (repeatable)
  --provides-migration ID  migration step this bundle provides (repeatable; adds to the packaged list)
  --minimum KEY=VERSION    minimum runtime version, e.g. linux:node=18.0.0 (repeatable)
  --no-activate            publish without marking the bundle current
`;

class UsageError extends Error {}

const isVersion = (text) => typeof text === 'string' && /^[0-9]{1,9}(\.[0-9]{1,9})*$/.test(text);
const isEntryPiece = (piece) => /^[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(piece);
const isSpawnEntry = (text) => typeof text === 'string' && text.length > 0 && text.split('/').every(isEntryPiece);
const isSpawnArg = (text) => /^--[a-z0-9][a-z0-9-]*(=[\x21-\x7e]*)?$/.test(text);
const isId = (text) => typeof text === 'string' && /^[\x21-\x7e]+$/.test(text);
const isFactKey = (text) => /^[a-z][a-z0-9]*:[a-z][a-z0-9-]*$/.test(text);

function parseArgs(argv) {
  const options = { args: [], platforms: [], requiresNative: [], provides: [], minimums: {}, activate: true };
  const single = {
    '--data-dir': 'dataDir',
    '--from': 'from',
    '--build-info': 'buildInfo',
    '--version': 'version',
    '--protocol': 'protocol',
    '--channel': 'channel',
    '--sequence': 'sequence',
    '--publish-id': 'publishId',
    '--entry': 'entry',
  };
  for (let i = 0; i < argv.length; i += 1) {
    const flag = argv[i];
    if (flag === '--help' || flag === '-h') return { help: true };
    if (flag === '--no-activate') {
      options.activate = false;
      continue;
    }
    if (i + 1 >= argv.length) throw new UsageError(`${flag} needs a value`);
    const value = argv[++i];
    if (single[flag]) options[single[flag]] = value;
    else if (flag === '--arg') options.args.push(value);
    else if (flag === '--platform') options.platforms.push(value);
    else if (flag === '--requires-native') options.requiresNative.push(value);
    else if (flag === '--provides-migration') options.provides.push(value);
    else if (flag === '--minimum') {
      const eq = value.indexOf('=');
      if (eq < 0) throw new UsageError(`--minimum wants KEY=VERSION, got ${value}`);
      options.minimums[value.slice(0, eq)] = value.slice(eq + 1);
    } else throw new UsageError(`unknown option ${flag}`);
  }
  for (const key of ['protocol', 'sequence']) {
    if (options[key] !== undefined) {
      if (!/^[0-9]+$/.test(options[key]) || !overlay.isStrictInteger(Number(options[key]))) {
        throw new UsageError(`--${key} must be an integer from 0 to 2147483647`);
      }
      options[key] = Number(options[key]);
    }
  }
  return options;
}

// Regular files under `dir`, as manifest entries { path: "/a/b", size }, sorted by path.
function listFiles(dir, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) out.push(...listFiles(full, rel));
    else if (entry.isFile()) out.push({ path: rel, size: fs.statSync(full).size });
  }
  return out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

// Highest sequence already used on `channel`: the state's high-water mark and every
// manifest already in the overlay.
function lastSequence(dataDir, state, channel) {
  let last = overlay.highWaterMark(state.highWater, channel);
  const root = path.join(dataDir, overlay.kOverlayDirName);
  let names = [];
  try {
    names = fs.readdirSync(root, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
  } catch {
    // no overlay yet
  }
  for (const name of names) {
    const manifest = overlay.readManifest(dataDir, name);
    const publish = manifest && manifest.publish;
    if (publish && publish.channel === channel && overlay.isStrictInteger(publish.sequence)) {
      last = Math.max(last, publish.sequence);
    }
  }
  return last;
}

function readBuildInfo(file) {
  if (!file) return null;
  let value;
  try {
    value = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new UsageError(`cannot read --build-info ${file}: ${error.message}`);
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new UsageError(`${file} is not a JSON object`);
  return value;
}

// Installed beside the packaged resources (share/quibex/tools), the packaged build
// information is one folder up; in the source tree there is none.
function packagedBuildInfo() {
  const candidate = path.join(__dirname, '..', 'ui-dist', 'build-info.json');
  return fs.existsSync(candidate) ? candidate : null;
}

function publishBundle(options, now = new Date()) {
  if (!options.dataDir) throw new UsageError('--data-dir is required');
  if (!options.from) throw new UsageError('--from is required');
  const from = path.resolve(options.from);
  if (!fs.existsSync(from) || !fs.statSync(from).isDirectory()) throw new UsageError(`${from} is not a folder`);
  const dataDir = path.resolve(options.dataDir);
  const buildInfo = readBuildInfo(options.buildInfo || packagedBuildInfo());

  const version = options.version || (buildInfo && buildInfo.version);
  if (!isVersion(version)) throw new UsageError(`the version must be dotted numbers, got ${version}`);
  const protocol =
    options.protocol !== undefined
      ? options.protocol
      : buildInfo && overlay.isStrictInteger(buildInfo.protocol)
        ? buildInfo.protocol
        : 1;
  const channel = options.channel || 'stable';
  if (!isId(channel)) throw new UsageError(`bad channel name ${channel}`);
  const entry = options.entry || 'server-bundle.cjs';
  if (!isSpawnEntry(entry)) throw new UsageError(`bad spawn entry ${entry}`);
  if (!fs.existsSync(path.join(from, ...entry.split('/')))) throw new UsageError(`${entry} is not in ${from}`);
  for (const arg of options.args || []) if (!isSpawnArg(arg)) throw new UsageError(`bad Node.js argument ${arg}`);

  const platforms = options.platforms && options.platforms.length > 0 ? options.platforms : ['linux'];
  for (const platform of platforms) if (!/^[a-z][a-z0-9]*$/.test(platform)) throw new UsageError(`bad platform ${platform}`);
  const native = [];
  for (const platform of platforms) {
    for (const event of kEventsUsed) native.push(`${platform}:event.${event}`);
    for (const command of kCommandTypes) native.push(`${platform}:command.${command}`);
  }
  for (const id of options.requiresNative || []) {
    if (!isId(id) || !/^[a-z][a-z0-9]*:/.test(id)) throw new UsageError(`bad native requirement ${id}`);
    native.push(id);
  }
  const contract = buildInfo && Array.isArray(buildInfo.contractMigrationIds) ? buildInfo.contractMigrationIds : [];
  const provides = [...new Set([...contract, ...(options.provides || [])])];
  for (const id of provides) if (!isId(id)) throw new UsageError(`bad migration id ${id}`);
  const minimums = options.minimums || {};
  for (const [key, value] of Object.entries(minimums)) {
    if (!isFactKey(key) || !isVersion(value)) throw new UsageError(`bad minimum ${key}=${value}`);
  }

  const state = overlay.readState(dataDir);
  const sequence = options.sequence !== undefined ? options.sequence : lastSequence(dataDir, state, channel) + 1;
  if (!overlay.isStrictInteger(sequence)) throw new UsageError(`sequence ${sequence} is out of range`);
  const stamp = now.toISOString().replace(/[-:.]/g, '').replace('T', '-').replace('Z', '');
  const publishId = options.publishId || `${version}-${stamp}-${crypto.randomBytes(3).toString('hex')}`;
  if (!isEntryPiece(publishId)) throw new UsageError(`bad publish id ${publishId}`);

  const root = path.join(dataDir, overlay.kOverlayDirName);
  const bundleDir = path.join(root, publishId);
  if (fs.existsSync(bundleDir)) throw new UsageError(`${bundleDir} already exists`);
  const staging = path.join(root, `.staging-${publishId}-${process.pid}`);
  fs.rmSync(staging, { recursive: true, force: true });
  const relayDir = path.join(staging, 'relay');
  try {
    fs.mkdirSync(staging, { recursive: true });
    fs.cpSync(from, relayDir, { recursive: true, dereference: true });
    fs.mkdirSync(path.join(relayDir, 'node_modules'), { recursive: true });
    const compat = {
      protocol,
      requires: { native },
      provides: { migrations: provides },
      spawn: { entry, args: options.args || [] },
    };
    if (Object.keys(minimums).length > 0) compat.minimums = minimums;
    const manifest = {
      kind: 'sidecar-bundle',
      version,
      createdAt: now.toISOString(),
      files: listFiles(relayDir),
      publish: { sequence, channel },
      compat,
    };
    overlay.writeFileDurably(path.join(staging, 'manifest.json'), overlay.sortedJson(manifest));
    fs.renameSync(staging, bundleDir);
  } catch (error) {
    fs.rmSync(staging, { recursive: true, force: true });
    throw error;
  }

  if (options.activate !== false) {
    const fresh = overlay.readState(dataDir);
    fresh.current = { publishId, channel };
    overlay.writeState(dataDir, fresh);
  }
  return {
    publishId,
    bundleDir,
    manifestPath: path.join(bundleDir, 'manifest.json'),
    sequence,
    channel,
    activated: options.activate !== false,
  };
}

function main(argv) {
  let options;
  try {
    options = parseArgs(argv);
    if (options.help) {
      process.stdout.write(kUsage);
      return 0;
    }
    const summary = publishBundle(options);
    process.stdout.write(`${JSON.stringify(summary, null, 2)}\n`);
    return 0;
  } catch (error) {
    process.stderr.write(`publish-bundle: ${error.message}\n`);
    if (error instanceof UsageError) {
      process.stderr.write('run with --help for the options\n');
      return 2;
    }
    return 1;
  }
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { publishBundle, parseArgs, listFiles, UsageError, kEventsUsed };
