// The study operations in the real window against the real back end and the scripted model
// provider: a research through its dialog with the progress panel's translated stages and the
// closing notice, a regeneration from the card inspector, and a refresh after a cited file
// changed on disk (the changed-source check marking the card and bringing the Refresh button).
// Usage: node study.test.mjs <program> <fake-provider program>. Exit status 0 passed, 1 failed,
// 77 skipped. Screenshots go to <build>/artifacts.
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
const { expectPage, textOf, click, shot, reload, importDocument, axeViolations, runLaunches } = pageHelpers(program, artifacts);

// ---- the scripted provider ----

const scratch = mkdtempSync(join(tmpdir(), 'pb-study-test-'));
const endpointsFile = join(scratch, 'endpoints.json');
const scriptFile = join(scratch, 'script.json');
writeFileSync(scriptFile, JSON.stringify({ listings: { '/v1/models': { body: { data: [{ id: 'gpt-5.5' }] } } } }));
const { ready: { url: fakeUrl }, child: fake } = await startStandIn(fakeProgram, ['--endpoints', endpointsFile, scriptFile]);
process.once('exit', () => rmSync(scratch, { recursive: true, force: true }));

const { queueTurns, requests } = providerControls(fakeUrl);
const modelRequests = async () => (await requests()).filter((r) => r.method === 'POST' && !r.path.startsWith('/__fake'));

// ---- the folder the project studies ----

const folder = join(scratch, 'engine');
mkdirSync(join(folder, 'src'), { recursive: true });
const MAIN = 'src/main.c';
const lines = (first) => [first, 'int main(void) {', '  start_engine();', '  return 0;', '}', ''].join('\n');
writeFileSync(join(folder, MAIN), lines('#include "engine.h"'));
const cite = (startLine, endLine) => ({ path: MAIN, startLine, endLine });
const item = (id, parentId, layerTitle, body, sources) => ({
  id,
  title: `Title ${id}`,
  layerTitle,
  layerIcon: 'explanation',
  parentId,
  parentMention: null,
  step: null,
  body,
  sources,
  dependsOn: [],
});

const projectId = 'study';
// The card the research adds below the root, which the later checks regenerate and refresh.
const cardId = 'entry';
const STAGE = 'The model is gathering material for the answer';

