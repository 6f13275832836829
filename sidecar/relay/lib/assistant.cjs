'use strict';
// The assistant: takes a user's message, talks to the configured OpenAI-compatible model
// with the tools of assistant_tools.cjs, runs the tools the model asks for and hands out
// what happens as events (conversation, text, tool-call, consent, tool-result, done,
// error). One turn per conversation at a time; each turn is bounded in rounds, time and
// size, and can be stopped. Settings: base URL and model from the page (kept in
// assistant-settings.json in the data folder) or the environment; the API key only in
// memory, handed over by the page from the keychain.

const fs = require('node:fs');
const path = require('node:path');

const { streamChatCompletion, ModelError } = require('./model_client.cjs');
const { toolDefinitions, parseCall, runTool } = require('./assistant_tools.cjs');
const { ConversationStore, isConversationId } = require('./conversations.cjs');
const { writeFileDurably } = require('./overlay.cjs');

const kMaxRounds = 8;
const kMaxTurnMs = 20 * 60 * 1000;
const kConsentTimeoutMs = 5 * 60 * 1000;
const kMaxConcurrentTurns = 4;
const kMaxHistoryChars = 300000;
const kMaxTextChars = 100000;

const kNoEndpointMessage =
  'No model is set up yet. Open the assistant settings and enter the base URL of an OpenAI-compatible ' +
  'server and a model name, for example http://127.0.0.1:8080/v1 for llama.cpp\'s server or ' +
  'http://127.0.0.1:11434/v1 with the model "llama3.2" for Ollama; or start the sidecar with ' +
  'QUIBEX_ASSISTANT_BASE_URL and QUIBEX_ASSISTANT_MODEL set.';

class TurnError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// A base URL the model client may use: http or https, no credentials inside.
function checkBaseUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return 'the base URL is not a valid address';
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return 'the base URL must start with http:// or https://';
  if (url.username || url.password) return 'put the key in the API key field, not in the base URL';
  return null;
}

function localTimeDescription(now) {
  const date = new Date(now);
  const offsetMinutes = -date.getTimezoneOffset();
  const sign = offsetMinutes >= 0 ? '+' : '-';
  const abs = Math.abs(offsetMinutes);
  const pad = (n) => String(n).padStart(2, '0');
  const local =
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local';
  const weekday = date.toLocaleDateString('en-US', { weekday: 'long' });
  return `${weekday} ${local} (${zone})`;
}

function systemPrompt(now) {
  return [
    "You are Quibex, an assistant on the user's Linux desktop.",
    `The local time now is ${localTimeDescription(now)}.`,
    'Use the tools to read and change the calendar and notes, to look at and use the screen, to reach the browser and to notify the user.',
    'Dates for the calendar tools are local times unless you add an offset; "tomorrow" means the whole next day, from 00:00 to 24:00.',
    'Answer briefly and plainly.',
  ].join(' ');
}

// Drops the oldest exchanges until the history fits, always cutting before a user message
// so that every tool result keeps the call it answers.
function trimHistory(messages) {
  let start = 0;
  let size = messages.reduce((sum, message) => sum + JSON.stringify(message).length, 0);
  while (size > kMaxHistoryChars) {
    let next = -1;
    for (let i = start + 1; i < messages.length; i += 1) {
      if (messages[i].role === 'user') {
        next = i;
        break;
      }
    }
    if (next < 0) break;
    for (let i = start; i < next; i += 1) size -= JSON.stringify(messages[i]).length;
    start = next;
  }
  return messages.slice(start);
}

class Assistant {
  // hooks: computerUse(action, ms), notify(title, body, threadId), activeBrowser(),
  // browserCommand(browser, command, ms), log(level, text).
  constructor({ config, hooks, now = Date.now }) {
    this.config = config;
    this.hooks = hooks;
    this.now = now;
    this.store = new ConversationStore(config.dataDir, now);
    this.settingsFile = path.join(config.dataDir, 'assistant-settings.json');
    this.saved = this.readSavedSettings();
    this.apiKey = null; // memory only
    this.running = new Map(); // conversationId -> { controller, consent }
  }

  readSavedSettings() {
    try {
      const value = JSON.parse(fs.readFileSync(this.settingsFile, 'utf8'));
      const text = (item) => (typeof item === 'string' && item.length > 0 ? item : null);
      return { baseUrl: text(value.baseUrl), model: text(value.model), sendImages: value.sendImages !== false };
    } catch {
      return { baseUrl: null, model: null, sendImages: true };
    }
  }

