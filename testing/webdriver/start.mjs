// The checks every window test makes before it starts anything: its arguments (else its usage
// line and status 2), then what it needs of the machine (else "skipped: <why>" and status 77):
// the npm modules of this folder, a display, what the test names besides, and WebKitWebDriver.
// Nothing from npm is loaded before its module is known to be there.
import { existsSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// The MCP peer's everything server, for the tests that connect to a real MCP server.
export const everythingServer = join(here, '..', 'mcp_peer', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

// What some tests need besides: a check and the reason a skip gives when it fails.
export const SESSION_BUS = [() => !!process.env.DBUS_SESSION_BUS_ADDRESS, 'no session bus'];
export const PDFTOPPM = [() => existsSync('/usr/bin/pdftoppm'), 'pdftoppm missing (poppler-utils)'];
export const MCP_PEER = [() => existsSync(everythingServer), 'testing/mcp_peer/node_modules missing (npm ci in testing/mcp_peer)'];

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(77);
}

// `test` is the test's import.meta.url, `usage` the names of its arguments; hands back the
// arguments once every check has passed.
export async function checkStart(test, usage, { modules = ['selenium-webdriver', 'axe-core'], needs = [] } = {}) {
  const args = process.argv.slice(2, 2 + usage.length);
  if (args.length < usage.length || args.some((a) => !a)) {
    console.error(`usage: node ${basename(fileURLToPath(test))} ${usage.join(' ')}`);
    process.exit(2);
  }
  for (const m of modules) if (!existsSync(join(here, 'node_modules', m))) skip(`${m} missing (npm ci in testing/webdriver)`);
  if (!process.env.DISPLAY) skip('no display');
  for (const [met, why] of needs) if (!met()) skip(why);
  const { driverProgram } = await import('./app.mjs');
  if (!existsSync(driverProgram)) skip(`${driverProgram} missing`);
  return args;
}
