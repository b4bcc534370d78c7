// Cards and reading mode in the real window against the real back end: the trail as stored
// (81 cards, back, forward), the in-place editor (an icon-only edit, a heading too long), the
// card search in both languages, the card details panel, the reading view in one and two panes,
// axe-core and the keyboard. Screenshots go to <build>/artifacts (and PB_SHOTS when set).
// Usage: node cards.test.mjs <program> (PB_ONLY=<text> runs the launches whose name holds it).
// Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program] = await checkStart(import.meta.url, ['<program>']);

const { invoke } = await import('./app.mjs');
const { By, Key } = (await import('selenium-webdriver')).default;
const { pageHelpers } = await import('./page.mjs');
const { showcase } = await import('../../frontend/src/features/reading/showcase.fixture.js');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const { expectPage, textOf, statusCount, click, shot, documentOf, importDocument, axeViolations, tabThrough, runLaunches } =
  pageHelpers(program, artifacts);

// ---- helpers ----

async function storedRoute(driver, id, expected) {
  let route;
  for (let i = 0; i < 100; i++) {
    route = (await invoke(driver, 'get_project', { id })).ok?.route;
    if (JSON.stringify(route) === JSON.stringify(expected)) return route;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(route, expected, `waited for the stored route of ${id}`);
  return route;
}

const openOnBoard = (driver, id) =>
  click(driver, `.map-card[data-card-id="${id}"] .map-card-focus`);

async function toDiagram(driver) {
  await click(driver, '.segmented button:nth-child(2)');
  await expectPage(driver, "return !!document.querySelector('.map-board');", true, 'the map board');
}

async function toReading(driver) {
  await click(driver, '.segmented button:nth-child(1)');
  await expectPage(driver, "return !!document.querySelector('.reading-pane-source');", true, 'the reading view');
}

// Sets a form control's value as typing would, so the view hears it.
async function setValue(driver, selector, value) {
  await driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));`,
    selector,
    value,
  );
}

// ---- checks, grouped by launch ----

const launches = [];
const launch = (name, env, checks) => launches.push({ name, env, checks });

launch('English, trail', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['opening 81 distinct cards of a 100-card map stores the first id and the last 79', async (app) => {
    const { driver } = app;
    await importDocument(app, documentOf('hundred', 'Hundred', 100));
    await expectPage(driver, statusCount, '100 cards', 'the 100-card map opened');
    await toDiagram(driver);
    for (let i = 1; i <= 80; i++) await openOnBoard(driver, `c${i}`);
    const expected = ['root', ...Array.from({ length: 79 }, (_, i) => `c${i + 2}`)];
    await storedRoute(driver, 'hundred', expected);
  }],
  ['back on [a, b, c] gives forward [c]; opening d then gives [a, b, d] and no forward step', async (app) => {
    const { driver } = app;
    await importDocument(app, documentOf('steps', 'Steps', 6));
    await expectPage(driver, statusCount, '6 cards', 'the map opened');
    await toDiagram(driver);
    await openOnBoard(driver, 'c1');
    await openOnBoard(driver, 'c2');
    await storedRoute(driver, 'steps', ['root', 'c1', 'c2']);
    await click(driver, '.top-bar button[aria-label="Go back"]');
    await storedRoute(driver, 'steps', ['root', 'c1']);
    await expectPage(driver, "return document.querySelector('.top-bar button[aria-label=\"Go forward\"]').disabled;", false, 'forward enabled');
    await click(driver, '.top-bar button[aria-label="Go forward"]');
    await storedRoute(driver, 'steps', ['root', 'c1', 'c2']);
    await click(driver, '.top-bar button[aria-label="Go back"]');
    await storedRoute(driver, 'steps', ['root', 'c1']);
    await openOnBoard(driver, 'c3');
    await storedRoute(driver, 'steps', ['root', 'c1', 'c3']);
    await expectPage(driver, "return document.querySelector('.top-bar button[aria-label=\"Go forward\"]').disabled;", true, 'forward disabled');
    // The study path of the diagram names the root "Project map" and jumps back.
    await expectPage(driver, "return [...document.querySelectorAll('.top-bar .study-path li')].map(l => l.textContent).join('|');", 'Project map|Step 1|Step 3', 'the study path');
    await click(driver, '.top-bar .study-path li:first-child button');
    await storedRoute(driver, 'steps', ['root']);
  }],
]);

launch('English, editor', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['an icon-only edit stores the body byte for byte; a 161-character heading is refused and nothing is stored', async (app) => {
    const { driver } = app;
    const body = 'Some *emphasis*, a [link](card:c1)  \nand a line break.\n\n- one\n- two\n\n```\ncode  \n```\n\nTrailing   spaces   ';
    await importDocument(app, documentOf('editing', 'Editing', 3, { body, layerIcon: 'service' }));
    await expectPage(driver, statusCount, '3 cards', 'the map opened');
    await toDiagram(driver);
    const before = (await invoke(driver, 'get_project', { id: 'editing' })).ok;
    // The map opens on its root, not focused: a click on the card focuses it and shows its row.
    await click(driver, '.map-card[data-card-id="root"] .map-card-focus');
    await click(driver, '.map-card[data-card-id="root"] .map-card-actions .map-card-edit');
    await expectPage(driver, "return !!document.querySelector('.map-card-editor[contenteditable]');", true, 'the editor');
    assert.deepEqual(await axeViolations(driver), [], 'the card editor');
    // The icon picker searched as a person finds one among 64, with real presses on the map,
    // which must not take them for panning.
    await (await driver.findElement(By.css('.map-card-editing .card-icon-picker'))).click();
    await expectPage(driver, "return !!document.querySelector('.dropdown-popup .dropdown-search');", true, 'the icon list with its search field');
    await (await driver.findElement(By.css('.dropdown-popup .dropdown-search'))).sendKeys('datab');
    await expectPage(driver, "return [...document.querySelectorAll('.dropdown-popup [role=option]')].map((o) => o.textContent + ':' + o.querySelector('[data-icon]')?.dataset.icon).join(' | ');", 'Database:database', 'the one match with its pictogram');
    await shot(driver, 'cards-icon-picker');
    await (await driver.findElement(By.css('.dropdown-popup [role=option]'))).click();
    await expectPage(driver, "return document.querySelector('.map-card-editing .card-icon-picker [data-icon]')?.dataset.icon ?? null;", 'database', 'the chosen icon on the trigger');
    await click(driver, '.map-card-editing .button-primary');
    await expectPage(driver, "return !!document.querySelector('.map-card-editing');", false, 'the editor closed after saving');
    const after = (await invoke(driver, 'get_project', { id: 'editing' })).ok;
    const root = after.project.cards.find((c) => c.id === 'root');
    assert.equal(root.layerIcon, 'database');
    assert.equal(root.body, before.project.cards.find((c) => c.id === 'root').body);
    assert.equal(root.body, body);
    assert.equal(root.title, 'Editing');
    await expectPage(driver, "return document.querySelector('.map-card[data-card-id=\"root\"] [data-icon]')?.dataset.icon;", 'database', 'the new icon drawn');

    await click(driver, '.map-card[data-card-id="root"] .map-card-actions .map-card-edit');
    await setValue(driver, '.map-card-title-field', 'x'.repeat(161));
    await click(driver, '.map-card-editing .button-primary');
    await expectPage(driver, textOf('.map-card-error'), 'Enter a title of up to 160 characters. The body can contain up to 12,000 characters.', 'the validation text');
    await expectPage(driver, "return !!document.querySelector('.map-card-editing');", true, 'the editor still open');
    assert.deepEqual((await invoke(driver, 'get_project', { id: 'editing' })).ok.project, after.project, 'nothing stored');
    await shot(driver, 'cards-editor-refused');
    await click(driver, '.map-card-editing .map-card-actions .button:not(.button-primary)');
    await expectPage(driver, "return !!document.querySelector('.map-card-editing');", false, 'the edit discarded');
  }],
  ['an edited body is stored as Markdown converted from the rendering', async (app) => {
    const { driver } = app;
    await click(driver, '.map-card[data-card-id="c1"] .map-card-focus');
    await click(driver, '.map-card[data-card-id="c1"] .map-card-actions .map-card-edit');
    await driver.executeScript(
      `const area = document.querySelector('.map-card-editing .map-card-editor');
       area.focus();
       const strong = document.createElement('strong'); strong.textContent = 'bold';
       area.querySelector('p').append(' and ', strong);`,
    );
    await click(driver, '.map-card-editing .button-primary');
    await expectPage(driver, "return !!document.querySelector('.map-card-editing');", false, 'saved');
    const card = (await invoke(driver, 'get_project', { id: 'editing' })).ok.project.cards.find((c) => c.id === 'c1');
    assert.equal(card.body, 'Step 1. and **bold**');
  }],
]);

// After the search step above: the Store card is open on the canvas of the showcase map
// (root → http, store → q1, events).
async function searchSelection(app) {
  const { driver } = app;
  const field = 'dialog[open] input[type=search]';
  const listed = "return [...document.querySelectorAll('.search-result')].map(b => b.dataset.card).join(',');";
  const summary = "return document.querySelector('.map-selection-summary')?.textContent ?? null;";
  const rowButton = (id, cls) => `return [...document.querySelectorAll('.search-result')].find((b) => b.dataset.card === ${JSON.stringify(id)})?.closest('li').querySelector('${cls}') ?? null;`;
  const ctrlF = async () => {
    await driver.executeScript('document.activeElement?.blur();');
    await driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
  };
  await ctrlF();
  await expectPage(driver, textOf('dialog[open] .modal-title'), 'Find a card', 'the search dialog');
  await driver.findElement({ css: field }).sendKeys('events');
  await expectPage(driver, "return document.querySelector('.search-result')?.dataset.card;", 'events', 'the Events card first');
  await driver.findElement({ css: field }).sendKeys(Key.chord(Key.SHIFT, Key.ENTER));
  await expectPage(driver, summary, 'Selected — 1 card', 'Shift+Enter in the field selected it');
  await expectPage(driver, "return document.querySelector('.search-select')?.getAttribute('aria-pressed');", 'true', 'its select button pressed');
  await click(driver, 'dialog[open] .search-field .icon-button');
  await driver.findElement({ css: field }).sendKeys('store');
  await expectPage(driver, "return document.querySelector('.search-result')?.dataset.card;", 'store', 'Store first');
  await driver.findElement({ css: field }).sendKeys(Key.chord(Key.ALT, Key.SHIFT, Key.ENTER));
  await expectPage(driver, summary, 'Selected — 3 cards', 'Alt+Shift+Enter added the Store branch');
  await click(driver, 'dialog[open] .search-field .icon-button');
  await expectPage(driver, "return document.querySelector('.search-scope')?.textContent;", 'All cardsSelected cards 3', 'the scope buttons');
  await click(driver, '.search-scope button:last-child');
  await expectPage(driver, listed, 'store,events,q1', 'only the selected cards, in map order');
  await click(driver, '.search-scope button:first-child');
  await expectPage(driver, "return [...document.querySelectorAll('.search-select[aria-pressed=true]')].length;", 3, 'the selected results pressed');
  await shot(driver, 'cards-search-selection');
  // A plain press on the root's branch button replaces the selection by the whole map; a
  // Shift-click on a result takes one card out again.
  const branch = await driver.executeScript(rowButton('root', '.search-branch'));
  assert.equal(await branch.getAttribute('aria-label'), 'Select branch “Order service” (Alt+Enter)');
  await branch.click();
  await expectPage(driver, summary, 'Selected — 5 cards', 'the whole branch of the root');
  const http = await driver.executeScript("return [...document.querySelectorAll('.search-result')].find((b) => b.dataset.card === 'http');");
  await driver.actions().keyDown(Key.SHIFT).click(http).keyUp(Key.SHIFT).perform();
  await expectPage(driver, summary, 'Selected — 4 cards', 'Shift-click deselected HTTP entry');
  assert.equal(await driver.executeScript("return !!document.querySelector('dialog[open].card-search');"), true, 'toggling keeps the dialog open');
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await expectPage(driver, "return !!document.querySelector('dialog[open]');", false, 'the dialog closed');
  await expectPage(driver, summary, 'Selected — 4 cards', 'the selection kept');

  // Choosing a connection target: the source left out, the recent cards kept, the found card
  // becomes the target; meanwhile Ctrl+F opens nothing over the link form.
  await click(driver, `.status-actions button[aria-label="Show entire map"]`);
  await driver.executeScript(`document.querySelector('.canvas-card[data-card-id="events"] .canvas-card-tool[aria-label$="Connect to a card"]').click();`);
  await expectPage(driver, "return !!document.querySelector('.canvas-pick-banner');", true, 'the pick banner');
  await click(driver, '.canvas-pick-banner .button');
  await expectPage(driver, textOf('dialog[open] .modal-title'), 'Find a connection target', 'the target search');
  await expectPage(driver, listed, 'store,root,http,q1', 'the recent card first, without the source');
  assert.equal(await driver.executeScript("return document.querySelectorAll('.search-select, .search-branch, .search-scope').length;"), 0, 'nothing to select while choosing a target');
  await shot(driver, 'cards-search-target');
  await driver.findElement({ css: field }).sendKeys('http', Key.ENTER);
  await expectPage(driver, "return document.querySelector('form.canvas-link-form h2')?.textContent ?? null;", 'Edit connection', 'the link form');
  await expectPage(driver, "return document.querySelector('.canvas-link-form [aria-label^=\"Choose a different card\"]')?.getAttribute('aria-label');", 'Choose a different card instead of “Routing”', 'HTTP entry (its layer: Routing) is the target');
  await ctrlF();
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(await driver.executeScript("return !!document.querySelector('dialog[open]');"), false, 'no search over the link form');
  await driver.findElement({ css: '.canvas-link-form input' }).sendKeys(Key.ESCAPE);
  await expectPage(driver, "return document.querySelector('form.canvas-link-form') ? 'open' : 'closed';", 'closed', 'the form closed');
}

for (const [language, env, word, caption] of [
  ['Russian', { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, 'транзакции', 'Найти карточку'],
  ['English', { LANG: 'C.UTF-8', LANGUAGE: '' }, 'SQLite', 'Find a card'],
]) {
  const ru = language === 'Russian';
  launch(`${language}, search`, env, [
    ['card search finds a card by a word of its body', async (app) => {
      const { driver } = app;
      const doc = showcase(ru);
      await importDocument(app, doc);
      await expectPage(driver, statusCount, ru ? '5 карточек' : '5 cards', 'the map opened');
      await toDiagram(driver);
      await driver.executeScript("document.querySelector('.map-board').focus(); document.activeElement.blur();");
      await driver.actions().keyDown(Key.CONTROL).sendKeys('f').keyUp(Key.CONTROL).perform();
      await expectPage(driver, "return document.querySelector('dialog[open] .modal-title')?.textContent;", caption, 'the search dialog');
      await driver.findElement({ css: 'dialog[open] input[type=search]' }).sendKeys(word);
      await expectPage(driver, "return [...document.querySelectorAll('.search-result')].map(b => b.dataset.card).join(',');", 'store', 'the result');
      assert.ok((await driver.executeScript(textOf('.search-result-snippet'))).includes(word));
      assert.deepEqual(await axeViolations(driver), [], 'the search dialog');
      await shot(driver, `cards-search-${ru ? 'ru' : 'en'}`);
      await driver.findElement({ css: 'dialog[open] input[type=search]' }).sendKeys(Key.ENTER);
      await storedRoute(driver, doc.projectId, ['root', 'store']);
    }],
    ...(ru ? [] : [['the card search selects cards and branches, looks among the selected ones, and finds a connection target', searchSelection]]),
  ]);
  launch(`${language}, details`, env, [
    ['the details panel lists the sources, links and relations that get_project has', async (app) => {
      const { driver } = app;
      const doc = showcase(ru);
      await importDocument(app, doc);
      await expectPage(driver, statusCount, ru ? '5 карточек' : '5 cards', 'the map opened');
      await toDiagram(driver);
      await openOnBoard(driver, 'store');
      await storedRoute(driver, doc.projectId, ['root', 'store']);

      await click(driver, '.status-actions > button[aria-pressed]:last-child');
      await expectPage(driver, "return !!document.querySelector('.card-details');", true, 'the details panel');
      const stored = (await invoke(driver, 'get_project', { id: doc.projectId })).ok.project;
      const store = stored.cards.find((c) => c.id === 'store');
      const expected = [
        ...stored.cards.filter((c) => c.origin?.parentId === 'store').map((c) => c.id),
        ...(store.relations ?? []).map((r) => r.target),
        ...stored.cards.filter((c) => c.relations?.some((r) => r.target === 'store')).map((c) => c.id),
      ];
      const listed = await driver.executeScript("return [...document.querySelectorAll('[data-list=connections] [data-card]')].map(b => b.dataset.card);");
      assert.deepEqual(listed, [...new Set(expected)]);
      const paths = await driver.executeScript("return [...document.querySelectorAll('[data-list=sources] [data-path]')].map(b => b.dataset.path);");
      assert.deepEqual(paths, store.sources.map((s) => s.path));
      await expectPage(driver, textOf('[data-list=sources] .details-lines'), ru ? 'строки 20–64' : 'lines 20–64', 'the line range');
      assert.deepEqual(await axeViolations(driver), [], 'the map with the details panel');
      await shot(driver, `cards-details-${ru ? 'ru' : 'en'}`);
      // A connection row opens its card, and the panel follows the active card.
      await click(driver, '[data-list=connections] [data-card="events"]');
      await storedRoute(driver, doc.projectId, ['root', 'store', 'events']);
      await expectPage(driver, textOf('.card-details-title'), ru ? 'События' : 'Events', 'the panel on the new card');
    }],
  ]);
}

for (const [language, env] of [
  ['Russian', { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }],
  ['English', { LANG: 'C.UTF-8', LANGUAGE: '' }],
]) {
  const ru = language === 'Russian';
  const tag = ru ? 'ru' : 'en';
  launch(`${language}, reading`, env, [
    ['the reading view in one pane, with its related cards', async (app) => {
      const { driver } = app;
      const doc = showcase(ru);
      await importDocument(app, doc);
      await expectPage(driver, statusCount, ru ? '5 карточек' : '5 cards', 'the map opened');
      await toReading(driver);
      await expectPage(driver, "return document.querySelectorAll('.reading-pane').length;", 1, 'one pane');
      await expectPage(driver, "return [...document.querySelectorAll('.reading-related .next-card')].map(b => b.textContent).join('|');", ru ? 'Маршрутизация' : 'Routing', 'the related card not linked from the body');
      for (const theme of ['light', 'dark']) {
        await driver.executeScript(`document.documentElement.dataset.theme = '${theme}';`);
        await shot(driver, `cards-reading-one-${tag}-${theme}`);
      }
    }],
  ]);
  launch(`${language}, reading in two panes`, env, [
    ['a link from the main text opens the answer pane with the thread of the card and its question', async (app) => {
      const { driver } = app;
      const doc = showcase(ru);
      await importDocument(app, doc);
      await expectPage(driver, statusCount, ru ? '5 карточек' : '5 cards', 'the map opened');
      await toReading(driver);
      // A link in the main text opens the answer pane beside it.
      await click(driver, '.reading-pane-source a.inline-link[data-card="store"]');
      await expectPage(driver, "return document.querySelectorAll('.reading-pane').length;", 2, 'two panes');
      await storedRoute(driver, doc.projectId, ['root', 'store']);
      // The store's thread holds its follow-up question: two turns, the question shown above it.
      await expectPage(driver, "return [...document.querySelectorAll('.reading-pane-answer [data-turn]')].map(t => t.dataset.turn).join(',');", 'store,q1', 'the thread in the answer pane');
      await expectPage(driver, textOf('.reading-pane-answer [data-turn="q1"] .reading-question'), ru ? 'Зачем писать всё в одной транзакции?' : 'Why write both in one transaction?', 'the question row');
      assert.deepEqual(await axeViolations(driver), [], 'the reading view in two panes');
      // A reload would start a new entry route, so the theme is switched in place.
      for (const theme of ['dark', 'light']) {
        await driver.executeScript(`document.documentElement.dataset.theme = '${theme}';`);
        await shot(driver, `cards-reading-two-${tag}-${theme}`);
      }
      // The study path in the navigation bar: the root by the project's title, then the thread.
      await expectPage(driver, "return [...document.querySelectorAll('.reading-nav .study-path li')].map(l => l.textContent).join('|');", ru ? 'Сервис заказов|Хранилище' : 'Order service|Store', 'the reading study path');
      // Scrolled down to the follow-up question, the study path ends at it; scrolled back, at the store.
      const path = "return [...document.querySelectorAll('.reading-nav .study-path li')].map(l => l.textContent).join('|');";
      const scrollTo = (pane, id) => driver.executeScript(
        `const box = document.querySelector('.reading-pane-${pane} .reading-scroll');
         const at = id => box.querySelector('[data-turn="' + id + '"]').getBoundingClientRect().top - box.getBoundingClientRect().top;
         box.scrollTop += at(arguments[0]);
         return Math.round(at(arguments[0]));`, id);
      assert.equal(await scrollTo('answer', 'q1'), 0, 'the follow-up question scrolled to the top of the pane');
      const q1 = await driver.executeScript("return document.querySelector('.reading-pane-answer [data-turn=\"q1\"] .reading-title').textContent;");
      await expectPage(driver, path, `${ru ? 'Сервис заказов|Хранилище' : 'Order service|Store'}|${q1}`, 'the study path at the question in view');
      await shot(driver, `cards-reading-scrolled-${tag}`);
      await scrollTo('answer', 'store');
      await expectPage(driver, path, ru ? 'Сервис заказов|Хранилище' : 'Order service|Store', 'the study path at the store again');
    }],
    ['a pane that changes role slides in from where it was; the answer pane closing stays in place, inert', async ({ driver }) => {
      const doc = showcase(ru);
      // What the panes were asked to animate, and whether a closing pane stood inert.
      await driver.executeScript(`
        window.__panes = { slides: [], closing: [] };
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (frames, options) {
          if (this.classList.contains('reading-pane'))
            window.__panes.slides.push([this.classList.contains('reading-pane-answer') ? 'answer' : 'source', this.dataset.thread, frames[0].transform, options.duration].join(' '));
          return animate.call(this, frames, options);
        };
        new MutationObserver(() => {
          const pane = document.querySelector('.reading-pane-closing');
          if (pane) window.__panes.closing.push([pane.dataset.thread, pane.inert, document.querySelectorAll('.reading-pane').length].join(' '));
        }).observe(document.body, { subtree: true, childList: true, attributes: true });`);
      const slides = "const s = window.__panes.slides; window.__panes.slides = []; return s.join('|');";
      // From the main text to the routing card, then its link to the store: the routing card
      // moves into the source pane, coming from the right.
      await click(driver, '.reading-pane-source .reading-related .next-card');
      await storedRoute(driver, doc.projectId, ['root', 'http']);
      assert.equal(await driver.executeScript(slides), '', 'a new answer pane does not slide');
      await click(driver, '.reading-pane-answer a.inline-link[data-card="store"]');
      await storedRoute(driver, doc.projectId, ['root', 'http', 'store']);
      await expectPage(driver, "return document.querySelector('.reading-pane-source')?.dataset.thread ?? null;", 'http', 'the routing card in the source pane');
      assert.equal(await driver.executeScript(slides), 'source http translateX(100%) 220', 'the slide from the right');
      await shot(driver, `cards-reading-moved-${tag}`);
      // Back: the routing card is the answer again, coming from the left.
      await click(driver, `.reading-nav button[aria-label="${ru ? 'На шаг назад' : 'Go back'}"]`);
      await storedRoute(driver, doc.projectId, ['root', 'http']);
      await expectPage(driver, "return document.querySelector('.reading-pane-answer')?.dataset.thread ?? null;", 'http', 'the routing card in the answer pane');
      assert.equal(await driver.executeScript(slides), 'answer http translateX(-100%) 220', 'the slide from the left');
      // Return to the text: the answer pane stays, inert, until its column has closed.
      await click(driver, '.reading-pane-bar .button');
      await storedRoute(driver, doc.projectId, ['root']);
      await expectPage(driver, "return document.querySelectorAll('.reading-pane').length;", 1, 'one pane after the closing');
      const closing = await driver.executeScript('return [...new Set(window.__panes.closing)].join(\'|\');');
      assert.equal(closing, 'http true 2', 'the closing pane, inert beside the main text');
    }],
  ]);
  launch(`${language}, reading composer and keyboard`, env, [
    ['return to the text closes the answer pane', async (app) => {
      const { driver } = app;
      const doc = showcase(ru);
      await importDocument(app, doc);
      await expectPage(driver, statusCount, ru ? '5 карточек' : '5 cards', 'the map opened');
      await toReading(driver);
      await click(driver, '.reading-pane-source a.inline-link[data-card="store"]');
      await expectPage(driver, "return document.querySelectorAll('.reading-pane').length;", 2, 'two panes');
      // Return to the text closes the answer pane.
      await click(driver, '.reading-pane-bar .button');
      await storedRoute(driver, doc.projectId, ['root']);
      await expectPage(driver, "return document.querySelectorAll('.reading-pane').length;", 1, 'one pane again');
    }],
    ['a follow-up question goes to the back end; its failure is shown under the composer and the text stays', async ({ driver }) => {
      const composer = '.reading-pane-source .reading-composer';
      const connected = await driver.executeScript(`return !!document.querySelector('${composer} textarea');`);
      if (!connected) {
        // Without a connected model the composer offers the connection instead.
        await expectPage(driver, `return !!document.querySelector('${composer}-connect button');`, true, 'the connect button');
        return;
      }
      await driver.findElement({ css: `${composer} textarea` }).sendKeys('Why SQLite?', Key.ENTER);
      await expectPage(driver, `return !!document.querySelector('${composer} .reading-error')?.textContent;`, true, 'the failure under the composer');
      assert.equal(await driver.executeScript(`return document.querySelector('${composer} textarea').value;`), 'Why SQLite?');
    }],
    ['the reading view works with the keyboard, with a visible focus', async ({ driver }) => {
      await driver.executeScript("document.querySelector('.reading-nav button').focus();");
      const seen = await tabThrough(driver, 8);
      assert.ok(seen.length >= 4, JSON.stringify(seen));
      for (const s of seen) assert.ok(s.ring, `no visible focus on ${JSON.stringify(s)}`);
      await driver.executeScript("document.querySelector('.reading-related .next-card').focus();");
      await driver.actions().sendKeys(Key.ENTER).perform();
      await expectPage(driver, "return document.querySelectorAll('.reading-pane').length;", 2, 'the related card opened by Enter');
    }],
  ]);
}

const only = process.env.PB_ONLY;
const status = await runLaunches(only ? launches.filter((l) => l.name.includes(only)) : launches);
if (process.env.PB_SHOTS) {
  mkdirSync(process.env.PB_SHOTS, { recursive: true });
  for (const name of ['one', 'two'])
    for (const tag of ['ru', 'en'])
      for (const theme of ['light', 'dark']) {
        const file = `cards-reading-${name}-${tag}-${theme}.png`;
        if (existsSync(join(artifacts, file))) copyFileSync(join(artifacts, file), join(process.env.PB_SHOTS, file));
      }
  for (const file of ['cards-search-ru.png', 'cards-search-en.png', 'cards-search-selection.png', 'cards-search-target.png', 'cards-details-ru.png', 'cards-details-en.png', 'cards-editor-refused.png'])
    if (existsSync(join(artifacts, file))) copyFileSync(join(artifacts, file), join(process.env.PB_SHOTS, file));
}
process.exit(status);