const checks = [
  ['a research through its dialog shows the progress panel in English and then the closing notice', async ({ driver }) => {
    await queueTurns([
      // Paced, so that the panel stays on the model's stage while the reply streams.
      {
        calls: [
          { name: 'report_progress', arguments: { percent: 20, message: 'Reading the entry point' } },
          { name: 'read_sources', arguments: { files: [cite(1, 5)] } },
        ],
        chunk: 40,
        gap: 120,
      },
      { calls: [{ name: 'save_cards', arguments: { cards: [item(cardId, 'root', 'Entry point', 'How the engine starts.', [cite(1, 4)])] } }] },
    ]);
    // Every status line the panel shows, as it changes.
    await driver.executeScript(`
      window.__statuses = [];
      new MutationObserver(() => {
        const s = document.querySelector('.progress-status span')?.textContent;
        if (s && window.__statuses.at(-1) !== s) window.__statuses.push(s);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await click(driver, '.research-button');
    await expectPage(driver, "return !!document.querySelector('.study-dialog textarea');", true, 'the research dialog');
    await driver.findElement({ css: '.study-dialog textarea' }).sendKeys('How does the engine start?');
    await click(driver, '.study-dialog button[type=submit]');
    await expectPage(driver, textOf('.progress-status span'), STAGE, 'the stage of the model reading', 200);
    await expectPage(driver, "return document.querySelector('.study-dialog .modal-header .icon-button') ? 'closable' : 'fixed';", 'fixed', 'no close button while it runs');
    assert.deepEqual(await axeViolations(driver), [], 'the research dialog with its progress');
    await shot(driver, 'study-research-progress-en-dark');
    await expectPage(driver, textOf('.notice-text'), 'Cards added — 1', 'the closing notice', 300);
    await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'the dialog closed');
    const statuses = await driver.executeScript('return window.__statuses;');
    console.log(`# research stages shown: ${JSON.stringify(statuses)}`);
    assert.ok(statuses.length >= 2, JSON.stringify(statuses));
    assert.ok(statuses.every((s) => !/[А-Яа-яЁё]/.test(s)), `every stage in English: ${JSON.stringify(statuses)}`);
    const sent = await modelRequests();
    assert.equal(sent.length, 2, 'two model requests');
    assert.ok(sent[0].body.includes('How does the engine start?'), 'the question reached the model');
    const stored = (await invoke(driver, 'get_project', { id: projectId })).ok;
    const added = stored.project.cards.find((c) => c.id === cardId);
    assert.equal(added.sources[0].path, MAIN);
    assert.ok(added.sources[0].sha256, 'the cited file carries its digest');
    // The trail follows the new card.
    assert.deepEqual(stored.route, ['root', cardId]);
  }],
  ['a regeneration from the inspector sends the note and ends in “Card updated”', async ({ driver }) => {
    await click(driver, '.segmented button:nth-child(2)');
    await expectPage(driver, "return !!document.querySelector('.status-actions');", true, 'the map');
    await driver.executeScript(
      "const b = document.querySelector('.status-actions > button[aria-pressed]:last-child'); if (b.getAttribute('aria-pressed') !== 'true') b.click();",
    );
    await click(driver, '.card-details [data-row="regeneration"]');
    await expectPage(driver, "return !!document.querySelector('.regenerate-dialog textarea');", true, 'the regeneration dialog');
    await expectPage(driver, "return document.activeElement?.tagName ?? null;", 'TEXTAREA', 'the note focused');
    await expectPage(driver, "return document.querySelector('.regenerate-dialog input[type=range]').disabled;", true, 'the depth slider of a card without children disabled');
    await expectPage(driver, textOf('.regenerate-dialog .study-reach'), 'Cards to update — 1', 'one card to update');
    await driver.findElement({ css: '.regenerate-dialog textarea' }).sendKeys('Mention the return value');
    assert.deepEqual(await axeViolations(driver), [], 'the regeneration dialog');
    await shot(driver, 'study-regenerate-en-dark');
    await queueTurns([{ text: JSON.stringify({ cards: [{ id: cardId, title: 'Start-up', body: 'The engine starts and returns 0.', layerIcon: 'explanation' }] }) }]);
    const before = (await modelRequests()).length;
    await click(driver, '.regenerate-dialog button[type=submit]');
    await expectPage(driver, textOf('.notice-text'), 'Card updated', 'the regeneration notice', 300);
    const sent = (await modelRequests()).slice(before);
    assert.equal(sent.length, 1, 'one model request');
    assert.ok(sent[0].body.includes('Mention the return value'), 'the note reached the model');
    const stored = (await invoke(driver, 'get_project', { id: projectId })).ok;
    assert.equal(stored.project.cards.find((c) => c.id === cardId).body, 'The engine starts and returns 0.');
  }],
  ['the focused card\'s Regenerate runs at once; a right click opens its options', async ({ driver }) => {
    const quick = `[data-card-id="${cardId}"] .map-card-actions button[title="Right-click to open options"]`;
    await expectPage(driver, `return document.querySelector('${quick}')?.textContent ?? null;`, 'Regenerate', 'the Regenerate action on the focused card');
    await shot(driver, 'study-card-regenerate-en-dark');
    await queueTurns([{ text: JSON.stringify({ cards: [{ id: cardId, title: 'Start-up', body: 'The engine starts, returns 0 and logs.', layerIcon: 'explanation' }] }) }]);
    const before = (await modelRequests()).length;
    await click(driver, quick);
    // The earlier notice may still stand, so the card's new body is what is waited for.
    await expectPage(driver, `return document.querySelector('[data-card-id="${cardId}"] .map-card-body')?.textContent ?? null;`, 'The engine starts, returns 0 and logs.', 'the regenerated body on the canvas', 300);
    await expectPage(driver, textOf('.notice-text'), 'Card updated', 'the notice of the quick regeneration');
    const sent = (await modelRequests()).slice(before);
    assert.equal(sent.length, 1, 'one model request');
    const stored = (await invoke(driver, 'get_project', { id: projectId })).ok;
    assert.equal(stored.project.cards.find((c) => c.id === cardId).body, 'The engine starts, returns 0 and logs.');
    await driver.executeScript(`document.querySelector('${quick}').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));`);
    await expectPage(driver, "return !!document.querySelector('.regenerate-dialog textarea');", true, 'the regeneration dialog from a right click');
    assert.equal((await modelRequests()).length, before + 1, 'nothing sent by the right click');
    await driver.executeScript("[...document.querySelectorAll('.regenerate-dialog button')].find((b) => b.textContent === 'Cancel').click();");
    await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'the dialog closed');
  }],
  ['a cited file changed on disk marks the card and brings the Refresh button; a failed refresh shows its details', async ({ driver }) => {
    await expectPage(driver, "return document.querySelector('.refresh-button') ? 'shown' : 'none';", 'none', 'no Refresh button before the change');
    writeFileSync(join(folder, MAIN), lines('#include "engine2.h"'));
    // The check runs again with a recheck when the window gains the focus.
    await driver.executeScript("window.dispatchEvent(new Event('focus'));");
    await expectPage(driver, "return !!document.querySelector('.refresh-button');", true, 'the Refresh button', 200);
    await expectPage(driver, `return !!document.querySelector('[data-card-id="${cardId}"] .stale-mark');`, true, 'the card marked on the canvas');
    await expectPage(driver, "return document.querySelector('.refresh-button').title;", 'Refresh project', 'the button title');
    await queueTurns([{ status: 500, body: JSON.stringify({ error: { message: 'down' } }) }]);
    await click(driver, '.refresh-button');
    // The model failed on the card: the result stays open with the failure under Details.
    await expectPage(driver, textOf('.refresh-dialog .refresh-summary'), 'Checked 2 · updated 0 · links adjusted 0', 'the refresh result', 300);
    await expectPage(driver, textOf('.refresh-dialog .modal-title'), 'Project refresh', 'the result title');
    await expectPage(driver, "return document.querySelector('.refresh-dialog details')?.open ?? null;", false, 'the details collapsed');
    const errors = await driver.executeScript("return [...document.querySelectorAll('.refresh-dialog details li')].map((li) => li.textContent);");
    console.log(`# refresh errors shown: ${JSON.stringify(errors)}`);
    assert.equal(errors.length, 1, JSON.stringify(errors));
    assert.ok(errors[0].startsWith('Start-up'), `the failure names the card: ${errors[0]}`);
    assert.deepEqual(await axeViolations(driver), [], 'the refresh result');
    await shot(driver, 'study-refresh-result-en-dark');
    await click(driver, '.refresh-dialog details summary');
    await shot(driver, 'study-refresh-details-en-dark');
    await driver.executeScript("document.querySelector('.refresh-dialog .dialog-actions .button-primary').click();");
    await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'the result dismissed');
  }],
  ['the research dialog of a project with nine folders starts on the first in a searchable choice', async (app) => {
    const { driver } = app;
    const paths = Array.from({ length: 9 }, (_, i) => {
      const path = join(scratch, `part${i + 1}`);
      mkdirSync(path, { recursive: true });
      return realpathSync(path);
    });
    const id = 'nine-folders';
    await importDocument(app, { schemaVersion: 1, projectId: id, title: 'Nine folders', rootCardId: 'root', cards: [{ id: 'root', title: 'Parts', body: 'Overview.' }] });
    const bound = await invoke(driver, 'bind_repositories', { id, paths });
    assert.ok(bound.ok, JSON.stringify(bound));
    await reload(driver);
    await click(driver, `.library-entry[data-project="${id}"] .library-open`);
    await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project ?? null;", id, 'the project of nine folders open');
    await click(driver, '.research-button');
    await expectPage(driver, textOf('.study-dialog .study-folder-choice'), 'part1', 'the choice on the first folder');
    await click(driver, '.study-dialog .study-folder-choice');
    await expectPage(driver, "return document.querySelectorAll('.dropdown-popup [role=option]').length;", 9, 'the nine folders listed');
    const search = '.dropdown-popup input[aria-label="Search options"]';
    await expectPage(driver, `return !!document.querySelector('${search}');`, true, 'the search field of the choice');
    await driver.findElement({ css: search }).sendKeys('part7');
    await expectPage(driver, "return [...document.querySelectorAll('.dropdown-popup [role=option] .dropdown-option-label')].map((o) => o.textContent).join(' ');", 'part7', 'only the searched folder');
    await shot(driver, 'study-research-folders-en-dark');
    await click(driver, '.dropdown-popup [role=option]');
    await expectPage(driver, textOf('.study-dialog .study-folder-choice'), 'part7', 'the searched folder chosen');
    await driver.executeScript("[...document.querySelectorAll('.study-dialog button')].find((b) => b.textContent === 'Cancel').click();");
    await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'the dialog cancelled');
  }],
];

