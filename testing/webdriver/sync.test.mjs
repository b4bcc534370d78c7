// Two programs side by side, each with its own data directory, against one account service: an
// edit made in the first reaches the second with its sync tick; two edits of one card, the second
// made while its program cannot reach the service, come back to the second as a conflict that its
// card versions dialog resolves; a map shared by link opens view-only for a second account.
// Sign-ins run through the stand-in browser. Screenshots go to <build>/artifacts.
// Usage: node sync.test.mjs <program> <account-service> <browser>.
// Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program, accountProgram, browserProgram] = await checkStart(import.meta.url, ['<program>', '<account-service>', '<browser>']);

const { waitFor, invoke, startStandIn, browserDesktop } = await import('./app.mjs');
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const { expectPage, click, shot, axeViolations, documentOf, importDocument, runLaunches } = pageHelpers(program, artifacts);

// ---- the account service with two accounts ----

const work = mkdtempSync(join(tmpdir(), 'pb-sync-'));
const { ready: service } = await startStandIn(accountProgram, [
  '--user', 'u1', 'Ann Example', 'ann@example.com',
  '--user', 'u2', 'Bob Example', 'bob@example.com',
]);
const endpointsFile = join(work, 'endpoints.json');
writeFileSync(endpointsFile, JSON.stringify({ 'account-api': service.api, 'account-web': service.web }));
const origin = new URL(service.web).origin;

async function control(path, body) {
  const r = await fetch(`${origin}/__fake/${path}`, { method: 'POST', body: JSON.stringify(body) });
  assert.ok(r.ok, `the account service took ${path} ${JSON.stringify(body)}`);
}
const seen = async () => (await fetch(`${origin}/__fake/requests`)).json();
// The sessions the service has seen, in the order of their first request.
async function sessions() {
  const out = [];
  for (const r of await seen()) if (r.authorization.startsWith('Bearer ') && !out.includes(r.authorization)) out.push(r.authorization);
  return out.map((a) => a.slice(7));
}
async function revision(token) {
  const r = await fetch(`${service.api}v1/sync/revision`, { headers: { authorization: `Bearer ${token}` } });
  return (await r.json()).cursor;
}
// Cuts one program's session off from synchronising (both the revision check and the exchange),
// or lets it through again.
async function offline(token, cut) {
  for (const path of ['/api/v1/sync', '/api/v1/sync/revision'])
    await control('fail', { path, token, status: cut ? 503 : 0, body: '{"error":"DOWN"}' });
}

// Each program on a desktop of its own, so each keeps its own data directory.
const launchEnv = (name) => ({
  LANG: 'C.UTF-8',
  LANGUAGE: '',
  PELLUMBRAX_ENDPOINTS: endpointsFile,
  ...browserDesktop(join(work, name), browserProgram, program),
});

// ---- helpers ----

async function signIn(driver, name) {
  await click(driver, '.account-badge');
  await expectPage(driver, "return document.querySelector('.account-badge .sidebar-button-text')?.textContent ?? null;", name, `${name} in the badge`);
}

async function openFromLibrary(driver, id) {
  await click(driver, `.library-entry[data-project="${id}"] .library-open`, 150);
  await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project ?? null;", id, `${id} open`);
}

async function toDiagram(driver) {
  await click(driver, '.segmented button:nth-child(2)');
  await expectPage(driver, "return !!document.querySelector('.map-board');", true, 'the map board');
}

const cardText = (id) => `return document.querySelector('.map-card[data-card-id="${id}"] .map-card-body, .map-card[data-card-id="${id}"]')?.textContent ?? null;`;

// Edits a card's body in the in-place editor, as a person types it.
async function editBody(driver, id, text) {
  await click(driver, `.map-card[data-card-id="${id}"] .map-card-focus`);
  await click(driver, `.map-card[data-card-id="${id}"] .map-card-actions .map-card-edit`);
  await expectPage(driver, "return !!document.querySelector('.map-card-editor[contenteditable]');", true, 'the editor');
  await driver.executeScript(
    `const area = document.querySelector('.map-card-editing .map-card-editor');
     area.focus();
     area.querySelector('p').textContent = arguments[0];
     area.dispatchEvent(new InputEvent('input', { bubbles: true }));`,
    text,
  );
  await click(driver, '.map-card-editing .button-primary');
  await expectPage(driver, "return !!document.querySelector('.map-card-editing');", false, 'the editor closed after saving');
}

