'use strict';
// The assistant against a scripted OpenAI-compatible server on loopback: streaming, the
// stored conversations, tools, consent, stop, settings and every way the server can fail.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const { relayToken } = require('../relay/lib/relay_auth.cjs');
const { startInProcess, request, assistantMessage, until } = require('./helpers.cjs');
const { startFakeModel, gated, text, toolCalls, status, raw, stall, chunk } = require('./fake_model.cjs');

const kSecret = 'assistant-test-secret';
const kToken = relayToken(kSecret, 'native-shell', '');
const auth = { 'x-relay-auth': kToken };

async function startWithModel(t, script, env = {}) {
  const model = await startFakeModel(t, script);
  const sidecar = await startInProcess(
    t,
    { QUIBEX_ASSISTANT_BASE_URL: model.baseUrl, QUIBEX_ASSISTANT_MODEL: 'fake-model', ...env },
    { secret: kSecret },
  );
  return { model, ...sidecar };
}

const types = (events) => events.map((event) => event.type);
const textOf = (events) => events.filter((e) => e.type === 'text').map((e) => e.data.delta).join('');

test('an answer streams in order, the conversation is stored durably and the next message continues it', async (t) => {
  // The model sends each piece only after the client has seen the one before.
  let release = null;
  const next = () => new Promise((resolve) => { release = resolve; });
  const { model, port, dataDir } = await startWithModel(t, [gated(['Hel', 'lo ', 'there.'], next), text('Second answer.')]);
  const first = await assistantMessage(port, kToken, { text: 'Say hello' }, {
    onEvent: (event) => {
      if (event.type === 'text') setImmediate(() => release && release());
    },
  });
  assert.equal(first.status, 200);
  assert.deepEqual(types(first.events), ['conversation', 'text', 'text', 'text', 'done']);
  assert.deepEqual(first.events.filter((e) => e.type === 'text').map((e) => e.data.delta), ['Hel', 'lo ', 'there.']);
  const { conversationId } = first.events[0].data;
  assert.deepEqual(first.events.at(-1).data, { conversationId, stopped: false });

  const request0 = model.requests[0].body;
  assert.equal(request0.model, 'fake-model');
  assert.equal(request0.stream, true);
  assert.equal(request0.messages[0].role, 'system');
  assert.deepEqual(request0.messages.slice(1), [{ role: 'user', content: 'Say hello' }]);
  assert.ok(request0.tools.some((tool) => tool.function.name === 'calendar_list_events'));

  const file = path.join(dataDir, 'threads', `${conversationId}.json`);
  const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(stored.title, 'Say hello');
  assert.deepEqual(stored.messages, [{ role: 'user', content: 'Say hello' }, { role: 'assistant', content: 'Hello there.' }]);

  const second = await assistantMessage(port, kToken, { conversationId, text: 'And again' });
  assert.equal(textOf(second.events), 'Second answer.');
  assert.deepEqual(model.requests[1].body.messages.slice(1).map((m) => [m.role, m.content]), [
    ['user', 'Say hello'], ['assistant', 'Hello there.'], ['user', 'And again'],
  ]);
  const list = await request(port, 'GET', '/api/assistant/conversations', { headers: auth });
  assert.deepEqual(list.json.conversations.map((c) => [c.id, c.messageCount]), [[conversationId, 4]]);
  const one = await request(port, 'GET', `/api/assistant/conversations/${conversationId}`, { headers: auth });
  assert.equal(one.json.messages.length, 4);
  assert.equal(one.json.running, false);
});

test('the assistant API refuses a missing or wrong token, and bad requests before any answer', async (t) => {
  const { port, model } = await startWithModel(t, []);
  const wrong = relayToken('another-secret', 'native-shell', '');
  for (const [method, pathname, body] of [
    ['POST', '/api/assistant/message', { text: 'hi' }],
    ['GET', '/api/assistant/settings', undefined],
    ['POST', '/api/assistant/settings', { apiKey: 'x' }],
    ['GET', '/api/assistant/conversations', undefined],
    ['POST', '/api/assistant/stop', {}],
    ['POST', '/api/assistant/consent', { allow: true }],
  ]) {
    for (const headers of [{}, { 'x-relay-auth': wrong }]) {
      const answer = await request(port, method, pathname, { headers, body });
      assert.equal(answer.status, 401, `${method} ${pathname}`);
    }
  }
  const cases = [
    [{}, 400],
    [{ text: '   ' }, 400],
    [{ text: 42 }, 400],
    [{ text: 'x'.repeat(100001) }, 413],
    [{ text: 'hi', conversationId: '../../etc/passwd' }, 400],
    [{ text: 'hi', conversationId: 'no-such-conversation' }, 404],
  ];
  for (const [body, expected] of cases) {
    const answer = await request(port, 'POST', '/api/assistant/message', { headers: auth, body });
    assert.equal(answer.status, expected, JSON.stringify(body).slice(0, 60));
    assert.equal(typeof answer.json.error, 'string');
  }
  assert.equal((await request(port, 'GET', '/api/assistant/conversations/..%2F..%2Fx', { headers: auth })).status, 404);
  assert.equal(model.requests.length, 0);
});

