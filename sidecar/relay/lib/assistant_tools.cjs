'use strict';
// The tools the assistant offers its model, as Chat Completions functions, and their
// runners: the calendar (chronoquill) and notes (leafquill) helpers, computer use through
// the host, the user's browser through the extension's browser API, and a notification.
// A runner resolves { ok, text, image? }: `text` goes back to the model as the tool's
// result (an error is text too, so the model can recover), `image` is a screenshot.

const { execFile } = require('node:child_process');
const path = require('node:path');

const kHelperTimeoutMs = 30000;
const kHelperMaxOutputBytes = 4 * 1024 * 1024;
const kMaxResultChars = 24000;
const kComputerUseTimeoutMs = 60000;
const kBrowserTimeoutMs = 20000;
const kMaxImageBase64Chars = 24 * 1024 * 1024;

const str = (description) => ({ type: 'string', description });
const int = (description) => ({ type: 'integer', description });
const bool = (description) => ({ type: 'boolean', description });

const kDateHint = 'ISO 8601 (2025-03-01T09:00:00 in local time, or with Z or an offset) or YYYY-MM-DD';

const kComputerActions = [
  'screenshot', 'left_click', 'right_click', 'double_click', 'mouse_move', 'type', 'key', 'scroll', 'cursor_position',
];

// name -> { description, parameters (JSON schema), run(args, context) }
const kTools = {
  calendar_list_events: {
    description: "List the events in the user's calendars between two dates (default: the next 30 days), earliest first.",
    parameters: {
      type: 'object',
      properties: {
        startDate: str(`Start of the range, ${kDateHint}`),
        endDate: str(`End of the range, ${kDateHint}`),
        calendarName: str('Only this calendar'),
        limit: int('At most this many events (default 50)'),
      },
    },
    helper: ['chronoquill', 'list-events'],
  },
  calendar_get_event: {
    description: 'Read one calendar event by its id.',
    parameters: { type: 'object', properties: { id: str('The event id') }, required: ['id'] },
    helper: ['chronoquill', 'get-event'],
  },
  calendar_create_event: {
    description: "Create an event in the user's calendar.",
    parameters: {
      type: 'object',
      properties: {
        title: str('Title'),
        startDate: str(`Start, ${kDateHint}`),
        endDate: str(`End, ${kDateHint}`),
        calendarName: str('Calendar to put it in (default calendar otherwise)'),
        notes: str('Notes'),
        location: str('Location'),
        url: str('A link'),
        allDay: bool('An all-day event'),
        alarmMinutesBefore: int('A reminder this many minutes before the start'),
      },
      required: ['title', 'startDate', 'endDate'],
    },
    helper: ['chronoquill', 'create-event'],
  },
  notes_search: {
    description: "Search the user's notes for a text; answers ids, names and folders.",
    parameters: {
      type: 'object',
      properties: { query: str('Text to look for'), limit: int('At most this many notes (default 20)') },
      required: ['query'],
    },
    helper: ['leafquill', 'search-notes'],
  },
  notes_get: {
    description: 'Read one note (as plain text) by id, or by name.',
    parameters: {
      type: 'object',
      properties: { id: str('The note id'), name: str('The note name'), folder: str('Folder of the named note') },
    },
    helper: ['leafquill', 'get-note'],
    prepare: (args) => ({ ...args, format: 'text' }),
  },
  notes_create: {
    description: 'Create a note with a title and a body (plain text; lines become separate lines).',
    parameters: {
      type: 'object',
      properties: { title: str('Title'), body: str('Body text'), folder: str('Folder (default folder otherwise)') },
      required: ['title'],
    },
    helper: ['leafquill', 'create-note'],
    prepare: (args) => ({ ...args, body: textToHtml(args.body || '') }),
  },
  computer: {
    description:
      "Look at and use the user's screen: take a screenshot, click, type, press keys, scroll. " +
      'Coordinates are screen pixels of the last screenshot, x then y. The user is asked once per conversation.',
    parameters: {
      type: 'object',
      properties: {
        action: { type: 'string', enum: kComputerActions, description: 'What to do' },
        coordinate: { type: 'array', items: { type: 'integer' }, description: '[x, y] for clicks, moves and scrolls' },
        text: str('Text to type, or a key combination such as "ctrl+s" or "Return" for key'),
        scroll_direction: { type: 'string', enum: ['up', 'down', 'left', 'right'], description: 'For scroll' },
        scroll_amount: int('Scroll units, for scroll'),
      },
      required: ['action'],
    },
    consent: 'computerUse',
    run: runComputer,
  },
  browser_list_tabs: {
    description: "List the open tabs of the user's browser (needs the Quibex browser extension).",
    parameters: { type: 'object', properties: {} },
    run: (args, context) => runBrowser({ type: 'LIST_TABS' }, context),
  },
  browser_open_url: {
    description: "Open a web address in a new tab of the user's browser.",
    parameters: { type: 'object', properties: { url: str('An http or https address') }, required: ['url'] },
    run: (args, context) => {
      let url;
      try {
        url = new URL(args.url);
      } catch {
        return { ok: false, text: `Not a web address: ${args.url}` };
      }
      if (url.protocol !== 'http:' && url.protocol !== 'https:') {
        return { ok: false, text: 'Only http and https addresses can be opened.' };
      }
      return runBrowser({ type: 'OPEN_URL', url: url.href }, context);
    },
  },
  notify: {
    description: 'Show the user a desktop notification.',
    parameters: { type: 'object', properties: { title: str('Title'), body: str('Text') }, required: ['title'] },
    run: (args, context) => {
      context.notify(args.title.slice(0, 200), (args.body || '').slice(0, 1000));
      return { ok: true, text: 'Notification shown.' };
    },
  },
};

