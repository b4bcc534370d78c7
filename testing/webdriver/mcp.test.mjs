// The MCP and account views in the real window against the real back end: a local server added from the
// settings with an empty working directory (no `cwd` reaches the back end or its file), tested
// (the everything server of testing/mcp_peer lists its tools) and removed; the directory's
// registry filter refusing a search of two characters; the MCP chat's selection and composer;
// the chat background chosen while signed out.
// A chat turn runs against the fake provider, which also stands for the public directories.
// A sign-in runs through the stand-in browser and the account service.
// Screenshots go to <build>/artifacts.
// Usage: node mcp.test.mjs <program> <fake-provider> <account-service> <browser>.
// Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { checkStart, MCP_PEER, everythingServer as everything } from './start.mjs';

const [program, fakeProgram, accountProgram, browserProgram] = await checkStart(import.meta.url, ['<program>', '<fake-provider>', '<account-service>', '<browser>'], { needs: [MCP_PEER] });

const { waitFor, invoke, startStandIn, browserDesktop, providerControls } = await import('./app.mjs');
const { By, Key } = (await import('selenium-webdriver')).default;
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const { expectPage, click, chooseOption, openSettings, shot, axeViolations, documentOf, importDocument, runLaunches } = pageHelpers(program, artifacts);

// ---- the fake provider: the model of the MCP chat, and every public directory ----

const work = mkdtempSync(join(tmpdir(), 'pb-mcp-'));
const endpointsFile = join(work, 'endpoints.json');
writeFileSync(join(work, 'script.json'), JSON.stringify({ turns: [], listings: { '/v1/models': { status: 200, body: { data: [{ id: 'gpt-5.5' }] } } } }));
const { ready: { url: fakeUrl } } = await startStandIn(fakeProgram, ['--endpoints', endpointsFile, join(work, 'script.json')]);
const endpoints = JSON.parse(readFileSync(endpointsFile, 'utf8'));
writeFileSync(endpointsFile, JSON.stringify({ ...endpoints, 'mcp-registry': fakeUrl, 'mcp-lists': fakeUrl }));
const { queueTurns, requests: seenRequests } = providerControls(fakeUrl);

// ---- the account service, and the stand-in browser as the desktop's web browser ----

const { ready: service } = await startStandIn(accountProgram, ['--user', 'u1', 'Ann Example', 'ann@example.com']);
const accountEndpoints = join(work, 'account-endpoints.json');
writeFileSync(accountEndpoints, JSON.stringify({ 'account-api': service.api, 'account-web': service.web }));
const desktop = join(work, 'desktop');
const desktopEnv = browserDesktop(desktop, browserProgram, program);

// ---- helpers ----

async function type(driver, selector, text) {
  // Present is not enough: a field is typed into once it is drawn, enabled and in view (the section
  // holds its form while an earlier action finishes).
  const found = await waitFor(driver, `const el = document.querySelector(${JSON.stringify(selector)});
    if (!el || el.disabled || el.closest('fieldset:disabled')) return null;
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return null;
    el.scrollIntoView({ block: 'center' });
    return true;`, { tries: 100 });
  assert.equal(found, true, `waited for ${selector} to be ready to type into`);
  const el = await driver.findElement(By.css(selector));
  await el.clear();
  // Line breaks typed as the Enter key, as a person types them in a text area.
  if (text) await el.sendKeys(text.split('\n').join(Key.ENTER));
}

