// The whole application once, as a person uses it, in the real window against the real back end
// and the stand-ins: a key connected in the settings, a new project from a folder of a few source
// files, a research at depth 2 with a question, the cards read, a passage of a card asked about,
// an assistant turn whose edit is approved and changes the card, a PDF of selected cards saved
// through the file chooser and drawn with pdftoppm, and a sign-in that ends "Synced".
// The program is driven through the page's controls only: clicks, typing and keys. What the test
// reads back comes from the page, the stand-ins' records and the files written.
// Screenshots of every step go to <build>/artifacts/walkthrough.
// Usage: node walkthrough.test.mjs <program> <fake-provider> <portal> <account-service> <browser>.
// Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

import { checkStart, PDFTOPPM, SESSION_BUS } from './start.mjs';

const [program, fakeProgram, portalProgram, accountProgram, browserProgram] = await checkStart(import.meta.url, ['<program>', '<fake-provider>', '<portal>', '<account-service>', '<browser>'], { needs: [SESSION_BUS, PDFTOPPM] });

const { startApp, waitFor, providerControls } = await import('./app.mjs');
const { By, Key } = (await import('selenium-webdriver')).default;
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts', 'walkthrough');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });
const helpers = pageHelpers(program, artifacts);

const work = mkdtempSync(join(tmpdir(), 'pb-walkthrough-'));
// The stand-ins end with this process, however the test ends.
const standIns = [];
process.once('exit', () => {
  for (const child of standIns) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

// The first line a stand-in prints, parsed.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`waited 10 s for ${what} to listen`)), 10000);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    child.once('exit', (code) => reject(new Error(`${what} ended with ${code}`)));
  });
}

// ---- the model provider ----

const endpointsFile = join(work, 'endpoints.json');
writeFileSync(join(work, 'script.json'), JSON.stringify({ listings: { '/v1/models': { body: { data: [{ id: 'gpt-5.5' }] } } } }));
const fake = spawn(fakeProgram, ['--endpoints', endpointsFile, join(work, 'script.json')], { stdio: ['pipe', 'pipe', 'inherit'] });
standIns.push(fake);
const fakeUrl = (await firstLine(fake, 'the fake provider')).url;
const { queueTurns, requests } = providerControls(fakeUrl);
const modelRequests = async () => (await requests()).filter((r) => r.method === 'POST');
const calls = (list, extra = {}) => ({ calls: list.map(([name, args, id]) => ({ name, arguments: args, id })), ...extra });

// ---- the account service and the stand-in browser as the desktop's web browser ----

