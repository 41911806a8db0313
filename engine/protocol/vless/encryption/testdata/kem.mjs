// ML-KEM-768 and BLAKE3 for gen_vectors.py, from independent implementations on the npm registry.
// Reads one JSON request per line on stdin and answers one JSON line each (bytes in hex).
//   npm install @noble/post-quantum@0.8.0 @noble/hashes@1.8.2
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { blake3 } from '@noble/hashes/blake3';
import { createInterface } from 'node:readline';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

const rl = createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const q = JSON.parse(line);
  let a;
  if (q.op === 'keygen') {
    const { publicKey, secretKey } = ml_kem768.keygen(bytes(q.seed));
    a = { ek: hex(publicKey), dk: hex(secretKey) };
  } else if (q.op === 'encaps') {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(q.ek), bytes(q.m));
    a = { ct: hex(cipherText), ss: hex(sharedSecret) };
  } else if (q.op === 'decaps') {
    a = { ss: hex(ml_kem768.decapsulate(bytes(q.ct), bytes(q.dk))) };
  } else if (q.op === 'hash') {
    a = { out: hex(blake3(bytes(q.data), { dkLen: 32 })) };
  } else if (q.op === 'derive') {
    a = { out: hex(blake3(bytes(q.data), { context: bytes(q.context), dkLen: 32 })) };
  }
  process.stdout.write(JSON.stringify(a) + '\n');
});