test('with no endpoint configured the answer says what to set, and nothing fails', async (t) => {
  const { port } = await startInProcess(t, {}, { secret: kSecret });
  const settings = await request(port, 'GET', '/api/assistant/settings', { headers: auth });
  assert.equal(settings.json.configured, false);
  assert.match(settings.json.setupHint, /base URL.*llama\.cpp.*Ollama.*QUIBEX_ASSISTANT_BASE_URL/s);
  const answer = await assistantMessage(port, kToken, { text: 'Hello?' });
  assert.equal(answer.status, 200);
  assert.deepEqual(types(answer.events), ['conversation', 'error', 'done']);
  assert.equal(answer.events[1].data.kind, 'setup');
  assert.match(answer.events[1].data.message, /QUIBEX_ASSISTANT_MODEL/);
});

test('settings: page values override the environment, bad base URLs are refused, the API key stays in memory', async (t) => {
  const { model, port, dataDir, out } = await startWithModel(t, [text('ok'), text('ok')]);
  const apiKey = 'sk-test-0123456789abcdef';
  for (const baseUrl of ['ftp://example.org/v1', 'http://user:secret@127.0.0.1/v1', 'not a url']) {
    const answer = await request(port, 'POST', '/api/assistant/settings', { headers: auth, body: { baseUrl } });
    assert.equal(answer.status, 400, baseUrl);
  }
  const set = await request(port, 'POST', '/api/assistant/settings', {
    headers: auth, body: { baseUrl: `${model.baseUrl}/`, model: 'page-model', apiKey },
  });
  assert.equal(set.status, 200);
  assert.deepEqual(
    { baseUrl: set.json.baseUrl, model: set.json.model, hasApiKey: set.json.hasApiKey, src: set.json.baseUrlSource },
    { baseUrl: `${model.baseUrl}/`, model: 'page-model', hasApiKey: true, src: 'page' },
  );
  assert.equal(JSON.stringify(set.json).includes(apiKey), false);
  await assistantMessage(port, kToken, { text: 'hi' });
  assert.equal(model.requests[0].body.model, 'page-model');
  assert.equal(model.requests[0].headers.authorization, `Bearer ${apiKey}`);

  // Clearing the page's values brings the environment's back; an empty key removes it.
  await request(port, 'POST', '/api/assistant/settings', { headers: auth, body: { model: '', apiKey: '' } });
  await assistantMessage(port, kToken, { text: 'hi' });
  assert.equal(model.requests[1].body.model, 'fake-model');
  assert.equal(model.requests[1].headers.authorization, undefined);

  const everything = [...out.lines];
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).forEach((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else everything.push(fs.readFileSync(full, 'utf8'));
  });
  walk(dataDir);
  assert.ok(fs.existsSync(path.join(dataDir, 'assistant-settings.json')));
  assert.equal(everything.some((text) => text.includes(apiKey)), false, 'the API key was written somewhere');

  // A new sidecar on the same data folder keeps the page's base URL, but holds no key.
  await request(port, 'POST', '/api/assistant/settings', { headers: auth, body: { apiKey } });
  const again = await startInProcess(t, {}, { secret: kSecret, dataDir });
  const kept = await request(again.port, 'GET', '/api/assistant/settings', { headers: auth });
  assert.deepEqual([kept.json.baseUrl, kept.json.model, kept.json.hasApiKey], [`${model.baseUrl}/`, null, false]);
});

