// Reply sealing and the msg_check token, the browser's side. Every number
// below mirrors the server's fixed values: change one side and replies can no
// longer be opened or checked. tests/web checks this file against the vectors
// the server's own code writes (tests/fixtures/seal_vectors.json).
const TarvexSeal = (() => {
  'use strict';

  const INIT = [0x7f4a7c15, 0x9e3779b9, 0x85ebca6b, 0xc2b2ae35];
  const ABSORB_ROT = [5, 7, 11, 13];
  const FINISH = [0x27d4eb2f, 0x165667b1, 0xd3a2646c, 0xfd7046c5];
  const EXPAND_ROT = [7, 9, 13, 18];
  const EMIT_BYTE = { w1: 3, w3: 1, w2: 2, w4: 0 };
  const COUNTER_STEP = 0x3d;
  const CHECK_MASK = 0x5a;
  const CHECK_ROT = 3;
  const CHECK_LETTERS = ['m', 'q'];
  const CHECK_LEN_BASE = 'A'.charCodeAt(0);
  const CHECK_SUM_BASE = 'a'.charCodeAt(0);

  const KEY_BYTES = 32;
  const NONCE_BYTES = 8;
  const PUB_KEY_MAX = 255; // the server keeps this many bytes of the key text
  const CHECK_ID_MAX = 255;
  const CHECK_SEQ_MAX = 255;
  const LINE_CHARS = 72;
  const PREFIX = 'ENC:';

  const utf8 = new TextEncoder();
  const fromUtf8 = new TextDecoder('utf-8');

  const rotl32 = (v, n) => ((v << n) | (v >>> (32 - n))) >>> 0;
  const rotl8 = (v, n) => ((v << n) | (v >> (8 - n))) & 0xff;
  const byteOf = (w, i) => (w >>> (8 * i)) & 0xff;

  function deriveKey(keyText) {
    const bytes = utf8.encode(keyText).subarray(0, PUB_KEY_MAX);
    let [h1, h2, h3, h4] = INIT;
    for (const b of bytes) {
      const n1 = ((h1 ^ b) >>> 0) + rotl32(h1, ABSORB_ROT[0]);
      const n2 = ((h2 ^ b) >>> 0) + rotl32(h2, ABSORB_ROT[1]);
      const n3 = ((h3 + b) >>> 0) ^ rotl32(h3, ABSORB_ROT[2]);
      const n4 = ((h4 + b) >>> 0) ^ rotl32(h4, ABSORB_ROT[3]);
      [h1, h2, h3, h4] = [n1 >>> 0, n2 >>> 0, n3 >>> 0, n4 >>> 0];
    }
    let w1 = (h1 ^ FINISH[0]) >>> 0;
    let w2 = (h2 ^ FINISH[1]) >>> 0;
    let w3 = (h3 ^ FINISH[2]) >>> 0;
    let w4 = (h4 ^ FINISH[3]) >>> 0;
    const key = new Uint8Array(KEY_BYTES);
    for (let i = 0; i < KEY_BYTES; i += 4) {
      w1 = (((w1 + w2) >>> 0) ^ rotl32(w3, EXPAND_ROT[0])) >>> 0;
      w3 = (((w3 + w4) >>> 0) ^ rotl32(w2, EXPAND_ROT[1])) >>> 0;
      w2 = (((w1 + w2) >>> 0) ^ rotl32(w4, EXPAND_ROT[2])) >>> 0;
      w4 = (((w3 + w4) >>> 0) ^ rotl32(w1, EXPAND_ROT[3])) >>> 0;
      key[i] = byteOf(w1, EMIT_BYTE.w1);
      key[i + 1] = byteOf(w3, EMIT_BYTE.w3);
      key[i + 2] = byteOf(w2, EMIT_BYTE.w2);
      key[i + 3] = byteOf(w4, EMIT_BYTE.w4);
    }
    return key;
  }

  function keystream(key, nonce, count) {
    let start = (key[0] | (key[1] << 8) | (key[2] << 16) | (key[3] << 24)) >>> 0;
    for (const b of nonce) start += b;
    const p = start % KEY_BYTES;
    const out = new Uint8Array(count);
    let k = 0;
    for (let i = 0; i < count; i++) {
      out[i] = nonce[i % NONCE_BYTES] ^ key[(p + i) % KEY_BYTES] ^ k;
      k = (k + COUNTER_STEP) & 0xff;
    }
    return out;
  }

  function toBase64Lines(bytes) {
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    const flat = btoa(bin);
    let out = '';
    for (let i = 0; i < flat.length; i += LINE_CHARS) out += `${flat.slice(i, i + LINE_CHARS)}\n`;
    return out;
  }

  // "ENC:" + Base64 of nonce + (text XOR keystream), in the server's line layout.
  function sealWith(keyText, nonce, text) {
    const plain = utf8.encode(text);
    const stream = keystream(deriveKey(keyText), nonce, plain.length);
    const sealed = new Uint8Array(NONCE_BYTES + plain.length);
    sealed.set(nonce, 0);
    for (let i = 0; i < plain.length; i++) sealed[NONCE_BYTES + i] = plain[i] ^ stream[i];
    return PREFIX + toBase64Lines(sealed);
  }

  function sealCommand(keyText, text) {
    const nonce = new Uint8Array(NONCE_BYTES);
    crypto.getRandomValues(nonce);
    return sealWith(keyText, nonce, text);
  }

  // The text sealed in an "ENC:" reply, or null when it cannot be opened.
  function openReply(keyText, sealedText) {
    if (!keyText || !sealedText.startsWith(PREFIX)) return null;
    const b64 = sealedText.slice(PREFIX.length).replace(/[^A-Za-z0-9+/=]/g, '');
    let bin;
    try {
      bin = atob(b64);
    } catch (e) {
      return null;
    }
    if (bin.length <= NONCE_BYTES) return null;
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const nonce = bytes.subarray(0, NONCE_BYTES);
    const body = bytes.subarray(NONCE_BYTES);
    const stream = keystream(deriveKey(keyText), nonce, body.length);
    const out = new Uint8Array(body.length);
    for (let i = 0; i < body.length; i++) out[i] = body[i] ^ stream[i];
    const nul = out.indexOf(0);
    return fromUtf8.decode(nul >= 0 ? out.subarray(0, nul) : out);
  }

  const isTrimSpace = (b) => b === 0x20 || (b >= 9 && b <= 13);

  function msgCheck(msgId) {
    let id = utf8.encode(msgId).subarray(0, CHECK_ID_MAX);
    let begin = 0;
    let end = id.length;
    while (end > 0 && isTrimSpace(id[end - 1])) end--;
    while (begin < end && isTrimSpace(id[begin])) begin++;
    id = id.subarray(begin, end);
    const n = id.length;
    if (n === 0) return '';
    const lenChar = CHECK_LEN_BASE + (n % 26);
    const seq = [];
    let sum = 0;
    for (let i = 0; i < n; i++) {
      const b = rotl8(id[n - 1 - i] ^ CHECK_MASK, CHECK_ROT);
      sum ^= b;
      if (seq.length + 3 <= CHECK_SEQ_MAX) seq.push(b, lenChar, CHECK_LETTERS[i % 2].charCodeAt(0));
    }
    if (seq.length < CHECK_SEQ_MAX) seq.push(CHECK_SUM_BASE + (sum % 26));
    return seq.map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  return { deriveKey, keystream, sealWith, sealCommand, openReply, msgCheck };
})();

if (typeof module !== 'undefined') module.exports = TarvexSeal;
