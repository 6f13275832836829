'use strict';
// Small helpers for the loopback HTTP server: JSON answers, bounded JSON bodies, static
// files confined to one folder.

const fs = require('node:fs');
const path = require('node:path');

const kMaxBodyBytes = 16 * 1024 * 1024;

const kContentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
};

function sendJson(res, status, value) {
  if (res.headersSent || res.destroyed) return;
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Reads a JSON object body. POST bodies must be declared as JSON: a page on another origin
// cannot send that without a preflight, which this server never grants.
function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const type = String(req.headers['content-type'] || '').toLowerCase();
    if (!type.startsWith('application/json')) {
      req.resume();
      reject(new HttpError(415, 'Content-Type must be application/json'));
      return;
    }
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > kMaxBodyBytes) {
        failed = true;
        reject(new HttpError(413, 'Request body too large'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (failed) return;
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim().length === 0) {
        resolve({});
        return;
      }
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        reject(new HttpError(400, 'Body is not valid JSON'));
        return;
      }
      if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        reject(new HttpError(400, 'Body must be a JSON object'));
        return;
      }
      resolve(value);
    });
    req.on('error', (error) => {
      if (!failed) reject(error);
    });
  });
}

// Serves `relativePath` from `rootDir`; only regular files that really lie inside the folder
// (after resolving links) are served. Returns false when there is no such file.
function serveStatic(res, rootDir, relativePath, method) {
  let root;
  let file;
  try {
    root = fs.realpathSync(rootDir);
    file = fs.realpathSync(path.join(root, relativePath));
  } catch {
    return false;
  }
  const inside = path.relative(root, file);
  if (inside.length === 0 || inside.startsWith('..') || path.isAbsolute(inside)) return false;
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    return false;
  }
  if (!stat.isFile()) return false;
  const type = kContentTypes[path.extname(file).toLowerCase()] || 'application/octet-stream';
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': stat.size, 'Cache-Control': 'no-cache' });
  if (method === 'HEAD') {
    res.end();
    return true;
  }
  fs.createReadStream(file).pipe(res);
  return true;
}

// A Host header naming this machine's loopback interface (or none at all). Anything else is
// a page that reached us through a rebound DNS name.
function isLoopbackHost(hostHeader) {
  if (hostHeader === undefined) return true;
  const match = /^(\[::1\]|127\.0\.0\.1|localhost)(:[0-9]+)?$/i.exec(String(hostHeader));
  return match !== null;
}

module.exports = { sendJson, readJsonBody, serveStatic, isLoopbackHost, HttpError };
