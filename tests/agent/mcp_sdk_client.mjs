// A real MCP client (the official TypeScript SDK) against Pimu's MCP server, configured only by the
// agent-mcp.json Pimu wrote: connects with its bearer header, lists the tools and makes the calls
// it is given, then prints one JSON object with what it saw.
// Usage: node mcp_sdk_client.mjs <sdk folder> <agent-mcp.json> <calls as JSON: [{name, arguments}]>
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const [sdkDir, configPath, callsJson] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(sdkDir, 'dist/esm', p)).href);
const {Client} = await load('client/index.js');
const {StreamableHTTPClientTransport} = await load('client/streamableHttp.js');

const server = JSON.parse(fs.readFileSync(configPath, 'utf8')).mcpServers.pimu;
const transport = new StreamableHTTPClientTransport(new URL(server.url), {requestInit: {headers: server.headers}});
const client = new Client({name: 'pimu-test-client', version: '1.0.0'});
const out = {calls: []};
// A network failure says only "fetch failed"; what the socket saw is in its causes.
const started = Date.now();
const describe = (e) => {
  let text = `${Date.now() - started} ms after the start: ${String(e && e.stack || e)}`;
  for (let cause = e && e.cause, depth = 0; cause && depth < 4; cause = cause.cause, ++depth)
    text += `\ncaused by: ${cause.code ?? cause.name ?? ''} ${cause.message ?? cause}`;
  return text;
};
// What went wrong beside the calls, such as the stream the client opens after initialising.
client.onerror = (e) => (out.transportErrors ??= []).push(describe(e));
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  out.tools = (await client.listTools()).tools;
  // A level-1 call waits for the user's card up to 110 s; the SDK's own limit is 60 s by default.
  for (const call of JSON.parse(callsJson)) {
    out.calls.push(await client.callTool(call, undefined, {timeout: 130_000}));
  }
  await client.close();
} catch (e) {
  out.error = describe(e);
}
process.stdout.write(JSON.stringify(out));
