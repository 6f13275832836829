'use strict';
// A client for OpenAI-compatible Chat Completions servers (llama.cpp's server, Ollama,
// vLLM, hosted services): one streamed request per call, read as server-sent events, with
// text deltas handed out as they arrive and tool calls assembled from their fragments.
// Every way a server can misbehave ends in a ModelError whose message is meant for the
// user; the time, bytes and tool calls one answer may take are bounded.

const kDefaultLimits = Object.freeze({
  headersTimeoutMs: 300000, // a local model may think a while before it answers at all
  idleTimeoutMs: 120000, // silence allowed between two chunks of a stream
  totalTimeoutMs: 900000,
  maxStreamBytes: 16 * 1024 * 1024,
  maxEventBytes: 1024 * 1024,
  maxTextChars: 400000,
  maxToolCalls: 16,
  maxArgumentChars: 256 * 1024,
  maxErrorBodyBytes: 4096,
});

class ModelError extends Error {
  constructor(message, { status } = {}) {
    super(message);
    this.name = 'ModelError';
    this.status = status;
  }
}

// The chat completions address of a base URL ("http://127.0.0.1:8080/v1" and the like).
function completionsUrl(baseUrl) {
  return `${String(baseUrl).replace(/\/+$/, '')}/chat/completions`;
}

function seconds(ms) {
  return ms >= 10000 ? `${Math.round(ms / 1000)} s` : `${Number((ms / 1000).toFixed(1))} s`;
}

function redact(text, secret) {
  if (typeof secret !== 'string' || secret.length < 4) return text;
  return text.split(secret).join('[API key]');
}

function serverMessage(bodyText) {
  try {
    const body = JSON.parse(bodyText);
    const error = body && body.error;
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    if (typeof body.message === 'string') return body.message;
    if (typeof body.detail === 'string') return body.detail;
  } catch {
    // not JSON: the text itself, if short and printable
  }
  const flat = bodyText.replace(/\s+/g, ' ').trim();
  return flat.length > 300 ? `${flat.slice(0, 300)}…` : flat;
}

function httpErrorMessage(status, detail) {
  const tail = detail ? `: ${detail}` : '';
  if (status === 401 || status === 403) {
    return `The model server refused the request (HTTP ${status})${tail}. Check the API key in the assistant settings.`;
  }
  if (status === 404) {
    return `The model server has no such endpoint or model (HTTP 404)${tail}. Check the base URL (it usually ends in /v1) and the model name.`;
  }
  if (status === 429) return `The model server is rate limiting requests (HTTP 429)${tail}. Try again in a moment.`;
  if (status >= 500) return `The model server failed (HTTP ${status})${tail}.`;
  return `The model server rejected the request (HTTP ${status})${tail}.`;
}

function isDroppedConnection(error) {
  const code = error && error.cause && error.cause.code;
  return ['UND_ERR_SOCKET', 'UND_ERR_CLOSED', 'ECONNRESET', 'EPIPE'].includes(code);
}

function networkMessage(url, error) {
  const cause = error && error.cause;
  const code = (cause && (cause.code || cause.message)) || (error && error.message) || 'unknown error';
  return `Cannot reach the model server at ${url} (${code}). Is it running?`;
}

// Folds streamed chunks into the answer: text, tool calls by index, the finish reason.
class AnswerBuilder {
  constructor(limits, onText) {
    this.limits = limits;
    this.onText = onText;
    this.text = '';
    this.calls = []; // index -> { id, name, arguments }
    this.finishReason = null;
  }

  addChoice(choice, whole) {
    if (!choice || typeof choice !== 'object') return;
    const part = whole ? choice.message : choice.delta;
    if (part && typeof part === 'object') {
      if (typeof part.content === 'string' && part.content.length > 0) this.addText(part.content);
      if (Array.isArray(part.tool_calls)) part.tool_calls.forEach((call, i) => this.addCall(call, whole ? i : null));
    }
    if (typeof choice.finish_reason === 'string') this.finishReason = choice.finish_reason;
  }

  addText(text) {
    if (this.text.length + text.length > this.limits.maxTextChars) {
      throw new ModelError(`The model's answer grew beyond ${this.limits.maxTextChars} characters and was cut off.`);
    }
    this.text += text;
    this.onText(text);
  }

