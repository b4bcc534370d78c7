// An SDK streamable-HTTP server on 127.0.0.1 with a port chosen by the system. It prints
// {"port":N} on one line once it listens, requires "Authorization: Bearer <argv[2]>" and keeps one
// SDK session per Mcp-Session-Id. It also prints {"deleted":"<session id>"} when a client ends
// its session with DELETE.
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { makeServer } from './tools.mjs';

const token = process.argv[2] ?? 'peer-token';
const sessions = new Map();

const listener = http.createServer(async (req, res) => {
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":"unauthorized"}');
    return;
  }
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? sessions.get(sid) : undefined;
  if (!transport) {
    if (sid) {
      res.writeHead(404).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await makeServer().connect(transport);
  }
  if (req.method === 'DELETE' && sid) process.stdout.write(JSON.stringify({ deleted: sid }) + '\n');
  await transport.handleRequest(req, res);
});

listener.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: listener.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
