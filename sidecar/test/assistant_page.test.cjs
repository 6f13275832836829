'use strict';
// The assistant view's pure parts: the event reader it streams answers through and what a
// stored conversation shows when it is opened again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createEventReader, displayItems } = require('../ui/assistant.js');

test('the page reads server-sent events split anywhere, CRLF or not, and skips what is not JSON', () => {
  const stream = 'event: text\ndata: {"delta":"Hel"}\n\nevent: text\r\ndata: {"delta":"lo"}\r\n\r\n' +
    ': keep-alive\n\nevent: junk\ndata: {not json\n\nevent: done\ndata: {"conversationId":"c1"}\n\n';
  for (let size = 1; size <= stream.length; size += 7) {
    const reader = createEventReader();
    const events = [];
    for (let i = 0; i < stream.length; i += size) events.push(...reader.push(stream.slice(i, i + size)));
    assert.deepEqual(events, [
      { type: 'text', data: { delta: 'Hel' } },
      { type: 'text', data: { delta: 'lo' } },
      { type: 'done', data: { conversationId: 'c1' } },
    ], `pieces of ${size}`);
  }
});

test('a stored conversation shows its messages, tool calls paired with their results, and no image hand-over', () => {
  const items = displayItems([
    { role: 'user', content: 'Take a screenshot' },
    { role: 'assistant', content: null, tool_calls: [
      { id: 'a', type: 'function', function: { name: 'computer', arguments: '{"action":"screenshot"}' } },
      { id: 'b', type: 'function', function: { name: 'nope', arguments: '{}' } },
    ] },
    { role: 'tool', tool_call_id: 'a', content: 'Screenshot taken: 10x10 pixels.' },
    { role: 'tool', tool_call_id: 'b', content: 'Error: Unknown tool: nope.' },
    { role: 'tool', tool_call_id: 'stray', content: 'ignored' },
    { role: 'user', content: [{ type: 'text', text: '[a screenshot was shown here; it is not kept]' }] },
    { role: 'assistant', content: 'A terminal is open.' },
  ]);
  assert.deepEqual(items, [
    { kind: 'user', text: 'Take a screenshot' },
    { kind: 'tool', callId: 'a', name: 'computer', arguments: '{"action":"screenshot"}', ok: true, result: 'Screenshot taken: 10x10 pixels.' },
    { kind: 'tool', callId: 'b', name: 'nope', arguments: '{}', ok: false, result: 'Unknown tool: nope.' },
    { kind: 'assistant', text: 'A terminal is open.' },
  ]);
});
