// A sidecar that never reads its standard input (busy, stuck or buggy): READY, then
// E2E_ACTIONS computer-use requests, each of which the host answers with a line on that
// standard input, then "ACTIONS SENT" on standard error and an idle life. It never sees
// STOP; only a signal ends it.
console.log(JSON.stringify({type: 'READY', port: 0, httpsPort: 0}));
const count = Number(process.env.E2E_ACTIONS || 20000);
let lines = '';
for (let i = 0; i < count; i++) {
  lines += JSON.stringify({type: 'COMPUTER_USE_ACTION', requestId: 'r' + i,
                           action: {type: 'screenshot'}}) + '\n';
}
process.stdout.write(lines, () => process.stderr.write('ACTIONS SENT\n'));
setInterval(() => {}, 1 << 30);
