'use strict';
// The assistant's calendar and notes tools through the real chronoquill and leafquill of
// the build (build/release/share/quibex/helpers, or QUIBEX_TEST_HELPERS_DIR), run by a
// real sidecar process, with a scripted model on loopback.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { relayToken } = require('../relay/lib/relay_auth.cjs');
const { startChild, assistantMessage, tempDir, kSidecarRoot } = require('./helpers.cjs');
const { startFakeModel, text, toolCalls } = require('./fake_model.cjs');

const kHelpersDir = process.env.QUIBEX_TEST_HELPERS_DIR ||
  path.join(kSidecarRoot, '..', 'build', 'release', 'share', 'quibex', 'helpers');
const missing = ['chronoquill', 'leafquill'].filter((name) => !fs.existsSync(path.join(kHelpersDir, name)));
const skip = missing.length > 0 ? `${missing.join(' and ')} not built in ${kHelpersDir}` : false;
if (skip) console.log(`# skipping the helper tool tests: ${skip} (build them with cmake --build build/release --target chronoquill leafquill)`);

const pad = (n) => String(n).padStart(2, '0');
const day = (offset) => {
  const date = new Date();
  date.setDate(date.getDate() + offset);
  return { iso: `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`, ics: `${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}` };
};

function event(uid, summary, date, hour) {
  return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//test//EN', 'BEGIN:VEVENT', `UID:${uid}`, 'DTSTAMP:20250101T000000Z',
    `DTSTART:${date}T${pad(hour)}0000`, `DTEND:${date}T${pad(hour + 1)}0000`, `SUMMARY:${summary}`, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
}

async function startAssistant(t, script, env) {
  const model = await startFakeModel(t, script);
  const child = startChild(t, {
    quibex_HELPERS_DIR: kHelpersDir, QUIBEX_ASSISTANT_BASE_URL: model.baseUrl, QUIBEX_ASSISTANT_MODEL: 'fake', ...env,
  });
  const ready = await child.stdout.nextEvent('READY');
  return { model, child, port: ready.port, token: relayToken(ready.relaySessionSecret, 'native-shell', '') };
}

// The model's tool result for the last call, as the server received it.
const lastToolResult = (body) => body.messages.filter((message) => message.role === 'tool').at(-1).content;

test('"what is on my calendar tomorrow" is answered from a real vdir through chronoquill', { skip }, async (t) => {
  const calendars = tempDir(t, 'vdir');
  fs.mkdirSync(path.join(calendars, 'personal'));
  fs.writeFileSync(path.join(calendars, 'personal', 'displayname'), 'Personal\n');
  fs.writeFileSync(path.join(calendars, 'personal', 'dentist.ics'), event('dentist', 'Dentist appointment', day(1).ics, 10));
  fs.writeFileSync(path.join(calendars, 'personal', 'lunch.ics'), event('lunch', 'Team lunch', day(3).ics, 12));
  const tomorrow = day(1).iso;
  const { model, port, token } = await startAssistant(t, [
    toolCalls([{ name: 'calendar_list_events', arguments: { startDate: tomorrow, endDate: day(2).iso } }]),
    // The model reads the tool's answer and says what it found.
    (body, res) => {
      const events = JSON.parse(lastToolResult(body));
      text(`Tomorrow: ${events.map((item) => item.title).join(', ')}.`)(body, res);
    },
  ], { CHRONOQUILL_CALENDARS: calendars });

  const answer = await assistantMessage(port, token, { text: 'What is on my calendar tomorrow?' });
  const result = answer.events.find((e) => e.type === 'tool-result').data;
  assert.equal(result.ok, true, result.result);
  const listed = JSON.parse(result.result);
  assert.deepEqual(listed.map((item) => [item.title, item.calendar]), [['Dentist appointment', 'Personal']]);
  assert.equal(answer.events.filter((e) => e.type === 'text').map((e) => e.data.delta).join(''), 'Tomorrow: Dentist appointment.');
  assert.equal(model.requests.length, 2);
});

test('"add a note called Groceries" creates a real note through leafquill, which search finds again', { skip }, async (t) => {
  const notes = tempDir(t, 'notes');
  const { model, port, token } = await startAssistant(t, [
    toolCalls([{ name: 'notes_create', arguments: { title: 'Groceries', body: 'milk\neggs <fresh>' } }]),
    text('Added the note.'),
    toolCalls([{ name: 'notes_search', arguments: { query: 'eggs' } }]),
    (body, res) => text(`Found ${JSON.parse(lastToolResult(body)).map((note) => note.name).join(', ')}.`)(body, res),
  ], { LEAFQUILL_NOTES_DIR: notes });

  const created = await assistantMessage(port, token, { text: 'Add a note called Groceries with milk and eggs' });
  const result = created.events.find((e) => e.type === 'tool-result').data;
  assert.equal(result.ok, true, result.result);
  assert.equal(JSON.parse(result.result).message, 'Note created');

  const files = [];
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).forEach((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full);
    else if (entry.name.endsWith('.html')) files.push(full);
  });
  walk(notes);
  assert.equal(files.length, 1);
  const html = fs.readFileSync(files[0], 'utf8');
  assert.match(html, /Groceries/);
  assert.match(html, /milk<br>eggs &lt;fresh&gt;/);

  const found = await assistantMessage(port, token, { conversationId: created.events[0].data.conversationId, text: 'Which note has eggs?' });
  assert.equal(found.events.filter((e) => e.type === 'text').map((e) => e.data.delta).join(''), 'Found Groceries.');
  assert.equal(model.requests.length, 4);
});

test('a helper that fails is reported to the model as text', { skip }, async (t) => {
  const { model, port, token } = await startAssistant(t, [
    toolCalls([{ name: 'calendar_get_event', arguments: { id: 'no-such-event' } }]),
    text('That event does not exist.'),
  ], { CHRONOQUILL_CALENDARS: tempDir(t, 'vdir') });
  const answer = await assistantMessage(port, token, { text: 'Show event no-such-event' });
  const result = answer.events.find((e) => e.type === 'tool-result').data;
  assert.deepEqual([result.ok, result.result], [false, 'chronoquill get-event failed: Event not found']);
  assert.equal(lastToolResult(model.requests[1].body), 'Error: chronoquill get-event failed: Event not found');
});
