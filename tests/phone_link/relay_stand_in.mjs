// A relay and a phone for the relay client's tests, in one Node program built on the npm `ws`
// package and the phone side of relay_wire.mjs. The relay keeps one room: it checks the
// computer's bearer key and join proof, forwards binary messages both ways and tells the
// computer when the phone leaves. The phone joins through the same relay over a real WebSocket.
//   node relay_stand_in.mjs ACCESS ROOM_ID ROOM_KEY [CERT KEY]
// It prints "#listening PORT" and then one line per event ("#pc-open {json}", "#ping",
// "#pc-closed", "#accept", "#no-accept", "#phone-closed", or a line the phone received) and obeys
// commands on standard input, one per line:
//   status N          answer the computer's next upgrades with HTTP N (0: accept again)
//   hang              never answer the computer's next upgrades
//   silent            stop answering "ping" (nothing more is sent to the computer)
//   close CODE [WHY]  close the computer's WebSocket with a close frame; CODE "none": no code
//   drop              drop the computer's connection without a close frame
//   text TEXT         send TEXT to the computer as a text message
//   phone             connect the phone and send a correct init
//   init good|bad     the phone sends another init (bad: a wrong MAC)
//   line TEXT         the phone seals TEXT as its next frame
//   frame N TEXT      the phone seals TEXT with counter N (and moves on from N + 1)
//   leave             the phone leaves (the computer is told it went offline)
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import crypto from 'node:crypto';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { b64url, fromB64url, deriveKey, makeInit, checkAccept, seal, open, PHONE, COMPUTER } from './relay_wire.mjs';

// `ws` is one of the test peers installed in tools/.
const require = createRequire(new URL('../../tools/package.json', import.meta.url));
const { WebSocketServer, WebSocket } = require('ws');

const [access, roomId, roomKeyText, certFile, keyFile] = process.argv.slice(2);
const roomKey = fromB64url(roomKeyText);
const proof = b64url(deriveKey(roomKey, 'join'));
const say = (line) => process.stdout.write(line + '\n');
// Lines the phone receives longer than 200 characters are shown as "#long LENGTH", unless
// WHOLE_LINES is set.
const wholeLines = Boolean(process.env.WHOLE_LINES);

let status = 0;
let hang = false;
let silent = false;
let pc = null;
let phone = null; // the phone's own end
let phoneSide = null; // the relay's end of the phone's connection

const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
server.on('tlsClientError', () => say('#tls-error'));
const wss = new WebSocketServer({
  noServer: true,
  maxPayload: 70000,
  handleProtocols: (protocols) => (protocols.has(`nimbar.join.${proof}`) ? 'nimbar.v1' : false),
});

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://relay');
  const role = url.searchParams.get('role');
  if (role === 'pc') {
    if (hang) return; // the socket stays open, unanswered
    const refuse = (code) => {
      socket.end(`HTTP/1.1 ${code} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (status) return refuse(status);
    if (req.headers.authorization !== `Bearer ${access}`) return refuse(401);
  }
  wss.handleUpgrade(req, socket, head, (ws) => (role === 'pc' ? onComputer(ws, req) : onPhone(ws)));
});

function onComputer(ws, req) {
  if (pc) pc.close(4000, 'replaced');
  pc = ws;
  say(`#pc-open ${JSON.stringify({ url: req.url, host: req.headers.host, protocol: req.headers['sec-websocket-protocol'], chosen: ws.protocol })}`);
  ws.on('message', (data, binary) => {
    if (!binary) {
      if (data.toString() === 'ping') {
        say('#ping');
        if (!silent) ws.send('pong');
      }
      return;
    }
    if (phoneSide && phoneSide.readyState === WebSocket.OPEN) phoneSide.send(data, { binary: true });
  });
  ws.on('close', () => {
    if (pc === ws) pc = null;
    say('#pc-closed');
  });
  ws.on('error', () => {});
}

// The relay's side of the phone: everything it sends goes to the computer.
function onPhone(ws) {
  phoneSide = ws;
  ws.on('message', (data, binary) => {
    if (binary && pc) pc.send(data, { binary: true });
  });
  ws.on('close', () => {
    if (pc) pc.send(JSON.stringify({ peer: 'offline' }));
  });
}

function phoneInit(good) {
  const np = crypto.randomBytes(16);
  const init = makeInit(good ? roomKey : crypto.randomBytes(32), roomId, np);
  phone.nonces.push(np);
  phone.ws.send(init, { binary: true });
}

// The phone: it keeps the keys of the last accept it could check.
function connectPhone() {
  const scheme = certFile ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://127.0.0.1:${server.address().port}/v1/room/${roomId}?role=phone`, {
    rejectUnauthorized: false,
  });
  phone = { ws, nonces: [], keys: null, send: 0, receive: 0 };
  ws.on('open', () => {
    say('#phone-open');
    phoneInit(true);
  });
  ws.on('message', (data) => {
    const bytes = Buffer.from(data);
    if (bytes[1] === 2) {
      const keys = phone.nonces.map((np) => checkAccept(roomKey, roomId, np, bytes)).find((k) => k);
      if (!keys) return say('#bad-accept');
      phone.keys = keys;
      phone.send = 0;
      phone.receive = 0;
      return say('#accept');
    }
    const line = phone.keys && open(phone.keys.toPhone, roomId, COMPUTER, phone.receive, bytes);
    if (!line) return say('#bad-frame');
    phone.receive += 1;
    say(line.length > 200 && !wholeLines ? `#long ${line.length}` : line.toString());
  });
  ws.on('close', () => say('#phone-closed'));
  ws.on('error', () => {});
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (command) => {
  const [verb, ...rest] = command.split(' ');
  const arg = rest.join(' ');
  if (verb === 'status') status = Number(arg);
  else if (verb === 'hang') hang = true;
  else if (verb === 'silent') silent = true;
  else if (verb === 'close') {
    const [code, ...why] = rest;
    if (code === 'none') pc?.close();
    else pc?.close(Number(code), why.join(' '));
  } else if (verb === 'drop') pc?.terminate();
  else if (verb === 'text') pc?.send(arg);
  else if (verb === 'phone') connectPhone();
  else if (verb === 'init') phoneInit(arg === 'good');
  else if (verb === 'line') {
    phone.ws.send(seal(phone.keys.toComputer, roomId, PHONE, phone.send, arg), { binary: true });
    phone.send += 1;
  } else if (verb === 'frame') {
    const [n, ...text] = rest;
    phone.ws.send(seal(phone.keys.toComputer, roomId, PHONE, Number(n), text.join(' ')), { binary: true });
    phone.send = Number(n) + 1;
  } else if (verb === 'leave') phone.ws.close();
});
input.on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => say(`#listening ${server.address().port}`));