  // What is in effect, without the key.
  settings() {
    const baseUrl = this.saved.baseUrl || this.config.assistantBaseUrl || null;
    const model = this.saved.model || this.config.assistantModel || null;
    return {
      baseUrl,
      model,
      baseUrlSource: this.saved.baseUrl ? 'page' : this.config.assistantBaseUrl ? 'environment' : null,
      modelSource: this.saved.model ? 'page' : this.config.assistantModel ? 'environment' : null,
      sendImages: this.saved.sendImages,
      hasApiKey: Boolean(this.apiKey),
      configured: Boolean(baseUrl && model),
      setupHint: baseUrl && model ? null : kNoEndpointMessage,
    };
  }

  // Applies a settings change from the page; returns an error text or null. An empty
  // baseUrl or model removes the page's value (the environment's applies again).
  updateSettings(body) {
    const next = { ...this.saved };
    if (body.baseUrl !== undefined) {
      if (typeof body.baseUrl !== 'string') return 'baseUrl must be a string';
      const trimmed = body.baseUrl.trim();
      if (trimmed) {
        const problem = checkBaseUrl(trimmed);
        if (problem) return problem;
      }
      next.baseUrl = trimmed || null;
    }
    if (body.model !== undefined) {
      if (typeof body.model !== 'string' || body.model.length > 256) return 'model must be a short string';
      next.model = body.model.trim() || null;
    }
    if (body.sendImages !== undefined) {
      if (typeof body.sendImages !== 'boolean') return 'sendImages must be true or false';
      next.sendImages = body.sendImages;
    }
    if (body.apiKey !== undefined) {
      if (typeof body.apiKey !== 'string' || body.apiKey.length > 4096 || /[\r\n]/.test(body.apiKey)) {
        return 'apiKey must be a single-line string';
      }
    }
    if (body.baseUrl !== undefined || body.model !== undefined || body.sendImages !== undefined) {
      writeFileDurably(this.settingsFile, `${JSON.stringify({ baseUrl: next.baseUrl, model: next.model, sendImages: next.sendImages }, null, 1)}\n`);
      this.saved = next;
    }
    if (body.apiKey !== undefined) this.apiKey = body.apiKey.trim() || null;
    return null;
  }

  // Checks a message request before any answer is sent; throws TurnError.
  prepareTurn(body) {
    if (typeof body.text !== 'string' || body.text.trim().length === 0) throw new TurnError(400, 'text must be a non-empty string');
    if (body.text.length > kMaxTextChars) throw new TurnError(413, `text is longer than ${kMaxTextChars} characters`);
    let conversation;
    if (body.conversationId !== undefined && body.conversationId !== null) {
      if (!isConversationId(body.conversationId)) throw new TurnError(400, 'conversationId is not a conversation id');
      conversation = this.store.load(body.conversationId);
      if (!conversation) throw new TurnError(404, 'No such conversation');
      if (this.running.has(conversation.id)) throw new TurnError(409, 'This conversation is still answering; stop it first');
    } else {
      conversation = this.store.create(body.text);
    }
    if (this.running.size >= kMaxConcurrentTurns) throw new TurnError(429, 'Too many answers are running at once');
    const turn = { controller: new AbortController(), consent: null, conversation, stopped: false };
    this.running.set(conversation.id, turn);
    if (body.allowComputerUse === true) conversation.computerUseAllowed = true;
    return turn;
  }

  // Stops a running turn; false when none runs for the id.
  stop(conversationId) {
    const turn = this.running.get(conversationId);
    if (!turn) return false;
    turn.stopped = true;
    turn.controller.abort(new Error('stopped'));
    return true;
  }

  // Answers a pending consent question; false when none is pending.
  consent(conversationId, allow) {
    const turn = this.running.get(conversationId);
    if (!turn || !turn.consent) return false;
    turn.consent(allow === true);
    return true;
  }

  waitForConsent(turn, emit, call) {
    return new Promise((resolve) => {
      const { signal } = turn.controller;
      const finish = (allow) => {
        clearTimeout(timer);
        signal.removeEventListener('abort', onAbort);
        turn.consent = null;
        resolve(allow);
      };
      const onAbort = () => finish(false);
      const timer = setTimeout(() => finish(false), kConsentTimeoutMs);
      signal.addEventListener('abort', onAbort, { once: true });
      turn.consent = finish;
      emit('consent', { conversationId: turn.conversation.id, callId: call.id, tool: call.name, kind: 'computerUse' });
    });
  }

