#!/usr/bin/env node
'use strict';
// Loads the side panel page in headless Chromium against a real sidecar, twice: as a plain
// browser sees it, and with a stand-in native bridge that answers like the host. Prints what
// it checked; exits 0 when all holds, 1 otherwise, 77 when no Chromium is installed.
//
//   node tools/page-smoke.cjs [path-to-chromium]

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const browser = process.argv[2] || ['chromium', 'chromium-browser', 'google-chrome'].find((name) => {
  try {
    execFileSync('which', [name], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
});
if (!browser) {
  console.log('page-smoke: no Chromium found; skipped');
  process.exit(77);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quibex-page-'));
const ui = path.join(work, 'ui');
fs.mkdirSync(ui);
for (const name of ['sidepanel.html', 'sidepanel.js', 'sidepanel.css']) fs.copyFileSync(path.join(root, 'ui', name), path.join(ui, name));

const sidecar = spawn(process.execPath, [path.join(root, 'relay', 'server-bundle.cjs')], {
  env: { ...process.env, PORT: '0', quibex_DATA_DIR: path.join(work, 'data'), quibex_UI_DIST: ui, QUIBEX_SIDECAR_POLL_INTERVAL_MS: '0' },
  stdio: ['pipe', 'pipe', 'inherit'],
});
let out = '';
sidecar.stdout.setEncoding('utf8');
sidecar.stdout.on('data', (chunk) => {
  out += chunk;
});

function dump(url) {
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  return execFileSync(browser, ['--headless', '--no-sandbox', '--disable-gpu', `--user-data-dir=${profile}`,
    '--virtual-time-budget=4000', '--dump-dom', url], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 60000 });
}

const textOf = (html, id) => {
  const match = new RegExp(`id="${id}"[^>]*>([^<]*)<`).exec(html);
  return match ? match[1] : null;
};

async function main() {
  while (!out.includes('"type":"READY"')) await new Promise((resolve) => setTimeout(resolve, 20));
  const ready = JSON.parse(out.split('\n').find((line) => line.includes('"type":"READY"')));
  const base = `http://127.0.0.1:${ready.port}`;

  const fakeHost = `<script>
window.__QuibexNativeBridge = true;
window.__QuibexNativePlatform = 'linux';
window.__QuibexNativeAppInfo = { version: '0.1.0', build: '7' };
window.__QuibexNativeCapabilities = Object.freeze({ platform: 'linux', native: Object.freeze([
  'linux:channel.clipboard.write', 'linux:channel.whisperSTT.getSupportedModels', 'linux:channel.openURL']),
  runtime: Object.freeze({ os: '6.1.0' }) });
window.__QuibexPendingRelaySecret = '${ready.relaySessionSecret}';
window.__posted = [];
function fakeHandler(channel) {
  return { postMessage(body) {
    window.__posted.push([channel, body]);
    if (typeof body !== 'object') return;
    setTimeout(() => body.action === 'write'
      ? window.__QuibexBridgeResolve(body.callId, 'wrote ' + body.args[0])
      : window.__QuibexBridgeReject(body.callId, 'Unknown ' + channel + ' action: ' + body.action), 10);
  } };
}
window.webkit = { messageHandlers: { clipboard: fakeHandler('clipboard'), whisperSTT: fakeHandler('whisperSTT'), openURL: fakeHandler('openURL') } };
</script>`;
  const drive = `<script>
setTimeout(() => {
  document.querySelector('#channel-clipboard input').value = '["hi"]';
  document.querySelector('button[data-channel="clipboard"][data-action="write"]').click();
  document.querySelector('button[data-channel="whisperSTT"][data-action="getSupportedModels"]').click();
  window.__whisperKitStreamingUpdate('hello', 'wor');
  document.getElementById('agent-notify').click();
  document.body.dataset.writeHtmlDisabled = document.querySelector('button[data-action="writeHtml"]').disabled;
}, 100);
</script>`;
  const page = fs.readFileSync(path.join(ui, 'sidepanel.html'), 'utf8');
  fs.writeFileSync(path.join(ui, 'harness.html'),
    page.replace('<script src="sidepanel.js"></script>', `${fakeHost}<script src="sidepanel.js"></script>${drive}`));

  const checks = [];
  const check = (label, ok) => checks.push([label, Boolean(ok)]);

  const plain = dump(`${base}/sidepanel.html`);
  check('plain: says there is no native bridge', textOf(plain, 'bridge-state')?.startsWith('No native bridge'));
  check('plain: connected to the sidecar', textOf(plain, 'connection')?.startsWith('Connected to the sidecar'));
  check('plain: bridge buttons disabled', !/<button[^>]*data-channel[^>]*>/.test(plain.replace(/<button[^>]*disabled[^>]*>/g, '')));

  const hosted = dump(`${base}/harness.html`);
  check('bridge: present with platform linux', textOf(hosted, 'bridge-state')?.startsWith('Native bridge present (platform linux, host 0.1.0 build 7'));
  check('bridge: relay secret received, not shown', textOf(hosted, 'relay-state') === 'Relay secret: received (64 characters)'
    && !textOf(hosted, 'relay-state').includes(ready.relaySessionSecret));
  check('bridge: 3 capabilities listed', textOf(hosted, 'capabilities-summary') === 'Capabilities: 3 announced');
  check('bridge: clipboard.write resolved', /clipboard\.write \[[^\]]+\] resolved → &quot;wrote hi&quot;|clipboard\.write \[[^\]]+\] resolved → "wrote hi"/.test(hosted));
  check('bridge: getSupportedModels rejected by the host', hosted.includes('rejected ✗ Unknown whisperSTT action: getSupportedModels'));
  check('bridge: undisclosed action disabled', hosted.includes('data-write-html-disabled="true"'));
  check('bridge: transcript shows the streaming update', textOf(hosted, 'transcript-confirmed') === 'hello'
    && textOf(hosted, 'transcript-unconfirmed') === ' wor');
  check('bridge: callback log names the callbacks', hosted.includes('__whisperKitStreamingUpdate(&quot;hello&quot;, &quot;wor&quot;)')
    || hosted.includes('__whisperKitStreamingUpdate("hello", "wor")'));
  check('agent API: signed notify accepted', (textOf(hosted, 'agent-result') || '').startsWith('/api/agent/notify: HTTP 200'));
  // The browser ran synchronously; let the sidecar's output catch up (at most five seconds).
  for (let i = 0; i < 250 && !out.includes('"type":"NOTIFY_USER"'); i += 1) await new Promise((resolve) => setTimeout(resolve, 20));
  check('agent API: NOTIFY_USER reached standard output', out.includes('"type":"NOTIFY_USER","title":"Quibex"'));

  for (const [label, ok] of checks) console.log(`${ok ? 'ok  ' : 'FAIL'} ${label}`);
  return checks.every(([, ok]) => ok) ? 0 : 1;
}

main()
  .then((status) => {
    sidecar.kill();
    fs.rmSync(work, { recursive: true, force: true });
    process.exit(status);
  })
  .catch((error) => {
    console.error(error);
    sidecar.kill();
    process.exit(1);
  });
