// A loopback stand-in for the Anthropic Messages API, enough for Claude Code to run one turn that
// asks for a Bash tool use and then finishes. It streams the documented server-sent events.
// Usage: node fake_messages_api.mjs <port-file> <bash command to request> [<tool> <input as JSON>]
// With a tool name, that tool is asked for (when offered) in place of Bash. A plain answer is "ok",
// or the text of ANSWER_TEXT when that is set. TOOL_SEQUENCE (a JSON list of {name, input}) asks
// for those tools one after another within a turn instead, then answers.
// Writes the port it listens on to <port-file>; logs each request's summary, the tool result it
// carries and its last user text (as JSON), to stderr.
import http from 'node:http';
import fs from 'node:fs';

const [portFile, command, otherTool, otherInput] = process.argv.slice(2);
const wanted = otherTool
  ? {name: otherTool, input: JSON.parse(otherInput || '{}')}
  : {name: 'Bash', input: {command, description: 'Run the test command'}};

function sse(res, events) {
  res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'close'});
  for (const [type, data] of events) res.write(`event: ${type}\ndata: ${JSON.stringify({type, ...data})}\n\n`);
  res.end();
}

function message(res, content, stream, stopReason) {
  const msg = {id: 'msg_' + Date.now(), type: 'message', role: 'assistant', model: 'claude-test',
               content: [], stop_reason: null, stop_sequence: null,
               usage: {input_tokens: 10, output_tokens: 1}};
  if (!stream) {
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify({...msg, content, stop_reason: stopReason}));
    return;
  }
  const events = [['message_start', {message: msg}]];
  content.forEach((block, index) => {
    if (block.type === 'text') {
      events.push(['content_block_start', {index, content_block: {type: 'text', text: ''}}]);
      events.push(['content_block_delta', {index, delta: {type: 'text_delta', text: block.text}}]);
    } else {
      events.push(['content_block_start', {index, content_block: {...block, input: {}}}]);
      events.push(['content_block_delta', {index, delta: {type: 'input_json_delta', partial_json: JSON.stringify(block.input)}}]);
    }
    events.push(['content_block_stop', {index}]);
  });
  events.push(['message_delta', {delta: {stop_reason: stopReason, stop_sequence: null}, usage: {output_tokens: 5}}]);
  events.push(['message_stop', {}]);
  sse(res, events);
}

let toolUses = 0;

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    let json = {};
    try { json = JSON.parse(body || '{}'); } catch {}
    const url = req.url || '';
    if (url.startsWith('/v1/messages/count_tokens')) {
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify({input_tokens: 10}));
      return;
    }
    if (!url.startsWith('/v1/messages')) {
      res.writeHead(404, {'content-type': 'application/json'});
      res.end(JSON.stringify({type: 'error', error: {type: 'not_found_error', message: 'not here'}}));
      return;
    }
    const tools = (json.tools || []).map((t) => t.name);
    const messages = json.messages || [];
    // The tool's round is over once the model's last message asked for it, whatever came back
    // (a result, a refusal, a note that it was interrupted).
    let asked = -1;
    messages.forEach((m, i) => {
      if (m.role === 'assistant' && Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_use')) asked = i;
    });
    const lastAssistant = messages.map((m) => m.role).lastIndexOf('assistant');
    const toolDone = asked >= 0 && asked === lastAssistant;
    const after = toolDone ? messages.slice(asked + 1) : [];
    const toolResult = after.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).find((b) => b.type === 'tool_result');
    process.stderr.write(`request tools=${tools.length} [${tools.join(",")}] last=${toolDone ? 'tool_result' : 'user'} messages=${messages.map((m) => m.role[0] + ':' + (Array.isArray(m.content) ? m.content.map((b) => b.type).join('+') : 'text')).join(' ')}\n`);
    // What came back from the tool, for the tests that look at what the agent was handed.
    if (toolResult) process.stderr.write(`tool_result ${JSON.stringify(toolResult.content)}\n`);
    const lastUser = messages.filter((m) => m.role === 'user').pop();
    if (lastUser) process.stderr.write(`user ${JSON.stringify(lastUser.content)}\n`);
    const sequence = process.env.TOOL_SEQUENCE ? JSON.parse(process.env.TOOL_SEQUENCE) : null;
    // The tools asked for since the user's own last words (a message with no tool result).
    const turnStart = messages.map((m) => !(Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_result')) && m.role === 'user').lastIndexOf(true);
    const askedInTurn = messages.slice(turnStart + 1).filter((m) => m.role === 'assistant' && Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_use')).length;
    const next = sequence && askedInTurn < sequence.length && tools.includes(sequence[askedInTurn].name) ? sequence[askedInTurn] : null;
    if (next) {
      message(res, [{type: 'tool_use', id: `toolu_${++toolUses}`, name: next.name, input: next.input}], json.stream, 'tool_use');
    } else if (!sequence && tools.includes(wanted.name) && !toolDone) {
      // Each tool use needs an id of its own: Claude Code drops one whose id it has seen before.
      message(res, [{type: 'tool_use', id: `toolu_${++toolUses}`, name: wanted.name, input: wanted.input}], json.stream,
              'tool_use');
    } else {
      const text = toolResult ? `done: ${JSON.stringify(toolResult.content).slice(0, 200)}`
                 : toolDone ? `done: ${JSON.stringify(after).slice(0, 400)}` : process.env.ANSWER_TEXT || 'ok';
      message(res, [{type: 'text', text}], json.stream, 'end_turn');
    }
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