function escapeHtml(text) {
  return text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

function textToHtml(text) {
  return text.split(/\r?\n/).map(escapeHtml).join('<br>');
}

// Function definitions for the request.
function toolDefinitions() {
  return Object.entries(kTools).map(([name, tool]) => ({
    type: 'function',
    function: { name, description: tool.description, parameters: tool.parameters },
  }));
}

// Checks `args` against the small schemas above; returns a problem text or null.
function checkArguments(schema, args) {
  if (!args || typeof args !== 'object' || Array.isArray(args)) return 'the arguments must be a JSON object';
  for (const key of schema.required || []) {
    if (args[key] === undefined || args[key] === null) return `${key} is required`;
  }
  for (const [key, value] of Object.entries(args)) {
    const rule = schema.properties[key];
    if (!rule || value === null || value === undefined) continue;
    const problem = checkValue(key, rule, value);
    if (problem) return problem;
  }
  return null;
}

function checkValue(key, rule, value) {
  switch (rule.type) {
    case 'string':
      if (typeof value !== 'string') return `${key} must be a string`;
      if (rule.enum && !rule.enum.includes(value)) return `${key} must be one of ${rule.enum.join(', ')}`;
      return null;
    case 'integer':
      return Number.isSafeInteger(value) ? null : `${key} must be an integer`;
    case 'boolean':
      return typeof value === 'boolean' ? null : `${key} must be true or false`;
    case 'array':
      if (!Array.isArray(value)) return `${key} must be an array`;
      return value.every((item) => Number.isSafeInteger(item)) ? null : `${key} must hold integers`;
    default:
      return null;
  }
}

// Parses and checks one call's arguments: { args } or { problem }.
function parseCall(name, argumentText) {
  const tool = kTools[name];
  if (!tool) return { problem: `Unknown tool: ${name}. The tools are ${Object.keys(kTools).join(', ')}.` };
  let args;
  const text = typeof argumentText === 'string' && argumentText.trim().length > 0 ? argumentText : '{}';
  try {
    args = JSON.parse(text);
  } catch {
    return { problem: `Invalid arguments for ${name}: not valid JSON.` };
  }
  const problem = checkArguments(tool.parameters, args);
  if (problem) return { problem: `Invalid arguments for ${name}: ${problem}.` };
  // Drop what the schema does not name, and nulls.
  const clean = {};
  for (const [key, value] of Object.entries(args)) {
    if (tool.parameters.properties[key] && value !== null) clean[key] = value;
  }
  return { tool, args: clean };
}

function clip(text) {
  return text.length > kMaxResultChars ? `${text.slice(0, kMaxResultChars)}\n[… ${text.length - kMaxResultChars} more characters left out]` : text;
}

// Runs one helper program once: `program command JSON`, one JSON document on stdout.
function runHelper(helpersDir, program, command, args, signal) {
  if (!helpersDir) {
    return Promise.resolve({ ok: false, text: `The ${program} tool is not available: no helpers folder (quibex_HELPERS_DIR) was given.` });
  }
  const file = path.join(helpersDir, program);
  return new Promise((resolve) => {
    execFile(
      file,
      [command, JSON.stringify(args)],
      { timeout: kHelperTimeoutMs, maxBuffer: kHelperMaxOutputBytes, signal, windowsHide: true },
      (error, stdout, stderr) => {
        const out = String(stdout || '').trim();
        let parsed = null;
        try {
          parsed = out ? JSON.parse(out) : null;
        } catch {
          parsed = null;
        }
        if (!error && parsed !== null) {
          resolve({ ok: true, text: clip(JSON.stringify(parsed)) });
          return;
        }
        if (parsed && typeof parsed.error === 'string') {
          resolve({ ok: false, text: `${program} ${command} failed: ${parsed.error}` });
          return;
        }
        let reason;
        if (error && error.code === 'ENOENT') reason = `${file} does not exist`;
        else if (error && error.code === 'ABORT_ERR') reason = 'stopped';
        else if (error && error.killed) reason = `no answer within ${kHelperTimeoutMs / 1000} s`;
        else if (error && error.code === 'ERR_CHILD_PROCESS_STDIO_MAXBUFFER') reason = 'its answer was too large';
        else reason = String(stderr || (error && error.message) || 'no answer').trim().slice(0, 500);
        resolve({ ok: false, text: `${program} ${command} failed: ${reason}` });
      },
    );
  });
}

async function runComputer(args, context) {
  const action = { action: args.action };
  for (const key of ['coordinate', 'text', 'scroll_direction', 'scroll_amount']) {
    if (args[key] !== undefined) action[key] = args[key];
  }
  if (['left_click', 'right_click', 'double_click', 'mouse_move', 'scroll'].includes(args.action) && !Array.isArray(args.coordinate)) {
    return { ok: false, text: `computer ${args.action} needs a coordinate [x, y].` };
  }
  if (['type', 'key'].includes(args.action) && typeof args.text !== 'string') {
    return { ok: false, text: `computer ${args.action} needs text.` };
  }
  if (args.action === 'scroll') {
    action.scroll_direction = args.scroll_direction || 'down';
    action.scroll_amount = Number.isSafeInteger(args.scroll_amount) ? args.scroll_amount : 3;
  }
  const result = await context.computerUse(action, kComputerUseTimeoutMs);
  if (result.timedOut) return { ok: false, text: 'The host did not carry out the action in time.' };
  if (typeof result.error === 'string') return { ok: false, text: `computer ${args.action} failed: ${result.error}` };
  if (args.action === 'screenshot') {
    if (typeof result.base64Image !== 'string' || result.base64Image.length === 0) {
      return { ok: false, text: 'The host answered the screenshot without an image.' };
    }
    const size = `${result.width}x${result.height}`;
    if (result.base64Image.length > kMaxImageBase64Chars) {
      return { ok: true, text: `Screenshot taken (${size} pixels) but too large to pass on.` };
    }
    return {
      ok: true,
      text: `Screenshot taken: ${size} pixels.`,
      image: { base64: result.base64Image, width: result.width, height: result.height, mediaType: 'image/png' },
    };
  }
  return { ok: true, text: typeof result.output === 'string' ? result.output : 'ok' };
}

async function runBrowser(command, context) {
  const browser = context.activeBrowser();
  if (!browser) return { ok: false, text: 'No browser with the Quibex extension is connected.' };
  try {
    const answer = await context.browserCommand(browser, command, kBrowserTimeoutMs);
    if (typeof answer.error === 'string') return { ok: false, text: `The browser refused: ${answer.error}` };
    return { ok: true, text: clip(JSON.stringify(answer.result === undefined ? null : answer.result)) };
  } catch (error) {
    return { ok: false, text: `The browser did not answer: ${error.message}` };
  }
}

// Runs a checked call. `context`: helpersDir, signal, computerUse(action, ms),
// notify(title, body), activeBrowser(), browserCommand(browser, command, ms).
async function runTool(tool, args, context) {
  if (tool.helper) {
    const [program, command] = tool.helper;
    const prepared = tool.prepare ? tool.prepare(args) : args;
    return runHelper(context.helpersDir, program, command, prepared, context.signal);
  }
  try {
    return await tool.run(args, context);
  } catch (error) {
    return { ok: false, text: `The tool failed: ${error.message}` };
  }
}

module.exports = { kTools, toolDefinitions, parseCall, runTool, textToHtml, checkArguments };
