'use strict';
// The reference sidecar: the line protocols with the host on standard output and input, the
// loopback HTTP server (web page, status answers, debug logs, the extension's browser API
// and the authenticated agent API) and the update-poll bookkeeping. Everything runs on
// Node's one event loop; the process entry (server-bundle.cjs) wires it to the real streams.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { encodeEvent, parseCommandLine } = require('./line_protocol.cjs');
const { verifyRelayToken } = require('./relay_auth.cjs');
const { Logbook } = require('./logbook.cjs');
const { BrowserRegistry, kMaxPollTimeoutMs } = require('./browsers.cjs');
const overlay = require('./overlay.cjs');
const { sendJson, readJsonBody, serveStatic, isLoopbackHost, HttpError } = require('./http_util.cjs');
const { Assistant, TurnError } = require('./assistant.cjs');
const { isConversationId } = require('./conversations.cjs');

const kDefaultPollTimeoutMs = 25000;
const kDefaultWaitMs = 120000;
const kMaxWaitMs = 600000;
const kDefaultDebugLogLimit = 500;
const kMaxDebugLogLimit = 5000;
const kFloodBatch = 200;

function clampInt(value, fallback, min, max) {
  const number = typeof value === 'string' && /^[0-9]+$/.test(value) ? Number(value) : value;
  if (!Number.isInteger(number)) return fallback;
  return Math.min(max, Math.max(min, number));
}

function countEntries(dir) {
  try {
    return fs.readdirSync(dir).filter((name) => !name.startsWith('.')).length;
  } catch {
    return 0;
  }
}

function folderSize(root, budget = { entries: 200000 }) {
  let total = 0;
  let names;
  try {
    names = fs.readdirSync(root, { withFileTypes: true });
  } catch {
    return 0;
  }
  for (const entry of names) {
    if (--budget.entries < 0) break;
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) total += folderSize(full, budget);
    else if (entry.isFile()) {
      try {
        total += fs.statSync(full).size;
      } catch {
        // vanished meanwhile
      }
    }
  }
  return total;
}

// A text for one output line: line breaks become spaces, at most 300 characters.
function oneLine(value) {
  const text = typeof value === 'string' ? value : 'no reason given';
  const flat = text.replace(/[\r\n\u2028\u2029]+/g, ' ').trim() || 'no reason given';
  return flat.length > 300 ? `${flat.slice(0, 300)}…` : flat;
}

