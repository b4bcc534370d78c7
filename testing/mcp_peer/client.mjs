// An SDK client that starts the server program given as argv[2] over standard streams, lists
// every tool (following cursors), calls "echo" and "fail", pings, and prints one JSON summary.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const client = new Client({ name: 'sdk-peer-client', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: process.argv[2], args: process.argv.slice(3) }));
const pages = [];
const tools = [];
let cursor;
do {
  const page = await client.listTools(cursor ? { cursor } : {});
  pages.push(page.tools.length);
  tools.push(...page.tools.map((t) => t.name));
  cursor = page.nextCursor;
} while (cursor);
const echo = await client.callTool({ name: 'echo', arguments: { text: 'héllo' } });
const fail = await client.callTool({ name: 'fail', arguments: {} });
await client.ping();
let unknown;
try {
  await client.listPrompts();
} catch (e) {
  unknown = e.code;
}
const summary = {
  protocolVersion: client.transport?.protocolVersion ?? null,
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  pages,
  tools,
  echo,
  fail,
  unknown,
};
process.stdout.write(JSON.stringify(summary) + '\n');
await client.close();
