// A loopback stand-in for the OpenAI Responses API, enough for the Codex CLI to run one turn: every
// POST to .../responses streams one assistant message whose text names the request's model and
// repeats the end of its last user input.
// Usage: node fake_responses_api.mjs <port-file>
// Writes the port it listens on to <port-file>; logs each request's path and model to stderr.
import http from 'node:http';
import fs from 'node:fs';

const [portFile] = process.argv.slice(2);

function lastUserText(body) {
  const input = Array.isArray(body.input) ? body.input : [];
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i];
    if (item.role !== 'user') continue;
    const parts = Array.isArray(item.content) ? item.content : [{text: String(item.content ?? '')}];
    return parts.map((p) => p.text ?? '').join('');
  }
  return '';
}

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => (raw += c));
  req.on('end', () => {
    let body = {};
    try { body = JSON.parse(raw || '{}'); } catch {}
    process.stderr.write(`${req.method} ${req.url} model=${body.model}\n`);
    if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
      res.writeHead(404, {'content-type': 'application/json'});
      res.end(JSON.stringify({error: {message: 'not here'}}));
      return;
    }
    const asked = lastUserText(body);
    const text = `fake answer from ${body.model}: ${asked.slice(-40)}`;
    const id = 'resp_' + Date.now();
    const item = {type: 'message', id: 'msg_1', role: 'assistant', status: 'completed',
                  content: [{type: 'output_text', text, annotations: []}]};
    const events = [
      ['response.created', {response: {id, status: 'in_progress', output: []}}],
      ['response.output_item.added', {output_index: 0, item: {...item, status: 'in_progress', content: []}}],
      ['response.output_text.delta', {output_index: 0, content_index: 0, item_id: 'msg_1', delta: text}],
      ['response.output_item.done', {output_index: 0, item}],
      ['response.completed', {response: {id, status: 'completed', output: [item],
        usage: {input_tokens: 10, input_tokens_details: {cached_tokens: 0}, output_tokens: 5,
                output_tokens_details: {reasoning_tokens: 0}, total_tokens: 15}}}],
    ];
    res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'close'});
    for (const [type, data] of events) res.write(`event: ${type}\ndata: ${JSON.stringify({type, ...data})}\n\n`);
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
