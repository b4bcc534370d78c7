// The assistant chat in the real window against the real back end and the scripted model
// provider: approvals under tool access "ask" (allowed and declined), pause and resume held until
// the run is registered, the conversation a turn sends, the stored chats of the signed-out owner
// across a reload, the tool journal, and a question about a selected passage; signed in through
// the stand-in browser and the account service, a chat that goes up to the account comes back
// after the window's storage is cleared, and removing the project asks the service to remove its
// chats.
// Usage: node chat.test.mjs <program> <fake-provider program> <account-service> <browser>. Exit
// status 0 passed, 1 failed, 77 skipped. Screenshots go to <build>/artifacts.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program, fakeProgram, accountProgram, browserProgram] = await checkStart(import.meta.url, ['<program>', '<fake-provider program>', '<account-service>', '<browser>']);

const { invoke, waitFor, startStandIn, browserDesktop, providerControls } = await import('./app.mjs');
const { Key } = (await import('selenium-webdriver')).default;
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const { expectPage, click, shot, reload, importDocument, axeViolations, runLaunches } = pageHelpers(program, artifacts);

// ---- the scripted provider ----

const scratch = mkdtempSync(join(tmpdir(), 'pb-chat-test-'));
const endpointsFile = join(scratch, 'endpoints.json');
const scriptFile = join(scratch, 'script.json');
writeFileSync(scriptFile, JSON.stringify({ listings: { '/v1/models': { body: { data: [{ id: 'gpt-5.5' }] } } } }));
const { ready: { url: fakeUrl }, child: fake } = await startStandIn(fakeProgram, ['--endpoints', endpointsFile, scriptFile]);
process.once('exit', () => rmSync(scratch, { recursive: true, force: true }));

// ---- the account service, and the stand-in browser as the desktop's web browser ----

const { ready: service, child: account } = await startStandIn(accountProgram, ['--user', 'u1', 'Ann Example', 'ann@example.com']);
const signedInEndpoints = join(scratch, 'signed-in-endpoints.json');
writeFileSync(signedInEndpoints, JSON.stringify({
  ...JSON.parse(readFileSync(endpointsFile, 'utf8')), 'account-api': service.api, 'account-web': service.web,
}));
const desktopEnv = browserDesktop(join(scratch, 'desktop'), browserProgram, program, join(scratch, 'browser.log'));

// The chat requests the account service received, as {action, projectId, id, title, messages}.
async function chatRequests() {
  const seen = await (await fetch(`${service.web}__fake/requests`)).json();
  return seen.filter((r) => r.path.endsWith('/v1/project-chats')).map((r) => JSON.parse(r.body));
}
async function waitForChatRequest(what, test) {
  for (let i = 0; i < 100; i++) {
    const found = (await chatRequests()).find(test);
    if (found) return found;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`waited 20 s for the account service to receive ${what}; it saw ${JSON.stringify((await chatRequests()).map((r) => r.action))}`);
}

const { queueTurns, requests } = providerControls(fakeUrl);
async function waitForRequestCount(count, what) {
  for (let i = 0; i < 100; i++) {
    if ((await requests()).length >= count) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`waited 10 s for ${what} to reach the fake provider`);
}
const calls = (list) => ({ calls: list.map(([name, args, id]) => ({ name, arguments: args, id })) });

// The conversation the assistant's first model request of a turn carried.
function conversationOf(request) {
  const body = JSON.parse(request.body);
  const first = body.input.find((item) => item.role === 'user');
  return JSON.parse(first.content).conversation;
}

// ---- the map ----

const PROJECT = 'chat';
const doc = {
  schemaVersion: 1,
  projectId: PROJECT,
  title: 'Chat study',
  rootCardId: 'root',
  cards: [
    { id: 'root', title: 'Chat study', body: 'Overview of [Step 1](card:c1), [Step 2](card:c2) and [Words](card:c3).', children: ['c1', 'c2', 'c3'] },
    { id: 'c1', title: 'Step 1', body: 'Step 1.' },
    { id: 'c2', title: 'Step 2', body: 'Step 2.' },
    { id: 'c3', title: 'Words', body: 'alpha beta alpha gamma alpha' },
  ],
};
const indexKey = `pellumbrax.project-chats.${JSON.stringify(['desktop', null, PROJECT])}`;

const cardBody = async (driver, id) => (await invoke(driver, 'get_project', { id: PROJECT })).ok.project.cards.find((c) => c.id === id).body;

async function typeAndSend(driver, area, text) {
  await expectPage(driver, `return document.querySelector(${JSON.stringify(area)}) instanceof HTMLTextAreaElement;`, true, area);
  await driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    area,
    text,
  );
  await expectPage(driver, `return document.querySelector(${JSON.stringify(area)})?.value;`, text, `the typed text in ${area}`);
  await driver.executeScript(
    `document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`,
    area,
  );
}

const approvalName = `return document.querySelector('dialog.tool-approval[open] .tool-approval-call strong')?.textContent ?? null;`;
async function answerApproval(driver, tool, allow) {
  await expectPage(driver, approvalName, tool, `the approval dialog for ${tool}`);
  await driver.executeScript(
    `const d = document.querySelector('dialog.tool-approval[open]');
     [...d.querySelectorAll('.modal-actions button')].find(b => b.textContent === arguments[0]).click();`,
    allow ? 'Allow once' : 'Decline',
  );
}