function findFile(folder, name) {
  const wanted = typeof name === 'function' ? name : (n) => n === name;
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    if (wanted(entry)) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

const english = { LANG: 'C.UTF-8', LANGUAGE: '', PELLUMBRAX_ENDPOINTS: endpointsFile };

async function addEverything(driver) {
  await click(driver, '.mcp-add-toggle');
  await type(driver, '.mcp-add-form input[name="name"]', 'Everything');
  await type(driver, '.mcp-add-form input[name="command"]', process.execPath);
  await type(driver, '.mcp-add-form textarea[name="args"]', everything);
  await click(driver, '.mcp-add-submit');
  await waitFor(driver, "return document.querySelector('.mcp-server-row') ? true : null;");
}

// ---- launches ----

const launches = [
  {
    name: 'English, servers',
    env: english,
    checks: [
      ['a local server added with an empty working directory sends no cwd, lists its tools and is removed', async ({ driver, home }) => {
        await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge)');
        await expectPage(driver, "return document.querySelector('.mcp-section .mcp-empty')?.textContent ?? null;", 'No servers connected yet.', 'the empty server list');
        await click(driver, '.mcp-add-toggle');
        await type(driver, '.mcp-add-form input[name="name"]', 'Everything');
        await type(driver, '.mcp-add-form input[name="command"]', process.execPath);
        await type(driver, '.mcp-add-form textarea[name="args"]', `${everything}\n\n  stdio  \n`);
        await shot(driver, 'mcp-add-form');
        await click(driver, '.mcp-add-submit');
        await expectPage(driver, "return document.querySelector('.mcp-server-row .mcp-server-name')?.textContent ?? null;", 'Everything', 'the added server row');
        // The back end refuses an empty working directory, so the row alone shows none was sent;
        // the stored list says so too, with the blank argument line dropped.
        const file = findFile(home, 'mcp-servers.json');
        assert.ok(file, 'the server list is stored');
        const [stored] = JSON.parse(readFileSync(file, 'utf8'));
        assert.equal(stored.transport.cwd ?? null, null, 'no working directory is stored');
        assert.deepEqual(stored.transport.args, [everything, 'stdio'], 'the arguments without the blank line');

        await click(driver, '.mcp-server-row .mcp-probe');
        const tools = await waitFor(driver, "return document.querySelector('.mcp-server-row .mcp-tools')?.textContent ?? null;", { tries: 300 });
        assert.ok(typeof tools === 'string' && tools.split(', ').includes('echo') && tools.split(', ').includes('get-sum'), `the probe lists the tools, got ${tools}`);
        await shot(driver, 'mcp-server-tested');
        const violations = await axeViolations(driver);
        assert.deepEqual(violations, [], 'the MCP section has no serious accessibility violations');

        await click(driver, '.mcp-server-row .mcp-remove');
        await expectPage(driver, "return document.querySelector('.mcp-section .mcp-empty')?.textContent ?? null;", 'No servers connected yet.', 'the list after removing');
        assert.ok(!readFileSync(file, 'utf8').includes('Everything'), 'the removed server is gone from the stored list');
      }],
      ['a command given by a relative path is refused at the foot of the section', async ({ driver }) => {
        await click(driver, '.mcp-add-toggle');
        await type(driver, '.mcp-add-form input[name="name"]', 'Relative');
        await type(driver, '.mcp-add-form input[name="command"]', './server');
        await click(driver, '.mcp-add-submit');
        await expectPage(driver, "return document.querySelector('.mcp-section-error')?.textContent ?? null;", 'Enter the command that starts the MCP server', 'the translated refusal of a relative command');
        await shot(driver, 'mcp-add-refused');
      }],
    ],
  },
  {
    name: 'English, directory and chat',
    env: english,
    checks: [
      ['"ab" in the registry filter shows the three-character hint and sends nothing', async ({ driver }) => {
        await openSettings(driver);
        await click(driver, '.mcp-section-actions .button:first-child');
        await waitFor(driver, "return document.querySelector('.mcp-source-filter') ? true : null;");
        await chooseOption(driver, '.mcp-source-filter', 'MCP Registry');
        await type(driver, '.mcp-search-field', 'ab');
        await expectPage(driver, "return document.querySelector('.mcp-results .mcp-empty')?.textContent ?? null;", 'Search MCP Registry with at least three characters.', 'the hint');
        // Longer than the pause before a search is sent: a sent one would answer or fail by now.
        await new Promise((r) => setTimeout(r, 800));
        const lines = await driver.executeScript("return [...document.querySelectorAll('.mcp-source-line, .overlay-mcp-browser .spinner')].map(e => e.textContent);");
        assert.deepEqual(lines, [], 'the registry was not asked');
        const asked = (await seenRequests()).filter((r) => /\bab\b/.test(`${r.path}?${r.query ?? ''}`));
        assert.deepEqual(asked, [], 'no request of two characters reached the directories');
        await shot(driver, 'mcp-directory-hint');
        const catalogItems = await driver.executeScript("return document.querySelectorAll('.mcp-item[data-item^=\"catalog:\"]').length;");
        assert.equal(catalogItems, 0, 'catalogue entries appear only for all sources');
        await chooseOption(driver, '.mcp-source-filter', 'All sources');
        await click(driver, '.mcp-search button[aria-label="Clear search"]');
        await expectPage(driver, "return [...document.querySelectorAll('.mcp-item[data-item^=\"catalog:\"]')].map(e => e.dataset.item).join(' ');",
          'catalog:context7 catalog:deepwiki catalog:figma', 'the built-in catalogue under all sources');
        // Figma's entry points at a version's page of its npm package: an npm entry, not an official one.
        await expectPage(driver, "return document.querySelector('.mcp-item[data-item=\"catalog:figma\"] .mcp-item-footer .link-button')?.textContent.trim() ?? null;",
          'npm package', 'the origin of the Figma entry');
        await shot(driver, 'mcp-directory-catalog');
      }],
      ['the MCP chat chooses its only server and offers the connection without a model', async ({ driver }) => {
        await openSettings(driver);
        await addEverything(driver);
        await click(driver, '.mcp-section-actions .button:nth-child(2)');
        await expectPage(driver, "return document.querySelector('.mcp-select input')?.checked ?? null;", true, 'the only server chosen');
        await expectPage(driver, "return document.querySelector('.mcp-composer button')?.textContent ?? null;", 'Connect AI', 'the connection button without an AI connection');
      }],
      ['a task runs a tool of the chosen server and shows the call and the answer', async ({ driver }) => {
        const connected = await invoke(driver, 'ai_connect', { provider: 'openai', key: 'sk-test-mcp-chat-0000' });
        assert.ok(connected.ok, `the fake provider is connected: ${JSON.stringify(connected.err)}`);
        const servers = (await invoke(driver, 'mcp_servers')).ok;
        const tools = (await invoke(driver, 'mcp_probe', { id: servers[0].id })).ok;
        const echo = tools.indexOf('echo');
        assert.ok(echo >= 0, `the everything server offers echo: ${tools}`);
        await queueTurns([
          { text: JSON.stringify({ toolIndex: echo, argumentsJson: JSON.stringify({ message: 'hello from the window' }), answer: '' }) },
          { text: JSON.stringify({ toolIndex: -1, argumentsJson: '{}', answer: 'The server echoed **hello from the window**.' }), pieces: 3 },
        ]);
        // Opened again after a reload so that it sees the connection: from the server's own row.
        await driver.navigate().refresh();
        await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
        await openSettings(driver);
        await click(driver, `.mcp-server-row[data-server="${servers[0].id}"] .mcp-row-actions .button:first-child`);
        await expectPage(driver, "return document.querySelector('.mcp-select input')?.checked ?? null;", true, 'the preferred server chosen');
        await type(driver, '.mcp-composer textarea', 'Echo a greeting');
        await click(driver, '.mcp-send');
        await expectPage(driver, "return document.querySelector('.mcp-message-assistant:not(.mcp-pending) strong')?.textContent ?? null;", 'hello from the window', 'the answer in Markdown');
        const events = await driver.executeScript("return [...document.querySelectorAll('.mcp-message-assistant .mcp-event')].map(e => e.textContent);");
        assert.deepEqual(events, ['Everything · echo · Completed'], 'the call replaced by its completion');
        const user = await driver.executeScript("return document.querySelector('.mcp-message-user')?.textContent;");
        assert.equal(user, 'Echo a greeting');
        const composer = await driver.executeScript("return document.querySelector('.mcp-composer textarea').value;");
        assert.equal(composer, '', 'the composer is cleared');
        const prompts = (await seenRequests()).filter((r) => r.path.endsWith('/responses'));
        assert.equal(prompts.length, 2, 'two model steps');
        assert.ok(prompts[0].body.includes('Echo a greeting'), 'the task reached the model');
        await shot(driver, 'mcp-chat-answer');
      }],
    ],
  },
  {
    name: 'English, chat background signed out',
    env: english,
    checks: [
      ['choosing aurora stores it in the web view, and it is still chosen after a reload', async ({ driver }) => {
        await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge)');
        await expectPage(driver, "return document.querySelector('.chat-background-preset[aria-pressed=true]')?.dataset.preset ?? null;", 'default', 'the default preset');
        await expectPage(driver, "return document.querySelector('.chat-background-hint')?.textContent ?? null;", 'Sign in to upload your own image.', 'the sign-in hint');
        assert.equal(await driver.executeScript("return document.querySelector('.chat-background-upload').disabled;"), true, 'no upload while signed out');
        await click(driver, '.chat-background-preset[data-preset=aurora]');
        await expectPage(driver, "return localStorage.getItem('pellumbrax.chat-background');", 'aurora', 'the stored choice');
        await shot(driver, 'account-background-aurora');
        await driver.navigate().refresh();
        await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
        await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge)');
        await expectPage(driver, "return document.querySelector('.chat-background-preset[aria-pressed=true]')?.dataset.preset ?? null;", 'aurora', 'aurora after the reload');
      }],
      ['the reading view of a project lies on the chosen wallpaper; "default" draws none', async (app) => {
        const { driver } = app;
        await click(driver, '.modal-header .icon-button');
        await importDocument(app, documentOf('wallpaper', 'Wallpaper', 3));
        await expectPage(driver, "return document.querySelector('.workspace-body')?.dataset.chatBackground ?? null;", 'aurora', 'the body marked with the preset');
        assert.equal(await driver.executeScript("return document.querySelectorAll('.workspace-body > .chat-wallpaper[data-preset=aurora]').length;"), 1);
        await shot(driver, 'account-wallpaper-aurora');
        await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge)');
        await click(driver, '.chat-background-preset[data-preset=default]');
        await expectPage(driver, "return localStorage.getItem('pellumbrax.chat-background');", 'default', 'the default stored');
        await expectPage(driver, "return document.querySelector('.workspace-body')?.hasAttribute('data-chat-background') || !!document.querySelector('.workspace-body > .chat-wallpaper');", false, 'no wallpaper for the default');
      }],
    ],
  },
  {
    name: 'English, signed in',
    env: {
      LANG: 'C.UTF-8',
      LANGUAGE: '',
      PELLUMBRAX_ENDPOINTS: accountEndpoints,
      ...desktopEnv,
    },
    checks: [
      ['a sign-in through the browser shows the profile and keeps the token owner-only', async ({ driver }) => {
        await click(driver, '.account-badge');
        await expectPage(driver, "return document.querySelector('.account-badge .sidebar-button-text')?.textContent ?? null;", 'Ann Example', 'the profile name in the badge');
        const secret = findFile(join(desktop, 'data'), (name) => name.startsWith('.account-') && name.endsWith('.secret'));
        assert.ok(secret, 'the token file exists');
        assert.equal(statSync(secret).mode & 0o777, 0o600, 'the token file is owner-only');
        await click(driver, '.account-badge');
        await expectPage(driver, "return document.querySelector('.overlay-account .account-email')?.textContent ?? null;", 'ann@example.com', 'the account dialog');
        await shot(driver, 'account-dialog');
        await click(driver, '.overlay-account .modal-header .icon-button');
      }],
      ['a background file of 8,388,609 bytes is refused without a save', async ({ driver }) => {
        await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge)');
        await expectPage(driver, "return document.querySelector('.chat-background-hint')?.textContent ?? null;", 'JPEG, PNG or WebP up to 8 MB', 'the signed-in hint');
        const big = join(work, 'big.png');
        writeFileSync(big, Buffer.alloc(8 * 1024 * 1024 + 1));
        await driver.findElement(By.css('.chat-background-file')).sendKeys(big);
        await expectPage(driver, "return document.querySelector('.chat-background-error')?.textContent ?? null;", 'The image must be 8 MB or smaller.', 'the size refusal');
        assert.equal(await driver.executeScript("return !!document.querySelector('.chat-background-status');"), false, 'no save ran');
        await shot(driver, 'account-background-too-large');
      }],
      ['signed in, a preset is saved at the service and comes back with the profile', async ({ driver }) => {
        await click(driver, '.chat-background-preset[data-preset=orbits]');
        await expectPage(driver, "return document.querySelector('.chat-background-preset[aria-pressed=true]')?.dataset.preset ?? null;", 'orbits', 'orbits chosen');
        assert.equal(await driver.executeScript("return localStorage.getItem('pellumbrax.chat-background');"), null, 'the signed-out choice is left alone');
        await driver.navigate().refresh();
        await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
        await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge)');
        await expectPage(driver, "return document.querySelector('.chat-background-preset[aria-pressed=true]')?.dataset.preset ?? null;", 'orbits', 'orbits from the profile after a reload');
      }],
      ['the share dialog creates a view link to the open map at the service', async (app) => {
        const { driver } = app;
        await click(driver, '.modal-header .icon-button');
        await importDocument(app, documentOf('shared', 'Shared map', 3));
        await expectPage(driver, "return document.querySelector('.workspace-name')?.textContent ?? null;", 'Shared map', 'the imported map open');
        await click(driver, '.library-entry[data-project=shared] .library-actions');
        await expectPage(driver, "return document.querySelector('.project-menu-item:nth-child(2)')?.textContent ?? null;", 'Share', 'Share in the project actions menu');
        await click(driver, '.project-menu-item:nth-child(2)');
        await expectPage(driver, "return document.querySelector('.overlay-share .share-title')?.textContent ?? null;", 'Shared map', 'the project title in the dialog');
        await click(driver, '.overlay-share button[type=submit]');
        const address = await waitFor(driver, "return document.querySelector('.overlay-share .share-field input')?.value ?? null;", { tries: 300 });
        assert.ok(typeof address === 'string' && address.startsWith(`${service.web}p/`), `the share address at the service's pages: ${address}`);
        await shot(driver, 'account-share-link');
        const listed = await invoke(driver, 'project_link_request', { request: { action: 'list' } });
        assert.ok(listed.ok?.some((r) => r.projectId === 'shared' && r.access === 'owner'), `the service lists the shared map: ${JSON.stringify(listed)}`);
      }],
    ],
  },
];

process.exit(await runLaunches(launches));
