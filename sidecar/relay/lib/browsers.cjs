'use strict';
// Browsers connected through the extension's native half. Each registered browser has a
// queue of commands; a long poll takes the whole queue at once, or waits until a command
// arrives or its time-out ends. A command handed to a poll whose client has already gone is
// put back at the head of the queue, so nothing is lost between polls.

const crypto = require('node:crypto');

const kMaxPollTimeoutMs = 60000;
const kRecentEventsKept = 50;

class BrowserRegistry {
  constructor({ now = Date.now, staleAfterMs = 90000, onChange = () => {} } = {}) {
    this.now = now;
    this.staleAfterMs = staleAfterMs;
    this.onChange = onChange;
    this.browsers = new Map(); // id -> browser record
    this.activeBrowserId = null;
  }

  register({ browserId, browserType, name, capabilities, userAgent }) {
    const existing = this.browsers.get(browserId);
    const browser = existing || { id: browserId, queue: [], waiters: [], pending: new Map(), events: [] };
    browser.type = browserType;
    browser.name = name;
    browser.capabilities = capabilities;
    browser.userAgent = userAgent;
    browser.registeredAt = this.now();
    this.browsers.set(browserId, browser);
    this.touch(browser);
    this.onChange();
    return browser;
  }

  get(browserId) {
    return this.browsers.get(browserId) || null;
  }

  touch(browser) {
    browser.lastSeenAt = this.now();
    this.activeBrowserId = browser.id;
  }

  // Drops browsers that neither polled nor spoke for `staleAfterMs` and have no poll open.
  pruneStale() {
    const limit = this.now() - this.staleAfterMs;
    for (const browser of [...this.browsers.values()]) {
      if (browser.waiters.length === 0 && browser.lastSeenAt < limit) this.remove(browser.id, 'stale');
    }
  }

  list() {
    this.pruneStale();
    const browsers = [...this.browsers.values()].map((browser) => {
      const entry = { id: browser.id, name: browser.name, type: browser.type };
      if (Number.isInteger(browser.tabCount)) entry.tabCount = browser.tabCount;
      return entry;
    });
    const active = this.browsers.has(this.activeBrowserId) ? this.activeBrowserId : undefined;
    return active === undefined ? { browsers } : { browsers, activeBrowserId: active };
  }

  count() {
    this.pruneStale();
    return this.browsers.size;
  }

  // Long poll. `deliver(commands)` is called at most once, with the queued commands or with
  // an empty list when the time-out ends. `isGone()` tells whether the client has left.
  // Returns a function to call when the client leaves early: it withdraws the poll.
  poll(browser, timeoutMs, deliver, isGone) {
    this.touch(browser);
    if (browser.queue.length > 0 || timeoutMs <= 0) {
      const commands = browser.queue.splice(0);
      deliver(commands);
      return () => {};
    }
    const waiter = { deliver, isGone, timer: null };
    waiter.timer = setTimeout(() => {
      this.dropWaiter(browser, waiter);
      deliver([]);
    }, Math.min(timeoutMs, kMaxPollTimeoutMs));
    browser.waiters.push(waiter);
    return () => this.dropWaiter(browser, waiter);
  }

  dropWaiter(browser, waiter) {
    clearTimeout(waiter.timer);
    const index = browser.waiters.indexOf(waiter);
    if (index >= 0) browser.waiters.splice(index, 1);
    browser.lastSeenAt = this.now();
  }

  // Hands the queue to the oldest waiter whose client is still there.
  flush(browser) {
    while (browser.queue.length > 0 && browser.waiters.length > 0) {
      const waiter = browser.waiters[0];
      this.dropWaiter(browser, waiter);
      if (waiter.isGone()) continue;
      waiter.deliver(browser.queue.splice(0));
    }
  }

  // Queues `command` for the browser and returns a promise of { result, error } from its
  // RESPONSE, rejected with an Error on time-out or when the browser goes away.
  send(browser, command, timeoutMs) {
    const requestId = crypto.randomUUID();
    const message = { ...command, requestId };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        browser.pending.delete(requestId);
        const index = browser.queue.indexOf(message);
        if (index >= 0) browser.queue.splice(index, 1);
        reject(new Error('Timed out waiting for the browser'));
      }, timeoutMs);
      browser.pending.set(requestId, { resolve, reject, timer });
      browser.queue.push(message);
      this.flush(browser);
    });
  }

  // Matches a RESPONSE to the command it answers; false when this browser has no such request.
  respond(browser, { requestId, result, error }) {
    this.touch(browser);
    const pending = browser.pending.get(requestId);
    if (!pending) return false;
    browser.pending.delete(requestId);
    clearTimeout(pending.timer);
    const answer = { requestId };
    if (result !== undefined) answer.result = result;
    if (typeof error === 'string') answer.error = error;
    pending.resolve(answer);
    return true;
  }

  recordEvent(browser, event) {
    this.touch(browser);
    browser.events.push({ at: this.now(), event });
    if (browser.events.length > kRecentEventsKept) browser.events.shift();
    if (Number.isInteger(event.tabCount) && event.tabCount >= 0) browser.tabCount = event.tabCount;
    else if (Array.isArray(event.tabs)) browser.tabCount = event.tabs.length;
    this.onChange();
  }

  remove(browserId, reason) {
    const browser = this.browsers.get(browserId);
    if (!browser) return false;
    this.browsers.delete(browserId);
    for (const waiter of browser.waiters.splice(0)) {
      clearTimeout(waiter.timer);
      if (!waiter.isGone()) waiter.deliver([]);
    }
    for (const pending of browser.pending.values()) {
      clearTimeout(pending.timer);
      pending.reject(new Error(`Browser ${reason === 'stale' ? 'went silent' : 'disconnected'}`));
    }
    browser.pending.clear();
    if (this.activeBrowserId === browserId) this.activeBrowserId = null;
    this.onChange();
    return true;
  }

  // Ends every open poll with no commands and fails every pending request (shutdown).
  closeAll() {
    for (const id of [...this.browsers.keys()]) this.remove(id, 'shutdown');
  }
}

module.exports = { BrowserRegistry, kMaxPollTimeoutMs };
