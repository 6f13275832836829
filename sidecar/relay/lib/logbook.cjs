'use strict';
// The sidecar's own log: every entry goes to standard output as a free log line and into a
// bounded ring that /api/debug-logs serves. Entries carry their time in milliseconds since
// 1970, a level, a source and the message text.

const { encodeLogLine } = require('./line_protocol.cjs');

class Logbook {
  constructor({ write, now = Date.now, capacity = 5000 }) {
    this.write = write;
    this.now = now;
    this.capacity = capacity;
    this.entries = [];
    this.totalCount = 0;
  }

  log(level, source, message) {
    const entry = { timestamp: this.now(), level, source, args: String(message) };
    this.entries.push(entry);
    if (this.entries.length > this.capacity) this.entries.shift();
    this.totalCount += 1;
    const prefix = level === 'info' ? '' : `${level.toUpperCase()}: `;
    this.write(encodeLogLine(source, `${prefix}${entry.args}`));
  }

  info(source, message) {
    this.log('info', source, message);
  }

  warn(source, message) {
    this.log('warn', source, message);
  }

  error(source, message) {
    this.log('error', source, message);
  }

  // The newest `limit` entries, oldest first, in the unified debug-log shape.
  unified(limit) {
    const logs = this.entries.slice(Math.max(0, this.entries.length - limit));
    const sources = [...new Set(this.entries.map((entry) => entry.source))].sort();
    return { logs, totalCount: this.totalCount, sources };
  }
}

module.exports = { Logbook };
