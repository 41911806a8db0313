// Generates hpke.json, the HPKE (RFC 9180, base mode) vectors of the engine's tests, with an
// independent implementation. Run once with Debian's nodejs:
//   npm install @hpke/core@1.9.0 @hpke/chacha20poly1305@1.8.0 && node hpke_vectors.mjs > hpke.json
// Key material is SHA-256 of fixed labels, and the ephemeral key is derived from ikmE, so the
// file is reproducible and the engine can check enc and every ciphertext byte for byte.
import { CipherSuite, DhkemX25519HkdfSha256, HkdfSha256, HkdfSha384, HkdfSha512, Aes128Gcm, Aes256Gcm } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';
import { createHash } from 'node:crypto';

const sha = (s) => createHash('sha256').update(s).digest();
const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');

const kdfs = [[1, () => new HkdfSha256()], [2, () => new HkdfSha384()], [3, () => new HkdfSha512()]];
const aeads = [[1, () => new Aes128Gcm()], [2, () => new Aes256Gcm()], [3, () => new Chacha20Poly1305()]];

const cases = [];
for (const [kdfId, kdf] of kdfs) {
  for (const [aeadId, aead] of aeads) {
    const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: kdf(), aead: aead() });
    const tag = `${kdfId}-${aeadId}`;
    const ikmR = sha(`ikmR ${tag}`), ikmE = sha(`ikmE ${tag}`);
    const rkp = await suite.kem.deriveKeyPair(ikmR);
    const skR = await suite.kem.serializePrivateKey(rkp.privateKey);
    const pkR = await suite.kem.serializePublicKey(rkp.publicKey);
    const info = Buffer.from(`tls ech\0info ${tag}`);
    const sender = await suite.createSenderContext({ recipientPublicKey: rkp.publicKey, info, ekm: ikmE });
    const messages = [];
    for (let i = 0; i < 3; i++) {
      const aad = Buffer.from(`aad ${i}`);
      const pt = sha(`pt ${tag} ${i}`).subarray(0, 7 + 9 * i);
      const ct = await sender.seal(pt, aad);
      messages.push({ aad: hex(aad), pt: hex(pt), ct: hex(ct) });
    }
    // The recipient side of the independent implementation opens them too.
    const recipient = await suite.createRecipientContext({ recipientKey: rkp, enc: sender.enc, info });
    for (const m of messages) {
      const back = await recipient.open(Buffer.from(m.ct, 'hex'), Buffer.from(m.aad, 'hex'));
      if (hex(back) !== m.pt) throw new Error('round trip failed');
    }
    cases.push({ kem: 0x20, kdf: kdfId, aead: aeadId, ikmR: hex(ikmR), ikmE: hex(ikmE), skR: hex(skR), pkR: hex(pkR),
      enc: hex(sender.enc), info: hex(info), messages });
  }
}
process.stdout.write(JSON.stringify({ generator: '@hpke/core 1.9.0, @hpke/chacha20poly1305 1.8.0', cases }, null, 1) + '\n');