const bodyOf = async (driver, project, card) =>
  (await invoke(driver, 'get_project', { id: project })).ok?.project.cards.find((c) => c.id === card)?.body ?? null;

async function syncNow(driver) {
  const button = '.sidebar-footer .sidebar-button:has(.lucide-refresh-cw)';
  await expectPage(driver, `return document.querySelector(${JSON.stringify(button)})?.disabled ?? null;`, false, 'the sync button ready');
  await click(driver, button);
}

// Waits for `script` in the page to return `expected`, for up to `seconds`: longer than a sync tick.
async function eventually(driver, script, expected, what, seconds = 30) {
  await expectPage(driver, script, expected, what, seconds * 10);
}

// ---- launches ----

let firstToken;
let secondToken;

const launches = [
  {
    name: 'two programs, one account',
    envs: [launchEnv('first'), launchEnv('second')],
    onFailure: (apps) => failed(apps, 'sync-failed'),
    checks: [
      ['both sign in to one account through the browser, each as a session of its own', async ([first, second]) => {
        await signIn(first.driver, 'Ann Example');
        [firstToken] = (await sessions()).slice(-1);
        await signIn(second.driver, 'Ann Example');
        const all = await sessions();
        secondToken = all[all.length - 1];
        assert.notEqual(secondToken, firstToken, 'two sessions');
      }],
      ['a map and an edit made in the first appear in the second after its sync tick', async ([first, second]) => {
        await importDocument(first, documentOf('notes', 'Field notes', 3));
        await expectPage(first.driver, "return document.querySelector('.workspace-name')?.textContent ?? null;", 'Field notes', 'the map open in the first');
        await syncNow(first.driver);
        await eventually(second.driver, "return document.querySelector('.library-entry[data-project=notes]') ? true : null;", true, 'the map in the second library');
        await openFromLibrary(second.driver, 'notes');
        await toDiagram(second.driver);
        await click(second.driver, '.map-card[data-card-id="c1"] .map-card-focus');

        await toDiagram(first.driver);
        const before = await revision(firstToken);
        await editBody(first.driver, 'c1', 'Measured the river at dawn.');
        await syncNow(first.driver);
        const moved = await waitForRevision(firstToken, before);
        assert.ok(moved > before, 'the service took the first program\'s edit');
        await eventually(second.driver, `return document.querySelector('.map-card[data-card-id="c1"]')?.textContent.includes('Measured the river at dawn.') ?? null;`, true, 'the edit in the second');
        assert.equal(await bodyOf(second.driver, 'notes', 'c1'), 'Measured the river at dawn.', 'the second stored the edit');
        await shot(second.driver, 'sync-second-shows-edit');
      }],
      ['while a card is edited in the second, synchronisation, the mode switch and the history wait; the edit arrives once it closes', async ([first, second]) => {
        const { driver } = second;
        await click(driver, '.map-card[data-card-id="c2"] .map-card-focus');
        await click(driver, '.map-card[data-card-id="c2"] .map-card-actions .map-card-edit');
        await expectPage(driver, "return !!document.querySelector('.map-card-editing');", true, 'the editor in the second');
        const disabled = await driver.executeScript(`return [
          document.querySelector('.sidebar-footer .sidebar-button:has(.lucide-refresh-cw)')?.disabled ?? null,
          ...[...document.querySelectorAll('.segmented button')].map((b) => b.disabled),
          document.querySelector('.top-bar [aria-label="Project change history"]')?.disabled ?? null];`);
        assert.deepEqual(disabled, [true, true, true, true], 'the sync button, Chat, Diagram and the history button');
        await shot(second.driver, 'sync-editing-holds');
        const before = await revision(firstToken);
        await editBody(first.driver, 'c2', 'Counted the herons.');
        await syncNow(first.driver);
        assert.ok((await waitForRevision(firstToken, before)) > before, 'the service took the first program\'s edit');
        // Two sync ticks pass; the second takes nothing under the open editor.
        await new Promise((r) => setTimeout(r, 11000));
        assert.equal(await bodyOf(driver, 'notes', 'c2'), 'Step 2.', 'nothing synchronised while the card is edited');
        await click(driver, '.map-card-editing .map-card-actions .button:not(.button-primary)');
        await eventually(driver, `return document.querySelector('.map-card[data-card-id="c2"]')?.textContent.includes('Counted the herons.') ?? null;`, true, 'the edit in the second once the editor closed');
      }],
      ['an edit made offline in the second meets the first\'s edit as a conflict; choosing the other version resolves it', async ([first, second]) => {
        await offline(secondToken, true);
        await editBody(second.driver, 'c1', 'The river was high after the rain.');
        await eventually(second.driver, "return document.querySelector('.sidebar-footer')?.textContent.includes('Sync unavailable') ? true : null;", true, 'the second unable to sync', 20);

        const before = await revision(firstToken);
        await editBody(first.driver, 'c1', 'The river was low and clear.');
        await syncNow(first.driver);
        assert.ok((await waitForRevision(firstToken, before)) > before, 'the service took the first program\'s edit');

        await offline(secondToken, false);
        await eventually(second.driver, "return document.querySelector('.conflicts-button .count')?.textContent ?? null;", '1', 'one conflict in the top bar');
        assert.equal(await bodyOf(second.driver, 'notes', 'c1'), 'The river was low and clear.', 'the second holds the service\'s version');
        await click(second.driver, '.conflicts-button');
        await expectPage(second.driver, "return document.querySelectorAll('.versions-conflict').length;", 1, 'the conflict in the dialog');
        const sides = await second.driver.executeScript(
          "return [...document.querySelectorAll('.versions-conflict .versions-pair section')].map(s => [s.querySelector('h4').textContent, s.textContent.slice(s.querySelector('h4').textContent.length)]);",
        );
        assert.deepEqual(sides, [
          ['Current version', 'The river was low and clear.'],
          ['Alternative version', 'The river was high after the rain.'],
        ]);
        assert.deepEqual(await axeViolations(second.driver, '.modal'), [], 'the card versions dialog');
        await shot(second.driver, 'sync-conflicts-dialog');

        await click(second.driver, '.versions-conflict .versions-choose');
        await expectPage(second.driver, "return document.querySelectorAll('.versions-conflict').length;", 0, 'the conflict list emptied');
        assert.equal(await bodyOf(second.driver, 'notes', 'c1'), 'The river was high after the rain.', 'the chosen version stored');
        assert.deepEqual((await invoke(second.driver, 'list_conflicts', { id: 'notes' })).ok, [], 'no conflict left');
        await click(second.driver, '.modal-header .icon-button');
        await expectPage(second.driver, "return !!document.querySelector('.conflicts-button');", false, 'no conflicts button');
        await expectPage(second.driver, `return document.querySelector('.map-card[data-card-id="c1"]')?.textContent.includes('The river was high after the rain.') ?? null;`, true, 'the card shows the chosen version');
        // The resolution travels on: the first takes the chosen version with its own tick.
        await eventually(first.driver, `return document.querySelector('.map-card[data-card-id="c1"]')?.textContent.includes('The river was high after the rain.') ?? null;`, true, 'the chosen version in the first', 45);
      }],
    ],
  },
  {
    name: 'a map shared by link, a second account',
    envs: [launchEnv('owner'), launchEnv('member')],
    onFailure: (apps) => failed(apps, 'sync-shared-failed'),
    checks: [
      ['the share dialog makes a view link; the second account sees the map view-only', async ([owner, member]) => {
        await control('sign-in-as', { user: 'u1' });
        await signIn(owner.driver, 'Ann Example');
        await control('sign-in-as', { user: 'u2' });
        await signIn(member.driver, 'Bob Example');

        await importDocument(owner, documentOf('atlas', 'River atlas', 3));
        await expectPage(owner.driver, "return document.querySelector('.workspace-name')?.textContent ?? null;", 'River atlas', 'the map open');
        await click(owner.driver, '.library-entry[data-project=atlas] .library-actions');
        await click(owner.driver, '.project-menu-item:nth-child(2)');
        await expectPage(owner.driver, "return document.querySelector('.overlay-share .share-title')?.textContent ?? null;", 'River atlas', 'the share dialog');
        assert.equal(await owner.driver.executeScript("return document.querySelector('.share-edit input').checked;"), false, 'viewing only');
        await click(owner.driver, '.overlay-share button[type=submit]');
        const address = await waitFor(owner.driver, "return document.querySelector('.overlay-share .share-field input')?.value ?? null;", { tries: 300 });
        assert.ok(typeof address === 'string' && address.startsWith(`${service.web}p/`), `the share address: ${address}`);
        const code = address.slice(`${service.web}p/`.length);
        // The second person opens the address and joins at the service's page.
        const joined = await fetch(`${service.api}v1/project-links/${code}/join`, {
          method: 'POST',
          headers: { authorization: `Bearer ${service.tokens.u2}`, 'content-type': 'application/json' },
          body: '{}',
        });
        assert.equal(joined.status, 200, 'the second account joined');
        const linkId = `link-${(await joined.json()).id}`;
        await click(owner.driver, '.overlay-share .modal-header .icon-button');

        await eventually(member.driver, `return document.querySelector('.library-entry[data-project="${linkId}"]') ? true : null;`, true, 'the shared map in the second library');
        await openFromLibrary(member.driver, linkId);
        await expectPage(member.driver, "return document.querySelector('.workspace-name')?.textContent ?? null;", 'River atlas', 'the shared map open');
        assert.equal((await invoke(member.driver, 'get_project', { id: linkId })).ok.access, 'view', 'stored with view access');
        await toDiagram(member.driver);
        await click(member.driver, '.map-card[data-card-id="c1"] .map-card-focus');
        const editing = await member.driver.executeScript(
          "return [...document.querySelectorAll('.map-card-actions .button, .map-card-actions .map-card-edit, .map-card-actions .map-card-research')].map(b => b.getAttribute('aria-label') ?? b.textContent);",
        );
        assert.deepEqual(editing, [], 'no card can be edited');
        await shot(member.driver, 'sync-shared-view-only');
        await click(member.driver, `.library-entry[data-project="${linkId}"] .library-actions`);
        const menu = await member.driver.executeScript(
          "return [...document.querySelectorAll('.project-menu-item')].map(b => [b.textContent, b.disabled]);",
        );
        assert.deepEqual(menu.find(([label]) => label === 'Share')?.[1], true, `sharing it on is disabled: ${JSON.stringify(menu)}`);
      }],
    ],
  },
];

// After a failed check: a picture of each window and the service's last sync exchanges.
async function failed(apps, name) {
  for (const [i, app] of apps.entries()) await shot(app.driver, `${name}-${i + 1}`);
  const sessionsSeen = await sessions();
  for (const [i, app] of apps.entries())
    console.log(`# program ${i + 1}: ${JSON.stringify((await invoke(app.driver, 'get_project', { id: 'notes' })).ok?.project.cards.map((c) => c.body))}`);
  for (const r of (await seen()).filter((r) => r.path === '/api/v1/sync' && r.body.includes('"projectId"')).slice(-6))
    console.log(`# sync of session ${sessionsSeen.indexOf(r.authorization.slice(7)) + 1}: ${r.body}`);
}

async function waitForRevision(token, before) {
  for (let i = 0; i < 150; i++) {
    const now = await revision(token);
    if (now > before) return now;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`waited 15 s for the service's revision to pass ${before}`);
}

const only = process.env.PB_ONLY;
process.exit(await runLaunches(only ? launches.filter((l) => l.name.includes(only)) : launches));