async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Each bad peer: the error shown, then the next request on the same sidecar answers. The
// silence allowed inside an answer is short, except where a big write must not trip it.
const kBadPeers = [
  ['the server is down', null, /Cannot reach the model server at http:\/\/127\.0\.0\.1:\d+\/v1\/chat\/completions \(ECONNREFUSED\)/],
  ['401', status(401, { error: { message: 'Invalid API key' } }), /refused the request \(HTTP 401\): Invalid API key\. Check the API key/],
  ['429', status(429, { error: { message: 'Slow down' } }), /rate limiting requests \(HTTP 429\): Slow down/],
  ['500', status(500, { error: 'model crashed' }), /failed \(HTTP 500\): model crashed/],
  ['a malformed event', raw([chunk({ content: 'Part' }), '{"choices": [{"delta": '], { done: false }), /malformed event/],
  ['an event without choices', raw([{ unexpected: true }]), /without choices/],
  ['an error event', raw([{ error: { message: 'context length exceeded' } }]), /reported an error: context length exceeded/],
  ['a stream that ends early', raw([chunk({ content: 'Half an ans' })], { done: false }), /ended the stream before the answer was complete/],
  ['a stream that never ends', stall('Thinking'), /stopped sending for 1\.5 s; the answer was abandoned/],
  ['an endless event line', (body, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write('data: "');
    for (let i = 0; i < 17; i += 1) res.write('x'.repeat(65536));
  }, /event line larger than the sidecar accepts/, '20000'],
];

for (const [label, step, message, idleMs = '1500'] of kBadPeers) {
  test(`bad peer: ${label} gives a clear error and the next request works`, async (t) => {
    const model = await startFakeModel(t, step ? [step, text('Recovered.')] : []);
    const baseUrl = step ? model.baseUrl : `http://127.0.0.1:${await closedPort()}/v1`;
    const { port } = await startInProcess(
      t,
      { QUIBEX_ASSISTANT_BASE_URL: baseUrl, QUIBEX_ASSISTANT_MODEL: 'm', QUIBEX_ASSISTANT_IDLE_TIMEOUT_MS: idleMs },
      { secret: kSecret },
    );
    const started = Date.now();
    const failed = await assistantMessage(port, kToken, { text: 'Question' });
    assert.ok(Date.now() - started < 30000);
    const error = failed.events.find((event) => event.type === 'error');
    assert.ok(error, `no error event in ${JSON.stringify(types(failed.events))}`);
    assert.match(error.data.message, message);
    assert.equal(failed.events.at(-1).type, 'done');
    const { conversationId } = failed.events[0].data;
    if (!step) {
      await request(port, 'POST', '/api/assistant/settings', { headers: auth, body: { baseUrl: model.baseUrl } });
      model.push(text('Recovered.'));
    }
    const next = await assistantMessage(port, kToken, { conversationId, text: 'Again' });
    assert.equal(textOf(next.events), 'Recovered.');
    assert.deepEqual(types(next.events).filter((type) => type === 'error'), []);
  });
}

test('a connection the server drops before answering is tried once more, a second drop is reported', async (t) => {
  const drop = (body, res) => res.socket.destroy();
  const { model, port } = await startWithModel(t, [drop, text('Made it.'), drop, drop]);
  const first = await assistantMessage(port, kToken, { text: 'Hi' });
  assert.equal(textOf(first.events), 'Made it.');
  assert.equal(model.requests.length, 2);
  const second = await assistantMessage(port, kToken, { text: 'Hi again' });
  assert.match(second.events.find((e) => e.type === 'error').data.message, /Cannot reach the model server .*\(UND_ERR_SOCKET\)/);
  assert.equal(model.requests.length, 4);
});

