// A well-behaved minimal sidecar: READY with a secret, a log line, exits 0 after STOP.
const readline = require('node:readline');
const crypto = require('node:crypto');
const ignoreStop = process.env.E2E_IGNORE_STOP === '1';
console.log('fake sidecar starting, pid ' + process.pid);
console.log(JSON.stringify({type: 'READY', port: Number(process.env.PORT) || 0,
                            httpsPort: Number(process.env.HTTPS_PORT) || 0,
                            relaySessionSecret: crypto.randomBytes(16).toString('hex')}));
// E2E_EVENTS: that many STATUS events after READY, then the log line "EVENTS DONE".
for (let i = 0; i < Number(process.env.E2E_EVENTS || 0); i++) {
  console.log(JSON.stringify({type: 'STATUS', isRunning: true, extensionConnected: false,
                              clientCount: i, httpsEnabled: false}));
}
if (process.env.E2E_EVENTS) console.log('EVENTS DONE');
const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch { console.log('bad command line'); return; }
  console.log('got command ' + cmd.type);
  if (cmd.type === 'STOP' && !ignoreStop) process.exit(0);
});
rl.on('close', () => { if (!ignoreStop) process.exit(0); });
setInterval(() => {}, 1 << 30);
