'use strict';
// The packaged reference sidecar, unchanged, except that its READY line is also copied to
// QUIBEX_TEST_READY_FILE: the test needs the session's relay secret to call the agent API.
const fs = require('node:fs');

const readyFile = process.env.QUIBEX_TEST_READY_FILE;
const write = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, ...rest) => {
  const text = String(chunk);
  if (readyFile && text.includes('"type":"READY"')) fs.writeFileSync(readyFile, text);
  return write(chunk, ...rest);
};
require(process.env.QUIBEX_TEST_REAL_SIDECAR).main();
