'use strict';
// The two line protocols with the host. Standard output: one compact JSON event object per
// line, mixed with free log text (which must never look like an event). Standard input: one
// JSON command object per line.

const kCommandTypes = Object.freeze([
  'STOP',
  'GET_STATUS',
  'GET_SYNC_STATUS',
  'SYSTEM_WAKE',
  'LIST_MCP_SERVERS',
  'STOP_ALL_MCP_SERVERS',
  'COMPUTER_USE_RESULT',
  'SAFARI_HOST_STATE',
]);

function encodeEvent(event) {
  return `${JSON.stringify(event)}\n`;
}

// A free log line: one physical line that starts with "[source]", which is never valid JSON,
// so the host files it as log text. Line breaks inside the message are flattened.
function encodeLogLine(source, text) {
  const flat = String(text).replace(/[\r\n]+/g, ' ');
  const tag = String(source).replace(/[^A-Za-z0-9_.-]/g, '') || 'relay';
  return `[${tag}] ${flat}\n`;
}

function isOptionalString(value) {
  return value === undefined || value === null || typeof value === 'string';
}

function isOptionalInteger(value) {
  return value === undefined || value === null || Number.isInteger(value);
}

// Parses one standard-input line. Returns { command } or { problem } (a short text for the
// log). A valid command is a JSON object whose `type` is one of the eight command types
// and whose payload members have the right JSON types.
function parseCommandLine(line) {
  const text = String(line).trim();
  if (text.length === 0) return { problem: 'empty line' };
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return { problem: 'not JSON' };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { problem: 'not a JSON object' };
  }
  if (typeof value.type !== 'string') return { problem: 'no string type' };
  if (!kCommandTypes.includes(value.type)) return { problem: `unknown command type ${value.type}` };
  if (value.type === 'COMPUTER_USE_RESULT') {
    if (typeof value.requestId !== 'string' || value.requestId.length === 0) {
      return { problem: 'COMPUTER_USE_RESULT without requestId' };
    }
    for (const key of ['output', 'error', 'base64Image']) {
      if (!isOptionalString(value[key])) return { problem: `COMPUTER_USE_RESULT ${key} is not a string` };
    }
    for (const key of ['width', 'height']) {
      if (!isOptionalInteger(value[key])) return { problem: `COMPUTER_USE_RESULT ${key} is not an integer` };
    }
  }
  if (value.type === 'SAFARI_HOST_STATE' && typeof value.running !== 'boolean') {
    return { problem: 'SAFARI_HOST_STATE without boolean running' };
  }
  return { command: value };
}

// Splits a byte stream into lines at "\n"; keeps the unterminated tail for the next chunk.
class LineSplitter {
  constructor() {
    this.tail = '';
  }

  push(chunk) {
    // A long line (a screenshot in a result) arrives in many chunks: only a chunk that
    // holds a line feed makes the tail worth splitting.
    if (!chunk.includes('\n')) {
      this.tail += chunk;
      return [];
    }
    this.tail += chunk;
    const parts = this.tail.split('\n');
    this.tail = parts.pop();
    return parts.map((part) => part.trim()).filter((part) => part.length > 0);
  }
}

module.exports = { kCommandTypes, encodeEvent, encodeLogLine, parseCommandLine, LineSplitter };
