'use strict';
// Relay session tokens: "relayv2_" + Base64(user) + ":" + Base64(email) + "_" + the first
// 32 lower-case hex digits of HMAC-SHA-256(secret, user + ":" + email). The host signs its
// own loopback calls with the user "native-shell" and an empty e-mail.
const crypto = require('node:crypto');

const kPrefix = 'relayv2_';
const kMacHexLength = 32;
const kShellUserId = 'native-shell';

function macHex(secret, userId, email) {
  return crypto
    .createHmac('sha256', Buffer.from(secret, 'utf8'))
    .update(Buffer.from(`${userId}:${email}`, 'utf8'))
    .digest('hex')
    .slice(0, kMacHexLength);
}

function relayToken(secret, userId, email) {
  const user = Buffer.from(userId, 'utf8').toString('base64');
  const mail = Buffer.from(email, 'utf8').toString('base64');
  return `${kPrefix}${user}:${mail}_${macHex(secret, userId, email)}`;
}

// Strict standard Base64 (with padding): the text must be exactly what encoding its bytes
// gives back, so no stray characters, missing padding or URL-safe alphabet slip through.
function strictBase64Decode(text) {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  const bytes = Buffer.from(text, 'base64');
  if (bytes.toString('base64') !== text) return null;
  const decoded = bytes.toString('utf8');
  if (!Buffer.from(decoded, 'utf8').equals(bytes)) return null; // not valid UTF-8
  return decoded;
}

// Returns { userId, email } when `token` was made with `secret`, otherwise null. The MAC is
// compared in constant time; a missing secret verifies nothing.
function verifyRelayToken(secret, token) {
  if (typeof secret !== 'string' || secret.length === 0) return null;
  if (typeof token !== 'string' || !token.startsWith(kPrefix)) return null;
  const body = token.slice(kPrefix.length);
  const underscore = body.lastIndexOf('_');
  if (underscore < 0) return null;
  const identity = body.slice(0, underscore);
  const mac = body.slice(underscore + 1);
  const colon = identity.indexOf(':');
  if (colon < 0) return null;
  const userId = strictBase64Decode(identity.slice(0, colon));
  const email = strictBase64Decode(identity.slice(colon + 1));
  if (userId === null || email === null) return null;
  if (!/^[0-9a-f]{32}$/.test(mac)) return null;
  const expected = Buffer.from(macHex(secret, userId, email), 'ascii');
  if (!crypto.timingSafeEqual(expected, Buffer.from(mac, 'ascii'))) return null;
  return { userId, email };
}

module.exports = { relayToken, verifyRelayToken, kShellUserId };