test('an unknown tool, invalid arguments and a failing tool go back to the model as text', async (t) => {
  const { model, port } = await startWithModel(t, [
    toolCalls([
      { name: 'format_disk', arguments: {} },
      { name: 'calendar_create_event', arguments: { title: 'No dates' } },
      { name: 'calendar_get_event', arguments: '{"id": ' },
      { name: 'computer', arguments: { action: 'teleport' } },
      { name: 'browser_list_tabs', arguments: {} },
    ]),
    text('Sorry.'),
  ]);
  const answer = await assistantMessage(port, kToken, { text: 'Do things' });
  const results = answer.events.filter((e) => e.type === 'tool-result').map((e) => [e.data.name, e.data.ok, e.data.result]);
  assert.equal(results.length, 5);
  assert.ok(results.every(([, ok]) => ok === false));
  assert.match(results[0][2], /^Unknown tool: format_disk\. The tools are calendar_list_events/);
  assert.match(results[1][2], /Invalid arguments for calendar_create_event: startDate is required/);
  assert.match(results[2][2], /Invalid arguments for calendar_get_event: not valid JSON/);
  assert.match(results[3][2], /action must be one of screenshot/);
  assert.match(results[4][2], /No browser with the Quibex extension is connected/);
  const toolMessages = model.requests[1].body.messages.filter((m) => m.role === 'tool');
  assert.deepEqual(toolMessages.map((m) => m.tool_call_id), ['call-0', 'call-1', 'call-2', 'call-3', 'call-4']);
  assert.ok(toolMessages.every((m) => m.content.startsWith('Error: ')));
  assert.equal(textOf(answer.events), 'Sorry.');
  assert.equal(answer.events.some((e) => e.type === 'error'), false);
});

test('tool-call rounds are bounded per request', async (t) => {
  const loop = Array.from({ length: 12 }, () => toolCalls([{ name: 'notify', arguments: { title: 'again' } }]));
  const { model, port, out } = await startWithModel(t, loop);
  const answer = await assistantMessage(port, kToken, { text: 'Loop forever' });
  assert.equal(model.requests.length, 8);
  assert.match(answer.events.find((e) => e.type === 'error').data.message, /stopped after 8 rounds/);
  assert.equal(out.events().filter((e) => e.type === 'NOTIFY_USER').length, 8);
  const notify = out.events().find((e) => e.type === 'NOTIFY_USER');
  assert.deepEqual(notify, { type: 'NOTIFY_USER', title: 'again', body: '', threadId: answer.events[0].data.conversationId });
});

test('stop ends an answer half way; the partial text is kept and the conversation goes on', async (t) => {
  const { model, port, dataDir } = await startWithModel(t, [stall('The first half'), text('Fresh answer.')]);
  let conversationId = null;
  const pending = assistantMessage(port, kToken, { text: 'Long story' }, {
    onEvent: (event) => {
      if (event.type === 'conversation') conversationId = event.data.conversationId;
      if (event.type === 'text') request(port, 'POST', '/api/assistant/stop', { headers: auth, body: { conversationId } });
    },
  });
  const answer = await pending;
  assert.deepEqual(types(answer.events), ['conversation', 'text', 'done']);
  assert.deepEqual(answer.events.at(-1).data, { conversationId, stopped: true });
  const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'threads', `${conversationId}.json`), 'utf8'));
  assert.deepEqual(stored.messages.at(-1), { role: 'assistant', content: 'The first half' });
  const next = await assistantMessage(port, kToken, { conversationId, text: 'Go on' });
  assert.equal(textOf(next.events), 'Fresh answer.');
  assert.equal(model.requests.length, 2);
  // Stopping what does not run says so.
  const idle = await request(port, 'POST', '/api/assistant/stop', { headers: auth, body: { conversationId } });
  assert.deepEqual(idle.json, { ok: true, stopped: false });
});

test('a client that goes away stops its answer', async (t) => {
  const { port, sidecar } = await startWithModel(t, [stall('Streaming')]);
  const controller = new AbortController();
  const pending = assistantMessage(port, kToken, { text: 'Hi' }, {
    signal: controller.signal,
    onEvent: (event) => {
      if (event.type === 'text') controller.abort();
    },
  }).catch((error) => error);
  await pending;
  await until(() => sidecar.assistant.running.size === 0);
});

const kPng = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex').toString('base64');