const lastAssistant = `const all = document.querySelectorAll('.chat-panel .chat-message.chat-assistant:not(.chat-live) .chat-text');
                       return all.length ? all[all.length - 1].textContent.trim() : null;`;

async function idle(driver) {
  await expectPage(driver, "return document.querySelector('.chat-live') === null && document.querySelector('#map-status')?.textContent.includes('card');", true, 'the end of the turn');
}

// ---- checks ----

const checks = [
  ['connecting the model and the tool access "ask"', async (app) => {
    await importDocument(app, doc);
    assert.ok((await invoke(app.driver, 'ai_connect', { provider: 'openai', key: 'sk-chat-test' })).ok, 'ai_connect');
    assert.ok((await invoke(app.driver, 'set_tool_access', { access: 'ask' })).ok, 'set_tool_access');
    await reload(app.driver);
    await expectPage(app.driver, "return !!document.querySelector('.reading-pane-source .reading-composer textarea');", true, 'the reading composer');
  }],

  ['an allowed edit changes the card: the approval names the tool and each call waits for it', async (app) => {
    const { driver } = app;
    await queueTurns([
      calls([['save_cards', { cards: [{ id: 'c1', title: null, body: 'Step 1, rewritten.', layerIcon: null }] }, 's1']]),
      calls([['finish_edit', { text: 'Rewrote step 1.' }, 'f1']]),
    ]);
    await typeAndSend(driver, '.reading-pane-source .reading-composer textarea', 'Update the card Step 1');
    await expectPage(driver, approvalName, 'save_cards', 'the approval of save_cards');
    const shown = await driver.executeScript(`const d = document.querySelector('dialog.tool-approval[open]');
      return [d.querySelector('.modal-title').textContent, d.querySelector('.tool-approval-action').textContent, d.querySelector('.tool-approval-call').textContent];`);
    assert.equal(shown[0], 'Allow this action?');
    assert.equal(shown[1], 'The model requests a change to the project diagram.');
    assert.match(shown[2], /^save_cards\n\{\n {2}"cards": \[/);
    assert.equal(await cardBody(driver, 'c1'), 'Step 1.', 'nothing is changed while the approval waits');
    await shot(driver, 'chat-approval-pending');
    await answerApproval(driver, 'save_cards', true);
    await answerApproval(driver, 'finish_edit', true);
    await expectPage(driver, lastAssistant, 'Rewrote step 1.', 'the answer of the edit');
    await idle(driver);
    assert.equal(await cardBody(driver, 'c1'), 'Step 1, rewritten.');
    const review = await driver.executeScript("return [...document.querySelectorAll('.chat-review')].map(b => b.textContent);");
    assert.deepEqual(review, ['Review changes']);
    await click(driver, '.chat-review');
    await expectPage(driver, "return document.querySelector('dialog.overlay-message-changes[open] .modal-title')?.textContent;", 'Changes in this message', 'the changes of the message');
    await expectPage(driver, "return document.querySelector('dialog.overlay-message-changes')?.textContent.includes('Step 1');", true, 'the changed card in the dialog');
    await driver.executeScript("document.querySelector('dialog.overlay-message-changes .modal-header button').click();");
    await expectPage(driver, "return document.querySelector('dialog[open]') === null;", true, 'the dialog closed');
  }],

  ['a declined edit leaves the card as it was', async (app) => {
    const { driver } = app;
    await queueTurns([
      calls([['save_cards', { cards: [{ id: 'c2', title: null, body: 'Changed.', layerIcon: null }] }, 's2']]),
      calls([['answer_in_chat', { text: 'Left it as it was.' }, 'a2']]),
    ]);
    await typeAndSend(driver, '.chat-panel-reading .chat-composer textarea', 'Update the card Step 2');
    await answerApproval(driver, 'save_cards', false);
    await expectPage(driver, lastAssistant, 'Left it as it was.', 'the answer after the refusal');
    await idle(driver);
    assert.equal(await cardBody(driver, 'c2'), 'Step 2.');
    const seen = await requests();
    const last = JSON.parse(seen[seen.length - 1].body).input;
    assert.ok(JSON.stringify(last).includes('The action was not approved'), 'the model is told of the refusal');
  }],

  ['Stop pauses the turn after the run is registered, Resume finishes it', async (app) => {
    const { driver } = app;
    // The first answer streams for some seconds, so the pause meets it mid-stream; the request is
    // made again on resume.
    const slow = { ...calls([['answer_in_chat', { text: `${'Slowly. '.repeat(60)}End.` }, 'slow']]), pieces: 20, chunk: 48, gap: 150 };
    await queueTurns([slow, calls([['answer_in_chat', { text: 'Resumed answer.' }, 'again']])]);
    await typeAndSend(driver, '.chat-panel-reading .chat-composer textarea', 'Tell me slowly');
    await click(driver, '.chat-panel-reading .chat-composer .chat-stop');
    await expectPage(driver, "return document.querySelector('.chat-live .chat-status')?.textContent;", 'Work paused', 'the paused status');
    // The last run's entries: its ready signal comes before its first phase change.
    const all = await driver.executeScript('return window.__pellumbraxAssistantTrace ?? [];');
    const run = all.filter((e) => e.startsWith('ready ')).pop().slice(6);
    const trace = all.filter((e) => e.endsWith(run) || e.includes(` ${run} `));
    assert.deepEqual(trace, [`ready ${run}`, `control ${run} paused`], 'control only after ready');
    await click(driver, '.chat-panel-reading .chat-composer .chat-resume');
    // The turn ends with the resumed request's answer, or, when the stream had already arrived
    // before the pause held it, with the streamed one; then the queued answer serves the next
    // message, so no turn is left over for the later checks.
    const ended = await waitFor(driver, "return document.querySelector('.chat-live') === null ? true : null;", { tries: 300 });
    assert.equal(ended, true, 'waited for the end of the resumed turn');
    const last = await driver.executeScript(lastAssistant);
    if (last !== 'Resumed answer.') {
      assert.ok(last.startsWith('Slowly.'), `the resumed turn ends with one of its answers: ${last}`);
      await typeAndSend(driver, '.chat-panel-reading .chat-composer textarea', 'And then?');
      await expectPage(driver, lastAssistant, 'Resumed answer.', 'the answer queued for the resumed request');
    }
    await idle(driver);
  }],

  ['a turn left paused when the page reloads is cancelled, and the next turn completes', async (app) => {
    const { driver } = app;
    // The answer stops after its first bytes and never ends, so the turn cannot finish before the
    // pause or while the page reloads.
    await queueTurns([{ ...calls([['answer_in_chat', { text: 'Never arrives.' }, 'stuck']]), fault: 'stall', faultAt: 8 }]);
    const before = (await requests()).length;
    const traced = await driver.executeScript('return (window.__pellumbraxAssistantTrace ?? []).length;');
    await typeAndSend(driver, '.chat-panel-reading .chat-composer textarea', 'Hold this turn');
    await waitForRequestCount(before + 1, 'the stalled model request');
    const run = await waitFor(driver, `const ready = (window.__pellumbraxAssistantTrace ?? []).slice(${traced}).find((e) => e.startsWith('ready '));
      return ready ? ready.slice(6) : null;`);
    assert.ok(run, 'waited for the stalled turn to be registered');
    await click(driver, '.chat-panel-reading .chat-composer .chat-stop');
    await expectPage(driver, "return document.querySelector('.chat-live .chat-status')?.textContent;", 'Work paused', 'the paused status');
    assert.equal(await driver.executeScript('return sessionStorage.getItem(arguments[0]);', 'pellumbrax.assistant-run'), run, 'the paused run is kept for the session');
    await reload(driver);
    await expectPage(driver, "return !!document.querySelector('.chat-panel-reading .chat-composer textarea');", true, 'the reading chat after the reload');
    await expectPage(driver, "return sessionStorage.getItem('pellumbrax.assistant-run');", null, 'the leftover run taken from the session');
    // Had the paused run kept the write lock, this turn would fail as busy.
    await queueTurns([calls([['answer_in_chat', { text: 'After the reload.' }, 'after']])]);
    await typeAndSend(driver, '.chat-panel-reading .chat-composer textarea', 'Are you free again?');
    await expectPage(driver, lastAssistant, 'After the reload.', 'the answer of the turn after the reload');
    await idle(driver);
    assert.equal(await driver.executeScript("return document.querySelector('.chat-failure');"), null, 'no failure is shown');
  }],

  ['a turn sends at most 20 messages, none interrupted, all but the last within 8,000 code points; 100 are stored', async (app) => {
    const { driver } = app;
    const long = 'é'.repeat(9000);
    const seeded = [];
    for (let i = 0; i < 148; i++) seeded.push({ id: i % 2 ? undefined : `u${i}`, role: i % 2 ? 'assistant' : 'user', text: `${i} ${long}` });
    seeded.push({ role: 'assistant', text: 'INTERRUPTED PART', interrupted: true });
    await driver.executeScript(
      `const index = JSON.parse(localStorage.getItem(arguments[0]));
       localStorage.setItem(arguments[0] + '.' + index.active, JSON.stringify(arguments[1]));`,
      indexKey,
      seeded,
    );
    await reload(driver);
    await expectPage(driver, "return !!document.querySelector('.chat-panel-reading');", true, 'the reading chat after the reload');
    const before = (await requests()).length;
    await queueTurns([calls([['answer_in_chat', { text: 'Answer forty.' }, 'a40']])]);
    await typeAndSend(driver, '.chat-panel-reading .chat-composer textarea', 'One more question');
    await expectPage(driver, lastAssistant, 'Answer forty.', 'the answer');
    await idle(driver);
    const conversation = conversationOf((await requests())[before]);
    assert.equal(conversation.length, 20);
    assert.ok(!conversation.some((m) => m.text.includes('INTERRUPTED')), 'no interrupted message is sent');
    for (const m of conversation.slice(0, -1)) assert.ok([...m.text].length <= 8000, `${[...m.text].length} code points`);
    assert.equal([...conversation[0].text].length, 8000);
    assert.deepEqual(conversation[19], { role: 'user', text: 'One more question' });
    const stored = await driver.executeScript(
      `const index = JSON.parse(localStorage.getItem(arguments[0]));
       return JSON.parse(localStorage.getItem(arguments[0] + '.' + index.active));`,
      indexKey,
    );
    assert.equal(stored.length, 100);
    assert.equal(stored[99].text, 'Answer forty.');
  }],

  ['a failed turn shows its error and Retry; the retry sends the unanswered message once', async (app) => {
    const { driver } = app;
    await queueTurns([{ status: 400, body: '{"error":{"message":"Bad request from the test"}}' }]);
    const before = (await requests()).length;
    await typeAndSend(driver, '.chat-panel-reading .chat-composer textarea', 'Will this fail?');
    await expectPage(driver, "return !!document.querySelector('.chat-failure .chat-error');", true, 'the failure under the transcript');
    await idle(driver);
    await queueTurns([calls([['answer_in_chat', { text: 'Second time lucky.' }, 'rt']])]);
    await driver.executeScript("[...document.querySelectorAll('.chat-failure button')].find(b => b.textContent === 'Retry').click();");
    await expectPage(driver, lastAssistant, 'Second time lucky.', 'the answer of the retry');
    await idle(driver);
    const seen = await requests();
    const again = conversationOf(seen[seen.length - 1]);
    assert.equal(again.filter((m) => m.text === 'Will this fail?').length, 1, 'the message is sent once');
    assert.ok(seen.length > before + 1);
    const users = await driver.executeScript("return [...document.querySelectorAll('.chat-panel-reading .chat-user')].filter(e => e.textContent === 'Will this fail?').length;");
    assert.equal(users, 1, 'the transcript holds the message once');
    assert.equal(await driver.executeScript("return document.querySelector('.chat-failure');"), null);
  }],

  ['signed out, the chat index is stored under the owner key and the chat survives a reload', async (app) => {
    const { driver } = app;
    const index = await driver.executeScript('return JSON.parse(localStorage.getItem(arguments[0]));', indexKey);
    assert.equal(index.active, 'initial');
    assert.equal(index.entries[0].title, 'Update the card Step 1');
    await reload(driver);
    await expectPage(driver, "return document.querySelector('.chat-tab-active .chat-tab-title')?.textContent;", 'Update the card Step 1', 'the active tab after the reload');
    await expectPage(driver, lastAssistant, 'Second time lucky.', 'the transcript after the reload');
    assert.deepEqual(await axeViolations(driver), []);
  }],

  ['the tool journal writes a local command as a shell line', async (app) => {
    const { driver } = app;
    const tools = [
      { id: 't1', name: 'read_cards', arguments: '{"ids":["c1"]}', result: '{"cards":[]}', failed: false },
      {
        id: 't2',
        name: 'run_local_command',
        arguments: JSON.stringify({ program: 'ls', args: ['-la', "it's"] }),
        result: '{"exitCode":0,"stderr":"","stdout":"total 0"}',
        failed: false,
        execution: { kind: 'linux' },
      },
      { id: 't3', name: 'find_cards', arguments: '{"query":"x"}', result: 'Invalid map tool arguments', failed: true },
    ];
    await driver.executeScript(
      `const index = JSON.parse(localStorage.getItem(arguments[0]));
       const key = arguments[0] + '.' + index.active;
       const list = JSON.parse(localStorage.getItem(key));
       list.push({ role: 'user', text: 'List the folder' }, { role: 'assistant', text: 'The folder is empty.', tools: arguments[1], progress: 'Listing the folder' });
       localStorage.setItem(key, JSON.stringify(list));`,
      indexKey,
      tools,
    );
    await reload(driver);
    await expectPage(driver, lastAssistant, 'The folder is empty.', 'the seeded answer');
    await driver.executeScript(
      `const journal = [...document.querySelectorAll('.chat-message .tool-journal')].pop();
       journal.open = true;
       journal.querySelectorAll('.tool-entry').forEach(e => (e.open = true));`,
    );
    const seen = await driver.executeScript(
      `const journal = [...document.querySelectorAll('.chat-message .tool-journal')].pop();
       return { title: journal.querySelector('summary').textContent,
                entries: [...journal.querySelectorAll('.tool-entry')].map(e => ({
                  summary: e.querySelector('summary').textContent,
                  command: e.querySelector('.tool-command code')?.textContent ?? null,
                  label: e.querySelector('.tool-label').textContent })) };`,
    );
    assert.equal(seen.title, 'Tool calls3');
    assert.equal(seen.entries[1].command, "ls -la 'it'\\''s'");
    assert.equal(seen.entries[1].summary, 'run_local_commandLinux · direct execution');
    assert.equal(seen.entries[1].label, 'Command');
    assert.equal(seen.entries[0].label, 'Call');
    assert.equal(seen.entries[2].summary, 'find_cardsFailedPellumbrax tool');
    await driver.executeScript("[...document.querySelectorAll('.chat-message .tool-journal')].pop().scrollIntoView({ block: 'center' });");
    await shot(driver, 'chat-tool-journal');
  }],

  ['closing a chat with messages asks first and keeps it restorable; Ctrl+Shift+T brings it back', async (app) => {
    const { driver } = app;
    await click(driver, '.chat-tabs .chat-new');
    await expectPage(driver, "return document.querySelector('.chat-tab-active .chat-tab-title')?.textContent;", 'New chat', 'the new chat');
    await driver.executeScript("document.querySelector('.chat-tab .chat-tab-close').click();");
    await expectPage(driver, "return document.querySelector('dialog.chat-close-confirm[open] .modal-title')?.textContent;", 'Close the “Update the card Step 1” tab?', 'the confirmation');
    const said = await driver.executeScript("return document.querySelector('dialog.chat-close-confirm p').textContent;");
    assert.equal(said, 'You can restore this chat with Ctrl+Shift+T within three days.');
    await driver.executeScript(
      "[...document.querySelectorAll('dialog.chat-close-confirm .modal-actions button')].find(b => b.textContent === 'Close tab').click();",
    );
    await expectPage(driver, "return document.querySelectorAll('.chat-tab').length;", 1, 'one open tab');
    await expectPage(driver, "return !!document.querySelector('.chat-recent');", true, 'the recently closed menu');
    // The one tab left is an empty chat, which opens on the start composer.
    await driver.executeScript("document.querySelector('.chat-composer textarea, .start-composer textarea').focus();");
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('t').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await expectPage(driver, "return document.querySelector('.chat-tab-active .chat-tab-title')?.textContent;", 'Update the card Step 1', 'the restored chat');
    await expectPage(driver, lastAssistant, 'The folder is empty.', 'its transcript');
  }],

  ['the map chat stands beside the canvas; a passage of a message is asked about with its quote', async (app) => {
    const { driver } = app;
    await click(driver, '.segmented button:nth-child(2)');
    // The map footer's toggle.
    await expectPage(driver, "return [...document.querySelectorAll('.status-actions button')].some(b => b.textContent === 'Map chat');", true, 'the map chat toggle in the map footer');
    await driver.executeScript(
      "[...document.querySelectorAll('.status-actions button')].find(b => b.textContent === 'Map chat').click();",
    );
    await expectPage(driver, "return document.querySelector('.chat-panel-scheme .chat-header h2')?.textContent;", 'Map chat', 'the map chat panel');
    await expectPage(driver, "return document.querySelector('.chat-panel-scheme textarea')?.placeholder;", 'Question or instruction for the map', 'the map prompt');
    await shot(driver, 'chat-map-panel');
    const before = (await requests()).length;
    await queueTurns([calls([['answer_in_chat', { text: 'It holds nothing.' }, 'pq']])]);
    await driver.executeScript(`
      const texts = document.querySelectorAll('.chat-panel-scheme .chat-assistant:not(.chat-live) .chat-text');
      const text = texts[texts.length - 1];
      const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
      let node; while ((node = walker.nextNode()) && !node.data.includes('folder')) {}
      const at = node.data.indexOf('folder');
      const range = document.createRange();
      range.setStart(node, at); range.setEnd(node, at + 6);
      const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);
      text.closest('.chat-transcript').dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));`);
    await expectPage(driver, "return !!document.querySelector('form.selection-question');", true, 'the question form over the message');
    await driver.executeScript(
      `const input = document.querySelector('form.selection-question input');
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'What is in it?');
       input.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await expectPage(driver, "return document.querySelector('form.selection-question button[type=submit]')?.getAttribute('aria-label');", 'Send question', 'the send button of a typed question');
    await driver.executeScript("document.querySelector('form.selection-question button[type=submit]').click();");
    await expectPage(driver, lastAssistant, 'It holds nothing.', 'the answer about the passage');
    await idle(driver);
    const conversation = conversationOf((await requests())[before]);
    assert.equal(conversation[conversation.length - 1].text, 'What is in it?\n\nSelected passage:\nfolder');
    await click(driver, '.segmented button:nth-child(1)');
  }],

  ['a turn that places the cards far apart shows the whole map again', async (app) => {
    const { driver } = app;
    const settled = "const c = document.querySelector('.map-canvas'); return c && !c.dataset.moving ? c.dataset.scale : null;";
    await click(driver, '.segmented button:nth-child(2)');
    await expectPage(driver, "return !!document.querySelector('.chat-panel-scheme .chat-composer textarea');", true, 'the map chat beside the canvas');
    await queueTurns([
      calls([['edit_diagram', {
        cards: [['root', 0, 0], ['c1', -4000, 2400], ['c2', 4000, 2400], ['c3', 0, 700]].map(([id, x, y]) => ({ id, title: null, body: null, icon: null, position: { x, y } })),
        relations: [],
        removeIds: [],
      }, 'ed']]),
      calls([['finish_edit', { text: 'Spread the cards.' }, 'fe']]),
    ]);
    await typeAndSend(driver, '.chat-panel-scheme .chat-composer textarea', 'Update the map');
    await answerApproval(driver, 'edit_diagram', true);
    await answerApproval(driver, 'finish_edit', true);
    await expectPage(driver, lastAssistant, 'Spread the cards.', 'the answer of the rearrangement');
    await idle(driver);
    const positions = (await invoke(driver, 'get_project', { id: PROJECT })).ok.project.cards.map((c) => c.position?.x ?? null);
    assert.deepEqual(positions, [0, -4000, 4000, 0], 'the cards have their new places');
    await new Promise((r) => setTimeout(r, 600));
    const afterTurn = await waitFor(driver, settled);
    await shot(driver, 'chat-changed-map-fitted');
    // "0" on the canvas shows the whole map: the turn left the camera there already.
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    await driver.actions().sendKeys('0').perform();
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(await waitFor(driver, settled), afterTurn, 'the scale of the whole map');
    await click(driver, '.segmented button:nth-child(1)');
  }],

  ['asking about the third of three equal words goes to the reading chat with the passage; back at the cards it stands where it was', async (app) => {
    const { driver } = app;
    await click(driver, '.chat-header .button');
    await expectPage(driver, "return !!document.querySelector('.reading-pane-source');", true, 'the cards again');
    // Open the words card in the reading trail.
    const saved = await invoke(driver, 'save_route', { id: PROJECT, route: ['root', 'c3'] });
    assert.ok(!('err' in saved), `save_route: ${saved.err}`);
    await reload(driver);
    await click(driver, '.chat-header .button');
    await expectPage(driver, "return !!document.querySelector('[data-turn=\"c3\"] .reading-text');", true, 'the words card');
    const before = (await requests()).length;
    await queueTurns([calls([['answer_in_chat', { text: 'The last alpha.' }, 'la']])]);
    // The third "alpha" and its distance from the top of its pane.
    const third = `const text = document.querySelector('.reading-pane:not(.reading-pane-closing) [data-turn="c3"] .reading-text');
      if (!text) return null;
      const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
      let node; while ((node = walker.nextNode()) && !node.data.includes('alpha beta')) {}
      const at = node.data.lastIndexOf('alpha');
      const range = document.createRange();
      range.setStart(node, at); range.setEnd(node, at + 5);`;
    const topOf = `${third} return Math.round(range.getBoundingClientRect().top - text.closest('.reading-scroll').getBoundingClientRect().top);`;
    const top = await driver.executeScript(topOf);
    await driver.executeScript(`${third}
      const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);
      text.closest('.reading-scroll').dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));`);
    await expectPage(driver, "return document.querySelector('form.selection-question')?.getAttribute('aria-label');", 'Question about selected text', 'the selection question form');
    await expectPage(driver, "return document.activeElement === document.querySelector('form.selection-question input');", true, 'the focused question field');
    await shot(driver, 'chat-selection-question');
    // Asked without a question of its own: an explanation of the passage, in the reading chat.
    await driver.executeScript("document.querySelector('form.selection-question button[type=submit]').click();");
    await expectPage(driver, lastAssistant, 'The last alpha.', 'the answer in the reading chat');
    await idle(driver);
    assert.equal(await driver.executeScript("return !!document.querySelector('.reading-chat') && !document.querySelector('.reading-pane');"), true, 'the reading chat in place of the cards');
    const conversation = conversationOf((await requests())[before]);
    assert.equal(conversation[conversation.length - 1].text, 'Explain selection\n\nSelected passage:\nalpha');
    // Back at the cards, the passage asked about stands where it stood.
    await click(driver, '.chat-header .button');
    await expectPage(driver, topOf, top, 'the third alpha at its place again');
  }],

  ['a passage selected in the focused canvas card goes to the map chat with the card and its quote', async (app) => {
    const { driver } = app;
    const saved = await invoke(driver, 'save_route', { id: PROJECT, route: ['root', 'c3'] });
    assert.ok(!('err' in saved), `save_route: ${saved.err}`);
    await reload(driver);
    await click(driver, '.segmented button:nth-child(2)');
    const body = '[data-card-id="c3"] .map-card-body[data-question-selectable="true"]';
    await expectPage(driver, `return !!document.querySelector('${body}');`, true, 'the unfolded words card on the canvas');
    const before = (await requests()).length;
    await queueTurns([calls([['answer_in_chat', { text: 'The second one.' }, 'cq']])]);
    await driver.executeScript(`
      const text = document.querySelector('${body}');
      const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
      let node; while ((node = walker.nextNode()) && !node.data.includes('alpha beta')) {}
      const at = node.data.indexOf('alpha', 1);
      const range = document.createRange();
      range.setStart(node, at); range.setEnd(node, at + 5);
      const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);`);
    // The selection is mirrored as it is made, before the button is released.
    const preview = `return typeof CSS.highlights === 'undefined' ? 'no highlights' :
      [CSS.highlights.has('selection-question-preview'), document.querySelector('[data-selection-preview]') === document.querySelector('${body}')].join(' ');`;
    await expectPage(driver, preview, 'true true', 'the selection preview on the card text');
    await driver.executeScript(`document.querySelector('${body}').dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));`);
    await expectPage(driver, "return document.querySelector('form.selection-question')?.getAttribute('aria-label');", 'Question about selected text', 'the question form beside the card text');
    await expectPage(driver, preview, 'true true', 'the selection preview while the form has the focus');
    await driver.executeScript(
      `const input = document.querySelector('form.selection-question input');
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Which alpha?');
       input.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await shot(driver, 'chat-canvas-card-question');
    await driver.executeScript("document.querySelector('form.selection-question button[type=submit]').click();");
    await expectPage(driver, lastAssistant, 'The second one.', 'the answer in the map chat');
    await idle(driver);
    const conversation = conversationOf((await requests())[before]);
    assert.equal(conversation[conversation.length - 1].text, 'Which alpha?\n\nSelected passage:\nalpha');
    await click(driver, '.segmented button:nth-child(1)');
  }],

  ['a running chat closed, reopened with Ctrl+Shift+T and resumed keeps its Work stopped record', async (app) => {
    const { driver } = app;
    await click(driver, '.chat-tabs .chat-new');
    await expectPage(driver, "return document.querySelector('.chat-tab-active .chat-tab-title')?.textContent;", 'New chat', 'the new chat');
    // An empty chat shows the start composer. The answer streams for some seconds, so the tab
    // closes while it runs.
    const composer = '.reading-chat .start-composer textarea';
    await expectPage(driver, `return document.querySelector('${composer}') instanceof HTMLTextAreaElement;`, true, 'the start composer of the new chat');
    const slow = { ...calls([['answer_in_chat', { text: `${'Slowly. '.repeat(80)}End.` }, 'closed']]), pieces: 40, chunk: 16, gap: 250 };
    await queueTurns([slow]);
    await typeAndSend(driver, composer, 'Explain it slowly');
    await expectPage(driver, "return (document.querySelector('.chat-live .chat-text')?.textContent ?? '').includes('Slowly.');", true, 'the answer streaming');
    await driver.executeScript("document.querySelector('.chat-tab-active .chat-tab-close').click();");
    await driver.executeScript(
      "[...document.querySelectorAll('dialog.chat-close-confirm[open] .modal-actions button')].find(b => b.textContent === 'Close tab').click();",
    );
    await expectPage(driver, "return document.querySelector('.chat-live') === null && !document.querySelector('dialog[open]');", true, 'the turn ended with its tab');
    await driver.executeScript("document.querySelector('.chat-composer textarea, .start-composer textarea').focus();");
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('t').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await expectPage(driver, "return document.querySelector('.chat-tab-active .chat-tab-title')?.textContent;", 'Explain it slowly', 'the reopened chat');
    const stopped = "return document.querySelector('.chat-panel-reading .chat-interrupted .chat-status')?.textContent ?? null;";
    await expectPage(driver, stopped, 'Work stopped', 'the record of the stopped turn');
    const before = (await requests()).length;
    await queueTurns([calls([['answer_in_chat', { text: 'Explained at last.' }, 'resumed']])]);
    await click(driver, '.chat-panel-reading .chat-composer .chat-resume');
    await expectPage(driver, lastAssistant, 'Explained at last.', 'the answer of the resumed turn');
    await idle(driver);
    await shot(driver, 'chat-resumed-after-reopening');
    await expectPage(driver, stopped, 'Work stopped', 'the record of the stopped turn after the resumed one');
    const conversation = conversationOf((await requests())[before]);
    assert.equal(conversation[conversation.length - 1].text, 'Explain it slowly');
    assert.equal(conversation.filter((m) => m.text.includes('Slowly.')).length, 0, 'the interrupted answer is not sent');
  }],

  ['the start screen of a new project shows its chat tabs above the start composer', async (app) => {
    const { driver } = app;
    await driver.executeScript(`[...document.querySelectorAll('button')].find(b => b.getAttribute('aria-label') === 'New project').click();`);
    await expectPage(driver, "return document.querySelector('.reading-chat [role=tablist]')?.getAttribute('aria-label') ?? null;", 'Chats in New project', 'the start screen chat tabs');
    await expectPage(driver, "return !!document.querySelector('.reading-chat .start-composer textarea');", true, 'the start composer under the tabs');
    await click(driver, '.chat-tabs .chat-new');
    await expectPage(driver, "return document.querySelectorAll('.reading-chat .chat-tab').length;", 2, 'a second start screen chat');
    await shot(driver, 'chat-start-screen-tabs');
    assert.deepEqual(await axeViolations(driver), []);
  }],
];

