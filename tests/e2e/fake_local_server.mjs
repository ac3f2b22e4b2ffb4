// A loopback stand-in for a model server of the user's own (Ollama's OpenAI-compatible endpoints):
// lists one chat model and streams each answer as server-sent "data:" lines. The answer's first
// piece goes out at once; the rest waits until a line arrives on standard input, so that a test can
// look at the island while the answer is half streamed.
// Usage: node fake_local_server.mjs <port-file> <first piece> <rest>
// Writes the port it listens on to <port-file>; logs "request <last user text as JSON>", "held"
// (after the first piece) and "done" (after the rest) to stderr.
import http from 'node:http';
import fs from 'node:fs';
import readline from 'node:readline';

const [portFile, first, rest] = process.argv.slice(2);

// Each line on standard input lets one held answer go on.
const waiting = [];
readline.createInterface({input: process.stdin}).on('line', () => waiting.shift()?.());
const released = () => new Promise((resolve) => waiting.push(resolve));

const piece = (content) => `data: ${JSON.stringify({choices: [{index: 0, delta: {content}}]})}\n\n`;

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', async () => {
    const url = req.url || '';
    if (req.method === 'GET' && (url.startsWith('/v1/models') || url.startsWith('/api/tags'))) {
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify({object: 'list', data: [{id: 'test-model', object: 'model'}], models: [{name: 'test-model'}]}));
      return;
    }
    if (!url.startsWith('/v1/chat/completions')) {
      res.writeHead(404, {'content-type': 'application/json'});
      res.end(JSON.stringify({error: {message: 'not here'}}));
      return;
    }
    let json = {};
    try { json = JSON.parse(body || '{}'); } catch {}
    const user = (json.messages || []).filter((m) => m.role === 'user').pop();
    process.stderr.write(`request ${JSON.stringify(user ? user.content : null)}\n`);
    res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
    res.write(piece(first));
    process.stderr.write('held\n');
    await released();
    res.write(piece(rest));
    res.end('data: [DONE]\n\n');
    process.stderr.write('done\n');
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