test('computer use asks once per conversation; a screenshot reaches the model as an image', async (t) => {
  const { model, port, out, sidecar } = await startWithModel(t, [
    toolCalls([{ name: 'computer', arguments: { action: 'screenshot' } }]),
    text('I see a terminal.'),
    toolCalls([{ name: 'computer', arguments: { action: 'left_click', coordinate: [10, 20] } }]),
    text('Clicked.'),
  ]);
  // The host's side: answer every computer-use action.
  const answered = [];
  const answerHost = async () => {
    for (;;) {
      const event = await out.nextEvent('COMPUTER_USE_ACTION');
      answered.push(event.action);
      const result = event.action.action === 'screenshot'
        ? { base64Image: kPng, width: 1, height: 1 }
        : { output: 'ok' };
      sidecar.handleLine(JSON.stringify({ type: 'COMPUTER_USE_RESULT', requestId: event.requestId, ...result }));
    }
  };
  answerHost().catch(() => {});
  let consentAsked = 0;
  const first = await assistantMessage(port, kToken, { text: 'What is open?' }, {
    onEvent: (event) => {
      if (event.type !== 'consent') return;
      consentAsked += 1;
      assert.equal(answered.length, 0); // nothing happens before the user agrees
      request(port, 'POST', '/api/assistant/consent', { headers: auth, body: { conversationId: event.data.conversationId, allow: true } });
    },
  });
  assert.equal(consentAsked, 1);
  assert.deepEqual(types(first.events), ['conversation', 'tool-call', 'consent', 'tool-result', 'text', 'done']);
  const result = first.events.find((e) => e.type === 'tool-result').data;
  assert.equal(result.ok, true);
  assert.equal(result.image.base64, kPng);
  const images = model.requests[1].body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []))
    .filter((part) => part.type === 'image_url');
  assert.deepEqual(images.map((part) => part.image_url.url), [`data:image/png;base64,${kPng}`]);

  // Same conversation: no second question; the earlier image is no longer sent.
  const { conversationId } = first.events[0].data;
  const second = await assistantMessage(port, kToken, { conversationId, text: 'Click it' });
  assert.equal(second.events.some((e) => e.type === 'consent'), false);
  assert.deepEqual(answered, [{ action: 'screenshot' }, { action: 'left_click', coordinate: [10, 20] }]);
  const later = JSON.stringify(model.requests[3].body.messages);
  assert.equal(later.includes(kPng), false);
  assert.match(later, /a screenshot was shown here/);
});

test('refused consent is reported to the model and nothing reaches the host', async (t) => {
  const { model, port, out } = await startWithModel(t, [
    toolCalls([{ name: 'computer', arguments: { action: 'type', text: 'rm -rf ~' } }]),
    text('Understood.'),
  ]);
  const answer = await assistantMessage(port, kToken, { text: 'Type something' }, {
    onEvent: (event) => {
      if (event.type === 'consent') {
        request(port, 'POST', '/api/assistant/consent', { headers: auth, body: { conversationId: event.data.conversationId, allow: false } });
      }
    },
  });
  const result = answer.events.find((e) => e.type === 'tool-result').data;
  assert.deepEqual([result.ok, result.result], [false, 'The user did not allow computer use in this conversation.']);
  assert.equal(out.events().some((e) => e.type === 'COMPUTER_USE_ACTION'), false);
  assert.match(model.requests[1].body.messages.find((m) => m.role === 'tool').content, /^Error: The user did not allow/);
});

test('a browser tool reaches the connected browser through its poll', async (t) => {
  const { port } = await startWithModel(t, [
    toolCalls([{ name: 'browser_open_url', arguments: { url: 'https://example.org/page' } }]),
    text('Opened.'),
  ]);
  await request(port, 'POST', '/api/browser/register', { body: { browserId: 'b1', browserType: 'firefox' } });
  const pending = assistantMessage(port, kToken, { text: 'Open example.org' });
  const poll = await request(port, 'GET', '/api/browser/b1/poll?timeout=5000');
  const [command] = poll.json.commands;
  assert.equal(command.type, 'OPEN_URL');
  assert.equal(command.url, 'https://example.org/page');
  await request(port, 'POST', '/api/browser/b1/response', { body: { requestId: command.requestId, result: { tabId: 7 } } });
  const answer = await pending;
  const result = answer.events.find((e) => e.type === 'tool-result').data;
  assert.deepEqual([result.ok, result.result], [true, '{"tabId":7}']);
});

test('a second message to a conversation that is still answering is refused', async (t) => {
  const { port } = await startWithModel(t, [stall('Slow')]);
  let conversationId;
  const first = assistantMessage(port, kToken, { text: 'One' }, {
    onEvent: async (event) => {
      if (event.type === 'conversation') conversationId = event.data.conversationId;
      if (event.type !== 'text') return;
      const second = await request(port, 'POST', '/api/assistant/message', { headers: auth, body: { conversationId, text: 'Two' } });
      assert.equal(second.status, 409);
      await request(port, 'POST', '/api/assistant/stop', { headers: auth, body: { conversationId } });
    },
  });
  const answer = await first;
  assert.equal(answer.events.at(-1).data.stopped, true);
});
