// Starts but never reports READY.
console.log('fake sidecar: booting forever');
setInterval(() => {}, 1 << 30);
