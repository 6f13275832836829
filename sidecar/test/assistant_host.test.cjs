'use strict';
// End to end on a private desktop (tests/desktop/desktop-session.sh --atspi): the real host
// (build/release/bin/quibex, or QUIBEX_TEST_HOST_BINARY) runs this sidecar and its page in
// the side panel, with a scripted model on loopback. A screenshot the model asks for is
// taken by the host and reaches the model as an image; then the page itself is driven
// (click into the input, type, Enter) through the host's computer use, and the streamed
// answer of a calendar question from a real vdir is shown; a picture of the panel is left
// in QUIBEX_SCREENSHOT_DIR (or the system's temporary folder).
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { relayToken } = require('../relay/lib/relay_auth.cjs');
const { assistantMessage, request, kSidecarRoot, kServerBundle, kUiDir } = require('./helpers.cjs');
const { startFakeModel, text, toolCalls } = require('./fake_model.cjs');

const kRepo = path.join(kSidecarRoot, '..');
const kHost = process.env.QUIBEX_TEST_HOST_BINARY || path.join(kRepo, 'build', 'release', 'bin', 'quibex');
const kHelpersDir = process.env.QUIBEX_TEST_HELPERS_DIR || path.join(kRepo, 'build', 'release', 'share', 'quibex', 'helpers');
const kSession = path.join(kRepo, 'tests', 'desktop', 'desktop-session.sh');

function whyNot() {
  if (!fs.existsSync(kHost)) return `the host is not built (${kHost})`;
  if (!fs.existsSync(path.join(kHelpersDir, 'chronoquill'))) return `chronoquill is not built (${kHelpersDir})`;
  try {
    execFileSync('sh', ['-c', 'command -v Xvfb && command -v dbus-run-session && command -v openbox && command -v xdotool'], { stdio: 'ignore' });
  } catch {
    return 'Xvfb, dbus-run-session, openbox or xdotool is missing';
  }
  return false;
}
const skip = whyNot();
if (skip) console.log(`# skipping the host end-to-end assistant test: ${skip}`);