  addCall(fragment, fallbackIndex) {
    if (!fragment || typeof fragment !== 'object') throw new ModelError('The model server sent a malformed tool call.');
    const index = Number.isInteger(fragment.index) ? fragment.index : fallbackIndex ?? this.calls.length;
    if (index < 0 || index >= this.limits.maxToolCalls) {
      throw new ModelError(`The model asked for more than ${this.limits.maxToolCalls} tool calls at once.`);
    }
    const call = this.calls[index] || (this.calls[index] = { id: null, name: '', arguments: '' });
    if (typeof fragment.id === 'string' && fragment.id) call.id = fragment.id;
    const fn = fragment.function || {};
    if (typeof fn.name === 'string') call.name += fn.name;
    if (typeof fn.arguments === 'string') call.arguments += fn.arguments;
    else if (fn.arguments && typeof fn.arguments === 'object') call.arguments += JSON.stringify(fn.arguments);
    if (call.arguments.length > this.limits.maxArgumentChars || call.name.length > 256) {
      throw new ModelError('The model sent a tool call larger than the sidecar accepts.');
    }
  }

  result() {
    const toolCalls = this.calls.filter(Boolean).map((call, i) => ({
      id: call.id || `call_${i}_${Date.now().toString(36)}`,
      name: call.name,
      arguments: call.arguments,
    }));
    return { text: this.text, toolCalls, finishReason: this.finishReason };
  }
}

// Splits a byte stream into server-sent events and hands each one's data to `onData`.
class EventSplitter {
  constructor(limits, onData) {
    this.limits = limits;
    this.onData = onData;
    this.pending = '';
    this.data = [];
    this.dataBytes = 0;
  }

  push(text) {
    this.pending += text;
    let newline;
    while ((newline = this.pending.indexOf('\n')) >= 0) {
      let line = this.pending.slice(0, newline);
      this.pending = this.pending.slice(newline + 1);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      this.line(line);
    }
    if (this.pending.length > this.limits.maxEventBytes) {
      throw new ModelError('The model server sent an event line larger than the sidecar accepts.');
    }
  }

  line(line) {
    if (line.length === 0) {
      this.dispatch();
      return;
    }
    if (line.startsWith(':')) return; // comment, often a keep-alive
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field !== 'data') return;
    this.dataBytes += value.length;
    if (this.dataBytes > this.limits.maxEventBytes) {
      throw new ModelError('The model server sent an event larger than the sidecar accepts.');
    }
    this.data.push(value);
  }

  dispatch() {
    if (this.data.length === 0) return;
    const data = this.data.join('\n');
    this.data = [];
    this.dataBytes = 0;
    this.onData(data);
  }

  finish() {
    if (this.pending.length > 0) this.line(this.pending);
    this.pending = '';
    this.dispatch();
  }
}