const status = await runLaunches([
  {
    name: 'study',
    checks,
    env: { LANG: 'C.UTF-8', LANGUAGE: '', PELLUMBRAX_ENDPOINTS: endpointsFile },
    setup: async (app) => {
      const { driver } = app;
      await driver.executeScript("localStorage.setItem('quorvane.language', 'en'); localStorage.setItem('zembrook.theme', 'dark');");
      const connected = await invoke(driver, 'ai_connect', { provider: 'openai', key: 'sk-study' });
      assert.ok(connected.ok, JSON.stringify(connected));
      const chosen = await invoke(driver, 'set_model', { provider: 'openai', model: 'gpt-5.5' });
      assert.ok(chosen.ok, JSON.stringify(chosen));
      await importDocument(app, { schemaVersion: 1, projectId, title: 'Engine', rootCardId: 'root', cards: [{ id: 'root', title: 'Engine', body: 'Overview.' }] });
      const bound = await invoke(driver, 'bind_repositories', { id: projectId, paths: [realpathSync(folder)] });
      assert.ok(bound.ok, JSON.stringify(bound));
      await reload(driver);
      await click(driver, `.library-entry[data-project="${projectId}"] .library-open`);
      await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project ?? null;", projectId, 'the project open');
    },
  },
]);
process.exit(status);