// Polls `probe` (async, truthy when done) until it holds or the deadline passes.
async function poll(probe, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const pad = (n) => String(n).padStart(2, '0');
function localDay(offset) {
  const date = new Date();
  date.setDate(date.getDate() + offset);
  return [date.getFullYear(), pad(date.getMonth() + 1), pad(date.getDate())];
}

test('the host carries a screenshot to the model, and the page answers a typed calendar question', { skip, timeout: 420000 }, async (t) => {
  // Removed only after the desktop and everything on it has ended (see below).
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quibex-assistant-e2e-'));
  let session = null;
  t.after(async () => {
    if (session && session.exitCode === null && session.signalCode === null) {
      const ended = new Promise((resolve) => session.on('close', resolve));
      try {
        process.kill(-session.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 20000))]);
    }
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });
  for (const dir of ['home', 'data', 'config', 'state', 'cache', 'runtime', 'logs', 'relay', 'vdir/personal']) {
    fs.mkdirSync(path.join(root, dir), { recursive: true });
  }
  fs.chmodSync(path.join(root, 'runtime'), 0o700);
  const [y, m, d] = localDay(1);
  fs.writeFileSync(path.join(root, 'vdir/personal/displayname'), 'Personal\n');
  fs.writeFileSync(path.join(root, 'vdir/personal/dentist.ics'), ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//t//EN',
    'BEGIN:VEVENT', 'UID:dentist', 'DTSTAMP:20250101T000000Z', `DTSTART:${y}${m}${d}T100000`, `DTEND:${y}${m}${d}T110000`,
    'SUMMARY:Dentist appointment', 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n'));

  let seenImage = null;
  const model = await startFakeModel(t, [
    toolCalls([{ name: 'computer', arguments: { action: 'screenshot' } }]),
    (body, res) => {
      const parts = body.messages.flatMap((message) => (Array.isArray(message.content) ? message.content : []));
      seenImage = parts.find((part) => part.type === 'image_url') || null;
      text('I can see ', 'the desktop.')(body, res);
    },
    toolCalls([{ name: 'calendar_list_events', arguments: { startDate: `${y}-${m}-${d}` } }]),
    (body, res) => {
      const events = JSON.parse(body.messages.filter((message) => message.role === 'tool').at(-1).content);
      text('Tomorrow ', 'you have: ', `${events.map((event) => event.title).join(', ')}.`)(body, res);
    },
  ]);

  // The sidecar as the host starts it, plus one thing for the test: READY (port and
  // secret) is copied into a private file so the test can sign its calls.
  const readyFile = path.join(root, 'ready.json');
  const wrapper = path.join(root, 'bundle', 'server-bundle.cjs');
  fs.mkdirSync(path.dirname(wrapper));
  fs.writeFileSync(wrapper, `'use strict';
const fs = require('node:fs');
const write = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, ...rest) => {
  for (const line of String(chunk).split('\\n')) {
    if (line.startsWith('{"type":"READY"')) {
      fs.writeFileSync(${JSON.stringify(`${readyFile}.tmp`)}, line, { mode: 0o600 });
      fs.renameSync(${JSON.stringify(`${readyFile}.tmp`)}, ${JSON.stringify(readyFile)});
    }
  }
  return write(chunk, ...rest);
};
require(${JSON.stringify(kServerBundle)}).main();
`);
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_STATE_HOME: path.join(root, 'state'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    QUIBEX_LOG_DIR: path.join(root, 'logs'),
    QUIBEX_DATA_DIR: path.join(root, 'relay'),
    QUIBEX_NODE_PATH: process.execPath,
    QUIBEX_SERVER_BUNDLE: wrapper,
    QUIBEX_UI_DIST: kUiDir,
    QUIBEX_HELPERS_DIR: kHelpersDir,
    QUIBEX_RELAY_PORT: '0',
    QUIBEX_RELAY_HTTPS_PORT: '0',
    QUIBEX_SIDECAR_POLL_INTERVAL_MS: '0',
    QUIBEX_ASSISTANT_BASE_URL: model.baseUrl,
    QUIBEX_ASSISTANT_MODEL: 'fake',
    CHRONOQUILL_CALENDARS: path.join(root, 'vdir'),
  };
  let stderr = '';
  let exited = false;
  const displayFile = path.join(root, 'display');
  const launch = () => {
    stderr = '';
    exited = false;
    // The host, after writing down the private display's name for the test's own input.
    session = spawn('bash', [kSession, '--atspi', '--', 'bash', '-c', `printf %s "$DISPLAY" > '${displayFile}'; exec "$0"`, kHost],
      { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    session.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-20000); });
    session.on('exit', () => { exited = true; });
  };
  launch();
  // On a heavily loaded machine the X server may miss the session script's start-up
  // deadline; the desktop is then started once more.
  await poll(() => fs.existsSync(readyFile) || exited, 120000, 'the desktop to start').catch(() => {});
  if (!fs.existsSync(readyFile) && exited && stderr.includes('Xvfb did not start')) launch();

  const ready = await poll(() => fs.existsSync(readyFile) && JSON.parse(fs.readFileSync(readyFile, 'utf8')), 120000,
    'the sidecar to be ready').catch((error) => {
    const log = (name) => {
      try {
        return fs.readFileSync(path.join(root, 'logs', name), 'utf8').slice(-4000);
      } catch {
        return '(none)';
      }
    };
    throw new Error(`${error.message}\n${stderr}\napp.log: ${log('app.log')}\nrelay.log: ${log('relay.log')}`);
  });
  const token = relayToken(ready.relaySessionSecret, 'native-shell', '');
  const headers = { 'x-relay-auth': token };

  // 1. A screenshot through the host, forwarded to the model as an image.
  const shot = await assistantMessage(ready.port, token, { text: 'Take a screenshot and tell me what is open', allowComputerUse: true });
  const result = shot.events.find((event) => event.type === 'tool-result');
  assert.ok(result, JSON.stringify(shot.events).slice(0, 2000));
  assert.equal(result.data.ok, true, result.data.result);
  const { width, height, base64 } = result.data.image;
  assert.ok(width >= 640 && height >= 480, `${width}x${height}`);
  assert.deepEqual([...Buffer.from(base64, 'base64').subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(seenImage, 'the model got no image');
  assert.equal(seenImage.image_url.url, `data:image/png;base64,${base64}`);
  assert.equal(shot.events.filter((event) => event.type === 'text').map((event) => event.data.delta).join(''), 'I can see the desktop.');

  // 2. The page: once it is up (it asks for its settings), the user clicks into its input
  // at the bottom of the docked panel, types the question and presses Enter. (Computer
  // use leaves the host's own windows alone, so the test plays the user with xdotool.)
  await poll(async () => {
    const logs = await request(ready.port, 'GET', '/api/debug-logs?limit=5000', { headers });
    return logs.json.logs.some((entry) => entry.args.includes('assistant: the page asked for its settings'));
  }, 90000, 'the page to load');
  const onDisplay = { env: { ...process.env, DISPLAY: fs.readFileSync(displayFile, 'utf8') } };
  const user = (...args) => execFileSync('xdotool', args, onDisplay);
  user('mousemove', String(width - 212), String(height - 66), 'click', '1');
  user('type', '--delay', '15', 'What is on my calendar tomorrow?');
  user('key', 'Return');
  const picture = async (name) => {
    const dir = process.env.QUIBEX_SCREENSHOT_DIR || os.tmpdir();
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, name);
    execFileSync('import', ['-window', 'root', file], onDisplay);
    return file;
  };
  const answered = await poll(async () => {
    const list = await request(ready.port, 'GET', '/api/assistant/conversations', { headers });
    for (const item of list.json.conversations) {
      const conversation = (await request(ready.port, 'GET', `/api/assistant/conversations/${item.id}`, { headers })).json;
      const last = conversation.messages.at(-1);
      if (!conversation.running && conversation.messages[0].content === 'What is on my calendar tomorrow?' && last.role === 'assistant') return conversation;
    }
    return null;
  }, 90000, 'the page to send the question and the answer to end').catch(async (error) => {
    throw new Error(`${error.message}; the desktop then: ${await picture('assistant-panel-failed.png')}`);
  });
  assert.equal(answered.messages.at(-1).content, 'Tomorrow you have: Dentist appointment.');
  const tool = answered.messages.find((message) => message.role === 'tool');
  assert.equal(JSON.parse(tool.content)[0].title, 'Dentist appointment');

  // A picture of the panel with the conversation, for people to look at.
  console.log(`# the panel with the answered question: ${await picture('assistant-panel.png')}`);
});