// Russian in the dark theme: the approval and the tool journal as they read there.
const russian = [
  ['the approval and the tool journal in Russian, dark theme', async (app) => {
    const { driver } = app;
    await importDocument(app, doc);
    assert.ok((await invoke(driver, 'ai_connect', { provider: 'openai', key: 'sk-chat-test' })).ok, 'ai_connect');
    assert.ok((await invoke(driver, 'set_tool_access', { access: 'ask' })).ok, 'set_tool_access');
    await driver.executeScript("localStorage.setItem('zembrook.theme', 'dark');");
    await reload(driver);
    await queueTurns([
      calls([['save_cards', { cards: [{ id: 'c2', title: null, body: 'Шаг 2, иначе.', layerIcon: null }] }, 'r1']]),
      calls([['answer_in_chat', { text: 'Оставил карточку как есть.' }, 'r2']]),
    ]);
    await typeAndSend(driver, '.reading-pane-source .reading-composer textarea', 'Обнови карточку шага 2');
    await expectPage(driver, approvalName, 'save_cards', 'the approval');
    const title = await driver.executeScript("return document.querySelector('dialog.tool-approval[open] .modal-title').textContent;");
    assert.equal(title, 'Разрешить действие?');
    await shot(driver, 'chat-approval-pending-ru-dark');
    await driver.executeScript(
      "[...document.querySelectorAll('dialog.tool-approval .modal-actions button')].find(b => b.textContent === 'Отклонить').click();",
    );
    await expectPage(driver, lastAssistant, 'Оставил карточку как есть.', 'the answer');
    await idle(driver).catch(() => {});
    await driver.executeScript(
      `const index = JSON.parse(localStorage.getItem(arguments[0]));
       const key = arguments[0] + '.' + index.active;
       const list = JSON.parse(localStorage.getItem(key));
       list.push({ role: 'user', text: 'Покажи папку' }, { role: 'assistant', text: 'Папка пуста.', progress: 'Смотрю папку', tools: [
         { id: 't1', name: 'run_local_command', arguments: JSON.stringify({ program: 'ls', args: ['-la', "it's"] }), result: 'итого 0', failed: false, execution: { kind: 'linux' } },
         { id: 't2', name: 'read_cards', arguments: '{"ids":["c1"]}', failed: false }] });
       localStorage.setItem(key, JSON.stringify(list));`,
      indexKey,
    );
    await reload(driver);
    await expectPage(driver, lastAssistant, 'Папка пуста.', 'the seeded answer');
    await driver.executeScript(
      `const journal = [...document.querySelectorAll('.chat-message .tool-journal')].pop();
       journal.open = true; journal.querySelectorAll('.tool-entry').forEach(e => (e.open = true));`,
    );
    const place = await driver.executeScript("return [...document.querySelectorAll('.chat-message .tool-journal')].pop().querySelector('.tool-place').textContent;");
    assert.equal(place, 'Linux · прямой запуск');
    await shot(driver, 'chat-tool-journal-ru-dark');
  }],
];

