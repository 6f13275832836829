'use strict';
// The sidecar's side of the update overlay in the data directory: durable writes, the
// overlay state file (sidecar-ota/state.json) with its update-poll marker and high-water
// marks, and which overlay bundle (if any) this process runs from.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const kOverlayDirName = 'sidecar-ota';
const kExitRestartFromOverlay = 75;
const kMaxInteger = 2147483647;

// Writes `bytes` to `target` so that readers see the old file or the complete new one:
// temporary file beside it, fsync, rename, then fsync of the directory.
function writeFileDurably(target, bytes) {
  const dir = path.dirname(target);
  fs.mkdirSync(dir, { recursive: true });
  const temp = `${target}.${process.pid}.${crypto.randomUUID().toUpperCase()}.tmp`;
  let fd;
  try {
    fd = fs.openSync(temp, 'wx', 0o644);
    fs.writeFileSync(fd, bytes);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = undefined;
    fs.renameSync(temp, target);
  } catch (error) {
    if (fd !== undefined) fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    throw error;
  }
  try {
    const dirFd = fs.openSync(dir, 'r');
    try {
      fs.fsyncSync(dirFd);
    } finally {
      fs.closeSync(dirFd);
    }
  } catch {
    // Some file systems refuse fsync on a directory; the rename has happened either way.
  }
}

// Pretty-printed JSON with object keys sorted at every level, the form the host writes too.
function sortedJson(value) {
  const sortKeys = (item) => {
    if (Array.isArray(item)) return item.map(sortKeys);
    if (item && typeof item === 'object') {
      const out = {};
      for (const key of Object.keys(item).sort()) out[key] = sortKeys(item[key]);
      return out;
    }
    return item;
  };
  return `${JSON.stringify(sortKeys(value), null, 2)}\n`;
}

function statePath(dataDir) {
  return path.join(dataDir, kOverlayDirName, 'state.json');
}

// The state object; a missing, unreadable or non-object file reads as { bad: [] }.
function readState(dataDir) {
  try {
    const value = JSON.parse(fs.readFileSync(statePath(dataDir), 'utf8'));
    if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch {
    // fall through
  }
  return { bad: [] };
}

function writeState(dataDir, state) {
  writeFileDurably(statePath(dataDir), sortedJson(state));
}

function isStrictInteger(value) {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= kMaxInteger;
}

function highWaterMark(highWater, channel) {
  if (typeof channel !== 'string') return 0;
  if (!highWater || typeof highWater !== 'object' || Array.isArray(highWater)) return 0;
  if (!Object.prototype.hasOwnProperty.call(highWater, channel)) return 0;
  return isStrictInteger(highWater[channel]) ? highWater[channel] : 0;
}

// A new high-water object: every member kept, `channel` raised to `sequence`, never lowered.
function raisingHighWater(highWater, channel, sequence) {
  const out = {};
  if (highWater && typeof highWater === 'object' && !Array.isArray(highWater)) {
    for (const [key, value] of Object.entries(highWater)) if (key !== channel) out[key] = value;
  }
  out[channel] = Math.max(highWaterMark(highWater, channel), sequence);
  return out;
}

function currentPublishId(state) {
  const current = state.current;
  if (!current || typeof current !== 'object' || Array.isArray(current)) return null;
  return typeof current.publishId === 'string' && current.publishId.length > 0 ? current.publishId : null;
}

// The publish id of the overlay bundle whose relay folder is `relayDir`, or null when the
// folder is not DATA/sidecar-ota/ID/relay (the packaged bundle).
function overlayPublishIdOf(dataDir, relayDir) {
  if (!dataDir) return null;
  const resolved = path.resolve(relayDir);
  if (path.basename(resolved) !== 'relay') return null;
  const bundleDir = path.dirname(resolved);
  const id = path.basename(bundleDir);
  if (path.dirname(bundleDir) !== path.resolve(dataDir, kOverlayDirName)) return null;
  return id;
}

function readManifest(dataDir, publishId) {
  try {
    const value = JSON.parse(fs.readFileSync(path.join(dataDir, kOverlayDirName, publishId, 'manifest.json'), 'utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// One update poll's bookkeeping: stamps `lastPollAttemptAt`, and when this process runs the
// current overlay bundle, raises its channel's high-water mark to the bundle's sequence (the
// host admitted it, or it would not be running). Returns the state as written.
function recordPollAttempt(dataDir, { nowIso, runningPublishId }) {
  const state = readState(dataDir);
  state.lastPollAttemptAt = nowIso;
  if (runningPublishId && currentPublishId(state) === runningPublishId) {
    const channel = typeof state.current.channel === 'string' ? state.current.channel : null;
    const manifest = readManifest(dataDir, runningPublishId);
    const sequence = manifest && manifest.publish ? manifest.publish.sequence : undefined;
    if (channel && isStrictInteger(sequence)) {
      state.highWater = raisingHighWater(state.highWater, channel, sequence);
    }
  }
  writeState(dataDir, state);
  return state;
}

module.exports = {
  kOverlayDirName,
  kExitRestartFromOverlay,
  writeFileDurably,
  sortedJson,
  statePath,
  readState,
  writeState,
  isStrictInteger,
  highWaterMark,
  raisingHighWater,
  currentPublishId,
  overlayPublishIdOf,
  readManifest,
  recordPollAttempt,
};
