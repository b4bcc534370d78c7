// Starting and managing projects in the real window against the real back end and the scripted
// model provider: the first question typed into the start composer of the new-project draft
// creates the project and the assistant's answer shows in its chat; the folders dialog's
// "diagram" task on a project with two folders hands its template to the assistant; removing a
// project clears what the web view kept for it. Screenshots go to <build>/artifacts.
// Usage: node project.test.mjs <program> <fake-provider program>. Exit status 0 passed, 1 failed,
// 77 skipped.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program, fakeProgram] = await checkStart(import.meta.url, ['<program>', '<fake-provider program>']);

const { invoke, startStandIn, providerControls } = await import('./app.mjs');
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const { expectPage, click, shot, reload, documentOf, importDocument, axeViolations, runLaunches } = pageHelpers(program, artifacts);

// ---- the scripted provider ----

const scratch = mkdtempSync(join(tmpdir(), 'pb-project-test-'));
const endpointsFile = join(scratch, 'endpoints.json');
const scriptFile = join(scratch, 'script.json');
writeFileSync(scriptFile, JSON.stringify({ listings: { '/v1/models': { body: { data: [{ id: 'gpt-5.5' }] } } } }));
const { ready: { url: fakeUrl }, child: fake } = await startStandIn(fakeProgram, ['--endpoints', endpointsFile, scriptFile]);
process.once('exit', () => rmSync(scratch, { recursive: true, force: true }));

const { queueTurns, requests } = providerControls(fakeUrl);
const answer = (text, id) => ({ calls: [{ name: 'answer_in_chat', arguments: { text }, id }] });

async function typeInto(driver, selector, text) {
  await expectPage(driver, `return document.querySelector(${JSON.stringify(selector)}) instanceof HTMLTextAreaElement;`, true, selector);
  await driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     el.focus();
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    selector,
    text,
  );
  await expectPage(driver, `return document.querySelector(${JSON.stringify(selector)})?.value;`, text, `the typed text in ${selector}`);
}

const lastAssistant = `const all = document.querySelectorAll('.chat-panel .chat-message.chat-assistant:not(.chat-live) .chat-text');
                       return all.length ? all[all.length - 1].textContent.trim() : null;`;
const openId = "return document.querySelector('.library-entry-open')?.dataset.project ?? null;";

const DIAGRAM =
  'Build a separate diagram tree from the files in each selected folder. Show the main components with headings, icons and directed links.';

// ---- checks ----

