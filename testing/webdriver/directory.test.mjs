// The MCP directory in the real window against the registries' stand-ins: the built-in catalogue,
// the MCP Registry's entries and the two public lists listed together and filtered by source; a
// catalogue server connected from the directory (pointed at the everything server over streamable
// HTTP) shows its tools and appears under "Connected" and in the settings' server list.
// Screenshots go to <build>/artifacts.
// Usage: node directory.test.mjs <program> <registries>.
// Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { checkStart, MCP_PEER, everythingServer as everything } from './start.mjs';

const [program, registriesProgram] = await checkStart(import.meta.url, ['<program>', '<registries>'], { needs: [MCP_PEER] });

const { waitFor, invoke, startStandIn, freePort } = await import('./app.mjs');
const { By, Key } = (await import('selenium-webdriver')).default;
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const { expectPage, click, chooseOption, openSettings, shot, axeViolations, runLaunches } = pageHelpers(program, artifacts);

// ---- the registries: two registry entries and one entry in each public list ----

const work = mkdtempSync(join(tmpdir(), 'pb-directory-'));
const fixture = {
  registry: [
    {
      server: {
        name: 'io.example/tide-tables',
        title: 'Tide tables',
        description: 'High and low water for any harbour',
        version: '1.4.0',
        remotes: [
          { type: 'streamable-http', url: 'https://mcp.tides.example.com/mcp' },
          { type: 'streamable-http', url: 'https://eu.tides.example.com/mcp' },
        ],
      },
      _meta: { 'io.modelcontextprotocol.registry/official': { status: 'active', isLatest: true } },
    },
    {
      server: {
        name: 'io.example/star-charts',
        title: 'Star charts',
        description: 'Constellations by date and place',
        version: '0.3.1',
        packages: [{ registryType: 'npm', identifier: '@example/star-charts' }],
      },
    },
  ],
  files: {
    '/punkpeye/awesome-mcp-servers/main/README.md':
      '# Awesome MCP Servers\n\n## Server Implementations\n\n### 📂 File Systems\n\n' +
      '- [lighthouse/keeper](https://github.com/lighthouse/keeper) - Logs of every lamp\n',
    '/jaw9c/awesome-remote-mcp-servers/main/README.md':
      '## Servers\n\n### Weather\n\n' +
      '- [Cloud atlas](https://cloudatlas.example.com) `https://mcp.cloudatlas.example.com/mcp` - Clouds by name\n',
  },
};
writeFileSync(join(work, 'registries.json'), JSON.stringify(fixture));
const { ready: registries } = await startStandIn(registriesProgram, [join(work, 'registries.json')]);

// The everything server over streamable HTTP stands for the catalogue's Context7 (its base takes
// the path of the catalogue's address, "/mcp").
const port = await freePort();
const peer = spawn(process.execPath, [everything, 'streamableHttp'], { env: { ...process.env, PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'] });
process.once('exit', () => peer.exitCode === null && peer.signalCode === null && peer.kill('SIGKILL'));
await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('waited 20 s for the everything server to listen')), 20000);
  let buffered = '';
  peer.stderr.on('data', (chunk) => {
    buffered += chunk;
    if (!buffered.includes('listening on port')) return;
    clearTimeout(timer);
    peer.stderr.resume();
    resolve();
  });
  peer.once('exit', (code) => reject(new Error(`the everything server ended with ${code}`)));
});

const endpointsFile = join(work, 'endpoints.json');
writeFileSync(
  endpointsFile,
  JSON.stringify({ 'mcp-registry': registries.registry, 'mcp-lists': registries.lists, context7: `http://127.0.0.1:${port}` }),
);

// ---- helpers ----

const items = "return [...document.querySelectorAll('.mcp-results .mcp-item')].map(e => e.querySelector('strong').textContent).join(' | ');";

async function openDirectory(driver) {
  // The page's errors, printed after a failed check.
  await driver.executeScript("window.__errors = []; const e = console.error; console.error = (...a) => { window.__errors.push(a.map(String).join(' ')); e(...a); }; window.addEventListener('error', (ev) => window.__errors.push(String(ev.error?.stack ?? ev.message)));");
  await openSettings(driver);
  await click(driver, '.mcp-section-actions .button:first-child');
  await expectPage(driver, "return !!document.querySelector('.mcp-browser');", true, 'the directory');
}