function readJsonFile(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

class Sidecar {
  // options: config (from readConfig), write (text to standard output), exit (status),
  // now (ms clock), secret (fixed for tests; fresh random otherwise).
  constructor({ config, write, exit, now = Date.now, secret }) {
    this.config = config;
    this.writeOut = write;
    this.exit = exit;
    this.now = now;
    this.secret = secret || crypto.randomBytes(32).toString('hex');
    this.logbook = new Logbook({ write, now });
    this.browsers = new BrowserRegistry({ now, staleAfterMs: config.browserStaleMs });
    this.pendingComputerUse = new Map(); // requestId -> { resolve, timer }
    this.host = { safariRunning: null, safariStateAt: null, wakeCount: 0, lastWakeAt: null };
    this.commandCounts = {};
    this.stopping = false;
    this.server = null;
    this.port = null;
    this.pollTimer = null;
    this.floodRunning = false;
    this.runningPublishId = overlay.overlayPublishIdOf(config.dataDir, config.relayDir);
    this.currentAtStart = overlay.currentPublishId(overlay.readState(config.dataDir));
    this.lastPoll = null;
    this.agent = null;
    this.selfTestDone = false;
    this.assistant = new Assistant({
      config,
      now,
      hooks: {
        computerUse: (action, ms) => this.requestComputerUse(action, ms),
        notify: (title, body, threadId) => this.emit({ type: 'NOTIFY_USER', title, body, threadId }),
        activeBrowser: () => {
          const list = this.browsers.list();
          return this.browsers.get(list.activeBrowserId || (list.browsers[0] && list.browsers[0].id) || '');
        },
        browserCommand: (browser, command, ms) => this.browsers.send(browser, command, ms),
        log: (level, text) => this.logbook.log(level, 'assistant', text),
      },
    });
  }

  has(fault) {
    return this.config.faults.includes(fault);
  }

  emit(event) {
    this.writeOut(encodeEvent(event));
  }

  log(message) {
    this.logbook.info('relay', message);
  }

  // ---- start and stop ----------------------------------------------------------------

  async start() {
    const { config } = this;
    for (const unknown of config.unknownFaults) this.logbook.warn('relay', `unknown fault mode ignored: ${unknown}`);
    if (config.faults.length > 0) this.log(`fault modes: ${config.faults.join(', ')}`);
    this.log(`data dir ${config.dataDir}; ui dir ${config.uiDir}`);
    this.log(
      this.runningPublishId ? `running overlay bundle ${this.runningPublishId}` : 'running the packaged bundle',
    );
    this.loadAgentBundle();
    try {
      fs.mkdirSync(config.dataDir, { recursive: true });
    } catch (error) {
      this.logbook.warn('relay', `cannot create the data dir: ${error.message}`);
    }
    this.server = http.createServer((req, res) => this.route(req, res));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(config.port, '127.0.0.1', () => {
        this.server.off('error', reject);
        resolve();
      });
    });
    this.port = this.server.address().port;
    this.log(`listening on http://127.0.0.1:${this.port}`);
    if (this.has('no-ready')) {
      this.log('fault mode no-ready: READY is never sent');
    } else {
      this.emit({ type: 'READY', port: this.port, httpsPort: config.httpsPort, relaySessionSecret: this.secret });
    }
    this.afterReady();
    return this.port;
  }

  afterReady() {
    if (this.has('crash-after-ready')) {
      this.logbook.error('relay', 'fault mode crash-after-ready: exiting with status 1');
      this.exit(1);
      return;
    }
    if (this.has('exit-75-once')) {
      const marker = path.join(this.config.dataDir, 'fault-exit-75-once.done');
      if (!fs.existsSync(marker)) {
        overlay.writeFileDurably(marker, `${new Date(this.now()).toISOString()}\n`);
        this.log('fault mode exit-75-once: asking to be restarted (exit 75)');
        this.exit(overlay.kExitRestartFromOverlay);
        return;
      }
    }
    if (this.has('flood-stdout')) this.startFlood();
    if (this.config.pollIntervalMs > 0) this.schedulePoll(this.config.firstPollDelayMs);
  }

  loadAgentBundle() {
    if (!this.config.agentBundle) return;
    try {
      this.agent = require(path.resolve(this.config.agentBundle));
      this.log(`agent bundle loaded: ${this.agent.name || 'unnamed'} ${this.agent.version || ''}`.trim());
    } catch (error) {
      this.logbook.warn('relay', `agent bundle not loaded: ${error.message}`);
    }
  }

  startFlood() {
    this.floodRunning = true;
    let counter = 0;
    const filler = 'x'.repeat(100);
    const batch = () => {
      if (!this.floodRunning) return;
      let text = '';
      for (let i = 0; i < kFloodBatch; i += 1) text += `[relay] flood ${++counter} ${filler}\n`;
      this.writeOut(text);
      setImmediate(batch);
    };
    setImmediate(batch);
  }

  // Answers what is still open, closes the server and calls exit(status).
  shutdown(status) {
    if (this.stopping) return;
    this.stopping = true;
    this.floodRunning = false;
    clearTimeout(this.pollTimer);
    for (const conversationId of [...this.assistant.running.keys()]) this.assistant.stop(conversationId);
    this.browsers.closeAll();
    for (const [requestId, pending] of this.pendingComputerUse) {
      clearTimeout(pending.timer);
      pending.resolve({ requestId, error: 'The sidecar is stopping' });
    }
    this.pendingComputerUse.clear();
    const finish = () => this.exit(status);
    if (!this.server) {
      finish();
      return;
    }
    // Answers written just now still have to leave; idle keep-alive connections go first,
    // anything left a moment later is cut.
    this.server.close(finish);
    setImmediate(() => this.server.closeIdleConnections());
    setTimeout(() => this.server.closeAllConnections(), 250).unref?.();
  }

  // ---- standard input ----------------------------------------------------------------

  handleLine(line) {
    const { command, problem } = parseCommandLine(line);
    if (!command) {
      const preview = line.length > 120 ? `${line.slice(0, 120)}...` : line;
      this.logbook.warn('relay', `ignored standard-input line (${problem}): ${preview}`);
      return;
    }
    this.commandCounts[command.type] = (this.commandCounts[command.type] || 0) + 1;
    switch (command.type) {
      case 'GET_STATUS':
        this.emit(this.statusEvent());
        break;
      case 'GET_SYNC_STATUS':
        this.emit(this.syncStatusEvent());
        break;
      case 'LIST_MCP_SERVERS':
        this.emit({ type: 'MCP_SERVERS', servers: [] });
        break;
      case 'STOP_ALL_MCP_SERVERS':
        this.emit({ type: 'MCP_ALL_SERVERS_STOPPED' });
        break;
      case 'SYSTEM_WAKE':
        this.host.wakeCount += 1;
        this.host.lastWakeAt = this.now();
        this.log('system woke; browsers will re-poll on their own');
        break;
      case 'SAFARI_HOST_STATE':
        this.host.safariRunning = command.running;
        this.host.safariStateAt = this.now();
        this.log(`browser host ${command.running ? 'running' : 'not running'}`);
        break;
      case 'COMPUTER_USE_RESULT':
        this.completeComputerUse(command);
        break;
      case 'STOP':
        if (this.has('ignore-stop')) {
          this.logbook.warn('relay', 'fault mode ignore-stop: STOP ignored');
          break;
        }
        this.log('STOP received; exiting');
        this.shutdown(0);
        break;
      default:
        break;
    }
  }

  statusEvent() {
    const count = this.browsers.count();
    return { type: 'STATUS', isRunning: true, extensionConnected: count > 0, clientCount: count, httpsEnabled: false };
  }

  syncStatusEvent() {
    const { dataDir, uiDir, agentBundle } = this.config;
    const event = {
      type: 'SYNC_STATUS',
      lastSyncTimestamp: this.lastBrowserActivityMs(),
      threadsCount: countEntries(path.join(dataDir, 'threads')),
      skillsCount: countEntries(path.join(dataDir, 'skills')),
      attachmentsCount: countEntries(path.join(dataDir, 'attachments')),
      hasSettings: fs.existsSync(path.join(dataDir, 'settings.json')),
      hasUIAssets: fs.existsSync(path.join(uiDir, 'sidepanel.html')),
      hasAgentBundle: Boolean(agentBundle && fs.existsSync(agentBundle)),
    };
    const extensionBuild = this.extensionBuild();
    if (extensionBuild) event.extensionBuild = extensionBuild;
    const buildInfo = readJsonFile(path.join(uiDir, 'build-info.json'));
    if (buildInfo && typeof buildInfo.version === 'string') event.uiAssetsVersion = buildInfo.version;
    if (this.agent && typeof this.agent.version === 'string') event.agentBundleVersion = this.agent.version;
    return event;
  }

  lastBrowserActivityMs() {
    let latest = 0;
    for (const browser of this.browsers.browsers.values()) {
      for (const { at } of browser.events) latest = Math.max(latest, at);
    }
    return latest;
  }

  extensionBuild() {
    for (const browser of this.browsers.browsers.values()) {
      const caps = browser.capabilities || {};
      const build = caps.extensionBuild || caps.build;
      if (typeof build === 'string' && build.length > 0) return build;
    }
    return null;
  }

  // ---- computer use ------------------------------------------------------------------

  // Emits COMPUTER_USE_ACTION and resolves with the matching COMPUTER_USE_RESULT's members,
  // or with { requestId, timedOut: true } when none comes in `timeoutMs`.
  requestComputerUse(action, timeoutMs) {
    const requestId = crypto.randomUUID();
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pendingComputerUse.delete(requestId);
        this.logbook.warn('relay', `computer-use request ${requestId} timed out`);
        resolve({ requestId, timedOut: true });
      }, timeoutMs);
      this.pendingComputerUse.set(requestId, { resolve, timer });
      this.emit({ type: 'COMPUTER_USE_ACTION', requestId, action });
    });
  }

  completeComputerUse(command) {
    const pending = this.pendingComputerUse.get(command.requestId);
    if (!pending) {
      this.logbook.warn('relay', `COMPUTER_USE_RESULT for unknown or finished request ${command.requestId}`);
      return;
    }
    this.pendingComputerUse.delete(command.requestId);
    clearTimeout(pending.timer);
    const result = { requestId: command.requestId };
    for (const key of ['output', 'error', 'base64Image', 'width', 'height']) {
      if (command[key] !== undefined && command[key] !== null) result[key] = command[key];
    }
    pending.resolve(result);
  }

  // ---- update polls ------------------------------------------------------------------

  schedulePoll(delayMs) {
    clearTimeout(this.pollTimer);
    this.pollTimer = setTimeout(() => {
      this.pollForUpdates();
      if (!this.stopping) this.schedulePoll(this.config.pollIntervalMs);
    }, delayMs);
    this.pollTimer.unref?.();
  }

  // Stamps the poll marker in the overlay state. When a different bundle became current
  // since this process started, asks the host for a restart from the overlay (exit 75).
  pollForUpdates() {
    const nowIso = new Date(this.now()).toISOString();
    let state;
    try {
      state = overlay.recordPollAttempt(this.config.dataDir, { nowIso, runningPublishId: this.runningPublishId });
    } catch (error) {
      this.logbook.error('relay', `update poll could not write the overlay state: ${error.message}`);
      return { restart: false, error: error.message };
    }
    this.lastPoll = nowIso;
    const current = overlay.currentPublishId(state);
    const bad = Array.isArray(state.bad) ? state.bad : [];
    const changed = current !== null && current !== this.currentAtStart && current !== this.runningPublishId;
    if (changed && !bad.includes(current)) {
      this.log(`update poll: bundle ${current} is now current; asking to be restarted from the overlay`);
      this.shutdown(overlay.kExitRestartFromOverlay);
      return { restart: true, current };
    }
    this.log('update poll: nothing new');
    return { restart: false, current };
  }

  // ---- HTTP --------------------------------------------------------------------------

  authorized(req) {
    return verifyRelayToken(this.secret, req.headers['x-relay-auth']) !== null;
  }

  route(req, res) {
    this.dispatch(req, res).catch((error) => {
      const status = error instanceof HttpError ? error.status : 500;
      if (status === 500) this.logbook.error('http', `${req.method} ${req.url}: ${error.message}`);
      sendJson(res, status, { error: error.message });
    });
  }

  async dispatch(req, res) {
    if (!isLoopbackHost(req.headers.host)) throw new HttpError(403, 'Forbidden host');
    const url = new URL(req.url, 'http://127.0.0.1');
    const parts = url.pathname.split('/').filter((part) => part.length > 0);
    const method = req.method;

    if (parts[0] !== 'api') {
      if (method !== 'GET' && method !== 'HEAD') throw new HttpError(405, 'Method not allowed');
      if (url.pathname === '/') {
        res.writeHead(302, { Location: '/sidepanel.html' });
        res.end();
        return;
      }
      let relative;
      try {
        relative = decodeURIComponent(url.pathname);
      } catch {
        throw new HttpError(400, 'Bad path');
      }
      if (!serveStatic(res, this.config.uiDir, relative, method)) throw new HttpError(404, 'Not found');
      return;
    }

    const route = `${method} /${parts.join('/')}`;
    if (parts[1] === 'selftest') return this.selfTestApi(req, res, route);
    if (route === 'GET /api/browsers') return sendJson(res, 200, this.browsers.list());
    if (route === 'GET /api/storage-stats') return sendJson(res, 200, this.storageStats());
    if (route === 'GET /api/debug-logs') {
      if (!this.authorized(req)) throw new HttpError(401, 'Unauthorized');
      const limit = clampInt(url.searchParams.get('limit'), kDefaultDebugLogLimit, 1, kMaxDebugLogLimit);
      return sendJson(res, 200, this.logbook.unified(limit));
    }
    if (parts[1] === 'browser') return this.browserApi(req, res, method, parts.slice(2), url);
    if (parts[1] === 'assistant') {
      if (!this.authorized(req)) {
        req.resume();
        throw new HttpError(401, 'Unauthorized');
      }
      return this.assistantApi(req, res, method, parts.slice(2));
    }
    if (parts[1] === 'agent') {
      if (!this.authorized(req)) {
        req.resume();
        throw new HttpError(401, 'Unauthorized');
      }
      return this.agentApi(req, res, method, parts.slice(2).join('/'));
    }
    throw new HttpError(404, 'Not found');
  }

  // The page's self-test (QUIBEX_SIDECAR_SELFTEST=1): the page asks whether to run it,
  // reports each outcome and then the summary; each becomes one SELFTEST line on standard
  // output (so the host files it in its relay log). It runs once per sidecar process.
  async selfTestApi(req, res, route) {
    if (route === 'GET /api/selftest') {
      return sendJson(res, 200, { enabled: this.config.selfTest && !this.selfTestDone });
    }
    if (!this.config.selfTest) {
      req.resume();
      throw new HttpError(404, 'Not found');
    }
    const body = await readJsonBody(req);
    const word = (value) => (typeof value === 'string' && /^[A-Za-z0-9_.-]{1,64}$/.test(value) ? value : null);
    if (route === 'POST /api/selftest/result') {
      const channel = word(body.channel);
      const action = word(body.action);
      if (!channel || !action || typeof body.ok !== 'boolean') {
        throw new HttpError(400, 'channel and action must be words and ok a boolean');
      }
      let line = `SELFTEST ${channel} ${action} ${body.ok ? 'ok' : 'error'}`;
      if (!body.ok) line += ` ${oneLine(body.error)}`;
      else if (typeof body.note === 'string' && body.note) line += ` ${oneLine(body.note)}`;
      this.writeOut(`${line}\n`);
      return sendJson(res, 200, { ok: true });
    }
    if (route === 'POST /api/selftest/done') {
      const count = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : null);
      const passed = count(body.passed);
      const total = count(body.total);
      if (passed === null || total === null || passed > total) {
        throw new HttpError(400, 'passed and total must be counts');
      }
      this.selfTestDone = true;
      this.writeOut(`SELFTEST done ${passed}/${total}\n`);
      return sendJson(res, 200, { ok: true });
    }
    req.resume();
    throw new HttpError(404, 'Not found');
  }

  storageStats() {
    const { dataDir } = this.config;
    return {
      total: { sizeBytes: folderSize(dataDir) },
      threads: { activeCount: countEntries(path.join(dataDir, 'threads')) },
      attachments: { count: countEntries(path.join(dataDir, 'attachments')) },
      skills: { count: countEntries(path.join(dataDir, 'skills')) },
    };
  }

  // /api/browser/register, /api/browser/ID/(poll|response|event|disconnect)
  async browserApi(req, res, method, rest, url) {
    if (rest.length === 1 && rest[0] === 'register') {
      if (method !== 'POST') throw new HttpError(405, 'Method not allowed');
      const body = await readJsonBody(req);
      if (typeof body.browserId !== 'string' || body.browserId.length === 0 || body.browserId.length > 256) {
        throw new HttpError(400, 'browserId must be a non-empty string');
      }
      const text = (value, fallback) => (typeof value === 'string' ? value : fallback);
      const caps = body.capabilities;
      const browser = this.browsers.register({
        browserId: body.browserId,
        browserType: text(body.browserType, 'unknown'),
        name: text(body.name, 'Unknown'),
        capabilities: caps && typeof caps === 'object' && !Array.isArray(caps) ? caps : {},
        userAgent: text(body.userAgent, ''),
      });
      this.log(`browser registered: ${browser.id} (${browser.type})`);
      return sendJson(res, 200, { ok: true, browserId: browser.id, pollTimeoutMs: kDefaultPollTimeoutMs });
    }
    if (rest.length !== 2) throw new HttpError(404, 'Not found');
    let browserId;
    try {
      browserId = decodeURIComponent(rest[0]);
    } catch {
      throw new HttpError(400, 'Bad browser id');
    }
    const browser = this.browsers.get(browserId);
    const action = rest[1];
    const expected = action === 'poll' ? 'GET' : 'POST';
    if (!['poll', 'response', 'event', 'disconnect'].includes(action)) throw new HttpError(404, 'Not found');
    if (method !== expected) throw new HttpError(405, 'Method not allowed');
    if (!browser) {
      req.resume();
      return sendJson(res, 404, { error: 'Browser not registered', browserId });
    }

    if (action === 'poll') {
      const timeoutMs = clampInt(url.searchParams.get('timeout'), kDefaultPollTimeoutMs, 0, kMaxPollTimeoutMs);
      const gone = () => res.destroyed || res.writableEnded || req.socket.destroyed;
      const withdraw = this.browsers.poll(browser, timeoutMs, (commands) => sendJson(res, 200, { commands }), gone);
      res.on('close', withdraw);
      return undefined;
    }
    const body = await readJsonBody(req);
    if (action === 'response') {
      if (typeof body.requestId !== 'string') throw new HttpError(400, 'requestId must be a string');
      const matched = this.browsers.respond(browser, body);
      if (!matched) this.logbook.warn('browser', `response for unknown request ${body.requestId} from ${browserId}`);
      return sendJson(res, 200, { ok: true, matched });
    }
    if (action === 'event') {
      this.browsers.recordEvent(browser, body);
      return sendJson(res, 200, { ok: true });
    }
    this.browsers.remove(browserId, 'disconnect');
    this.log(`browser disconnected: ${browserId}`);
    return sendJson(res, 200, { ok: true });
  }

  // The assistant: messages answered as server-sent events, settings, conversations, stop
  // and consent. Everything here needs the relay token.
  async assistantApi(req, res, method, rest) {
    const name = rest.join('/');
    if (method === 'GET' && name === 'settings') {
      if (!this.assistantPageSeen) this.log('assistant: the page asked for its settings');
      this.assistantPageSeen = true;
      return sendJson(res, 200, this.assistant.settings());
    }
    if (method === 'GET' && name === 'conversations') {
      return sendJson(res, 200, { conversations: this.assistant.store.list() });
    }
    if (method === 'GET' && rest.length === 2 && rest[0] === 'conversations') {
      const conversation = isConversationId(rest[1]) ? this.assistant.store.load(rest[1]) : null;
      if (!conversation) throw new HttpError(404, 'No such conversation');
      return sendJson(res, 200, { ...conversation, running: this.assistant.running.has(conversation.id) });
    }
    if (method !== 'POST') {
      req.resume();
      throw new HttpError(rest.length === 1 ? 405 : 404, rest.length === 1 ? 'Method not allowed' : 'Not found');
    }
    const body = await readJsonBody(req);
    switch (name) {
      case 'settings': {
        const problem = this.assistant.updateSettings(body);
        if (problem) throw new HttpError(400, problem);
        this.log('assistant settings changed');
        return sendJson(res, 200, this.assistant.settings());
      }
      case 'stop':
        return sendJson(res, 200, { ok: true, stopped: this.assistant.stop(body.conversationId) });
      case 'consent':
        if (typeof body.allow !== 'boolean') throw new HttpError(400, 'allow must be true or false');
        return sendJson(res, 200, { ok: true, matched: this.assistant.consent(body.conversationId, body.allow) });
      case 'message':
        return this.assistantMessage(req, res, body);
      default:
        throw new HttpError(404, 'Not found');
    }
  }

  async assistantMessage(req, res, body) {
    let turn;
    try {
      turn = this.assistant.prepareTurn(body);
    } catch (error) {
      if (error instanceof TurnError) throw new HttpError(error.status, error.message);
      throw error;
    }
    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-store',
      'X-Accel-Buffering': 'no',
    });
    // A client that goes away stops its answer.
    res.on('close', () => {
      if (!res.writableEnded) this.assistant.stop(turn.conversation.id);
    });
    const emit = (type, data) => {
      if (res.destroyed || res.writableEnded) return;
      res.write(`event: ${type}\ndata: ${JSON.stringify(data)}\n\n`);
    };
    await this.assistant.runTurn(turn, body.text, emit);
    if (!res.destroyed) res.end();
  }

  // The agent API: lets a person or a test drive the host through this sidecar.
  async agentApi(req, res, method, name) {
    if (method === 'GET' && name === 'state') {
      return sendJson(res, 200, {
        port: this.port,
        runningPublishId: this.runningPublishId,
        host: this.host,
        commandCounts: this.commandCounts,
        pendingComputerUse: this.pendingComputerUse.size,
        lastPollAttemptAt: this.lastPoll,
        hostPlatform: this.config.hostPlatform,
        hostOs: this.config.hostOs,
        hostCapabilities: this.config.hostCapabilities,
        hostVersions: this.config.hostVersions,
        helpersDir: this.config.helpersDir,
      });
    }
    if (method !== 'POST') throw new HttpError(405, 'Method not allowed');
    const body = await readJsonBody(req);
    switch (name) {
      case 'notify': {
        if (typeof body.title !== 'string' || typeof body.body !== 'string') {
          throw new HttpError(400, 'title and body must be strings');
        }
        const event = { type: 'NOTIFY_USER', title: body.title, body: body.body };
        if (typeof body.threadId === 'string') event.threadId = body.threadId;
        this.emit(event);
        return sendJson(res, 200, { ok: true });
      }
      case 'error':
        if (typeof body.error !== 'string') throw new HttpError(400, 'error must be a string');
        this.emit({ type: 'ERROR', error: body.error });
        return sendJson(res, 200, { ok: true });
      case 'close-safari-tabs': {
        const patterns = body.urlPatterns;
        if (!Array.isArray(patterns) || !patterns.every((item) => typeof item === 'string')) {
          throw new HttpError(400, 'urlPatterns must be an array of strings');
        }
        this.emit({ type: 'CLOSE_SAFARI_TABS', urlPatterns: patterns });
        return sendJson(res, 200, { ok: true });
      }
      case 'activate-safari':
        this.emit({ type: 'ACTIVATE_SAFARI' });
        return sendJson(res, 200, { ok: true });
      case 'status':
        this.emit(this.statusEvent());
        return sendJson(res, 200, { ok: true });
      case 'computer-use': {
        const action = body.action;
        if (!action || typeof action !== 'object' || Array.isArray(action)) {
          throw new HttpError(400, 'action must be a JSON object');
        }
        const wait = clampInt(body.timeoutMs, kDefaultWaitMs, 1, kMaxWaitMs);
        const result = await this.requestComputerUse(action, wait);
        if (result.timedOut) return sendJson(res, 504, { requestId: result.requestId, error: 'Timed out waiting for the host' });
        return sendJson(res, 200, result);
      }
      case 'browser-command': {
        const browser = typeof body.browserId === 'string' ? this.browsers.get(body.browserId) : null;
        if (!browser) throw new HttpError(404, 'Browser not registered');
        const command = body.command;
        if (!command || typeof command !== 'object' || Array.isArray(command) || typeof command.type !== 'string') {
          throw new HttpError(400, 'command must be an object with a string type');
        }
        const wait = clampInt(body.timeoutMs, kDefaultWaitMs, 1, kMaxWaitMs);
        try {
          return sendJson(res, 200, await this.browsers.send(browser, command, wait));
        } catch (error) {
          return sendJson(res, 504, { error: error.message });
        }
      }
      case 'poll-updates':
        return sendJson(res, 200, this.pollForUpdates());
      case 'restart':
        sendJson(res, 200, { ok: true, exitStatus: overlay.kExitRestartFromOverlay });
        this.log('restart requested through the agent API (exit 75)');
        res.on('finish', () => this.shutdown(overlay.kExitRestartFromOverlay));
        return undefined;
      default:
        throw new HttpError(404, 'Not found');
    }
  }
}

module.exports = { Sidecar };