const checks = [
  ['the first question in the start composer creates the project and the answer shows in its chat', async ({ driver }) => {
    assert.ok((await invoke(driver, 'ai_connect', { provider: 'openai', key: 'sk-project-test' })).ok, 'ai_connect');
    await reload(driver);
    await expectPage(driver, "return document.querySelector('.start-composer h2')?.textContent ?? null;", 'What would you like to study?', 'the start composer of the draft');
    // The draft has no folders yet: its sources panel leads to the folders dialog.
    await click(driver, '[data-sources-button]');
    await expectPage(driver, "return document.querySelector('.sources-panel .sources-empty p')?.textContent ?? null;", 'Add one or more folders to the project to browse its source files.', "the draft's empty sources panel");
    await shot(driver, 'project-draft-sources');
    await click(driver, '.sources-panel .sources-empty button');
    await expectPage(driver, "return document.querySelector('dialog.folders-dialog .modal-title')?.textContent ?? null;", 'Project folders', 'the folders dialog from the panel');
    await driver.executeScript("document.querySelector('dialog.folders-dialog .modal-header .icon-button')?.click();");
    await expectPage(driver, "return !!document.querySelector('dialog.folders-dialog');", false, 'the folders dialog closed');
    await click(driver, '[data-sources-button]');
    await expectPage(driver, "return !!document.querySelector('.sources-panel');", false, 'the panel closed');
    const field = '.start-composer textarea';
    await typeInto(driver, field, 'How does the parser work?');
    assert.equal(await driver.executeScript("return document.activeElement === document.querySelector('.start-composer textarea');"), true, 'the question field has the focus');
    await shot(driver, 'project-start-composer');
    assert.deepEqual(await axeViolations(driver, '.start-composer'), [], 'the start composer');
    await queueTurns([answer('The parser reads tokens.', 'a1')]);
    await driver.executeScript(
      "document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));",
      field,
    );
    await expectPage(driver, lastAssistant, 'The parser reads tokens.', "the assistant's answer in the new project's chat");
    const created = await driver.executeScript(openId);
    assert.ok(created, 'the new project is open');
    const list = (await invoke(driver, 'list_projects')).ok;
    assert.deepEqual(list.map((p) => p.id), [created], 'one project, the new one');
    const users = await driver.executeScript("return [...document.querySelectorAll('.chat-panel .chat-message.chat-user .chat-text')].map((e) => e.textContent.trim());");
    assert.deepEqual(users, ['How does the parser work?'], 'the question as the first message');
    const seen = await requests();
    assert.ok(seen.some((r) => r.body.includes('How does the parser work?')), 'the question reached the model');
    await shot(driver, 'project-first-answer');
  }],

  ['the diagram task on a project with two folders hands its template to the assistant', async (app) => {
    const { driver } = app;
    const paths = ['engine', 'client'].map((name) => {
      mkdirSync(join(scratch, name, 'src'), { recursive: true });
      writeFileSync(join(scratch, name, 'src', 'main.c'), 'int main(void) { return 0; }\n');
      return realpathSync(join(scratch, name));
    });
    const id = 'two-folders';
    await importDocument(app, documentOf(id, 'Two folders', 3));
    const bound = await invoke(driver, 'bind_repositories', { id, paths });
    assert.deepEqual(bound.ok?.folders?.map((f) => f.path), paths, JSON.stringify(bound.err ?? null));
    await reload(driver);
    await click(driver, `.library-entry[data-project="${id}"] .library-open`);
    await expectPage(driver, openId, id, 'the project with two folders open');
    await expectPage(driver, "return document.querySelector('.folders-button')?.textContent ?? null;", 'Project folders (2)', 'the folders button counting two');
    await click(driver, '.folders-button');
    await expectPage(driver, "return document.querySelector('dialog.folders-dialog .folders-count')?.textContent ?? null;", 'Selected 1 of 2', 'the first folder chosen');
    await click(driver, 'dialog.folders-dialog .folders-toggle');
    await driver.executeScript("[...document.querySelectorAll('dialog.folders-dialog .folders-tasks button')].find((b) => b.textContent === 'Diagram').click();");
    await expectPage(driver, "return document.querySelector('dialog.folders-dialog .folders-submit')?.textContent ?? null;", 'Build with AI', 'the build button');
    await expectPage(driver, "return document.querySelector('dialog.folders-dialog .folders-count')?.textContent ?? null;", 'Selected 2 of 2', 'both folders chosen');
    await shot(driver, 'project-folders-dialog-tasks');
    assert.deepEqual(await axeViolations(driver, 'dialog.folders-dialog'), [], 'the folders dialog');
    const before = (await requests()).length;
    await queueTurns([answer('Drew both trees.', 'd1')]);
    await click(driver, 'dialog.folders-dialog .folders-submit');
    await expectPage(driver, "return document.querySelector('dialog.folders-dialog') ? 'open' : 'closed';", 'closed', 'the dialog closed as the turn started');
    await expectPage(driver, lastAssistant, 'Drew both trees.', 'the answer to the diagram task');
    const sent = (await requests()).slice(before);
    assert.ok(sent.some((r) => r.body.includes(DIAGRAM)), 'the template, trimmed, reached the model');
    const user = await driver.executeScript("return [...document.querySelectorAll('.chat-panel .chat-message.chat-user .chat-text')].pop()?.textContent.trim() ?? null;");
    assert.equal(user, DIAGRAM);

    // The chat's scope button names the folders the task used and narrows them for the chat.
    await expectPage(driver, "return document.querySelector('.chat-panel .chat-scope')?.textContent ?? null;", 'engine, client', 'the scope button naming both folders');
    await click(driver, '.chat-panel .chat-scope');
    await expectPage(driver, "return document.querySelector('dialog.folders-dialog .modal-title')?.textContent ?? null;", 'Folders for AI', 'the scope variant');
    assert.equal(await driver.executeScript("return document.querySelector('dialog.folders-dialog .folders-tasks');"), null, 'no tasks in the scope variant');
    await driver.executeScript("document.querySelectorAll('dialog.folders-dialog .folders-only')[1].click();");
    await shot(driver, 'project-folders-scope');
    await click(driver, 'dialog.folders-dialog .folders-submit');
    await expectPage(driver, "return document.querySelector('.chat-panel .chat-scope')?.textContent ?? null;", 'client', 'the scope narrowed to the second folder');
  }],

  ['removing a project clears its sources, review and view state', async ({ driver }) => {
    const list = (await invoke(driver, 'list_projects')).ok;
    const target = list.find((p) => p.title === 'Two folders');
    assert.ok(target, 'the project with two folders is listed');
    const keys = {
      local: [`zembrook.source-review.${target.id}`, `zembrook.review.${target.id}`, `zembrook.review-selection.${target.id}`, `zembrook.reconstruction.${target.id}`, `zembrook.project-view.${target.id}`],
      session: [`zembrook.sources.${target.id}`, `zembrook.sources-selection.${target.id}`, `zembrook.review.activity.${target.id}`],
    };
    await driver.executeScript(
      `for (const k of arguments[0]) localStorage.setItem(k, '{}');
       for (const k of arguments[1]) sessionStorage.setItem(k, '{}');
       localStorage.setItem('zembrook.review.other', 'kept');`,
      keys.local,
      keys.session,
    );
    await click(driver, `.library-entry[data-project="${target.id}"] .library-actions`);
    await click(driver, '.project-menu [role="menuitem"]:nth-child(5)');
    await click(driver, '.project-dialog .button-danger');
    await expectPage(driver, "return document.querySelector('.notice')?.textContent.includes('Project removed from the library') ?? false;", true, 'the removal notice');
    const left = await driver.executeScript(
      `return [...arguments[0].filter((k) => localStorage.getItem(k) !== null), ...arguments[1].filter((k) => sessionStorage.getItem(k) !== null)];`,
      keys.local,
      keys.session,
    );
    assert.deepEqual(left, [], 'no key of the removed project is left');
    assert.equal(await driver.executeScript("return localStorage.getItem('zembrook.review.other');"), 'kept', "another project's key stays");
    const remaining = (await invoke(driver, 'list_projects')).ok.map((p) => p.id);
    assert.ok(!remaining.includes(target.id), 'the project is gone from the library');
    await expectPage(driver, openId, remaining[0], 'the first remaining project opened');
  }],
];

const env = { LANG: 'C.UTF-8', LANGUAGE: '', PELLUMBRAX_ENDPOINTS: endpointsFile };
const status = await runLaunches([{ name: 'projects', env, checks }]);
// The provider's pipes would keep this process alive.
fake.kill('SIGTERM');
process.exit(status);
