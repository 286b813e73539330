// The browser console's sealing and msg_check code against the vectors the
// server's own code wrote: both sides must agree byte for byte.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const TarvexSeal = require('../../web/seal.js');

const vectors = JSON.parse(
  fs.readFileSync(process.env.SEAL_VECTORS || path.join(__dirname, '../fixtures/seal_vectors.json'), 'utf8'),
);
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));

test('key derivation matches the server', () => {
  assert.ok(vectors.derive.length > 0);
  for (const v of vectors.derive) assert.strictEqual(hex(TarvexSeal.deriveKey(v.key_text)), v.key, v.key_text);
});

test('sealing matches the server and opens back', () => {
  let keyed = 0;
  for (const v of vectors.seal) {
    if (v.key_text === '') {
      assert.strictEqual(v.sealed, v.plain); // without a key the server sends text as it is
      assert.strictEqual(TarvexSeal.openReply('', v.sealed), null);
      continue;
    }
    keyed++;
    assert.strictEqual(TarvexSeal.sealWith(v.key_text, unhex(v.nonce), v.plain), v.sealed, v.plain);
    assert.strictEqual(TarvexSeal.openReply(v.key_text, v.sealed), v.plain);
  }
  assert.ok(keyed >= 3);
});

test('a random nonce still opens, and a wrong key does not give the text', () => {
  const sealed = TarvexSeal.sealCommand('k1', 'AT+CSQ');
  assert.match(sealed, /^ENC:[A-Za-z0-9+/=]+\n$/);
  assert.strictEqual(TarvexSeal.openReply('k1', sealed), 'AT+CSQ');
  assert.notStrictEqual(TarvexSeal.openReply('k2', sealed), 'AT+CSQ');
  assert.strictEqual(TarvexSeal.openReply('k1', 'ENC:AAECAwQFBgc=\n'), null); // nonce only
});

test('msg_check matches the server', () => {
  assert.ok(vectors.msg_check.length > 0);
  for (const v of vectors.msg_check) assert.strictEqual(TarvexSeal.msgCheck(v.id), v.token, JSON.stringify(v.id));
  assert.strictEqual(TarvexSeal.msgCheck(' \t id-1 \r\n'), TarvexSeal.msgCheck('id-1'));
});