// ---- launches ----

const launches = [
  {
    name: 'English, directory',
    env: { LANG: 'C.UTF-8', LANGUAGE: '', PELLUMBRAX_ENDPOINTS: endpointsFile },
    onFailure: async (app) => {
      console.log(JSON.stringify(await app.driver.executeScript('return window.__errors;'), null, 1));
      await shot(app.driver, 'directory-failed');
    },
    checks: [
      ['the catalogue, the registry and both lists are listed together and by source', async ({ driver }) => {
        await openDirectory(driver);
        // Figma's entry points at a version's page of its npm package: an npm entry, after the official ones.
        await expectPage(driver, items, 'Context7 | DeepWiki | Figma | Star charts | keeper | Tide tables | Cloud atlas', 'every source listed', 300);
        await shot(driver, 'directory-all-sources');
        assert.deepEqual(await axeViolations(driver, '.mcp-browser'), [], 'the directory');
        for (const [filter, expected] of [
          ['MCP Registry', 'Star charts | Tide tables'],
          ['Awesome Remote MCP Servers', 'Cloud atlas'],
          ['Awesome MCP Servers', 'keeper'],
        ]) {
          await chooseOption(driver, '.mcp-source-filter', filter);
          await expectPage(driver, items, expected, `the ${filter} listings`);
        }
        // The registry's entry reads its version and offers its two addresses, the first chosen;
        // the other one chosen stays chosen while the dialog lives. The npm one needs setting up.
        await chooseOption(driver, '.mcp-source-filter', 'MCP Registry');
        await expectPage(driver, items, 'Star charts | Tide tables', 'the registry listings again');
        const tideItem = '.mcp-item[data-item="listing:registry:io.example/tide-tables"]';
        const address = `${tideItem} .mcp-address [role="combobox"]`;
        const tides = await driver.executeScript(
          `const i = document.querySelector(arguments[0]); return [i.querySelector('.mcp-item-version')?.textContent, i.querySelector('.mcp-address label')?.textContent, i.querySelector('.mcp-address [role="combobox"]')?.getAttribute('aria-label'), i.querySelector('.mcp-address .dropdown-text')?.textContent, i.querySelector('.mcp-item-action').textContent];`,
          tideItem,
        );
        assert.deepEqual(tides, ['1.4.0', 'Connection address', 'Connection address', 'https://mcp.tides.example.com/mcp', 'Connect']);
        await chooseOption(driver, address, 'https://eu.tides.example.com/mcp');
        await shot(driver, 'directory-connection-address');
        await chooseOption(driver, '.mcp-source-filter', 'Awesome MCP Servers');
        await expectPage(driver, items, 'keeper', 'the other list');
        await chooseOption(driver, '.mcp-source-filter', 'MCP Registry');
        await expectPage(driver, `return document.querySelector(${JSON.stringify(`${address} .dropdown-text`)})?.textContent ?? null;`, 'https://eu.tides.example.com/mcp', 'the chosen address kept');
        // A new directory dialog starts again on the first address.
        await openSettings(driver);
        await click(driver, '.mcp-section-actions .button:first-child');
        await expectPage(driver, `return document.querySelector(${JSON.stringify(`${address} .dropdown-text`)})?.textContent ?? null;`, 'https://mcp.tides.example.com/mcp', 'the first address in a new dialog');
        await chooseOption(driver, '.mcp-source-filter', 'MCP Registry');
        const stars = await driver.executeScript(
          "const i = document.querySelector('.mcp-item[data-item=\"listing:registry:io.example/star-charts\"]'); return [i.querySelector('.mcp-item-details summary').textContent, i.querySelector('.mcp-item-details p')?.textContent];",
        );
        assert.deepEqual(stars, ['Local installation', 'npm · @example/star-charts']);
        // A search reaches the registry with its words.
        await type(driver, '.mcp-search-field', 'tide');
        await expectPage(driver, items, 'Tide tables', 'the search answered');
        await shot(driver, 'directory-registry-search');
        await click(driver, '.mcp-search button[aria-label="Clear search"]');
        await chooseOption(driver, '.mcp-source-filter', 'All sources');
      }],
      ['a catalogue server connected from the directory lists its tools and appears under Connected', async ({ driver }) => {
        await chooseOption(driver, '.mcp-source-filter', 'All sources');
        await expectPage(driver, "return !!document.querySelector('.mcp-item[data-item=\"catalog:context7\"] .mcp-item-action');", true, 'Context7 in the directory');
        // Installed from the keyboard: the focus comes back to the item's button, now "Open chat".
        await driver.executeScript("document.querySelector('.mcp-item[data-item=\"catalog:context7\"] .mcp-item-action').focus();");
        await driver.actions().sendKeys(Key.ENTER).perform();
        const tools = await waitFor(driver, "return document.querySelector('.mcp-item[data-item=\"catalog:context7\"] .mcp-tools')?.textContent ?? null;", { tries: 300 });
        assert.match(String(tools), /^Tools connected — \d+$/, `the tools counted: ${tools}`);
        await expectPage(driver, "const a = document.activeElement; return a?.closest('.mcp-item')?.dataset.item === 'catalog:context7' && a.classList.contains('mcp-item-action') ? a.textContent : null;",
          'Open chat', 'the focus back on the item\'s button');
        await shot(driver, 'directory-connected');
        await click(driver, '.mcp-tabs button:nth-child(2)');
        await expectPage(driver, "return [...document.querySelectorAll('.mcp-results .mcp-connected')].map(e => e.firstChild.textContent.trim()).join(' | ');", 'Context7', 'the Connected tab');
        await shot(driver, 'directory-connected-tab');
        // Back from a chat opened here, the focus is on the button that opened it.
        await driver.executeScript("document.querySelector('.mcp-results .mcp-connected').focus();");
        await driver.actions().sendKeys(Key.ENTER).perform();
        await expectPage(driver, "return !!document.querySelector('.mcp-chat');", true, 'the chat with Context7');
        await click(driver, '.mcp-chat-links .button:first-child');
        await expectPage(driver, "return document.activeElement?.classList.contains('mcp-connected') ?? false;", true, 'the focus back on the Connected button');
        // Each tab keeps its own scroll position, also across the chat and back.
        await click(driver, '.mcp-tabs button:nth-child(1)');
        await expectPage(driver, "return document.querySelectorAll('.mcp-results .mcp-item').length > 3;", true, 'the directory tab again');
        const room = await driver.executeScript("const b = document.querySelector('.mcp-results'); return b.scrollHeight - b.clientHeight;");
        assert.ok(room > 40, `the directory list scrolls: ${room}`);
        await driver.executeScript("document.querySelector('.mcp-results').scrollTop = 40;");
        const top = "return Math.round(document.querySelector('.mcp-results')?.scrollTop ?? -1);";
        await expectPage(driver, top, 40, 'the directory scrolled');
        await click(driver, '.mcp-tabs button:nth-child(2)');
        await expectPage(driver, "return !!document.querySelector('.mcp-results .mcp-connected');", true, 'the Connected tab again');
        await expectPage(driver, top, 0, 'the Connected tab at its own position');
        await click(driver, '.mcp-tabs button:nth-child(1)');
        await expectPage(driver, top, 40, 'the directory tab back at its position');
        await click(driver, '.mcp-item[data-item="catalog:context7"] .mcp-item-action');
        await expectPage(driver, "return !!document.querySelector('.mcp-chat');", true, 'the chat opened from the item');
        await click(driver, '.mcp-chat-links .button:first-child');
        await expectPage(driver, top, 40, 'the directory tab at its position after the chat');
        await expectPage(driver, "return document.activeElement?.closest('.mcp-item')?.dataset.item ?? null;", 'catalog:context7', 'the focus back on the item\'s Open chat');
        const servers = (await invoke(driver, 'mcp_servers')).ok;
        assert.deepEqual(servers.map((s) => [s.name, s.catalogId]), [['Context7', 'context7']], 'the stored server');
        await openSettings(driver);
        await expectPage(driver, "return document.querySelector('.mcp-server-row .mcp-server-name')?.textContent ?? null;", 'Context7', 'the server in the settings');
      }],
    ],
  },
];

async function type(driver, selector, text) {
  const el = await driver.findElement(By.css(selector));
  await el.clear();
  await el.sendKeys(text);
}

process.exit(await runLaunches(launches));
