// READY, then E2E_FLOOD_MB megabytes of numbered log lines ("flood 0000000000 xxx...",
// counting from 0) on standard output as fast as the pipe takes them, then the line
// "FLOOD DONE <count>" and an ERROR-free idle life until STOP.
const total = Number(process.env.E2E_FLOOD_MB || 16) * 1024 * 1024;
console.log(JSON.stringify({type: 'READY', port: 1, httpsPort: 2}));
const padding = ' ' + 'x'.repeat(133) + '\n';
const linesPerChunk = Math.floor(1048576 / (6 + 10 + padding.length));
let written = 0;
let next = 0;
function chunk() {
  const parts = new Array(linesPerChunk);
  for (let i = 0; i < linesPerChunk; i++) parts[i] = 'flood ' + String(next++).padStart(10, '0') + padding;
  return parts.join('');
}
function pump() {
  while (written < total) {
    const bytes = chunk();
    written += bytes.length;
    if (!process.stdout.write(bytes)) { process.stdout.once('drain', pump); return; }
  }
  process.stdout.write('FLOOD DONE ' + next + '\n');
}
pump();
process.stdin.on('data', (d) => { if (String(d).includes('"STOP"')) process.exit(0); });
setInterval(() => {}, 1 << 30);
