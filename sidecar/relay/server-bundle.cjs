'use strict';
// Entry point of the reference sidecar: `node relay/server-bundle.cjs`, with the working
// directory and environment the host gives. Events go to standard output, commands come
// from standard input; see ../README.md.

const path = require('node:path');
const { readConfig } = require('./lib/config.cjs');
const { LineSplitter } = require('./lib/line_protocol.cjs');
const { Sidecar } = require('./lib/sidecar.cjs');

function main() {
  const config = readConfig(process.env, __dirname);
  if (config.faults.includes('crash-at-start')) {
    process.stderr.write('[relay] fault mode crash-at-start: exiting with status 1\n');
    process.exit(1);
  }
  const sidecar = new Sidecar({
    config,
    write: (text) => process.stdout.write(text),
    exit: (status) => process.exit(status),
  });

  const splitter = new LineSplitter();
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    for (const line of splitter.push(chunk)) {
      try {
        sidecar.handleLine(line);
      } catch (error) {
        sidecar.logbook.error('relay', `command failed: ${error.message}`);
      }
    }
  });
  // The host holds the other end of standard input for as long as it supervises us.
  process.stdin.on('end', () => {
    if (config.faults.includes('ignore-stop')) {
      sidecar.log('standard input closed; staying up (fault mode ignore-stop)');
      return;
    }
    sidecar.log('standard input closed; exiting');
    sidecar.shutdown(0);
  });
  process.stdout.on('error', () => process.exit(0)); // the host went away

  sidecar.start().catch((error) => {
    process.stderr.write(`[relay] cannot listen on 127.0.0.1:${config.port}: ${error.message}\n`);
    process.exit(1);
  });
}

if (require.main === module) main();

module.exports = { main, relayDir: path.resolve(__dirname) };
