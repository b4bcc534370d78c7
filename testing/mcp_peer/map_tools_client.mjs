// An SDK client for our map tools server: starts the program given as argv[2] (with the further
// arguments) over standard streams, lists the tools, makes the calls the test checks, and prints
// one JSON summary.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListResourcesResultSchema } from '@modelcontextprotocol/sdk/types.js';

const client = new Client({ name: 'sdk-map-client', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: process.argv[2], args: process.argv.slice(3) }));
const listed = await client.listTools();
const readNothing = await client.callTool({ name: 'read_cards' });
const readTwo = await client.callTool({ name: 'read_cards', arguments: { ids: ['a', 'b'] } });
const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
let resources;
try {
  await client.request({ method: 'resources/list', params: {} }, ListResourcesResultSchema);
} catch (e) {
  resources = e.code;
}
const answer = await client.callTool({ name: 'answer_in_chat', arguments: { text: 'Done' } });
const later = await client.callTool({ name: 'find_cards', arguments: { offset: 0 } });
process.stdout.write(
  JSON.stringify({
    capabilities: client.getServerCapabilities(),
    tools: listed.tools,
    readNothing,
    readTwo,
    unknown,
    resources,
    answer,
    later,
  }) + '\n',
);
await client.close();
