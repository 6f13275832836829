'use strict';
// The reference agent bundle. The reference sidecar has no language model; its "agent" is
// the authenticated agent API of the server bundle, driven by a person or a test. This file
// only names itself so the sidecar can report that an agent bundle is present.
module.exports = Object.freeze({ name: 'quibex-reference-agent', version: '1.0.0' });
