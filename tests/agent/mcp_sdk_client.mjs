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
  out.error = String(e && e.stack || e);
}
process.stdout.write(JSON.stringify(out));
