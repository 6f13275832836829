// The packaged reference sidecar, unchanged, with a copy of everything it prints on
// standard output appended to the file E2E_STDOUT_COPY: a test can then look for what the
// sidecar told the host (its relay secret) in places the host must not put it.
const fs = require('node:fs');
const copy = process.env.E2E_STDOUT_COPY;
const write = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, ...rest) => {
  fs.appendFileSync(copy, chunk);
  return write(chunk, ...rest);
};
require(process.env.E2E_REFERENCE_BUNDLE).main();
