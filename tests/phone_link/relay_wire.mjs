// The phone's side of the relay's end-to-end protocol, written apart from the program with Node's
// own crypto: key derivation, the init, the check of the computer's accept, and data frames in
// both directions. The tests use it as an independent peer of the C++ code.
import crypto from 'node:crypto';

const LABEL = 'nimbar-relay/v1';
export const PHONE = 1;
export const COMPUTER = 2;

export const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
export const fromB64url = (text) => Buffer.from(text, 'base64url');

const hkdf = (key, salt, info, length) => Buffer.from(crypto.hkdfSync('sha256', key, salt, Buffer.from(info), length));
const hmac = (key, ...parts) => {
  const h = crypto.createHmac('sha256', key);
  for (const p of parts) h.update(p);
  return h.digest();
};

export const deriveKey = (roomKey, purpose) => hkdf(roomKey, Buffer.alloc(0), `${LABEL} ${purpose}`, 32);

export function makeInit(roomKey, roomId, phoneNonce) {
  const mac = hmac(deriveKey(roomKey, 'auth'), Buffer.from('init'), Buffer.from(roomId), phoneNonce);
  return Buffer.concat([Buffer.from([1, 1]), Buffer.alloc(8), phoneNonce, mac]);
}

// The session keys when the accept is the computer's answer to our nonce, else null.
export function checkAccept(roomKey, roomId, phoneNonce, accept) {
  if (accept.length !== 58 || accept[0] !== 1 || accept[1] !== 2 || !accept.subarray(2, 10).equals(Buffer.alloc(8)))
    return null;
  const desktopNonce = accept.subarray(10, 26);
  const mac = hmac(deriveKey(roomKey, 'auth'), Buffer.from('accept'), Buffer.from(roomId), phoneNonce, desktopNonce);
  if (!crypto.timingSafeEqual(mac, accept.subarray(26)))
    return null;
  const bytes = hkdf(roomKey, Buffer.concat([phoneNonce, desktopNonce]), `${LABEL} session`, 64);
  return { toComputer: bytes.subarray(0, 32), toPhone: bytes.subarray(32, 64) };
}

const header = (counter) => {
  const h = Buffer.alloc(10);
  h[0] = 1;
  h[1] = 3;
  h.writeBigUInt64BE(BigInt(counter), 2);
  return h;
};
const aad = (roomId, direction, h) => Buffer.concat([Buffer.from(LABEL), Buffer.from(roomId), Buffer.from([direction]), h]);
const nonce = (direction, h) => Buffer.concat([Buffer.from([direction, 0, 0, 0]), h.subarray(2)]);

export function seal(key, roomId, direction, counter, line, padTo) {
  const body = Buffer.from(line);
  const size = padTo ?? Math.ceil((body.length + 4) / 128) * 128;
  const plain = Buffer.alloc(size);
  plain.writeUInt32BE(body.length, 0);
  body.copy(plain, 4);
  const h = header(counter);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce(direction, h));
  c.setAAD(aad(roomId, direction, h));
  const out = Buffer.concat([h, c.update(plain), c.final()]);
  return Buffer.concat([out, c.getAuthTag()]);
}

// Seals an arbitrary plaintext (for frames that break a rule on purpose).
export function sealRaw(key, roomId, direction, counter, plain) {
  const h = header(counter);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce(direction, h));
  c.setAAD(aad(roomId, direction, h));
  return Buffer.concat([h, c.update(plain), c.final(), c.getAuthTag()]);
}

// The line a frame carries, or null when any check fails.
export function open(key, roomId, direction, expectedCounter, frame) {
  if (frame.length < 26 || frame.length > 66000 || frame[0] !== 1 || frame[1] !== 3) return null;
  const counter = frame.readBigUInt64BE(2);
  if (counter !== BigInt(expectedCounter)) return null;
  const h = frame.subarray(0, 10);
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce(direction, h));
  d.setAAD(aad(roomId, direction, h));
  d.setAuthTag(frame.subarray(frame.length - 16));
  let plain;
  try {
    plain = Buffer.concat([d.update(frame.subarray(10, frame.length - 16)), d.final()]);
  } catch {
    return null;
  }
  if (plain.length < 128 || plain.length % 128 !== 0) return null;
  const length = plain.readUInt32BE(0);
  if (length > 65536 || length + 4 > plain.length) return null;
  if (plain.subarray(4 + length).some((b) => b !== 0)) return null;
  return plain.subarray(4, 4 + length);
}
