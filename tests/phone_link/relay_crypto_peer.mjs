// The phone side of the relay encryption as a program, for the C++ tests.
//   node relay_crypto_peer.mjs vectors
//     prints the known-answer vectors for room key 00..1f, room bytes 40..4f, Np a1 x16, Nd b2 x16
//   node relay_crypto_peer.mjs cross ROOM_ID ROOM_KEY
//     prints an init (base64url); reads the computer's accept; then for every frame read (one
//     base64url line each) opens it as the phone and answers the same line sealed towards the
//     computer, or "ERR" when the frame does not open.
import crypto from 'node:crypto';
import readline from 'node:readline';
import { b64url, fromB64url, deriveKey, makeInit, checkAccept, seal, open, PHONE, COMPUTER } from './relay_wire.mjs';

const [mode, ...args] = process.argv.slice(2);
const hex = (b) => Buffer.from(b).toString('hex');

if (mode === 'vectors') {
  const key = Buffer.from([...Array(32).keys()]);
  const roomId = b64url(Buffer.from([...Array(16).keys()].map((i) => 0x40 + i)));
  const np = Buffer.alloc(16, 0xa1);
  const nd = Buffer.alloc(16, 0xb2);
  const init = makeInit(key, roomId, np);
  // The accept the computer must answer with Nd, built here from the MAC's definition.
  const mac = crypto
    .createHmac('sha256', deriveKey(key, 'auth'))
    .update(Buffer.concat([Buffer.from('accept'), Buffer.from(roomId), np, nd]))
    .digest();
  const accept = Buffer.concat([Buffer.from([1, 2]), Buffer.alloc(8), nd, mac]);
  const keys = checkAccept(key, roomId, np, accept);
  console.log(
    JSON.stringify({
      roomId,
      auth: hex(deriveKey(key, 'auth')),
      join: b64url(deriveKey(key, 'join')),
      init: hex(init),
      accept: hex(accept),
      toComputer: hex(keys.toComputer),
      toPhone: hex(keys.toPhone),
      pingFromPhone: hex(seal(keys.toComputer, roomId, PHONE, 0, '{"type":"ping"}')),
      pongToPhone: hex(seal(keys.toPhone, roomId, COMPUTER, 0, '{"type":"pong"}')),
      emptyToPhone: hex(seal(keys.toPhone, roomId, COMPUTER, 1, '')),
    }),
  );
} else if (mode === 'cross') {
  const [roomId, roomKeyText] = args;
  const roomKey = fromB64url(roomKeyText);
  const np = crypto.randomBytes(16);
  console.log(b64url(makeInit(roomKey, roomId, np)));
  let keys = null;
  let counter = 0;
  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of input) {
    if (!keys) {
      keys = checkAccept(roomKey, roomId, np, fromB64url(line));
      if (!keys) {
        console.log('ERR accept');
        process.exit(2);
      }
      continue;
    }
    const opened = open(keys.toPhone, roomId, COMPUTER, counter, fromB64url(line));
    if (opened === null) {
      console.log('ERR');
      continue;
    }
    console.log(b64url(seal(keys.toComputer, roomId, PHONE, counter, opened)));
    counter += 1;
  }
}
