// Dies at once, like a sidecar with a broken start-up.
process.stderr.write('fake sidecar: crashing at start\n');
process.exit(1);
