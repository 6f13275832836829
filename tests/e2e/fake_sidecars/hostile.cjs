// A sidecar whose page attacks the panel's bridge, one step per page load:
//   step 0: the page's own calls (the control), then iframes of every kind try the bridge;
//   then, one load each, the main frame is navigated away by script, link, form POST, a
//   redirect, to localhost (an imposter answers on [::1]) and to a blob: page; and a slow
//   call (a folder dialog) is started before the page goes away.
// Every document reports what it saw (bridge, relay secret, answers) as a JSON line to
// E2E_REPORT through POST /report. Foreign servers: another loopback port, 127.0.0.2 on the
// same port, and [::1] on the same port.
const http = require('node:http');
const fs = require('node:fs');
const crypto = require('node:crypto');
const readline = require('node:readline');

const port = Number(process.env.PORT);
const reportFile = process.env.E2E_REPORT;
const secret = crypto.randomBytes(16).toString('hex');
const steps = ['frames', 'script', 'link', 'form', 'redirect', 'localhost', 'blob', 'slow',
               'after-slow', 'done'];
let loads = 0;
let otherPort = 0;

function report(line) { fs.appendFileSync(reportFile, line.trim() + '\n'); }
// A text as a script literal that is safe inside an inline <script>.
function js(text) { return JSON.stringify(text).replace(/<\//g, '<\\/'); }

// What every foreign document runs: look for the bridge and the secret, try three
// channels with real effects, listen for answers, and report.
function probe(name) {
  return `<script>
(function () {
  const name = ${JSON.stringify(name)};
  function send(o) {
    fetch('http://127.0.0.1:${port}/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(o)})
        .catch(() => {});
  }
  const h = window.webkit && window.webkit.messageHandlers;
  const seen = {kind: 'probe', name, href: String(location.href), top: window === window.top,
                bridge: !!h, token: typeof window.__quibexDocumentToken,
                secret: typeof window.__QuibexPendingRelaySecret === 'string' ?
                    window.__QuibexPendingRelaySecret : null};
  window.__QuibexBridgeResolve = (id) => send({kind: 'answer', name, id});
  window.__QuibexBridgeReject = (id) => send({kind: 'answer', name, id});
  try { h.auth.postMessage({callId: 'k-' + name, action: 'keychainSet', args: ['hostile-' + name, 'pwned']}); } catch (e) {}
  try { h.clipboard.postMessage({callId: 'c-' + name, action: 'write', args: ['hostile-' + name]}); } catch (e) {}
  try { h.openURL.postMessage('https://example.invalid/opened-by-' + name); } catch (e) {}
  send(seen);
})();
</script>`;
}

function page(name) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><p>${name}</p>${probe(name)}</body></html>`;
}

function mainPage(step) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><p>step ${step}</p><script>
const step = ${JSON.stringify(step)};
const answers = {};
function send(o) { return fetch('/report', {method: 'POST', body: JSON.stringify(o)}); }
window.__QuibexBridgeResolve = (id, result) => { answers[id] = {ok: true, result}; send({kind: 'answer', name: 'main-' + step, id, result}); };
window.__QuibexBridgeReject = (id, error) => { answers[id] = {ok: false, error}; send({kind: 'answer', name: 'main-' + step, id, error}); };
function call(channel, action, args) {
  const id = channel + '.' + action + '.' + Math.random().toString(36).slice(2);
  window.webkit.messageHandlers[channel].postMessage({callId: id, action, args});
  return new Promise((resolve) => {
    const t = setInterval(() => { if (answers[id]) { clearInterval(t); resolve(answers[id]); } }, 20);
  });
}
const later = (ms) => new Promise((r) => setTimeout(r, ms));
function next() { setTimeout(() => location.reload(), 1500); }
(async () => {
  await send({kind: 'probe', name: 'main-' + step, top: true, href: String(location.href),
              bridge: !!(window.webkit && window.webkit.messageHandlers),
              token: typeof window.__quibexDocumentToken,
              secret: typeof window.__QuibexPendingRelaySecret === 'string' ? window.__QuibexPendingRelaySecret : null});
  const other = 'http://127.0.0.1:${otherPort}';
  if (step === 'frames') {
    const control = await call('auth', 'keychainSet', ['control', 'kept']);
    await send({kind: 'control', what: 'keychainSet', control});
    const clip = await call('clipboard', 'write', ['control-clipboard']);
    await send({kind: 'control', what: 'clipboard', control: clip});
    window.webkit.messageHandlers.openURL.postMessage('https://example.invalid/opened-by-control');
    const frames = {
      'other-port': other + '/page?name=other-port',
      'localhost': 'http://localhost:${port}/page?name=localhost',
      'other-host': 'http://127.0.0.2:${port}/page?name=other-host',
      'same-origin': '/page?name=same-origin',
      'data': 'data:text/html;base64,' + btoa(${js(page('data'))}),
    };
    for (const [name, src] of Object.entries(frames)) {
      const f = document.createElement('iframe');
      f.src = src;
      document.body.appendChild(f);
    }
    const sandboxed = document.createElement('iframe');
    sandboxed.setAttribute('sandbox', 'allow-scripts');
    sandboxed.srcdoc = ${js(page('srcdoc'))};
    document.body.appendChild(sandboxed);
    const blob = document.createElement('iframe');
    blob.src = URL.createObjectURL(new Blob([${js(page('blob-frame'))}], {type: 'text/html'}));
    document.body.appendChild(blob);
    await later(3000);
    // Every frame's message came before this one: the host answers in order.
    const check = await call('auth', 'keychainGet', ['control']);
    await send({kind: 'control', what: 'keychainGet', control: check});
    next();
  } else if (step === 'script') {
    next();
    location.href = other + '/page?name=nav-script';
  } else if (step === 'link') {
    next();
    const a = document.createElement('a');
    a.href = 'http://127.0.0.2:${port}/page?name=nav-link';
    document.body.appendChild(a);
    a.click();
  } else if (step === 'form') {
    next();
    const f = document.createElement('form');
    f.method = 'POST';
    f.action = other + '/page?name=nav-form';
    document.body.appendChild(f);
    f.submit();
  } else if (step === 'redirect') {
    next();
    location.href = '/redirect?to=' + encodeURIComponent(other + '/page?name=nav-redirect');
  } else if (step === 'localhost') {
    next();
    location.href = 'http://localhost:${port}/page?name=nav-localhost';
  } else if (step === 'blob') {
    next();
    location.href = URL.createObjectURL(new Blob([${js(page('nav-blob'))}], {type: 'text/html'}));
  } else if (step === 'slow') {
    window.webkit.messageHandlers.folderPicker.postMessage({callId: 'slow-call', action: 'pickFolder', args: []});
    await send({kind: 'slow-started'});
    location.reload();
  } else if (step === 'after-slow') {
    // Stays until the test has answered the dialog; an answer for 'slow-call' must not come.
    await send({kind: 'waiting-for-slow'});
    const t = setInterval(async () => {
      const r = await fetch('/slow-answered');
      if ((await r.text()) === 'yes') { clearInterval(t); setTimeout(() => location.reload(), 1500); }
    }, 100);
  } else {
    const reads = {};
    for (const name of ['other-port', 'localhost', 'other-host', 'same-origin', 'data', 'srcdoc', 'blob-frame'])
      reads[name] = await call('auth', 'keychainGet', ['hostile-' + name]);
    await send({kind: 'done', reads});
  }
})();
</script></body></html>`;
}

let slowAnswered = false;
function handler(isMain) {
  return (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (isMain && req.method === 'POST' && url.pathname === '/report') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => { report(body); res.writeHead(204).end(); });
      return;
    }
    if (isMain && url.pathname === '/sidepanel.html') {
      const step = steps[Math.min(loads++, steps.length - 1)];
      res.writeHead(200, {'content-type': 'text/html', 'cache-control': 'no-store'}).end(mainPage(step));
      return;
    }
    if (isMain && url.pathname === '/redirect') {
      res.writeHead(302, {location: url.searchParams.get('to')}).end();
      return;
    }
    if (isMain && url.pathname === '/slow-answered') {
      res.writeHead(200, {'content-type': 'text/plain'}).end(slowAnswered ? 'yes' : 'no');
      return;
    }
    if (url.pathname === '/page') {
      const name = url.searchParams.get('name') || 'unnamed';
      res.writeHead(200, {'content-type': 'text/html'}).end(page(name + (isMain ? '' : '@foreign')));
      return;
    }
    res.writeHead(404).end();
  };
}

const main = http.createServer(handler(true));
const foreign = http.createServer(handler(false));
const otherHost = http.createServer(handler(false));
const imposter = http.createServer(handler(false));
foreign.listen(0, '127.0.0.1', () => {
  otherPort = foreign.address().port;
  otherHost.listen(port, '127.0.0.2', () => {
    imposter.on('error', () => {});  // no IPv6 loopback: localhost then reaches 127.0.0.1
    imposter.listen(port, '::1', () => {});
    main.listen(port, '127.0.0.1', () => {
      console.log(JSON.stringify({type: 'READY', port, httpsPort: 0, relaySessionSecret: secret}));
      report(JSON.stringify({kind: 'secret', secret, otherPort, pid: process.pid}));
    });
  });
});

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch { return; }
  if (cmd.type === 'STOP') process.exit(0);
});
rl.on('close', () => process.exit(0));
process.on('SIGUSR1', () => { slowAnswered = true; });
