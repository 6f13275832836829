// Asks to be started again (exit 75) until it has run E2E_RESPAWNS times, then runs
// normally: READY, answers STOP by exiting 0.
const fs = require('node:fs');
const counter = process.env.E2E_COUNTER;
let n = 0;
try { n = Number(fs.readFileSync(counter, 'utf8')) || 0; } catch {}
n += 1;
fs.writeFileSync(counter, String(n));
if (n <= Number(process.env.E2E_RESPAWNS || 0)) process.exit(75);
require('./steady.cjs');
