// READY, then E2E_FLOOD_MB megabytes of log lines on standard output as fast as the pipe
// takes them, then the line "FLOOD DONE" and an ERROR-free idle life until STOP.
const total = Number(process.env.E2E_FLOOD_MB || 16) * 1024 * 1024;
console.log(JSON.stringify({type: 'READY', port: 1, httpsPort: 2}));
const line = 'x'.repeat(150) + '\n';
const chunk = line.repeat(Math.floor(1048576 / line.length));
let written = 0;
function pump() {
  while (written < total) {
    written += chunk.length;
    if (!process.stdout.write(chunk)) { process.stdout.once('drain', pump); return; }
  }
  process.stdout.write('FLOOD DONE\n');
}
pump();
process.stdin.on('data', (d) => { if (String(d).includes('"STOP"')) process.exit(0); });
setInterval(() => {}, 1 << 30);
