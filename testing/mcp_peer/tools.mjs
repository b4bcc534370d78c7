// The tools both SDK servers offer: three tools served two to a page, so a client must follow
// the cursor. "echo" answers with text and structured content, "fail" with an error result.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const TOOLS = [
  {
    name: 'echo',
    description: 'Repeats its text',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
  { name: 'fail', description: 'Always fails', inputSchema: { type: 'object', properties: {} } },
  { name: 'add', inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } } },
];
const PAGE = 2;

export function makeServer() {
  const server = new Server({ name: 'sdk-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const start = Number(request.params?.cursor ?? 0);
    const page = { tools: TOOLS.slice(start, start + PAGE) };
    if (start + PAGE < TOOLS.length) page.nextCursor = String(start + PAGE);
    return page;
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case 'echo':
        return { content: [{ type: 'text', text: String(args.text) }], structuredContent: { echoed: args.text } };
      case 'fail':
        return { content: [{ type: 'text', text: 'failed on purpose' }], isError: true };
      case 'add':
        return { content: [{ type: 'text', text: String(args.a + args.b) }] };
      default:
        throw new Error(`unknown tool ${request.params.name}`);
    }
  });
  return server;
}
