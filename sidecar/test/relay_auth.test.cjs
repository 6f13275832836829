'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { relayToken, verifyRelayToken } = require('../relay/lib/relay_auth.cjs');

const kSecret = 's3cret-for-tests';

test('tokens match vectors computed with openssl', () => {
  // echo -n "native-shell:" | openssl dgst -sha256 -hmac s3cret-for-tests, first 32 digits.
  assert.equal(relayToken(kSecret, 'native-shell', ''), 'relayv2_bmF0aXZlLXNoZWxs:_98ef02b6d85ce6ead45a70313c448728');
  assert.equal(
    relayToken(kSecret, 'user-7', 'ada@example.org'),
    'relayv2_dXNlci03:YWRhQGV4YW1wbGUub3Jn_ef955f55c885f125a5de83a4132da203',
  );
});

test('a token verifies only against the secret it was made with', () => {
  const good = relayToken(kSecret, 'native-shell', '');
  assert.deepEqual(verifyRelayToken(kSecret, good), { userId: 'native-shell', email: '' });
  assert.deepEqual(verifyRelayToken(kSecret, relayToken(kSecret, 'user-7', 'ada@example.org')), {
    userId: 'user-7',
    email: 'ada@example.org',
  });

  const lastDigitFlipped = good.slice(0, -1) + (good.endsWith('0') ? '1' : '0');
  const cases = [
    ['missing header', undefined],
    ['empty text', ''],
    ['made with another secret', relayToken('another-secret', 'native-shell', '')],
    ['secret differing in one byte', relayToken('s3cret-for-testS', 'native-shell', '')],
    ['last MAC digit changed', lastDigitFlipped],
    ['MAC in upper case', good.replace(/_([0-9a-f]+)$/, (_, hex) => `_${hex.toUpperCase()}`)],
    ['MAC truncated', good.slice(0, -2)],
    ['MAC of another user', `relayv2_${Buffer.from('someone-else').toString('base64')}:${good.slice('relayv2_bmF0aXZlLXNoZWxs:'.length)}`],
    ['wrong prefix', good.replace('relayv2_', 'relayv1_')],
    ['no colon', good.replace(':', '')],
    ['user not strict Base64', good.replace('bmF0aXZlLXNoZWxs', 'bmF0aXZlLXNoZWxs=')],
    ['full 64-digit MAC', `${good}${'0'.repeat(32)}`],
    ['array of headers', [good, good]],
  ];
  for (const [label, token] of cases) {
    assert.equal(verifyRelayToken(kSecret, token), null, label);
  }
  assert.equal(verifyRelayToken('', relayToken('', 'native-shell', '')), null, 'an empty secret verifies nothing');
  assert.equal(verifyRelayToken(undefined, good), null, 'no secret verifies nothing');
});
