// A phone for the tests, written apart from the program: it connects over TLS, trusts the
// computer only when the certificate's SHA-256 equals the fingerprint it was given (as a paired
// phone does), then sends every line it reads on standard input and prints every line it
// receives. Lines starting with "#" are its own notes: "#connected", "#closed <ms since the last
// line sent>", "#pinning failed". The input line "#pause" is not sent: the phone stops reading.
//   node phone.mjs PORT FINGERPRINT
import tls from 'node:tls';
import readline from 'node:readline';

const [port, fingerprint] = process.argv.slice(2);
let lastSent = Date.now();
const socket = tls.connect({ host: '127.0.0.1', port: Number(port), rejectUnauthorized: false });
socket.setEncoding('utf8');
socket.on('secureConnect', () => {
  const seen = socket.getPeerCertificate().fingerprint256.replaceAll(':', '').toLowerCase();
  if (seen !== fingerprint) {
    console.log('#pinning failed');
    socket.destroy();
    process.exit(3);
  }
  console.log('#connected');
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => {
    if (line === '#pause') {
      socket.pause();
      return;
    }
    lastSent = Date.now();
    socket.write(line + '\n');
  });
  input.on('close', () => socket.end());
});
let pending = '';
socket.on('data', (chunk) => {
  pending += chunk;
  let end;
  while ((end = pending.indexOf('\n')) >= 0) {
    console.log(pending.slice(0, end));
    pending = pending.slice(end + 1);
  }
});
socket.on('error', () => {});
socket.on('close', () => {
  console.log(`#closed ${Date.now() - lastSent}`);
  process.exit(0);
});