const account = spawn(accountProgram, ['--user', 'u1', 'Ann Example', 'ann@example.com'], { stdio: ['pipe', 'pipe', 'inherit'] });
standIns.push(account);
const service = await firstLine(account, 'the account service');
writeFileSync(endpointsFile, JSON.stringify({ ...JSON.parse(readFileSync(endpointsFile, 'utf8')), 'account-api': service.api, 'account-web': service.web }));
const desktop = join(work, 'desktop');
mkdirSync(join(desktop, 'config'), { recursive: true });
mkdirSync(join(desktop, 'data', 'applications'), { recursive: true });
const entry = 'pellumbrax-test-browser.desktop';
writeFileSync(
  join(desktop, 'data', 'applications', entry),
  `[Desktop Entry]\nType=Application\nName=Test browser\nExec="${browserProgram}" --log "${join(work, 'browser.log')}" --follow "${program}" %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n',
);
writeFileSync(
  join(desktop, 'config', 'mimeapps.list'),
  `[Default Applications]\nx-scheme-handler/http=${entry}\nx-scheme-handler/https=${entry}\ntext/html=${entry}\n`,
);

// ---- the file chooser: the portal stand-in on this session bus, retried while another test's holds it ----

async function startPortal() {
  for (let attempt = 0; attempt < 60; attempt++) {
    const child = spawn(portalProgram, [], { stdio: ['pipe', 'pipe', 'ignore'] });
    const lines = createInterface({ input: child.stdout });
    const queue = [];
    let waiting = null;
    lines.on('line', (l) => (waiting ? (waiting(l), (waiting = null)) : queue.push(l)));
    const next = (ms) =>
      new Promise((resolve) => {
        if (queue.length) return resolve(queue.shift());
        const timer = setTimeout(() => resolve(null), ms);
        waiting = (l) => {
          clearTimeout(timer);
          resolve(l);
        };
      });
    const first = await next(10000);
    if (first && JSON.parse(first).owned) {
      standIns.push(child);
      return { child, next: async (ms) => JSON.parse((await next(ms)) ?? 'null'), say: (line) => child.stdin.write(`${line}\n`) };
    }
    child.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error('the portal stand-in never owned org.freedesktop.portal.Desktop (waited 30 s)');
}

// ---- the folder the project is made from: a small real repository ----

const repo = join(work, 'parcel-tracker');
mkdirSync(join(repo, 'src'), { recursive: true });
const trackSource = [
  '// Tracks a parcel from the warehouse to the door.',
  "import { Courier } from './courier';",
  '',
  'export interface Parcel {',
  '  id: string;',
  '  weightGrams: number;',
  "  state: 'packed' | 'shipped' | 'delivered';",
  '}',
  '',
  'export function ship(parcel: Parcel, courier: Courier): Parcel {',
  "  if (parcel.state !== 'packed') throw new Error(`parcel ${parcel.id} is ${parcel.state}`);",
  '  courier.pickUp(parcel.id);',
  "  return { ...parcel, state: 'shipped' };",
  '}',
  '',
  'export function deliver(parcel: Parcel): Parcel {',
  "  return { ...parcel, state: 'delivered' };",
  '}',
].join('\n');
writeFileSync(join(repo, 'src', 'track.ts'), `${trackSource}\n`);
writeFileSync(
  join(repo, 'src', 'courier.ts'),
  ['// The courier who carries parcels.', 'export class Courier {', '  carried: string[] = [];', '  pickUp(id: string) {', '    this.carried.push(id);', '  }', '}', ''].join('\n'),
);
writeFileSync(join(repo, 'README.md'), '# Parcel tracker\n\nFollows parcels from packing to delivery.\n');
const repoPath = realpathSync(repo);

// ---- helpers: a person's clicks, typing and keys ----

const { expectPage, textOf } = {
  expectPage: (driver, script, expected, what, tries = 300) => helpers.expectPage(driver, script, expected, what, tries),
  textOf: helpers.textOf,
};
let step = 0;
const shot = (driver, name) => helpers.shot(driver, `${String(++step).padStart(2, '0')}-${name}`);

// Waits until the control is drawn, enabled, in view and standing still for one poll (a pane
// closing beside a link moves it a frame later, and a click at the old place would miss it),
// then clicks it with the pointer.
async function press(driver, selector, what = selector) {
  const ready = await waitFor(
    driver,
    `const el = document.querySelector(${JSON.stringify(selector)});
     if (!el || el.disabled || el.closest('fieldset:disabled')) return null;
     el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
     const box = el.getBoundingClientRect();
     if (box.width === 0 || box.height === 0) return null;
     const place = [box.left, box.top, box.width, box.height].join(' ');
     const still = el.__walkthroughPlace === place;
     el.__walkthroughPlace = still ? undefined : place;
     return still ? true : null;`,
    { tries: 300 },
  );
  assert.equal(ready, true, `waited for ${what} to be there, enabled and still to press it`);
  await driver.findElement(By.css(selector)).click();
}

// A button found by its visible text within `scope`.
async function pressText(driver, scope, text) {
  const marked = await waitFor(
    driver,
    `const b = [...document.querySelectorAll(${JSON.stringify(`${scope} button`)})].find(b => b.textContent.trim() === ${JSON.stringify(text)} && !b.disabled);
     if (!b) return null;
     document.querySelectorAll('[data-walkthrough-target]').forEach(e => e.removeAttribute('data-walkthrough-target'));
     b.setAttribute('data-walkthrough-target', '');
     return true;`,
    { tries: 300 },
  );
  assert.equal(marked, true, `waited for the button "${text}" in ${scope}`);
  await press(driver, '[data-walkthrough-target]', `the button "${text}"`);
}

// Types into a field as a person does: focus by a click, then the keys; line breaks as Enter
// with Shift (a plain Enter sends in the composers).
async function type(driver, selector, text) {
  await press(driver, selector, `the field ${selector}`);
  const el = await driver.findElement(By.css(selector));
  await el.sendKeys(text);
}

async function closeDialog(driver) {
  await press(driver, 'dialog[open] .modal-header .icon-button', 'the close button of the dialog');
  await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'the dialog closed');
}

const cardText = (id) => `return document.querySelector('[data-turn="${id}"] .reading-text')?.textContent.trim() ?? null;`;

// ---- the walk ----

const ROOT = 'overview';
const steps = [
  ['the settings connect an OpenAI key, and the model picker shows the model', async ({ driver }) => {
    // An empty library starts on a new-project draft with the start composer.
    await expectPage(driver, textOf('.start-composer-heading'), 'What would you like to study?', 'the first start on a draft');
    await shot(driver, 'first-start');
    await press(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge):not(.model-trigger)', 'the settings button');
    const row = '.settings-dialog [data-provider="openai"]';
    await press(driver, `${row} .provider-actions .button`, 'Connect on the OpenAI row');
    await type(driver, `${row} input[type="password"]`, 'sk-walkthrough');
    await shot(driver, 'settings-key');
    await press(driver, `${row} button[type="submit"]`, 'the key form submit');
    await expectPage(driver, `return document.querySelector('${row} .provider-connected')?.textContent.trim() ?? null;`, 'Connected', 'the OpenAI row connected');
    await shot(driver, 'settings-connected');
    await closeDialog(driver);
    await expectPage(driver, "return document.querySelector('.model-trigger')?.textContent.includes('gpt-5.5') ?? false;", true, 'the model shown in the picker');
  }],

  ['a new project takes the folder from the file chooser and is created with its first card', async (app) => {
    const { driver } = app;
    await press(driver, '.new-project', 'the new project button');
    await expectPage(driver, "return document.querySelector('.library-entry-open') ? 'open' : 'draft';", 'draft', 'the new-project draft');
    app.portal.say(`pick ${repoPath}`);
    // On a draft without folders the button asks for folders at once.
    await press(driver, '.folders-button', 'the folders button');
    const asked = await app.portal.next(30000);
    assert.ok(asked?.dialog === 'OpenFile' && asked.directory, `a folder chooser through the portal: ${JSON.stringify(asked)}`);
    await expectPage(driver, "return [...document.querySelectorAll('.folders-item')].map(e => e.dataset.path).join('|');", repoPath, 'the folder in the draft');
    await shot(driver, 'draft-folder');
    await press(driver, '.folders-dialog .folders-close', 'Close');
    await expectPage(driver, "return document.querySelector('.folders-button .count')?.textContent ?? null;", '1', 'the draft counting one folder');
    // The draft becomes a project with its first card, drawn on the map.
    await press(driver, '.segmented button:nth-child(2)', 'the Map mode');
    await press(driver, '.canvas-create-blank', 'the first card on the blank map');
    await type(driver, '.canvas-panel input', 'Parcel tracker');
    await shot(driver, 'draft-first-card');
    await press(driver, '.canvas-panel button[type="submit"]', 'the card form submit');
    await expectPage(driver, "return document.querySelector('.library-entry-open .library-name, .library-entry-open')?.textContent.includes('parcel-tracker') ?? false;", true, 'the new project open in the library');
    await expectPage(driver, "return !!document.querySelector('.research-button');", true, 'the Research button of a project with a folder');
    await shot(driver, 'project-created');
  }],

  ['research at depth 2 with a question reads the folder and adds cards', async ({ driver }) => {
    const cite = (path, startLine, endLine) => ({ path, startLine, endLine });
    const item = (id, parentId, title, layerTitle, body, sources) => ({
      id, title, layerTitle, layerIcon: 'explanation', parentId, parentMention: null, step: null, body, sources, dependsOn: [],
    });
    // Paced, so that the progress panel is seen while the model works.
    await queueTurns([
      calls([['report_progress', { percent: 15, message: 'Reading the tracker' }, 'p1'], ['read_sources', { files: [cite('src/track.ts', 1, 18), cite('src/courier.ts', 1, 7)] }, 'r1']], { chunk: 40, gap: 120 }),
      // The main answer in one card below the map's card, then its steps below the answer.
      calls([['save_cards', { cards: [item('answer', ROOT, 'How a parcel is shipped', 'Shipping overview', 'A packed parcel is handed to a courier, who ships it; delivery follows.', [cite('src/track.ts', 4, 8)])] }, 's1']], { chunk: 40, gap: 80 }),
      calls([['save_cards', { cards: [
        item('ship', 'answer', 'Shipping a parcel', 'Shipping', 'Only a packed parcel can be shipped: anything else throws. The courier picks it up and the parcel becomes shipped.', [cite('src/track.ts', 10, 14)]),
        item('deliver', 'answer', 'Delivering it', 'Delivery', 'Delivery marks the parcel delivered.', [cite('src/track.ts', 16, 18)]),
      ] }, 's2'], ['finish_research', { completedLeaves: ['ship', 'deliver'] }, 'f1']], { chunk: 40, gap: 80 }),
    ]);
    await press(driver, '.research-button', 'the Research button');
    await expectPage(driver, "return !!document.querySelector('dialog[open] .study-depth');", true, 'the research dialog');
    // The depth slider has the focus; one step right makes it 2.
    await expectPage(driver, "return document.activeElement?.classList.contains('study-depth') ?? false;", true, 'the focus on the depth slider');
    await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
    await expectPage(driver, textOf('.study-depth-value'), '2', 'depth 2');
    await type(driver, 'dialog[open] textarea', 'How does a parcel get shipped?');
    await shot(driver, 'research-dialog');
    await pressText(driver, 'dialog[open]', 'Research');
    await expectPage(driver, "return !!document.querySelector('dialog[open] [role=progressbar], dialog[open] progress');", true, 'the progress panel');
    await shot(driver, 'research-progress');
    await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'the research dialog closed at its end', 600);
    await expectPage(driver, "return document.querySelector('.notice')?.textContent.includes('Cards added — 3') ?? false;", true, 'the closing notice');
    const asked = (await modelRequests()).find((r) => r.body.includes('How does a parcel get shipped?'));
    assert.ok(asked, 'the question reached the model');
    await shot(driver, 'research-done');
  }],

  ['the cards read in reading mode: the answer research led to, then a step followed from its link', async ({ driver }) => {
    // The research result names its answer card, and the reading trail already leads there.
    await press(driver, '.segmented button:nth-child(1)', 'the Chat (reading) mode');
    await expectPage(driver, `return (${cardText('answer').replace(/^return /, '').replace(/;$/, '')})?.startsWith('A packed parcel is handed to a courier') ?? false;`, true, 'the answer card read');
    await shot(driver, 'reading-answer');
    await press(driver, '[data-turn="answer"] .reading-text [data-card="ship"]', 'the link to the shipping step');
    await expectPage(driver, `return (${cardText('ship').replace(/^return /, '').replace(/;$/, '')})?.startsWith('Only a packed parcel can be shipped') ?? false;`, true, 'the shipping card read');
    await shot(driver, 'reading-step');
  }],

  ['a passage of a card is asked about and the answer shows in the reading chat', async ({ driver }) => {
    await queueTurns([calls([['answer_in_chat', { text: 'Shipping twice would hand one parcel to two couriers, so a parcel that is not packed is refused.' }, 'pq']])]);
    // A double click selects a word, as a person selects a passage.
    const word = await driver.executeScript(`
      const text = document.querySelector('[data-turn="ship"] .reading-text');
      if (!text) return null;
      const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
      let node; while ((node = walker.nextNode()) && !node.data.includes('throws')) {}
      if (!node) return null;
      const at = node.data.indexOf('throws');
      const range = document.createRange();
      range.setStart(node, at); range.setEnd(node, at + 6);
      const box = range.getBoundingClientRect();
      return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };`);
    assert.ok(word, 'the word "throws" in the shipping card');
    await driver.actions().move({ x: word.x, y: word.y, origin: 'viewport' }).doubleClick().perform();
    await expectPage(driver, "return !!document.querySelector('form.selection-question');", true, 'the passage question form');
    await type(driver, 'form.selection-question input', 'Why does it throw here?');
    await shot(driver, 'passage-question');
    await press(driver, 'form.selection-question button[type=submit]', 'Send question');
    // The question goes to the map assistant with the passage; the reading chat shows the turn.
    await expectPage(driver, "const all = document.querySelectorAll('.reading-chat .chat-message.chat-assistant:not(.chat-live) .chat-text'); return all.length ? all[all.length - 1].textContent.includes('two couriers') : false;", true, 'the answer in the reading chat');
    await expectPage(driver, "return (document.querySelector('.reading-chat .chat-message.chat-user')?.textContent ?? '').includes('Why does it throw here?');", true, 'the question in the reading chat');
    const asked = (await modelRequests()).find((r) => r.body.includes('Why does it throw here?'));
    const sent = asked && JSON.stringify(JSON.parse(asked.body)).match(/Why does it throw here\?(.{0,60})/)?.[1];
    assert.ok(sent?.includes('Selected passage:') && sent.includes('throws'), `the passage sent to the model with the question: ${sent}`);
    await shot(driver, 'passage-answer');
    // Back to the cards, where the reading goes on.
    await press(driver, '.chat-header .button', 'Back to cards');
    await expectPage(driver, "return !!document.querySelector('.reading-pane-source .reading-composer textarea');", true, 'the reading view again');
  }],

  ['an assistant turn proposes an edit; allowed once, the card changes', async ({ driver }) => {
    await queueTurns([
      calls([['save_cards', { cards: [{ id: 'deliver', title: null, body: 'Delivery marks the parcel delivered; a parcel is delivered once.', layerIcon: null }] }, 'e1']]),
      calls([['finish_edit', { text: 'Said that a parcel is delivered once.' }, 'e2']]),
    ]);
    await type(driver, '.reading-pane-source .reading-composer textarea', 'Update the card Delivering it: a parcel is delivered once');
    await driver.actions().sendKeys(Key.ENTER).perform();
    // Each call of the turn waits for its own approval.
    for (const tool of ['save_cards', 'finish_edit']) {
      await expectPage(driver, "return document.querySelector('dialog.tool-approval[open] .tool-approval-call strong')?.textContent ?? null;", tool, `the approval of ${tool}`);
      if (tool === 'save_cards') await shot(driver, 'assistant-approval');
      await pressText(driver, 'dialog.tool-approval[open] .modal-actions', 'Allow once');
    }
    await expectPage(driver, "const all = document.querySelectorAll('.chat-message.chat-assistant:not(.chat-live) .chat-text'); return all.length ? all[all.length - 1].textContent.trim() : null;", 'Said that a parcel is delivered once.', 'the assistant\'s closing answer');
    await shot(driver, 'assistant-done');
    // What the message changed, from the message itself.
    await press(driver, '.chat-message.chat-assistant:not(.chat-live) .chat-review', 'Review changes on the message');
    await expectPage(driver, "return [...document.querySelectorAll('.message-item')].map(e => e.dataset.item).join(' ');", 'card:deliver', 'the changed card in the message changes');
    await expectPage(driver, "return [...document.querySelectorAll('.message-changes .diff-added')].map(e => e.textContent).join(' ').includes('delivered once');", true, 'the added text of the card');
    await shot(driver, 'assistant-changes');
    await closeDialog(driver);
  }],

  ['the changed card reads its new text, reached through the trail', async ({ driver }) => {
    await press(driver, '.chat-header .button', 'Back to cards');
    await pressText(driver, '.study-path', 'Shipping overview');
    await press(driver, '[data-turn="answer"] .reading-text [data-card="deliver"]', 'the link to the delivery step');
    await expectPage(driver, cardText('deliver'), 'Delivery marks the parcel delivered; a parcel is delivered once.', 'the delivery card with the edit');
    await shot(driver, 'card-changed');
  }],

  ['three cards make a PDF, saved through the file chooser and drawn by pdftoppm', async (app) => {
    const { driver } = app;
    // The three cards are picked on the map with Ctrl held; the selection panel in the map's footer
    // makes the document of them.
    await press(driver, '.segmented button:nth-child(2)', 'the Map mode');
    for (const id of ['answer', 'ship', 'deliver']) {
      const card = `.map-canvas [data-card-id="${id}"] .map-card-focus`;
      await expectPage(driver, `return !!document.querySelector(${JSON.stringify(card)});`, true, `the card ${id} on the map`);
      const el = await driver.findElement(By.css(card));
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'nearest', inline: 'nearest' });", el);
      await driver.actions().keyDown(Key.CONTROL).click(el).keyUp(Key.CONTROL).perform();
    }
    await expectPage(driver, textOf('.map-selection-summary'), 'Selected — 3 cards', 'the selection panel with the three cards');
    await shot(driver, 'map-selection');
    await pressText(driver, '.map-selection-panel', 'Create document');
    await press(driver, '.document-format[data-format="pdf"]', 'the PDF format');
    await expectPage(driver, "return document.querySelectorAll('.document-card').length;", 3, 'the three cards of the document');
    await shot(driver, 'document-pdf');
    const target = join(work, 'parcel-tracker.pdf');
    app.portal.say(`pick ${target}`);
    await press(driver, '.document-save', 'Save file');
    const asked = await app.portal.next(30000);
    assert.ok(asked?.dialog === 'SaveFile', `the save dialog through the portal: ${JSON.stringify(asked)}`);
    await expectPage(driver, textOf('.document-status'), 'File saved', 'the saved PDF');
    assert.equal(readFileSync(target).subarray(0, 5).toString(), '%PDF-');
    execFileSync('/usr/bin/pdftoppm', ['-png', '-r', '60', '-f', '1', '-l', '1', target, join(artifacts, `${String(++step).padStart(2, '0')}-pdf-page`)]);
    assert.ok(readdirSync(artifacts).some((f) => f.includes('-pdf-page') && f.endsWith('.png')), 'pdftoppm drew the first page');
    const text = execFileSync('/usr/bin/pdftotext', [target, '-']).toString();
    for (const words of ['Shipping overview', 'Only a packed parcel can be shipped', 'a parcel is delivered once']) assert.ok(text.includes(words), `the PDF holds "${words}"`);
    await closeDialog(driver);
  }],

  ['a sign-in through the browser, then the maps are synced', async ({ driver }) => {
    await press(driver, '.account-badge', 'Sign in to Pellumbrax');
    await expectPage(driver, textOf('.account-badge .sidebar-button-text'), 'Ann Example', 'the profile name in the badge');
    await expectPage(driver, "return [...document.querySelectorAll('.sidebar-footer .sidebar-button-text')].some(e => e.textContent === 'Synced');", true, '"Synced" in the sidebar', 600);
    await shot(driver, 'signed-in-synced');
  }],
];

// The walk stops at its first failed step: every later one builds on it.
const portal = await startPortal();
let status = 1;
const app = await startApp(program, {
  env: {
    LANG: 'C.UTF-8',
    LANGUAGE: '',
    PELLUMBRAX_ENDPOINTS: endpointsFile,
    GTK_USE_PORTAL: '1',
    XDG_CONFIG_HOME: join(desktop, 'config'),
    XDG_DATA_HOME: join(desktop, 'data'),
  },
});
app.portal = portal;
try {
  await waitFor(app.driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
  let passed = 0;
  for (const [name, fn] of steps) {
    const began = Date.now();
    try {
      await fn(app);
      passed++;
      console.log(`ok - ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
    } catch (e) {
      console.log(`not ok - ${name}\n${e.stack ?? e}`);
      // What the model was asked, for a turn script that ran short.
      for (const r of await modelRequests().catch(() => [])) {
        const body = JSON.parse(r.body);
        const outputs = (body.input ?? []).filter((i) => i.type === 'function_call_output').map((i) => String(i.output).slice(0, 300));
        console.log(`  model request ${r.path}: tools ${(body.tools ?? []).map((t) => t.name).join(',')}; outputs ${JSON.stringify(outputs)}`);
      }
      console.log(`  shown: ${await app.driver.executeScript("return document.querySelector('dialog[open] [role=alert], .notice')?.textContent ?? null;").catch(() => null)}`);
      await helpers.shot(app.driver, `failed-${String(passed + 1).padStart(2, '0')}`).catch(() => {});
      break;
    }
  }
  console.log(`${passed} of ${steps.length} steps passed`);
  status = passed === steps.length ? 0 : 1;
} finally {
  await app.close();
  portal.child.stdin.end();
  portal.child.kill('SIGTERM');
}
process.exit(status);