// One chat completion, streamed. Resolves { text, toolCalls: [{ id, name, arguments }],
// finishReason }; `onText(delta)` sees the text as it comes. Rejects with ModelError
// (or with the abort reason when `signal` ends the request).
async function streamChatCompletion({ baseUrl, model, apiKey, messages, tools, signal, onText = () => {}, limits = {} }) {
  const bounds = { ...kDefaultLimits, ...limits };
  const url = completionsUrl(baseUrl);
  const controller = new AbortController();
  let timeoutReason = null;
  const stopFor = (reason) => {
    if (timeoutReason === null) timeoutReason = reason;
    controller.abort();
  };
  const onOuterAbort = () => controller.abort();
  if (signal) {
    if (signal.aborted) throw signal.reason || new Error('aborted');
    signal.addEventListener('abort', onOuterAbort, { once: true });
  }
  const totalTimer = setTimeout(
    () => stopFor(`The model server did not finish its answer within ${seconds(bounds.totalTimeoutMs)}.`),
    bounds.totalTimeoutMs,
  );
  let idleTimer = setTimeout(
    () => stopFor(`The model server did not answer within ${seconds(bounds.headersTimeoutMs)}.`),
    bounds.headersTimeoutMs,
  );
  const resetIdle = () => {
    clearTimeout(idleTimer);
    idleTimer = setTimeout(
      () => stopFor(`The model server stopped sending for ${seconds(bounds.idleTimeoutMs)}; the answer was abandoned.`),
      bounds.idleTimeoutMs,
    );
  };
  const cleanup = () => {
    clearTimeout(totalTimer);
    clearTimeout(idleTimer);
    if (signal) signal.removeEventListener('abort', onOuterAbort);
  };
  const failure = (error) => {
    if (signal && signal.aborted) return signal.reason || new Error('aborted');
    if (timeoutReason !== null) return new ModelError(timeoutReason);
    if (error instanceof ModelError) return new ModelError(redact(error.message, apiKey), { status: error.status });
    return new ModelError(redact(networkMessage(url, error), apiKey));
  };

  const body = { model, messages, stream: true };
  if (Array.isArray(tools) && tools.length > 0) body.tools = tools;
  const headers = { 'Content-Type': 'application/json', Accept: 'text/event-stream, application/json' };
  if (apiKey) headers.Authorization = `Bearer ${apiKey}`;

  let response;
  const payload = JSON.stringify(body);
  for (let attempt = 1; ; attempt += 1) {
    try {
      response = await fetch(url, { method: 'POST', headers, body: payload, signal: controller.signal });
      break;
    } catch (error) {
      // A kept-alive connection the server closed just as the request went out: nothing
      // was answered, so the request is sent once more on a fresh connection.
      if (attempt === 1 && !controller.signal.aborted && isDroppedConnection(error)) continue;
      cleanup();
      throw failure(error);
    }
  }

  const builder = new AnswerBuilder(bounds, onText);
  let sawDone = false;
  let sawChunk = false;
  const reader = response.body ? response.body.getReader() : null;
  const decoder = new TextDecoder();
  try {
    resetIdle();
    if (!response.ok) {
      const text = reader ? await readSome(reader, decoder, bounds.maxErrorBodyBytes, resetIdle) : '';
      throw new ModelError(httpErrorMessage(response.status, serverMessage(text)), { status: response.status });
    }
    const type = String(response.headers.get('content-type') || '').toLowerCase();
    if (!reader) throw new ModelError('The model server sent an empty answer.');
    if (type.includes('application/json')) {
      // A server that ignored "stream": the whole completion in one document.
      const text = await readSome(reader, decoder, bounds.maxStreamBytes, resetIdle, true);
      let document;
      try {
        document = JSON.parse(text);
      } catch {
        throw new ModelError('The model server sent an answer that is not valid JSON.');
      }
      if (document && document.error) throw new ModelError(`The model server reported an error: ${serverMessage(text)}`);
      if (!document || !Array.isArray(document.choices)) throw new ModelError('The model server sent an answer without choices.');
      builder.addChoice(document.choices[0], true);
      sawDone = true;
    } else {
      const splitter = new EventSplitter(bounds, (data) => {
        if (sawDone) return;
        if (data.trim() === '[DONE]') {
          sawDone = true;
          return;
        }
        let chunk;
        try {
          chunk = JSON.parse(data);
        } catch {
          throw new ModelError('The model server sent a malformed event (not JSON); the answer was abandoned.');
        }
        if (!chunk || typeof chunk !== 'object') throw new ModelError('The model server sent a malformed event.');
        if (chunk.error) throw new ModelError(`The model server reported an error: ${serverMessage(data)}`);
        if (!Array.isArray(chunk.choices)) throw new ModelError('The model server sent an event without choices.');
        sawChunk = true;
        for (const choice of chunk.choices) if (!choice || !choice.index) builder.addChoice(choice, false);
      });
      let total = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        resetIdle();
        total += value.length;
        if (total > bounds.maxStreamBytes) throw new ModelError('The model server sent more than the sidecar accepts for one answer.');
        splitter.push(decoder.decode(value, { stream: true }));
        if (sawDone) break;
      }
      if (!sawDone) {
        splitter.push(decoder.decode());
        splitter.finish();
      }
      if (!sawDone && builder.finishReason === null) {
        throw new ModelError(
          sawChunk
            ? 'The model server ended the stream before the answer was complete.'
            : 'The model server closed the connection without an answer.',
        );
      }
    }
  } catch (error) {
    reader?.cancel().catch(() => {});
    cleanup();
    throw failure(error);
  }
  reader.cancel().catch(() => {});
  cleanup();
  return builder.result();
}

// Reads at most `limit` bytes of a body as text (`strict`: more is an error).
async function readSome(reader, decoder, limit, onChunk, strict = false) {
  let text = '';
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    onChunk();
    size += value.length;
    if (size > limit) {
      if (strict) throw new ModelError('The model server sent more than the sidecar accepts for one answer.');
      text += decoder.decode(value.subarray(0, Math.max(0, value.length - (size - limit))));
      break;
    }
    text += decoder.decode(value, { stream: true });
  }
  return text;
}

module.exports = { streamChatCompletion, ModelError, completionsUrl, kDefaultLimits };
