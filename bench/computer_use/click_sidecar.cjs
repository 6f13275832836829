'use strict';
// A bench sidecar: after READY it sends click actions one at a time and times each from
// writing the COMPUTER_USE_ACTION line to reading its COMPUTER_USE_RESULT line. Targets come
// from CLICK_TARGETS ("name:json-action;..."), RUNS per target; the figures go to CLICK_OUT.
const fs = require('node:fs');

const runs = Number(process.env.RUNS || 20);
const targets = (process.env.CLICK_TARGETS || '').split(';').filter(Boolean).map((t) => {
  const at = t.indexOf(':');
  return { name: t.slice(0, at), action: JSON.parse(t.slice(at + 1)) };
});
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let pending = null;
let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let nl;
  while ((nl = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, nl);
    buffer = buffer.slice(nl + 1);
    let msg;
    try { msg = JSON.parse(line); } catch { continue; }
    if (msg.type === 'COMPUTER_USE_RESULT' && pending && msg.requestId === pending.id) {
      const p = pending;
      pending = null;
      p.resolve({ ms: Number(process.hrtime.bigint() - p.start) / 1e6, msg });
    }
    if (msg.type === 'STOP') process.exit(0);
  }
});

function send(id, action) {
  return new Promise((resolve) => {
    pending = { id, resolve, start: process.hrtime.bigint() };
    emit({ type: 'COMPUTER_USE_ACTION', requestId: id, action });
  });
}

async function main() {
  emit({ type: 'READY', port: 1, httpsPort: 2, relaySessionSecret: 'bench' });
  const out = {};
  let n = 0;
  for (const target of targets) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const { ms, msg } = await send(`c${n++}`, target.action);
      if (msg.error) out[`${target.name}-error`] = msg.error;
      times.push(ms);
      await new Promise((r) => setTimeout(r, 150)); // apart from the toolkit's double-click time
    }
    times.sort((a, b) => a - b);
    out[target.name] = { median: times[Math.floor(times.length / 2)], best: times[0] };
  }
  fs.writeFileSync(process.env.CLICK_OUT, JSON.stringify(out));
}
main();
