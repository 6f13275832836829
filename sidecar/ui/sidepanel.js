/* The reference side panel page. Plain JavaScript, no framework. It works inside the Quibex
 * host (native bridge present) and in any browser (no bridge, said plainly on the page).
 * The bridge client at the top has no DOM dependency so it can be exercised on its own. */
'use strict';

(function (root) {
  // The bridge console, keyed by channel: every action the host may serve with the
  // arguments its button sends (editable on the page). Bare channels take a text.
  const kConsole = {
    whisperSTT: {
      deleteModelCache: ['tiny'], getStatus: [], getSupportedModels: [], isModelCached: ['tiny'],
      listAudioDevices: [], loadModel: ['tiny'], setAudioDevice: ['default'], startNativeRecording: [],
      stopNativeRecording: [], transcribe: [], unloadModel: [],
    },
    saveFile: {
      saveBinaryFile: ['aGVsbG8gZnJvbSB0aGUgYnJpZGdlIGNvbnNvbGUK', 'bridge-console.bin'],
      saveFile: ['{"from": "the Quibex bridge console"}', 'bridge-console.json'],
    },
    folderPicker: { pickFolder: [] },
    permissions: {
      getStatus: [], openAccessibilitySettings: [], openInputMonitoringSettings: [], requestAccessibility: [],
      requestInputMonitoring: [], revealAppInFinder: [], startVoiceHotkey: [], stopVoiceHotkey: [],
    },
    clipboard: {
      write: ['Copied by the Quibex bridge console'],
      writeHtml: ['<b>Copied</b> by the Quibex bridge console', 'Copied by the Quibex bridge console'],
    },
    auth: {
      keychainGet: ['bridge-console'], keychainRemove: ['bridge-console'], keychainSet: ['bridge-console', 'value'],
      startAppleOAuth: [], startGoogleOAuth: [], startMcpOAuth: [], startMicrosoftOAuth: [],
    },
    location: { checkPermission: [], getCurrentLocation: [] },
  };
  // [channel, [actions...]] in the host's declaration order.
  const kChannels = Object.entries(kConsole).map(([channel, actions]) => [channel, Object.keys(actions)]);
  const kBareChannels = ['openURL', 'setBrowserType'];

  // The self-test, keyed by channel: one harmless round trip per channel (nothing opens,
  // nothing changes), judged by the answer it must get. A row without an action sends an
  // envelope without one. Rows run only for channels the host advertises.
  const isBooleanMap = (keys) => (value) =>
    value !== null && typeof value === 'object' && keys.every((key) => typeof value[key] === 'boolean');
  const kSelfTestKeychainKey = 'quibex-selftest-throwaway';
  const kNoSecretService = 'no Secret Service is running';
  const kNoSecretServiceNote = '(no Secret Service here)';

  function failed(record) {
    return { ok: false, error: `${record.outcome}: ${record.outcome === 'resolved' ? JSON.stringify(record.result) : record.error}` };
  }
  function checkKeychainSet(record, ctx) {
    ctx.keychainStored = record.outcome === 'resolved';
    if (ctx.keychainStored) return { ok: true };
    if (record.outcome === 'rejected' &&
        record.error.startsWith(`keychainSet could not store the value: ${kNoSecretService}`)) {
      return { ok: true, note: kNoSecretServiceNote };
    }
    return failed(record);
  }
  function checkKeychainGet(record, ctx) {
    if (record.outcome !== 'resolved') return failed(record);
    if (ctx.keychainStored) {
      return record.result === ctx.keychainValue ? { ok: true } : { ok: false, error: `read back ${JSON.stringify(record.result)}` };
    }
    return record.result === null ? { ok: true, note: kNoSecretServiceNote } : failed(record);
  }
  function checkKeychainRemove(record, ctx) {
    if (record.outcome === 'resolved') return ctx.keychainStored ? { ok: true } : { ok: true, note: kNoSecretServiceNote };
    if (!ctx.keychainStored && record.outcome === 'rejected' && record.error.includes(kNoSecretService)) {
      return { ok: true, note: kNoSecretServiceNote };
    }
    return failed(record);
  }
  function checkLocationStatus(record) {
    const status = record.outcome === 'resolved' && record.result && record.result.status;
    if (typeof status !== 'string' || !/^[A-Za-z]{1,32}$/.test(status)) return failed(record);
    return { ok: true, note: `(status=${status})` };
  }

  const kSelfTest = {
    saveFile: [{ action: 'saveFile', args: [], expect: { rejected: 'Missing data or filename' } }],
    folderPicker: [{ label: 'missingAction', args: [], expect: { rejected: "Missing 'action' field" } }],
    permissions: [{
      action: 'getStatus',
      args: [],
      expect: {
        resolved: isBooleanMap(['accessibility', 'accessibilityVerified', 'inputMonitoring', 'inputMonitoringVerified',
          'voiceHotkeyActive']),
      },
    }],
    clipboard: [{ action: 'writeHtml', args: ['<b>self-test</b>'], expect: { rejected: 'Missing html/text arguments' } }],
    // A throw-away keychain item: stored, read back and removed. Where no Secret Service
    // runs, the store refuses and reads give null; the line says so instead of failing.
    auth: [
      { action: 'keychainSet', args: (ctx) => [kSelfTestKeychainKey, ctx.keychainValue], check: checkKeychainSet },
      { action: 'keychainGet', args: [kSelfTestKeychainKey], check: checkKeychainGet },
      { action: 'keychainRemove', args: [kSelfTestKeychainKey], check: checkKeychainRemove },
    ],
    location: [{ action: 'checkPermission', args: [], check: checkLocationStatus }],
    whisperSTT: [{
      action: 'getSupportedModels',
      args: [],
      expect: { resolved: (r) => Array.isArray(r) && r.length > 0 && r.every((name) => typeof name === 'string') },
    }],
  };
  // One action no channel declares: the host's gate must refuse it.
  const kSelfTestRefusal = { channel: 'saveFile', action: 'delete', args: [], expect: { rejected: 'Unknown saveFile action: delete' } };

  // Actions that wait for the user or a download get minutes; everything else seconds.
  const kSlowActions = new Set(['loadModel', 'transcribe', 'startNativeRecording', 'stopNativeRecording',
    'saveBinaryFile', 'saveFile', 'pickFolder', 'startAppleOAuth', 'startGoogleOAuth', 'startMcpOAuth',
    'startMicrosoftOAuth', 'getCurrentLocation', 'requestAccessibility', 'requestInputMonitoring']);
  const kFastTimeoutMs = 15000;
  const kSlowTimeoutMs = 300000;

  function timeoutFor(action) {
    return kSlowActions.has(action) ? kSlowTimeoutMs : kFastTimeoutMs;
  }

  // The page's half of the bridge: posts envelopes and settles each call exactly once, by
  // the host's resolve or reject or by the call's own time-out. `handlers` is the
  // window.webkit.messageHandlers object (or undefined outside the host).
  function createBridgeClient({ handlers, setTimer, clearTimer, onSettle }) {
    const pending = new Map();
    let counter = 0;

    function settle(callId, outcome) {
      const call = pending.get(callId);
      if (!call) return false;
      pending.delete(callId);
      clearTimer(call.timer);
      const record = Object.assign({ callId, channel: call.channel, action: call.action }, outcome);
      if (onSettle) onSettle(record);
      call.done(record);
      return true;
    }

    return {
      available(channel) {
        return Boolean(handlers && handlers[channel] && typeof handlers[channel].postMessage === 'function');
      },
      // `action` undefined sends an envelope without one.
      call(channel, action, args, timeoutMs) {
        return new Promise((done) => {
          counter += 1;
          const callId = `page-${Date.now().toString(36)}-${counter}`;
          if (!this.available(channel)) {
            done({ callId, channel, action, outcome: 'rejected', error: `No native bridge for ${channel}` });
            return;
          }
          const wait = timeoutMs === undefined ? timeoutFor(action) : timeoutMs;
          const timer = setTimer(() => settle(callId, { outcome: 'timeout', error: `No answer within ${wait} ms` }), wait);
          pending.set(callId, { channel, action, timer, done });
          const envelope = { callId, action, args: Array.isArray(args) ? args : [] };
          if (action === undefined) delete envelope.action;
          try {
            handlers[channel].postMessage(envelope);
          } catch (error) {
            settle(callId, { outcome: 'rejected', error: `postMessage failed: ${error && error.message}` });
          }
        });
      },
      post(channel, text) {
        if (!this.available(channel)) return false;
        handlers[channel].postMessage(String(text));
        return true;
      },
      resolve(callId, result) {
        return settle(callId, { outcome: 'resolved', result: result === undefined ? null : result });
      },
      reject(callId, message) {
        return settle(callId, { outcome: 'rejected', error: String(message) });
      },
      pendingCount() {
        return pending.size;
      },
      // { channel, action } of a call still waiting for its answer, else null.
      pendingCall(callId) {
        const call = pending.get(callId);
        return call ? { channel: call.channel, action: call.action } : null;
      },
    };
  }

  // Relay token for the sidecar's authenticated API, made with WebCrypto.
  async function relayToken(subtle, secret, userId, email) {
    const encoder = new TextEncoder();
    const key = await subtle.importKey('raw', encoder.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const mac = new Uint8Array(await subtle.sign('HMAC', key, encoder.encode(`${userId}:${email}`)));
    const hex = Array.from(mac, (byte) => byte.toString(16).padStart(2, '0')).join('').slice(0, 32);
    const b64 = (text) => {
      let binary = '';
      for (const byte of encoder.encode(text)) binary += String.fromCharCode(byte);
      return btoa(binary);
    };
    return `relayv2_${b64(userId)}:${b64(email)}_${hex}`;
  }

  // The capability identifier of a gated channel's action, or of the channel as a whole.
  function advertised(native, platform, channel, action) {
    if (!Array.isArray(native) || !platform) return false;
    const prefix = `${platform}:channel.${channel}`;
    if (action === undefined) return native.some((id) => id === prefix || id.startsWith(`${prefix}.`));
    return native.includes(`${prefix}.${action}`);
  }

  // The self-test rows to run against a host that advertises `native` on `platform`.
  function selfTestRows(native, platform, table = kSelfTest, refusal = kSelfTestRefusal) {
    const rows = [];
    for (const [channel, tests] of Object.entries(table)) {
      for (const test of tests) {
        const runs = test.action === undefined
          ? advertised(native, platform, channel)
          : advertised(native, platform, channel, test.action);
        if (runs) rows.push({ channel, label: test.label || test.action, ...test });
      }
    }
    if (refusal && advertised(native, platform, refusal.channel) &&
        !advertised(native, platform, refusal.channel, refusal.action)) {
      rows.push({ label: refusal.action, ...refusal });
    }
    return rows;
  }

  // Whether a settled call is the answer `row` expects: { ok } (with an optional `note` for
  // the line) or { ok: false, error }. `ctx` is shared by the rows of one run.
  function judge(row, record, ctx = {}) {
    if (typeof row.check === 'function') return row.check(record, ctx);
    const { expect } = row;
    if ('rejected' in expect) {
      if (record.outcome !== 'rejected') return { ok: false, error: `expected a rejection, got ${record.outcome} ${JSON.stringify(record.result)}` };
      if (record.error !== expect.rejected) return { ok: false, error: `rejected with "${record.error}"` };
      return { ok: true };
    }
    if (record.outcome !== 'resolved') return { ok: false, error: `${record.outcome}: ${record.error}` };
    if (typeof expect.resolved === 'function' && !expect.resolved(record.result)) {
      return { ok: false, error: `unexpected result ${JSON.stringify(record.result)}` };
    }
    return { ok: true };
  }

  // Runs `rows` one after another and hands each outcome to `report`; resolves
  // { passed, total }.
  async function runSelfTest({ client, rows, report }) {
    let passed = 0;
    const ctx = { keychainValue: `selftest-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}` };
    for (const row of rows) {
      const args = typeof row.args === 'function' ? row.args(ctx) : row.args;
      const record = await client.call(row.channel, row.action, args, row.timeoutMs);
      const verdict = judge(row, record, ctx);
      if (verdict.ok) passed += 1;
      await report({ channel: row.channel, action: row.label, ...verdict });
    }
    return { passed, total: rows.length };
  }

  const api = {
    kConsole, kChannels, kBareChannels, kSelfTest, kSelfTestRefusal, createBridgeClient, relayToken, timeoutFor,
    advertised, selfTestRows, judge, runSelfTest,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  if (typeof document === 'undefined') return;

  // ---- the page ------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const handlers = root.webkit && root.webkit.messageHandlers;
  const hasBridge = root.__QuibexNativeBridge === true || Boolean(handlers);
  const caps = root.__QuibexNativeCapabilities;
  const platform = (caps && caps.platform) || root.__QuibexNativePlatform || null;
  const native = caps && Array.isArray(caps.native) ? caps.native : null;
  let relaySecret = null;

  function time() {
    return new Date().toLocaleTimeString([], { hour12: false });
  }

  function describe(value) {
    if (value === undefined) return 'undefined';
    try {
      const text = JSON.stringify(value);
      return text.length > 400 ? `${text.slice(0, 400)}… (${text.length} characters)` : text;
    } catch {
      return String(value);
    }
  }

  function addLine(listId, text, className) {
    const item = document.createElement('li');
    item.textContent = `${time()} ${text}`;
    if (className) item.className = className;
    const list = $(listId);
    list.insertBefore(item, list.firstChild);
    while (list.children.length > 200) list.removeChild(list.lastChild);
  }

  // Keychain reads answer with secrets (the assistant's API key): the logs show their
  // length only.
  function secretAnswer(call) {
    return Boolean(call && call.channel === 'auth' && call.action === 'keychainGet');
  }
  function hidden(value) {
    return typeof value === 'string' ? `(a stored value, ${value.length} characters)` : value;
  }

  function logCallback(name, args) {
    addLine('callback-log', `${name}(${args.map(describe).join(', ')})`);
  }

  const client = createBridgeClient({
    handlers,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (timer) => clearTimeout(timer),
    onSettle(record) {
      const shown = secretAnswer(record) ? hidden(record.result) : describe(record.result);
      const what = record.outcome === 'resolved' ? `→ ${shown}` : `✗ ${record.error}`;
      addLine('call-log', `${record.channel}.${record.action} [${record.callId}] ${record.outcome} ${what}`, record.outcome);
    },
  });

  // The console's client, for calls scripted from outside the page (tests, benchmarks).
  root.__quibexBridgeConsole = client;
  // Signed calls to the sidecar for the rest of the page (the assistant view): null until
  // the host has handed over the relay secret.
  root.__quibexRelay = {
    ready: () => Boolean(relaySecret && root.crypto && root.crypto.subtle),
    token: () => relayToken(root.crypto.subtle, relaySecret, 'native-shell', ''),
  };

  // Host callbacks. The relay-secret ones never show the secret itself.
  root.__QuibexBridgeResolve = function (callId, result) {
    logCallback('__QuibexBridgeResolve', [callId, secretAnswer(client.pendingCall(callId)) ? hidden(result) : result]);
    client.resolve(callId, result);
  };
  root.__QuibexBridgeReject = function (callId, message) {
    logCallback('__QuibexBridgeReject', [callId, message]);
    client.reject(callId, message);
  };
  function takeSecret(secret, via) {
    logCallback(via, [typeof secret === 'string' ? `(secret, ${secret.length} characters)` : secret]);
    if (typeof secret === 'string' && secret.length > 0) {
      relaySecret = secret;
      showRelayState();
      if (typeof root.__quibexRelaySecretChanged === 'function') root.__quibexRelaySecretChanged();
    }
  }
  root.__QuibexRelayAuthModule = {
    setRelaySessionSecret: (secret) => takeSecret(secret, '__QuibexRelayAuthModule.setRelaySessionSecret'),
  };
  if (typeof root.__QuibexSetRelaySessionSecret !== 'function') {
    root.__QuibexSetRelaySessionSecret = (secret) => takeSecret(secret, '__QuibexSetRelaySessionSecret');
  }
  root.__QuibexResume = function () {
    logCallback('__QuibexResume', []);
    checkSidecar();
  };
  root.__quibexHubInstallFromNative = function (packageId, packageName) {
    logCallback('__quibexHubInstallFromNative', [packageId, packageName]);
  };
  root.__voiceHotkeyStateChange = function (state) {
    logCallback('__voiceHotkeyStateChange', [state]);
    $('hotkey-state').textContent = `Hold-to-talk: ${state}`;
  };
  root.__voiceHotkeyTranscription = function (text, confidence) {
    logCallback('__voiceHotkeyTranscription', [text, confidence]);
    $('transcript-confirmed').textContent = text;
    $('transcript-unconfirmed').textContent = '';
  };
  root.__whisperKitProgress = function (callId, status, fraction) {
    logCallback('__whisperKitProgress', [callId, status, fraction]);
  };
  root.__whisperKitStreamingUpdate = function (confirmed, unconfirmed) {
    logCallback('__whisperKitStreamingUpdate', [confirmed, unconfirmed]);
    $('transcript-confirmed').textContent = confirmed;
    $('transcript-unconfirmed').textContent = unconfirmed ? ` ${unconfirmed}` : '';
  };

  function showRelayState() {
    const agentButtons = [$('agent-notify'), $('agent-status')];
    if (relaySecret) {
      $('relay-state').textContent = `Relay secret: received (${relaySecret.length} characters)`;
      agentButtons.forEach((button) => { button.disabled = !(root.crypto && root.crypto.subtle); });
    } else {
      $('relay-state').textContent = hasBridge
        ? 'Relay secret: not received yet'
        : 'Relay secret: none (no host in a plain browser)';
      agentButtons.forEach((button) => { button.disabled = true; });
    }
  }

  function disclosed(channel, action) {
    if (!native || !platform) return true; // nothing announced: let the host's gate decide
    return advertised(native, platform, channel, action);
  }

  function bareDisclosed(channel) {
    if (!native || !platform) return true;
    return native.includes(`${platform}:channel.${channel}`);
  }

  function buildChannels() {
    const container = $('channels');
    for (const [channel, actions] of Object.entries(kConsole)) {
      const set = document.createElement('fieldset');
      set.id = `channel-${channel}`;
      const legend = document.createElement('legend');
      legend.textContent = channel;
      set.appendChild(legend);
      for (const [action, example] of Object.entries(actions)) {
        const row = document.createElement('div');
        row.className = 'action';
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = action;
        button.dataset.channel = channel;
        button.dataset.action = action;
        button.disabled = !client.available(channel) || !disclosed(channel, action);
        button.title = button.disabled ? 'Not offered by this host' : `${channel}.${action}`;
        const input = document.createElement('input');
        input.type = 'text';
        input.value = JSON.stringify(example);
        input.setAttribute('aria-label', `${channel}.${action} arguments`);
        const answer = document.createElement('span');
        answer.className = 'result';
        answer.id = `answer-${channel}-${action}`;
        button.addEventListener('click', async () => {
          let args;
          try {
            args = JSON.parse(input.value || '[]');
          } catch {
            answer.textContent = 'arguments are not valid JSON';
            answer.className = 'result rejected';
            return;
          }
          if (!Array.isArray(args)) args = [args];
          addLine('call-log', `${channel}.${action} sent ${describe(args)}`);
          answer.textContent = '…';
          answer.className = 'result';
          const record = await client.call(channel, action, args);
          answer.textContent = record.outcome === 'resolved' ? `→ ${describe(record.result)}` : `✗ ${record.error}`;
          answer.className = `result ${record.outcome}`;
        });
        row.append(button, input, answer);
        set.appendChild(row);
      }
      container.appendChild(set);
    }
    const bare = $('bare-channels');
    for (const channel of kBareChannels) {
      const set = document.createElement('fieldset');
      set.id = `channel-${channel}`;
      const legend = document.createElement('legend');
      legend.textContent = `${channel} (text, no answer)`;
      set.appendChild(legend);
      const input = document.createElement('input');
      input.type = 'text';
      input.value = channel === 'openURL' ? 'https://example.org/' : 'firefox';
      set.appendChild(input);
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = `post ${channel}`;
      button.disabled = !client.available(channel) || !bareDisclosed(channel);
      button.addEventListener('click', () => {
        addLine('call-log', `${channel} posted ${describe(input.value)}`);
        client.post(channel, input.value);
      });
      set.appendChild(button);
      bare.appendChild(set);
    }
  }

  function showBridge() {
    if (hasBridge) {
      const info = root.__QuibexNativeAppInfo || {};
      const parts = [`Native bridge present (platform ${platform || 'unknown'}`];
      if (info.version) parts.push(`, host ${info.version}${info.build ? ` build ${info.build}` : ''}`);
      if (root.__quibexHostLanguage) parts.push(`, language ${root.__quibexHostLanguage}`);
      $('bridge-state').textContent = `${parts.join('')})`;
    } else {
      $('bridge-state').textContent = 'No native bridge: this page is open in a plain browser, so the bridge buttons are disabled.';
    }
    if (native) {
      $('capabilities-summary').textContent = `Capabilities: ${native.length} announced`;
      for (const id of native) {
        const item = document.createElement('li');
        item.textContent = id;
        $('capability-list').appendChild(item);
      }
      if (caps.runtime) {
        const item = document.createElement('li');
        item.textContent = `runtime ${describe(caps.runtime)}`;
        $('capability-list').appendChild(item);
      }
    } else if (hasBridge) {
      $('capabilities-summary').textContent = 'Capabilities: none announced by the host';
    }
  }

  async function checkSidecar() {
    const badge = $('connection');
    try {
      const response = await fetch('/api/browsers', { cache: 'no-store' });
      const body = await response.json();
      const count = Array.isArray(body.browsers) ? body.browsers.length : 0;
      badge.textContent = `Connected to the sidecar · ${count} browser${count === 1 ? '' : 's'}`;
      badge.className = 'badge ok';
    } catch {
      badge.textContent = 'Sidecar unreachable';
      badge.className = 'badge bad';
    }
  }

  async function agentCall(path, body) {
    const token = await relayToken(root.crypto.subtle, relaySecret, 'native-shell', '');
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'x-relay-auth': token },
      body: JSON.stringify(body),
    });
    $('agent-result').textContent = `${path}: HTTP ${response.status} ${await response.text()}`;
  }

  $('agent-notify').addEventListener('click', () => {
    agentCall('/api/agent/notify', { title: 'Quibex', body: 'Test notification from the side panel' }).catch((error) => {
      $('agent-result').textContent = `failed: ${error.message}`;
    });
  });
  $('agent-status').addEventListener('click', () => {
    agentCall('/api/agent/status', {}).catch((error) => {
      $('agent-result').textContent = `failed: ${error.message}`;
    });
  });

  // With the sidecar's self-test switched on, the page runs it once on load and reports
  // every outcome back; the outcomes are shown here as well.
  async function postJson(path, body) {
    const response = await fetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    return response.ok;
  }

  async function selfTestIfAsked() {
    let enabled = false;
    try {
      const response = await fetch('/api/selftest', { cache: 'no-store' });
      enabled = response.ok && (await response.json()).enabled === true;
    } catch {
      return;
    }
    if (!enabled) return;
    $('selftest').hidden = false;
    const rows = selfTestRows(native, platform);
    const summary = await runSelfTest({
      client,
      rows,
      report: async (outcome) => {
        const result = outcome.ok ? `ok${outcome.note ? ` ${outcome.note}` : ''}` : `error ${outcome.error}`;
        addLine('selftest-log', `${outcome.channel} ${outcome.action} ${result}`,
          outcome.ok ? 'resolved' : 'rejected');
        await postJson('/api/selftest/result', outcome);
      },
    });
    $('selftest-summary').textContent = `Self-test: ${summary.passed}/${summary.total} passed`;
    await postJson('/api/selftest/done', summary);
  }

  showBridge();
  buildChannels();
  if (typeof root.__QuibexPendingRelaySecret === 'string') takeSecret(root.__QuibexPendingRelaySecret, '__QuibexPendingRelaySecret');
  showRelayState();
  if (root.__quibexPendingHubInstall) logCallback('__quibexPendingHubInstall', [root.__quibexPendingHubInstall]);
  checkSidecar();
  setInterval(checkSidecar, 10000);
  selfTestIfAsked().catch((error) => addLine('selftest-log', `self-test failed: ${error.message}`, 'rejected'));
})(typeof window !== 'undefined' ? window : globalThis);
