// Generates mlkem768.json, the ML-KEM-768 vectors of the engine's tests, with an independent
// implementation. Run once with Debian's nodejs:
//   npm install @noble/post-quantum@0.8.0 && node mlkem_vectors.mjs > mlkem768.json
// Seeds and messages are SHA-256 of fixed labels, so the file is reproducible. Keys and
// ciphertexts are stored as SHA-256 digests to keep the file small; shared secrets in full.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { createHash } from 'node:crypto';

const sha = (s) => createHash('sha256').update(s).digest();
const hex = (b) => Buffer.from(b).toString('hex');

const cases = [];
for (let i = 0; i < 8; i++) {
  const d = sha(`d${i}`), z = sha(`z${i}`), m = sha(`m${i}`);
  const { publicKey, secretKey } = ml_kem768.keygen(new Uint8Array(Buffer.concat([d, z])));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, new Uint8Array(m));
  const back = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(back) !== hex(sharedSecret)) throw new Error('round trip failed');
  // A forged ciphertext (first bit flipped) yields the implicit-rejection secret.
  const forged = new Uint8Array(cipherText);
  forged[0] ^= 1;
  const rejected = ml_kem768.decapsulate(forged, secretKey);
  cases.push({
    d: hex(d), z: hex(z), m: hex(m),
    ek_sha256: hex(sha(publicKey)), dk_sha256: hex(sha(secretKey)), ct_sha256: hex(sha(cipherText)),
    ss: hex(sharedSecret), rejected_ss: hex(rejected),
  });
}
// One case in full, so that a reader can see the encodings.
const d = sha('d0'), z = sha('z0');
const full = ml_kem768.keygen(new Uint8Array(Buffer.concat([d, z])));
const enc = ml_kem768.encapsulate(full.publicKey, new Uint8Array(sha('m0')));
console.log(JSON.stringify({ generator: '@noble/post-quantum 0.8.0 ml_kem768', cases,
  full: { ek: hex(full.publicKey), ct: hex(enc.cipherText) } }, null, 1));
