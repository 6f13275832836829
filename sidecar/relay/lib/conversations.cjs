'use strict';
// The assistant's conversations: one JSON file each in the data folder's "threads" folder,
// replaced durably (temporary file, flush, rename) after every change. A file holds the
// conversation's id, title, times, whether the user allowed computer use in it, and its
// messages in the Chat Completions shape. Screenshots are not kept: an image part is
// stored as a short text saying that one was there.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { writeFileDurably } = require('./overlay.cjs');

const kIdPattern = /^[A-Za-z0-9-]{1,64}$/;
const kMaxListed = 500;
const kMaxFileBytes = 32 * 1024 * 1024;

function isConversationId(id) {
  return typeof id === 'string' && kIdPattern.test(id);
}

function titleFrom(text) {
  const flat = text.replace(/\s+/g, ' ').trim();
  return flat.length > 60 ? `${flat.slice(0, 59)}…` : flat || 'New conversation';
}

// The message list with image parts replaced by a note.
function withoutImages(messages) {
  return messages.map((message) => {
    if (!Array.isArray(message.content)) return message;
    const content = message.content.map((part) =>
      part && part.type === 'image_url' ? { type: 'text', text: '[a screenshot was shown here; it is not kept]' } : part,
    );
    return { ...message, content };
  });
}

class ConversationStore {
  constructor(dataDir, now = Date.now) {
    this.dir = path.join(dataDir, 'threads');
    this.now = now;
  }

  file(id) {
    return path.join(this.dir, `${id}.json`);
  }

  create(text) {
    const at = new Date(this.now()).toISOString();
    return { id: crypto.randomUUID(), title: titleFrom(text), createdAt: at, updatedAt: at, computerUseAllowed: false, messages: [] };
  }

  // The conversation, or null when there is none with this id (or it cannot be read).
  load(id) {
    if (!isConversationId(id)) return null;
    try {
      const stat = fs.statSync(this.file(id));
      if (!stat.isFile() || stat.size > kMaxFileBytes) return null;
      const value = JSON.parse(fs.readFileSync(this.file(id), 'utf8'));
      if (!value || value.id !== id || !Array.isArray(value.messages)) return null;
      return value;
    } catch {
      return null;
    }
  }

  save(conversation) {
    const stored = { ...conversation, updatedAt: new Date(this.now()).toISOString(), messages: withoutImages(conversation.messages) };
    writeFileDurably(this.file(conversation.id), `${JSON.stringify(stored, null, 1)}\n`);
    return stored;
  }

  // Newest first: { id, title, updatedAt, messageCount }.
  list() {
    let names;
    try {
      names = fs.readdirSync(this.dir).filter((name) => name.endsWith('.json') && !name.startsWith('.'));
    } catch {
      return [];
    }
    const entries = [];
    for (const name of names) {
      const conversation = this.load(name.slice(0, -'.json'.length));
      if (!conversation) continue;
      entries.push({
        id: conversation.id,
        title: String(conversation.title || ''),
        updatedAt: String(conversation.updatedAt || ''),
        messageCount: conversation.messages.length,
      });
    }
    entries.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
    return entries.slice(0, kMaxListed);
  }
}

module.exports = { ConversationStore, isConversationId, withoutImages, titleFrom };
