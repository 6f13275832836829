'use strict';
// Reads the environment the host gives the sidecar into one plain settings object.

const os = require('node:os');
const path = require('node:path');

const kFaultModes = Object.freeze([
  'crash-at-start',
  'crash-after-ready',
  'no-ready',
  'ignore-stop',
  'flood-stdout',
  'exit-75-once',
]);

// A decimal integer with an optional sign and nothing else, as the host reads its ports.
function parsePort(text, fallback) {
  if (typeof text !== 'string' || !/^[+-]?[0-9]+$/.test(text)) return fallback;
  const value = Number(text);
  return Number.isSafeInteger(value) && value >= 0 && value <= 65535 ? value : fallback;
}

function parseMs(text, fallback) {
  if (typeof text !== 'string' || !/^[0-9]+$/.test(text)) return fallback;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : fallback;
}

function nonEmpty(value) {
  return typeof value === 'string' && value.length > 0 ? value : null;
}

function parseJson(text, fallback) {
  if (typeof text !== 'string') return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

function defaultDataDir(env) {
  const dataHome = nonEmpty(env.XDG_DATA_HOME) || path.join(nonEmpty(env.HOME) || os.homedir(), '.local', 'share');
  return path.join(dataHome, 'quibex', 'relay-data');
}

// Time bounds of the model connection that the environment may shorten (tests) or stretch.
function assistantLimits(env) {
  const limits = {};
  const headers = parseMs(env.QUIBEX_ASSISTANT_HEADERS_TIMEOUT_MS, 0);
  const idle = parseMs(env.QUIBEX_ASSISTANT_IDLE_TIMEOUT_MS, 0);
  if (headers > 0) limits.headersTimeoutMs = headers;
  if (idle > 0) limits.idleTimeoutMs = idle;
  return limits;
}

// `relayDir` is the folder that holds the running server bundle.
function readConfig(env, relayDir) {
  const faults = (env.QUIBEX_SIDECAR_FAULT || '')
    .split(',')
    .map((item) => item.trim())
    .filter((item) => item.length > 0);
  const capabilities = parseJson(env.QUIBEX_HOST_CAPABILITIES, []);
  const versions = parseJson(env.QUIBEX_HOST_VERSIONS, {});
  return {
    port: parsePort(env.PORT, 3847),
    httpsPort: parsePort(env.HTTPS_PORT, 3848),
    dataDir: nonEmpty(env.quibex_DATA_DIR) || nonEmpty(env.QUIBEX_DATA_DIR) || defaultDataDir(env),
    uiDir: nonEmpty(env.quibex_UI_DIST) || path.join(relayDir, '..', 'ui-dist'),
    helpersDir: nonEmpty(env.quibex_HELPERS_DIR),
    resourcesDir: nonEmpty(env.quibex_RESOURCES_DIR),
    modelsDir: nonEmpty(env.quibex_MODELS_DIR),
    agentBundle: nonEmpty(env.quibex_AGENT_BUNDLE),
    hostOs: nonEmpty(env.quibex_HOST_OS),
    hostPlatform: nonEmpty(env.QUIBEX_HOST_PLATFORM),
    hostCapabilities: Array.isArray(capabilities) ? capabilities.filter((item) => typeof item === 'string') : [],
    hostVersions: versions && typeof versions === 'object' && !Array.isArray(versions) ? versions : {},
    relayDir,
    faults: faults.filter((item) => kFaultModes.includes(item)),
    unknownFaults: faults.filter((item) => !kFaultModes.includes(item)),
    pollIntervalMs: parseMs(env.QUIBEX_SIDECAR_POLL_INTERVAL_MS, 3600000),
    firstPollDelayMs: parseMs(env.QUIBEX_SIDECAR_FIRST_POLL_DELAY_MS, 5000),
    browserStaleMs: parseMs(env.QUIBEX_SIDECAR_BROWSER_STALE_MS, 90000),
    selfTest: env.QUIBEX_SIDECAR_SELFTEST === '1',
    assistantBaseUrl: nonEmpty(env.QUIBEX_ASSISTANT_BASE_URL),
    assistantModel: nonEmpty(env.QUIBEX_ASSISTANT_MODEL),
    assistantLimits: assistantLimits(env),
  };
}

module.exports = { readConfig, parsePort, kFaultModes };