  // Runs a prepared turn to its end, handing events to `emit(type, data)`. Never throws.
  async runTurn(turn, text, emit) {
    const { conversation, controller } = turn;
    const { signal } = controller;
    const settings = this.settings();
    const turnTimer = setTimeout(() => controller.abort(new ModelError('The answer took too long and was stopped.')), kMaxTurnMs);
    emit('conversation', { conversationId: conversation.id, title: conversation.title });
    conversation.messages.push({ role: 'user', content: text });
    let outcome = { stopped: false };
    try {
      this.save(conversation);
      if (!settings.configured) {
        emit('error', { message: kNoEndpointMessage, kind: 'setup' });
        return;
      }
      const tools = toolDefinitions();
      let round = 0;
      for (;;) {
        if (round >= kMaxRounds) {
          emit('error', { message: `The assistant stopped after ${kMaxRounds} rounds of tool calls without an answer.`, kind: 'bounds' });
          break;
        }
        round += 1;
        let partial = '';
        let answer;
        try {
          answer = await streamChatCompletion({
            baseUrl: settings.baseUrl,
            model: settings.model,
            apiKey: this.apiKey,
            messages: [{ role: 'system', content: systemPrompt(this.now()) }, ...trimHistory(conversation.messages)],
            tools,
            signal,
            limits: this.config.assistantLimits,
            onText: (delta) => {
              partial += delta;
              emit('text', { delta });
            },
          });
        } catch (error) {
          if (partial) conversation.messages.push({ role: 'assistant', content: partial });
          throw error;
        }
        const calls = answer.toolCalls;
        const message = { role: 'assistant', content: answer.text || null };
        if (calls.length > 0) {
          message.tool_calls = calls.map((call) => ({ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }));
        }
        conversation.messages.push(message);
        if (calls.length === 0) break;
        const images = [];
        for (const call of calls) {
          const result = await this.runCall(turn, call, emit, settings);
          conversation.messages.push({ role: 'tool', tool_call_id: call.id, content: result.text });
          if (result.image) images.push({ call, image: result.image });
        }
        if (images.length > 0) {
          const content = [];
          for (const { call, image } of images) {
            content.push({ type: 'text', text: `The screenshot taken by tool call ${call.id} (${image.width}x${image.height} pixels):` });
            content.push({ type: 'image_url', image_url: { url: `data:${image.mediaType};base64,${image.base64}` } });
          }
          conversation.messages.push({ role: 'user', content });
        }
        this.save(conversation);
      }
    } catch (error) {
      if (turn.stopped) {
        outcome = { stopped: true };
      } else {
        const message = error instanceof ModelError ? error.message : `The assistant failed: ${error && error.message}`;
        emit('error', { message, kind: 'model' });
        this.hooks.log('warn', `assistant turn in ${conversation.id} failed: ${message}`);
      }
    } finally {
      clearTimeout(turnTimer);
      this.running.delete(conversation.id);
      // Screenshots go to the model once, in the turn that took them.
      this.save(conversation);
      emit('done', { conversationId: conversation.id, ...outcome });
    }
  }

  save(conversation) {
    try {
      const stored = this.store.save(conversation);
      conversation.updatedAt = stored.updatedAt;
    } catch (error) {
      this.hooks.log('error', `conversation ${conversation.id} could not be saved: ${error.message}`);
    }
  }

  // One tool call: checked, consented where needed, run, shown. Resolves { text, image? }.
  async runCall(turn, call, emit, settings) {
    const { conversation, controller } = turn;
    const parsed = parseCall(call.name, call.arguments);
    emit('tool-call', { callId: call.id, name: call.name, arguments: parsed.args !== undefined ? parsed.args : call.arguments });
    const finish = (ok, text, image) => {
      const event = { callId: call.id, name: call.name, ok, result: text };
      if (image) event.image = { width: image.width, height: image.height, mediaType: image.mediaType, base64: image.base64 };
      emit('tool-result', event);
      return { text: ok ? text : `Error: ${text}`, image: ok && settings.sendImages ? image : undefined };
    };
    if (parsed.problem) return finish(false, parsed.problem);
    if (parsed.tool.consent === 'computerUse' && !conversation.computerUseAllowed) {
      const allowed = await this.waitForConsent(turn, emit, call);
      if (controller.signal.aborted) return finish(false, 'Stopped by the user.');
      if (!allowed) return finish(false, 'The user did not allow computer use in this conversation.');
      conversation.computerUseAllowed = true;
      this.save(conversation);
    }
    if (controller.signal.aborted) return finish(false, 'Stopped by the user.');
    const result = await runTool(parsed.tool, parsed.args, {
      helpersDir: this.config.helpersDir,
      signal: controller.signal,
      computerUse: (action, ms) => this.hooks.computerUse(action, ms),
      notify: (title, body) => this.hooks.notify(title, body, conversation.id),
      activeBrowser: () => this.hooks.activeBrowser(),
      browserCommand: (browser, command, ms) => this.hooks.browserCommand(browser, command, ms),
    });
    return finish(result.ok, result.text, result.image);
  }
}

module.exports = { Assistant, TurnError, checkBaseUrl, trimHistory, kNoEndpointMessage, kMaxRounds };