// Signed in: the chats go up to the account and come back from it.
const activeTab = "return document.querySelector('.chat-tab-active .chat-tab-title')?.textContent ?? null;";
const signedIn = [
  ['a chat uploaded to the account comes back after the window storage is cleared', async (app) => {
    const { driver } = app;
    await importDocument(app, doc);
    assert.ok((await invoke(driver, 'ai_connect', { provider: 'openai', key: 'sk-chat-test' })).ok, 'ai_connect');
    await reload(driver);
    await click(driver, '.account-badge');
    await expectPage(driver, "return document.querySelector('.account-badge .sidebar-button-text')?.textContent ?? null;", 'Ann Example', 'the profile name in the badge');
    await queueTurns([calls([['answer_in_chat', { text: 'Start with step 1.' }, 'a1']])]);
    await typeAndSend(driver, '.reading-pane-source .reading-composer textarea', 'Where do I start?');
    await expectPage(driver, lastAssistant, 'Start with step 1.', 'the answer');
    const saved = await waitForChatRequest('the chat saved', (r) => r.action === 'save' && r.title === 'Where do I start?');
    assert.equal(saved.accountId, 'u1');
    assert.equal(saved.projectId, PROJECT);
    assert.deepEqual(saved.messages.map((m) => [m.role, m.text]), [['user', 'Where do I start?'], ['assistant', 'Start with step 1.']]);
    await expectPage(driver, activeTab, 'Where do I start?', 'the tab titled by the question');
    await shot(driver, 'chat-signed-in-synced');

    // This device forgets its chats; the next pass brings the chat back from the account in
    // place of the untouched first chat.
    await driver.executeScript('localStorage.clear();');
    await reload(driver);
    await waitForChatRequest('the chat read back', (r) => r.action === 'read' && r.id === saved.id);
    await expectPage(driver, "return document.querySelectorAll('.chat-tab').length;", 1, 'one chat tab');
    await expectPage(driver, activeTab, 'Where do I start?', 'the downloaded chat as the active tab');
    await expectPage(driver, lastAssistant, 'Start with step 1.', 'the downloaded answer');
    const index = await driver.executeScript('return localStorage.getItem(arguments[0]);', `pellumbrax.project-chats.${JSON.stringify(['desktop', 'u1', PROJECT])}`);
    assert.equal(JSON.parse(index).entries[0].version, 1, 'the chat holds the service version');
    await shot(driver, 'chat-downloaded-after-clearing');
  }],

  ['removing the project asks the account service to remove its chats', async ({ driver }) => {
    await click(driver, `.library-entry[data-project=${PROJECT}] .library-actions`);
    await expectPage(driver, "return document.querySelector('.project-menu-item:nth-child(5)')?.textContent ?? null;", 'Remove', 'Remove in the project actions menu');
    await click(driver, '.project-menu-item:nth-child(5)');
    await expectPage(driver, "return !!document.querySelector('.project-dialog .dialog-text');", true, 'the removal dialog');
    await driver.executeScript(
      "[...document.querySelectorAll('.project-dialog .dialog-actions button')].find(b => b.textContent === 'Remove').click();",
    );
    const removal = await waitForChatRequest('the removal of the chats', (r) => r.action === 'removeProject');
    assert.deepEqual(removal, { action: 'removeProject', accountId: 'u1', projectId: PROJECT });
    const stored = await driver.executeScript('return localStorage.getItem(arguments[0]);', `pellumbrax.project-chats.${JSON.stringify(['desktop', 'u1', PROJECT])}`);
    assert.deepEqual(JSON.parse(stored), { active: 'initial', entries: [{ id: 'initial', title: '' }] });
  }],
];

const env = { LANG: 'C.UTF-8', LANGUAGE: '', PELLUMBRAX_ENDPOINTS: endpointsFile };
const status = await runLaunches([
  { name: 'assistant chat', env, checks },
  { name: 'assistant chat in Russian', env: { ...env, LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, checks: russian },
  {
    name: 'assistant chat signed in',
    env: { ...env, PELLUMBRAX_ENDPOINTS: signedInEndpoints, ...desktopEnv },
    checks: signedIn,
    onFailure: async ({ driver }) => {
      await shot(driver, 'chat-signed-in-failed');
      console.log(await driver.executeScript("return JSON.stringify(Object.fromEntries(Object.keys(localStorage).filter(k => k.includes('project-chats')).map(k => [k, localStorage.getItem(k).slice(0, 300)])));"));
      console.log(JSON.stringify((await chatRequests()).map((r) => [r.action, r.id, r.version])));
    },
  },
]);
// The provider's and the service's pipes would keep this process alive.
fake.kill('SIGTERM');
account.stdin.end();
process.exit(status);
