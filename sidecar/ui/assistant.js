/* The assistant view of the side panel: a chat with the model the user configured, through
 * the sidecar's /api/assistant/ endpoints (signed with the relay token the host hands the
 * page). Answers stream in as server-sent events; every tool call and its result is shown;
 * computer use waits for the user's consent once per conversation. The API key lives in
 * the host's keychain (auth channel) and is handed to the sidecar's memory only.
 * The pure parts at the top have no DOM dependency so they can be tested on their own. */
'use strict';

(function (root) {
  const kKeychainKey = 'quibex-assistant-api-key';

  // Splits a text stream into server-sent events: push(text) returns the complete events
  // as [{ type, data }] (data parsed as JSON; events whose data is not JSON are dropped).
  function createEventReader() {
    let pending = '';
    return {
      push(text) {
        pending += text.replace(/\r\n/g, '\n');
        const events = [];
        let end;
        while ((end = pending.indexOf('\n\n')) >= 0) {
          const block = pending.slice(0, end);
          pending = pending.slice(end + 2);
          let type = 'message';
          const data = [];
          for (const line of block.split('\n')) {
            if (line.startsWith('event:')) type = line.slice(6).trim();
            else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
          }
          if (data.length === 0) continue;
          try {
            events.push({ type, data: JSON.parse(data.join('\n')) });
          } catch {
            // not for us
          }
        }
        return events;
      },
    };
  }

  // What a stored conversation shows: [{ kind: 'user'|'assistant'|'tool', ... }]. Tool
  // results are paired with their calls; the system's own image hand-over is left out.
  function displayItems(messages) {
    const items = [];
    const calls = new Map();
    for (const message of Array.isArray(messages) ? messages : []) {
      if (!message || typeof message !== 'object') continue;
      if (message.role === 'user') {
        if (typeof message.content === 'string') items.push({ kind: 'user', text: message.content });
      } else if (message.role === 'assistant') {
        if (typeof message.content === 'string' && message.content) items.push({ kind: 'assistant', text: message.content });
        for (const call of Array.isArray(message.tool_calls) ? message.tool_calls : []) {
          const item = { kind: 'tool', callId: call.id, name: call.function && call.function.name, arguments: call.function && call.function.arguments, result: null, ok: null };
          calls.set(call.id, item);
          items.push(item);
        }
      } else if (message.role === 'tool') {
        const item = calls.get(message.tool_call_id);
        if (!item) continue;
        const content = String(message.content || '');
        item.ok = !content.startsWith('Error: ');
        item.result = item.ok ? content : content.slice('Error: '.length);
      }
    }
    return items;
  }

  const api = { createEventReader, displayItems, kKeychainKey };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  if (typeof document === 'undefined') return;

  // ---- the page ------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const bridge = root.__quibexBridgeConsole;
  const relay = root.__quibexRelay;
  let conversationId = null;
  let running = false;
  let current = null; // { bubble, tools: Map(callId -> card) } of the answer that streams
  let dictating = false;

  function showView() {
    const consoleView = root.location.hash === '#console';
    $('chat-view').hidden = consoleView;
    $('console-view').hidden = !consoleView;
    $('nav-chat').className = consoleView ? '' : 'current';
    $('nav-console').className = consoleView ? 'current' : '';
    if (!consoleView) $('message-input').focus();
  }
  root.addEventListener('hashchange', showView);

  async function call(method, path, body) {
    if (!relay || !relay.ready()) throw new Error('The host has not handed this page its relay secret yet.');
    const headers = { 'x-relay-auth': await relay.token() };
    const options = { method, headers, cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(path, options);
  }

  async function callJson(method, path, body) {
    const response = await call(method, path, body);
    const value = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(value.error || `HTTP ${response.status}`);
    return value;
  }

  function scrollDown() {
    const list = $('messages');
    list.scrollTop = list.scrollHeight;
    root.scrollTo(0, document.body.scrollHeight);
  }

  function addBubble(kind, text) {
    const bubble = document.createElement('div');
    bubble.className = `message ${kind}`;
    bubble.textContent = text;
    $('messages').appendChild(bubble);
    scrollDown();
    return bubble;
  }

  function describeArguments(args) {
    if (typeof args === 'string') return args;
    try {
      return JSON.stringify(args);
    } catch {
      return String(args);
    }
  }

  function addToolCard(name, args) {
    const card = document.createElement('details');
    card.className = 'tool pending';
    const summary = document.createElement('summary');
    summary.textContent = `Tool: ${name} ${describeArguments(args)}`;
    const result = document.createElement('pre');
    result.className = 'tool-result';
    result.textContent = 'running…';
    card.append(summary, result);
    $('messages').appendChild(card);
    scrollDown();
    return card;
  }

  function settleToolCard(card, ok, text, image) {
    card.className = `tool ${ok ? 'ok' : 'failed'}`;
    const result = card.querySelector('.tool-result');
    result.textContent = text.length > 4000 ? `${text.slice(0, 4000)}…` : text;
    if (image && image.base64) {
      const picture = document.createElement('img');
      picture.alt = `Screenshot ${image.width}x${image.height}`;
      picture.src = `data:${image.mediaType || 'image/png'};base64,${image.base64}`;
      card.appendChild(picture);
      card.open = true;
    }
    scrollDown();
  }

  function setRunning(value) {
    running = value;
    $('send').disabled = value;
    $('stop').hidden = !value;
    $('composer-state').textContent = value ? 'Answering…' : '';
    if (!value) $('consent').hidden = true;
  }

  function handleEvent({ type, data }) {
    switch (type) {
      case 'conversation':
        if (conversationId !== data.conversationId) {
          conversationId = data.conversationId;
          refreshConversations().catch(() => {});
        }
        break;
      case 'text':
        if (!current.bubble) current.bubble = addBubble('assistant', '');
        current.bubble.textContent += data.delta;
        scrollDown();
        break;
      case 'tool-call':
        current.bubble = null; // text after a tool call starts a new bubble
        current.tools.set(data.callId, addToolCard(data.name, data.arguments));
        break;
      case 'tool-result': {
        const card = current.tools.get(data.callId) || addToolCard(data.name, '');
        settleToolCard(card, data.ok, data.result, data.image);
        break;
      }
      case 'consent':
        $('consent').hidden = false;
        $('consent').dataset.conversationId = data.conversationId;
        scrollDown();
        break;
      case 'error':
        addBubble(data.kind === 'setup' ? 'notice' : 'error', data.message);
        if (data.kind === 'setup') $('assistant-settings').open = true;
        break;
      case 'done':
        if (data.stopped) addBubble('notice', 'Stopped.');
        break;
      default:
        break;
    }
  }

  async function send(text) {
    if (running || !text.trim()) return;
    addBubble('user', text);
    $('message-input').value = '';
    setRunning(true);
    current = { bubble: null, tools: new Map() };
    try {
      const body = { text };
      if (conversationId) body.conversationId = conversationId;
      const response = await call('POST', '/api/assistant/message', body);
      if (!response.ok || !response.body) {
        const value = await response.json().catch(() => ({}));
        throw new Error(value.error || `HTTP ${response.status}`);
      }
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      const events = createEventReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (const event of events.push(decoder.decode(value, { stream: true }))) handleEvent(event);
      }
    } catch (error) {
      addBubble('error', `The message could not be sent: ${error.message}`);
    } finally {
      setRunning(false);
      current = null;
      $('message-input').focus();
    }
  }

  async function refreshConversations() {
    const { conversations } = await callJson('GET', '/api/assistant/conversations');
    const select = $('conversation-list');
    select.textContent = '';
    const fresh = document.createElement('option');
    fresh.value = '';
    fresh.textContent = 'New conversation';
    select.appendChild(fresh);
    for (const item of conversations) {
      const option = document.createElement('option');
      option.value = item.id;
      option.textContent = item.title || item.id;
      select.appendChild(option);
    }
    select.value = conversationId || '';
  }

  async function openConversation(id) {
    $('messages').textContent = '';
    conversationId = id || null;
    if (!id) return;
    const conversation = await callJson('GET', `/api/assistant/conversations/${encodeURIComponent(id)}`);
    for (const item of displayItems(conversation.messages)) {
      if (item.kind === 'tool') {
        const card = addToolCard(item.name, item.arguments);
        if (item.result !== null) settleToolCard(card, item.ok, item.result);
      } else {
        addBubble(item.kind, item.text);
      }
    }
  }

  async function showSettings() {
    const settings = await callJson('GET', '/api/assistant/settings');
    $('setting-base-url').value = settings.baseUrlSource === 'page' ? settings.baseUrl : '';
    $('setting-base-url').placeholder = settings.baseUrlSource === 'environment' ? settings.baseUrl : 'http://127.0.0.1:8080/v1';
    $('setting-model').value = settings.modelSource === 'page' ? settings.model : '';
    $('setting-model').placeholder = settings.modelSource === 'environment' ? settings.model : 'llama3.2';
    $('setting-send-images').checked = settings.sendImages;
    const setup = $('assistant-setup');
    setup.hidden = settings.configured;
    setup.textContent = settings.setupHint || '';
    if (!settings.configured) $('assistant-settings').open = true;
    $('settings-state').textContent = settings.configured
      ? `Using ${settings.model} at ${settings.baseUrl}${settings.hasApiKey ? ' with an API key' : ''}.`
      : 'No model is set up yet.';
  }

  function keychain(action, args) {
    if (!bridge || !bridge.available('auth')) return Promise.resolve({ outcome: 'rejected', error: 'no keychain in a plain browser' });
    return bridge.call('auth', action, args);
  }

  // Hands the keychain's API key (if any) to the sidecar's memory.
  async function loadApiKey() {
    const record = await keychain('keychainGet', [kKeychainKey]);
    if (record.outcome === 'resolved' && typeof record.result === 'string' && record.result) {
      await callJson('POST', '/api/assistant/settings', { apiKey: record.result });
    }
  }

  async function saveSettings() {
    const state = $('settings-state');
    const key = $('setting-api-key').value.trim();
    const body = {
      baseUrl: $('setting-base-url').value.trim(),
      model: $('setting-model').value.trim(),
      sendImages: $('setting-send-images').checked,
    };
    let keyNote = '';
    if (key) {
      const stored = await keychain('keychainSet', [kKeychainKey, key]);
      keyNote = stored.outcome === 'resolved'
        ? ' The API key is in the keychain.'
        : ` The API key could not be stored in the keychain (${stored.error}); it is kept until the sidecar restarts.`;
      body.apiKey = key;
    }
    try {
      await callJson('POST', '/api/assistant/settings', body);
      $('setting-api-key').value = '';
      await showSettings();
      state.textContent += keyNote;
    } catch (error) {
      state.textContent = `Not saved: ${error.message}`;
    }
  }

  async function forgetKey() {
    await keychain('keychainRemove', [kKeychainKey]);
    try {
      await callJson('POST', '/api/assistant/settings', { apiKey: '' });
      await showSettings();
    } catch (error) {
      $('settings-state').textContent = `Failed: ${error.message}`;
    }
  }

  async function answerConsent(allow) {
    const id = $('consent').dataset.conversationId;
    $('consent').hidden = true;
    await callJson('POST', '/api/assistant/consent', { conversationId: id, allow }).catch((error) => addBubble('error', error.message));
  }

  // Dictation through the host's speech channel: the live transcript fills the input.
  const previousStreamingUpdate = root.__whisperKitStreamingUpdate;
  root.__whisperKitStreamingUpdate = function (confirmed, unconfirmed) {
    if (typeof previousStreamingUpdate === 'function') previousStreamingUpdate(confirmed, unconfirmed);
    if (dictating) $('message-input').value = `${confirmed || ''}${unconfirmed ? ` ${unconfirmed}` : ''}`;
  };

  async function toggleDictation() {
    const button = $('dictate');
    if (!dictating) {
      const record = await bridge.call('whisperSTT', 'startNativeRecording', []);
      if (record.outcome !== 'resolved') {
        $('composer-state').textContent = `Dictation failed: ${record.error}`;
        return;
      }
      dictating = true;
      button.textContent = 'Done';
      $('composer-state').textContent = 'Listening…';
      return;
    }
    dictating = false;
    button.textContent = 'Dictate';
    const record = await bridge.call('whisperSTT', 'stopNativeRecording', []);
    $('composer-state').textContent = record.outcome === 'resolved' ? '' : `Dictation failed: ${record.error}`;
    if (record.outcome === 'resolved' && typeof record.result === 'string') $('message-input').value = record.result.trim();
    $('message-input').focus();
  }

  let started = false;
  async function start() {
    if (started || !relay || !relay.ready()) return;
    started = true;
    try {
      await Promise.all([showSettings(), refreshConversations()]);
    } catch (error) {
      $('assistant-setup').hidden = false;
      $('assistant-setup').textContent = `The assistant is unavailable: ${error.message}`;
      return;
    }
    try {
      await loadApiKey();
      await showSettings();
    } catch (error) {
      $('settings-state').textContent = `The API key could not be handed over: ${error.message}`;
    }
  }

  $('composer').addEventListener('submit', (event) => {
    event.preventDefault();
    send($('message-input').value);
  });
  $('message-input').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send($('message-input').value);
    }
  });
  $('stop').addEventListener('click', () => {
    if (conversationId) callJson('POST', '/api/assistant/stop', { conversationId }).catch(() => {});
  });
  $('consent-allow').addEventListener('click', () => answerConsent(true));
  $('consent-deny').addEventListener('click', () => answerConsent(false));
  $('new-conversation').addEventListener('click', () => {
    if (!running) openConversation(null).then(refreshConversations).catch(() => {});
  });
  $('conversation-list').addEventListener('change', (event) => {
    if (running) return;
    openConversation(event.target.value).catch((error) => addBubble('error', error.message));
  });
  $('settings-save').addEventListener('click', () => saveSettings());
  $('settings-forget-key').addEventListener('click', () => forgetKey());
  $('dictate').hidden = !(bridge && bridge.available('whisperSTT'));
  $('dictate').addEventListener('click', () => toggleDictation().catch(() => {}));

  if (!relay || !relay.ready()) {
    const setup = $('assistant-setup');
    setup.hidden = false;
    setup.textContent = root.__QuibexNativeBridge === true || (root.webkit && root.webkit.messageHandlers)
      ? 'Waiting for the host to hand this page its relay secret…'
      : 'The assistant works inside the Quibex side panel, which signs its calls to the sidecar. In a plain browser only the developer console is available.';
  }
  // A new secret means a new sidecar process, whose memory holds no API key yet.
  root.__quibexRelaySecretChanged = () => {
    if (!started) {
      start().catch(() => {});
      return;
    }
    loadApiKey().then(showSettings).catch(() => {});
  };
  showView();
  start().catch(() => {});
})(typeof window !== 'undefined' ? window : globalThis);
