// The sources workspace, the change history and documents from selected cards in the real
// window against the real back end: a cited file changed on disk shows its diff, a long body
// change is paged, a Mermaid preview renders under the content security policy, and a PDF of
// Russian cards is saved through the desktop portal's stand-in and turned into pictures.
// Usage: node sources.test.mjs <program> <portal program>. Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

import { checkStart, PDFTOPPM, SESSION_BUS } from './start.mjs';

const [program, portalProgram] = await checkStart(import.meta.url, ['<program>', '<portal program>'], { needs: [SESSION_BUS, PDFTOPPM] });

const { invoke } = await import('./app.mjs');
const { By, Key } = (await import('selenium-webdriver')).default;
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const helpers = pageHelpers(program, artifacts);
const { textOf, shot, axeViolations, runLaunches } = helpers;

// ---- helpers ----

// The views here load their modules and files on first use: waits are longer than the shell's.
const expectPage = (driver, script, expected, what, tries = 150) => helpers.expectPage(driver, script, expected, what, tries);
const click = (driver, selector) => helpers.click(driver, selector, 150);

async function reload(driver) {
  await helpers.reload(driver);
  await watchPolicy(driver);
}

// Records every content-policy violation of the page from now on.
async function watchPolicy(driver) {
  await driver.executeScript(
    "window.__policy = []; document.addEventListener('securitypolicyviolation', (e) => window.__policy.push(e.violatedDirective + ' ' + e.blockedURI));",
  );
}

async function importDocument(app, doc) {
  await helpers.importDocument(app, doc);
  await expectPage(app.driver, "return document.querySelector('.library-entry-open')?.dataset.project;", doc.projectId, `${doc.projectId} opened`);
}

async function openProject(driver, id) {
  await click(driver, `[data-project="${id}"] .library-open`);
  await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project;", id, `${id} opened`);
}

// The portal stand-in on the session bus, retried while another test's portal holds the name.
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
    if (first && JSON.parse(first).owned) return { child, next, say: (line) => child.stdin.write(`${line}\n`) };
    child.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error('the portal stand-in never owned org.freedesktop.portal.Desktop');
}

const numbered = (prefix, from, to) => Array.from({ length: to - from + 1 }, (_, i) => `${prefix} ${from + i}`);

// A project whose root card cites lines 5–12 of src/app.ts, with that snapshot saved.
function sourcesProject(id, title, language, folderId) {
  const excerpt = numbered('const line', 5, 12).map((l) => `${l};`).join('\n');
  const ru = language === 'ru';
  return {
    schemaVersion: 1,
    projectId: id,
    title,
    rootCardId: 'root',
    cards: [
      {
        id: 'root',
        title: ru ? 'Разбор заказа' : 'Order parsing',
        body: ru ? 'Как читается заказ. См. [документацию](https://example.org/docs/orders).' : 'How an order is read. See [the docs](https://example.org/docs/orders).',
        children: ['c1', 'c2'],
        sources: [{ path: 'src/app.ts', folderId, startLine: 5, endLine: 12, excerpt }],
      },
      {
        id: 'c1',
        title: ru ? 'Проверка суммы' : 'Total check',
        body: ru ? 'Сумма проверяется до записи.' : 'The total is checked before saving.',
        sources: [{ path: 'src/app.ts', folderId, startLine: 5, endLine: 12, excerpt }],
        dependsOn: ['root'],
      },
      { id: 'c2', title: ru ? 'Запись заказа' : 'Saving the order', body: ru ? 'Заказ пишется после проверки.' : 'Saved after the check.', sources: [], dependsOn: ['c1'] },
    ],
  };
}

function writeRepository(folder, changed) {
  mkdirSync(join(folder, 'src'), { recursive: true });
  const lines = numbered('const line', 1, 30).map((l) => `${l};`);
  if (changed) {
    lines[7] = 'const line 8 = total * 2;';
    lines[8] = 'const line 9 = checked(total);';
  }
  writeFileSync(join(folder, 'src', 'app.ts'), lines.join('\n') + '\n');
}

// ---- scenes, shared by both languages ----

const texts = {
  en: {
    sources: 'Sources', history: 'Project change history', page: 'Page 1 of 3', saved: 'File saved', changes: 'Changes',
    reviewed0: '0 of 3 reviewed', reviewedAll: 'All cards reviewed', cards1: 'Cards · 1', files1: 'Files · 1',
    kinds: 'All change types | Manual edit+ | Created or imported+', imported: 'Created or imported', allKinds: 'All change types',
    counts: 'Added lines: 2, removed: 1', draftMeta: /^(Mermaid|PDF) · 3 cards · /, docs: 'the docs', website: 'Open website', drafts: 'Document drafts',
    connectAi: 'Connect AI', backToDocument: '← Back to document',
  },
  ru: {
    sources: 'Источники', history: 'История изменений проекта', page: 'Страница 1 из 3', saved: 'Файл сохранён', changes: 'Изменения',
    reviewed0: 'Проверено 0 из 3', reviewedAll: 'Все карточки проверены', cards1: 'Карточки · 1', files1: 'Файлы · 1',
    kinds: 'Все типы правок | Ручная правка+ | Создание или импорт+', imported: 'Создание или импорт', allKinds: 'Все типы правок',
    counts: 'Добавлено строк: 2, удалено: 1', draftMeta: /^(Mermaid|PDF) · 3 карточки · /, docs: 'документацию', website: 'Открыть сайт', drafts: 'Черновики документов',
    connectAi: 'Подключить AI', backToDocument: '← Вернуться к документу',
  },
};

// The panel of the open project, opened from the top bar.
async function openSources(driver, language) {
  await driver.executeScript(
    `[...document.querySelectorAll('.top-bar button')].find(b => b.textContent.trim() === ${JSON.stringify(texts[language].sources)})?.click();`,
  );
}

async function sourcesScene(app, language, theme, first) {
  const { driver } = app;
  const id = `sources-${language}`;
  if (first) {
    const folder = join(app.home, `repo-${language}`);
    writeRepository(folder, false);
    // An attached folder's id comes from its canonical path.
    const folderId = `folder-${createHash('sha256').update(realpathSync(folder)).digest('hex').slice(0, 24)}`;
    await importDocument(app, sourcesProject(id, language === 'ru' ? 'Заказы' : 'Orders', language, folderId));
    const bound = await invoke(driver, 'bind_repositories', { id, paths: [folder] });
    assert.deepEqual(bound.ok?.folders?.map((f) => f.id), [folderId], JSON.stringify(bound));
    // The file changes on disk after its excerpt was saved.
    writeRepository(folder, true);
    // A reading chat with an answer opens with the project; a card opened from the panel closes it.
    const transcript = [
      { id: 'u1', role: 'user', text: language === 'ru' ? 'Что проверяется?' : 'What is checked?' },
      { id: 'a1', role: 'assistant', text: language === 'ru' ? 'Сумма заказа.' : 'The order total.' },
    ];
    await driver.executeScript(
      "localStorage.setItem('pellumbrax.project-chats.' + JSON.stringify(['desktop', null, arguments[0]]) + '.initial', JSON.stringify(arguments[1]));",
      id,
      transcript,
    );
  }
  // The first run leaves a selection of cards on the map, which the second does not start from.
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}'); localStorage.removeItem('zembrook.project-view.${id}');`);
  await reload(driver);
  // The workspace keeps its view state when the page is hidden; this scene starts from the catalog.
  await driver.executeScript(`sessionStorage.removeItem('zembrook.sources.${id}');`);
  await openProject(driver, id);
  await click(driver, '.segmented button:nth-child(2)');
  if (first) {
    // From the map's selection of all three cards, with the map chat open: the chat gives way.
    for (const card of ['root', 'c1', 'c2']) {
      const selector = `.map-canvas [data-card-id="${card}"] .map-card-focus`;
      await expectPage(driver, `return !!document.querySelector(${JSON.stringify(selector)});`, true, `the card ${card} on the map`);
      const el = await driver.findElement(By.css(selector));
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'nearest', inline: 'nearest' });", el);
      await driver.actions().keyDown(Key.CONTROL).click(el).keyUp(Key.CONTROL).perform();
    }
    await click(driver, '.status-actions > button[aria-pressed]:nth-last-child(2)');
    await expectPage(driver, "return !!document.querySelector('.chat-panel-scheme');", true, 'the map chat open');
    await click(driver, `.map-selection-panel button[aria-label="${texts[language].sources}"]`);
    await expectPage(driver, "return !!document.querySelector('.sources-panel .sources-all');", true, 'the panel restricted to the selection');
    assert.equal(await driver.executeScript("return !!document.querySelector('.chat-panel-scheme');"), false, 'the map chat closed by the panel');
    await click(driver, '.sources-entry[data-entry^="file:folder-"]');
    // The shown code is copied from the excerpt's tool bar, which says how that went.
    await click(driver, '.sources-excerpt-bar [data-copy="sourcesCopyCode"] button');
    await expectPage(driver, "return (document.querySelector('.sources-excerpt-bar .sources-copy-status')?.textContent ?? '') !== '';", true, 'the result of copying the code');
    await shot(driver, `sources-${language}-${theme}-copy-code`);
  } else {
    // From the card's details: the panel opens on that source and the details close.
    await click(driver, '.map-card[data-card-id="root"] .map-card-focus');
    await click(driver, '.status-actions > button[aria-pressed]:last-child');
    await click(driver, '.card-details .details-row[data-path="src/app.ts"]');
    await expectPage(driver, textOf('.sources-detail h3'), 'app.ts', 'the cited file opened from the card details');
    assert.equal(await driver.executeScript("return !!document.querySelector('.card-details');"), false, 'the card details closed');
  }
  await click(driver, '.sources-tabs [data-tab="changes"]');
  await expectPage(driver, "return document.querySelectorAll('.sources-panel .diff-line.diff-added').length;", 2, 'the two added lines of the diff');
  const shown = await driver.executeScript(
    "return [...document.querySelectorAll('.sources-panel .diff-line:not(.diff-equal) .diff-text')].map(e => e.textContent);",
  );
  assert.deepEqual(shown, ['const line 8;', 'const line 9;', 'const line 8 = total * 2;', 'const line 9 = checked(total);']);
  // Both citing cards and the card depending on them are to be rechecked; the marks of this
  // version outlive the page.
  await expectPage(driver, "return [...document.querySelectorAll('.sources-review-card')].map(e => e.dataset.card).join(' ');", 'root c1 c2', 'the cards to recheck');
  const status = "return document.querySelector('.sources-review-status [role=status]')?.textContent ?? null;";
  const saving = language === 'ru' ? 'Запись заказа' : 'Saving the order';
  if (first) {
    await expectPage(driver, status, texts[language].reviewed0, 'nothing reviewed yet');
    const violations = await axeViolations(driver, '.sources-panel');
    assert.deepEqual(violations, [], 'axe: serious or critical violations in the sources panel');
    // The two citing cards are checked here; the next one is read and marked on the way back.
    await driver.executeScript("for (const b of document.querySelectorAll('.sources-review-card:not([data-card=c2]) input[type=checkbox]')) b.click();");
    await click(driver, '.sources-review-status button');
    await expectPage(driver, "return !!document.querySelector('.sources-panel');", false, 'the panel closed for the card');
    await expectPage(driver, `return (document.querySelector('.workspace-body')?.textContent ?? '').includes(${JSON.stringify(saving)});`, true, 'the next card to review shown');
    await expectPage(driver, "return document.querySelectorAll('.sources-return button').length;", 2, 'the way back to the review');
    await shot(driver, `sources-${language}-${theme}-review-return`);
    assert.equal(await driver.executeScript("return !!document.querySelector('.chat-panel-reading');"), false, 'the reading chat closed for the card');
    await click(driver, '.sources-return .button-primary');
    await expectPage(driver, "return !!document.querySelector('.sources-review');", true, 'the review shown again');
    // The panel came back restricted to the same selection.
    await click(driver, '.sources-detail-bar > button:first-child');
    await expectPage(driver, "return !!document.querySelector('.sources-panel .sources-all');", true, 'the panel still restricted to the selection');
    await click(driver, '.sources-entry[data-entry^="file:folder-"]');
    await click(driver, '.sources-tabs [data-tab="changes"]');
  }
  await expectPage(driver, status, texts[language].reviewedAll, 'every card reviewed');
  await driver.executeScript("document.querySelector('.sources-review')?.scrollIntoView({ block: 'end' });");
  await shot(driver, `sources-${language}-${theme}-diff`);
  if (!first) {
    // While a card is being edited, the panel does not leave for another card.
    await click(driver, '.map-card[data-card-id="root"] .map-card-edit');
    const editing = "return !!document.querySelector('.map-card[data-card-id=\"root\"] .map-card-actions .button-primary');";
    await expectPage(driver, editing, true, 'the root card being edited');
    await click(driver, `.sources-review-card[data-card="c2"] .sources-reference-open`);
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(await driver.executeScript("return !!document.querySelector('.sources-panel .sources-review');"), true, 'the panel kept while a card is edited');
    assert.equal(await driver.executeScript("return !!document.querySelector('.map-canvas');"), true, 'still on the map while a card is edited');
    await click(driver, '.map-card[data-card-id="root"] .map-card-actions .button:not(.button-primary)');
    await expectPage(driver, editing, false, 'the edit cancelled');
  }
  // A reviewed card opens in reading mode without a way back.
  await click(driver, `.sources-review-card[data-card="c2"] .sources-reference-open`);
  await expectPage(driver, "return !!document.querySelector('.sources-panel');", false, 'the panel closed');
  await expectPage(driver, `return (document.querySelector('.workspace-body')?.textContent ?? '').includes(${JSON.stringify(saving)});`, true, 'the reviewed card shown');
  assert.equal(await driver.executeScript("return !!document.querySelector('.sources-return');"), false, 'no way back for a reviewed card');
  if (first) return;
  // A card's web link opens the panel on that page, as its file sources do.
  const link = '.reading-text a.inline-source[href="https://example.org/docs/orders"]';
  // Back to the map's first card along the trail, where the link is.
  await driver.executeScript("document.querySelector('.study-path button:not([disabled])')?.click();");
  await expectPage(driver, "return !!document.querySelector('[data-turn=\"root\"] .reading-text');", true, 'the first card in reading mode');
  await click(driver, link);
  await expectPage(driver, textOf('.sources-detail h3'), texts[language].docs, 'the web page opened from the card');
  await expectPage(driver, textOf('.sources-detail .button-primary'), texts[language].website, 'the way to the website');
  await shot(driver, `sources-${language}-${theme}-web-link`);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await expectPage(driver, "return !!document.querySelector('.sources-panel');", false, 'the panel closed by Escape');
}

// A catalog of 150 files is drawn by window and moved through with the keys.
async function catalogScene(app, language, theme, first) {
  const { driver } = app;
  const id = `catalog-${language}`;
  if (first) {
    // A card cites at most 48 sources: five cards of 30 files each.
    const sources = (part) => Array.from({ length: 30 }, (_, i) => ({ path: `lib/module-${String(part * 30 + i + 1).padStart(3, '0')}.ts`, startLine: 1, endLine: 3 }));
    const parts = [0, 1, 2, 3, 4].map((p) => ({ id: `part-${p}`, title: `Part ${p + 1}`, body: 'Modules.', sources: sources(p) }));
    parts[0].children = parts.slice(1).map((c) => c.id);
    await importDocument(app, { schemaVersion: 1, projectId: id, title: 'Modules', rootCardId: 'part-0', cards: parts });
  }
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}');`);
  await reload(driver);
  await driver.executeScript(`sessionStorage.removeItem('zembrook.sources.${id}');`);
  await openProject(driver, id);
  await openSources(driver, language);
  await expectPage(driver, "return document.querySelectorAll('.sources-entry').length > 0;", true, 'the catalog');
  const drawn = await driver.executeScript("return document.querySelectorAll('.sources-entry').length;");
  assert.ok(drawn < 60, `only the rows in view are drawn, not ${drawn}`);
  await driver.executeScript("document.querySelector('.sources-entry').focus();");
  await driver.actions().sendKeys(Key.END).perform();
  await expectPage(driver, 'return document.activeElement?.dataset.entry ?? null;', 'file:lib/module-150.ts', 'the focus on the last entry');
  await driver.actions().sendKeys(Key.PAGE_UP).perform();
  const after = await driver.executeScript("return [document.activeElement?.dataset.entry, document.querySelector('.sources-catalog').scrollTop, document.querySelectorAll('.sources-entry').length];");
  assert.match(after[0], /^file:lib\/module-1[34]\d\.ts$/, `Page Up moves the focus a page up: ${after[0]}`);
  assert.ok(after[1] > 6000 && after[2] < 60, `the list scrolled to its end and still draws a window: ${after}`);
  await shot(driver, `sources-${language}-${theme}-catalog`);
  // Enter opens the focused entry; Alt and Up goes to the one before it.
  await driver.actions().sendKeys(Key.END).perform();
  await driver.actions().sendKeys(Key.ENTER).perform();
  await expectPage(driver, textOf('.sources-position'), '150 / 150', 'the last entry opened');
  await driver.actions().keyDown(Key.ALT).sendKeys(Key.ARROW_UP).keyUp(Key.ALT).perform();
  await expectPage(driver, textOf('.sources-position'), '149 / 150', 'the entry before it');
  // Escape closes the panel and gives the focus back to the Sources button.
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await expectPage(driver, "return !!document.querySelector('.sources-panel');", false, 'the panel closed by Escape');
  await expectPage(driver, "return document.activeElement?.hasAttribute('data-sources-button') ?? false;", true, 'the focus back on the Sources button');
}

async function historyScene(app, language, theme, first) {
  const { driver } = app;
  const id = `history-${language}`;
  if (first) {
    const doc = {
      schemaVersion: 1,
      projectId: id,
      title: language === 'ru' ? 'История' : 'History',
      rootCardId: 'root',
      cards: [
        { id: 'root', title: language === 'ru' ? 'План' : 'Plan', body: numbered('Old line', 1, 150).join('\n'), children: ['c1'], sources: [] },
        { id: 'c1', title: language === 'ru' ? 'Шаг' : 'Step', body: 'Step.', sources: [] },
      ],
    };
    await importDocument(app, doc);
    const edited = await invoke(driver, 'edit_card', { id, cardId: 'root', title: doc.cards[0].title, body: numbered('New line', 1, 150).join('\n') });
    assert.ok(edited.ok, JSON.stringify(edited));
  }
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}');`);
  await reload(driver);
  await openProject(driver, id);
  // The button is disabled while the project is being opened; click once it is enabled.
  const button = `.top-bar button[aria-label="${texts[language].history}"]`;
  await expectPage(driver, `return document.querySelector('${button}')?.disabled;`, false, 'the history button enabled');
  await click(driver, button);
  await expectPage(driver, "return document.querySelector('.history-dialog .diff-page')?.textContent ?? null;", texts[language].page, 'the first of three comparison pages');
  assert.equal(await driver.executeScript("return document.querySelectorAll('.history-row').length;"), 2, 'the manual edit and the import');
  // Down moves the focus along the timeline without choosing; Enter chooses.
  await driver.executeScript("document.querySelector('.history-row[aria-pressed=\"true\"]').focus();");
  await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
  await expectPage(driver, 'return document.activeElement?.dataset.index ?? null;', '1', 'the focus on the older change');
  assert.equal(await driver.executeScript("return document.querySelector('.history-row[aria-pressed=\"true\"]').dataset.index;"), '0', 'the newer change still chosen');
  await driver.actions().sendKeys(Key.ENTER).perform();
  await expectPage(driver, "return document.querySelector('.history-row[aria-pressed=\"true\"]')?.dataset.index ?? null;", '1', 'the older change chosen');
  await driver.actions().sendKeys(Key.ARROW_UP).perform();
  await driver.actions().sendKeys(Key.ENTER).perform();
  await expectPage(driver, "return document.querySelector('.history-dialog .diff-page')?.textContent ?? null;", texts[language].page, 'the edit chosen again');
  // The change type filter: its list lies in the dialog, with each kind's pictogram.
  await click(driver, '.history-kind-choice');
  await expectPage(driver, "return [...document.querySelectorAll('.overlay-history .dropdown-popup [role=option]')].map((o) => o.textContent + (o.querySelector('svg') ? '+' : '')).join(' | ');",
    texts[language].kinds, 'the change types with their pictograms');
  if (first) await shot(driver, `sources-${language}-${theme}-history-kinds`);
  await click(driver, '.history-kind-choice');
  await helpers.chooseOption(driver, '.history-kind-choice', texts[language].imported);
  await expectPage(driver, "return document.querySelectorAll('.history-row').length;", 1, 'only the import listed');
  await helpers.chooseOption(driver, '.history-kind-choice', texts[language].allKinds);
  await expectPage(driver, "return document.querySelectorAll('.history-row').length;", 2, 'both changes listed again');
  await expectPage(driver, "return document.querySelector('.history-dialog .diff-page')?.textContent ?? null;", texts[language].page, 'the edit shown again');
  if (first) {
    const violations = await axeViolations(driver, '.overlay-history');
    assert.deepEqual(violations, [], 'axe: serious or critical violations in the history dialog');
  }
  await shot(driver, `sources-${language}-${theme}-history`);
  // The detail's card history button narrows the timeline to the card on screen.
  await click(driver, '.history-cards button.button-quiet');
  await expectPage(driver, "return document.querySelector('.history-dialog')?.dataset.scope ?? null;", 'card', 'the card scope');
  await expectPage(driver, "return document.querySelector('.history-dialog .segmented button[aria-pressed=\"true\"]')?.title ?? null;", language === 'ru' ? 'План' : 'Plan', 'the current card pressed, named after the card shown');
  if (first) await shot(driver, `sources-${language}-${theme}-history-card`);
  await driver.executeScript("document.querySelector('.overlay-history .modal-header .icon-button')?.click();");
}

async function documentScene(app, language, theme, first) {
  const { driver } = app;
  const id = `document-${language}`;
  const ru = language === 'ru';
  if (first) {
    await importDocument(app, {
      schemaVersion: 1,
      projectId: id,
      title: ru ? 'Платёжный поток' : 'Payment flow',
      rootCardId: 'a-order',
      cards: [
        {
          id: 'a-order',
          title: ru ? 'Приём заказа' : 'Taking the order',
          body: ru ? 'Заказ приходит из **корзины** и проверяется.\n\n- сумма\n- адрес доставки' : 'The order comes from the **basket** and is checked.\n\n- total\n- delivery address',
          children: ['b-pay', 'c-ship'],
          // A relation is stored on the card whose id sorts first.
          relations: [{ target: 'b-pay', kind: 'flow', direction: 'forward', label: ru ? 'оплата' : 'payment' }],
          sources: [],
        },
        { id: 'b-pay', title: ru ? 'Оплата картой' : 'Card payment', body: ru ? 'Банк подтверждает списание; ответ ждём не дольше 30 секунд.' : 'The bank confirms the charge within 30 seconds.', relations: [{ target: 'c-ship', kind: 'dependency', direction: 'forward' }], sources: [] },
        { id: 'c-ship', title: ru ? 'Отправка посылки' : 'Shipping', body: ru ? 'Склад собирает посылку и передаёт её курьеру. Ёлки-палки, всё по-русски!' : 'The warehouse packs the parcel.', sources: [] },
      ],
    });
  }
  // The stored view would bring back the last run's selection, which the Ctrl-clicks would undo.
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}'); localStorage.removeItem('zembrook.selection-documents'); localStorage.removeItem('zembrook.project-view.${id}');`);
  await reload(driver);
  await openProject(driver, id);
  // The cards are picked on the map with Ctrl held; the selection panel makes the document.
  await click(driver, '.segmented button:nth-child(2)');
  for (const card of ['a-order', 'b-pay', 'c-ship']) {
    const selector = `.map-canvas [data-card-id="${card}"] .map-card-focus`;
    await expectPage(driver, `return !!document.querySelector(${JSON.stringify(selector)});`, true, `the card ${card} on the map`);
    const el = await driver.findElement(By.css(selector));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'nearest', inline: 'nearest' });", el);
    await driver.actions().keyDown(Key.CONTROL).click(el).keyUp(Key.CONTROL).perform();
  }
  await expectPage(driver, "return document.querySelector('.map-selection-summary')?.textContent ?? null;", ru ? 'Выбрано — 3 карточки' : 'Selected — 3 cards', 'the three selected cards');
  await driver.executeScript(
    `[...document.querySelectorAll('.map-selection-panel button')].find((b) => b.textContent.trim() === ${JSON.stringify(ru ? 'Создать документ' : 'Create document')}).click();`,
  );
  await click(driver, '.document-format[data-format="mermaid"]');
  await click(driver, '.selection-document [data-view="preview"]');
  await expectPage(driver, "const i = document.querySelector('img.document-diagram'); return !!(i && i.complete && i.naturalWidth > 0);", true, 'the rendered diagram', 300);
  const svg = await driver.executeScript("return decodeURIComponent(document.querySelector('img.document-diagram').src.split(',')[1]);");
  assert.match(svg, /^<svg[\s>]/, 'the preview is an SVG image');
  assert.ok(svg.includes(ru ? 'Оплата' : 'payment'), 'the card appears in the diagram');
  assert.deepEqual(await driver.executeScript('return window.__policy;'), [], 'no content-policy violation');
  if (first) {
    const violations = await axeViolations(driver, '.overlay-selection-document');
    assert.deepEqual(violations, [], 'axe: serious or critical violations in the document dialog');
  }
  await shot(driver, `sources-${language}-${theme}-document`);
  if (!first || !ru) return;
  // The PDF of the three Russian cards through the real save dialog.
  const target = join(app.home, 'документ.pdf');
  await click(driver, '.document-format[data-format="pdf"]');
  app.portal.say(`pick ${target}`);
  await click(driver, '.document-save');
  const asked = await app.portal.next(30000);
  assert.ok(asked && JSON.parse(asked).dialog === 'SaveFile', `the save dialog through the portal: ${asked}`);
  assert.equal(JSON.parse(asked).currentName, `${ru ? 'Платёжный поток' : 'Payment flow'}.pdf`);
  await expectPage(driver, "return document.querySelector('.document-status')?.textContent ?? null;", texts[language].saved, 'the saved PDF', 300);
  assert.equal(readFileSync(target).subarray(0, 5).toString(), '%PDF-');
  assert.deepEqual(await driver.executeScript('return window.__policy;'), [], 'no content-policy violation while making the PDF');
  const prefix = join(artifacts, 'sources-pdf');
  execFileSync('/usr/bin/pdftoppm', ['-png', '-r', '70', target, prefix]);
  const pages = readdirSync(artifacts).filter((f) => f.startsWith('sources-pdf') && f.endsWith('.png'));
  assert.ok(pages.length >= 1, 'pdftoppm made a picture of the PDF');
  const text = execFileSync('/usr/bin/pdftotext', [target, '-']).toString();
  for (const words of ['Платёжный поток', 'Оплата картой', 'Ёлки-палки']) assert.ok(text.includes(words), `the PDF holds "${words}"`);
}

// The drafts of the document project: the one left by the document dialog reopens it, and
// closing the document returns to the drafts with the focus on it.
async function draftsScene(app, language, theme) {
  const { driver } = app;
  const id = `document-${language}`;
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}');`);
  await reload(driver);
  await openProject(driver, id);
  // The project's actions menu in the library holds its document drafts.
  await click(driver, `[data-project="${id}"] .library-actions`);
  await expectPage(driver, "return !!document.querySelector('.project-menu');", true, 'the project actions menu');
  await driver.executeScript(
    `[...document.querySelectorAll('.project-menu .project-menu-item')].find(b => b.textContent.trim() === ${JSON.stringify(texts[language].drafts)})?.click();`,
  );
  await expectPage(driver, "return document.querySelectorAll('.document-draft').length;", 1, 'the one draft of the project');
  const title = language === 'ru' ? 'Платёжный поток' : 'Payment flow';
  assert.equal(await driver.executeScript(textOf('.document-draft-title')), title);
  const meta = await driver.executeScript(textOf('.document-draft .document-muted'));
  assert.match(meta, texts[language].draftMeta);
  await shot(driver, `sources-${language}-${theme}-drafts`);
  await click(driver, '.document-draft');
  await expectPage(driver, "return !!document.querySelector('.overlay-selection-document .selection-document');", true, 'the document dialog of the draft');
  await expectPage(driver, "return document.querySelectorAll('.document-card').length;", 3, 'its three cards');
  // Without AI, Connect AI keeps the edited draft, opens the AI connection and comes back.
  const added = ` ${language} own line`;
  const editor = await driver.findElement(By.css('.selection-document .document-editor textarea'));
  const before = await driver.executeScript('return arguments[0].value;', editor);
  await driver.executeScript('arguments[0].focus(); arguments[0].setSelectionRange(arguments[0].value.length, arguments[0].value.length);', editor);
  await expectPage(driver, "return document.activeElement?.tagName ?? null;", 'TEXTAREA', 'the focus in the document editor');
  await driver.actions().sendKeys(added).perform();
  const edited = before + added;
  await expectPage(driver, 'return document.querySelector(".selection-document .document-editor textarea")?.value ?? null;', edited, 'the line typed into the document');
  // Another body kind and back: the caret is where the typing left it.
  const caret = "const e = document.querySelector('.selection-document .document-editor textarea'); return e ? e.selectionStart + ':' + e.selectionEnd : null;";
  const format = await driver.executeScript("return document.querySelector('.document-format[aria-checked=\"true\"]').dataset.format;");
  await click(driver, '.document-format[data-format="text"]');
  await expectPage(driver, caret, '0:0', 'the text diagram from its start');
  await click(driver, `.document-format[data-format="${format}"]`);
  await expectPage(driver, caret, `${edited.length}:${edited.length}`, 'the caret back where the typing ended');
  await driver.executeScript(
    `[...document.querySelectorAll('.document-toolbar button')].find(b => b.textContent.trim() === ${JSON.stringify(texts[language].connectAi)})?.click();`,
  );
  await expectPage(driver, textOf('.settings-back'), texts[language].backToDocument, 'the AI connection with its way back to the document');
  await shot(driver, `sources-${language}-${theme}-document-connect-ai`);
  await click(driver, '.settings-back');
  await expectPage(driver, "return document.querySelector('.selection-document .document-editor textarea')?.value ?? null;", edited, 'the document back with the edited draft');
  await click(driver, '.overlay-selection-document .modal-header .icon-button');
  await expectPage(driver, "return document.activeElement?.classList.contains('document-draft') ?? false;", true, 'back in the drafts, on the draft');
  await driver.executeScript("document.querySelector('.overlay-document-drafts .modal-header .icon-button')?.click();");
}

// What one assistant message changed: the project title, a card and a file kept in the web
// view's message-file store.
async function changesScene(app, language, theme, first) {
  const { driver } = app;
  const id = `changes-${language}`;
  const ru = language === 'ru';
  if (first) {
    await importDocument(app, {
      schemaVersion: 1,
      projectId: id,
      title: ru ? 'Склад' : 'Warehouse',
      rootCardId: 'root',
      cards: [
        { id: 'root', title: ru ? 'Склад' : 'Warehouse', body: 'Overview.', children: ['c1'], sources: [] },
        { id: 'c1', title: ru ? 'Приёмка' : 'Receiving', body: ru ? 'Товар принимают.\nПроверяют накладную.' : 'Goods are received.\nThe invoice is checked.', sources: [] },
      ],
    });
    const edited = await invoke(driver, 'edit_card', { id, cardId: 'c1', title: ru ? 'Приёмка товара' : 'Receiving goods', body: ru ? 'Товар принимают.\nСверяют накладную с заказом.' : 'Goods are received.\nThe invoice is matched to the order.' });
    assert.ok(edited.ok, JSON.stringify(edited));
  }
  const history = await invoke(driver, 'project_history', { id });
  const changeId = history.ok?.[0]?.id;
  assert.ok(changeId, JSON.stringify(history));
  // The reading chat as an assistant turn leaves it: the question and the answer that renamed the
  // project, changed the card and wrote a file.
  const transcript = [
    { id: 'u1', role: 'user', text: ru ? 'Уточни приёмку' : 'Refine receiving' },
    { id: 'a1', role: 'assistant', text: ru ? 'Готово.' : 'Done.', changeId, titleChange: { before: ru ? 'Старый склад' : 'Old warehouse', after: ru ? 'Склад' : 'Warehouse' }, fileChangesId: 'run-1' },
  ];
  await driver.executeScript(
    `localStorage.setItem('zembrook.theme', arguments[0]);
     localStorage.setItem('pellumbrax.project-chats.' + JSON.stringify(['desktop', null, arguments[1]]) + '.initial', JSON.stringify(arguments[2]));`,
    theme,
    id,
    transcript,
  );
  await reload(driver);
  await openProject(driver, id);
  const files = [{ folderId: 'primary', folderName: 'warehouse', path: 'src/receive.ts', before: 'a\nb\nc\n', after: 'a\nB\nc\nd\n' }];
  const stored = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const open = indexedDB.open('pellumbrax-message-files', 1);
     open.onupgradeneeded = () => open.result.objectStoreNames.contains('files') || open.result.createObjectStore('files');
     open.onerror = () => done('open failed');
     open.onsuccess = () => {
       const tx = open.result.transaction('files', 'readwrite');
       tx.objectStore('files').put(arguments[0], ['', arguments[1], 'run-1']);
       tx.oncomplete = () => { open.result.close(); done('stored'); };
       tx.onerror = () => done('put failed');
     };`,
    files,
    id,
  );
  assert.equal(stored, 'stored');
  await click(driver, '.chat-panel-reading .chat-message.chat-assistant .chat-review');
  await expectPage(driver, "return [...document.querySelectorAll('.message-item')].map(e => e.dataset.item).join(' ');", 'title card:c1 file:0', 'the title, the card and the file');
  assert.equal(await driver.executeScript("return document.querySelector('.message-item[aria-pressed=\"true\"]').dataset.item;"), 'title', 'opened on the title change');
  assert.equal(await driver.executeScript(textOf('.history-detail ins')), ru ? 'Склад' : 'Warehouse');
  const groups = await driver.executeScript("return [...document.querySelectorAll('.message-group')].map(e => e.textContent);");
  assert.deepEqual(groups, [texts[language].cards1, texts[language].files1]);
  await click(driver, '.message-item[data-item="card:c1"]');
  await expectPage(driver, "return document.querySelectorAll('.message-changes .diff-added').length;", 1, 'the changed line of the card');
  await click(driver, '.message-item[data-item="file:0"]');
  await expectPage(driver, "return document.querySelector('.file-change .diff-summary')?.getAttribute('aria-label') ?? null;", texts[language].counts, 'the line counts of the file');
  const lines = await driver.executeScript("return [...document.querySelectorAll('.file-change .diff-line:not(.diff-equal) .diff-text')].map(e => e.textContent);");
  assert.deepEqual(lines, ['b', 'B', 'd']);
  if (first) {
    const violations = await axeViolations(driver, '.overlay-message-changes');
    assert.deepEqual(violations, [], 'axe: serious or critical violations in the message changes');
  }
  await shot(driver, `sources-${language}-${theme}-message-changes`);
  await driver.executeScript("document.querySelector('.overlay-message-changes .modal-header .icon-button')?.click();");
}

// ---- launches ----

const scenes = [
  ['a cited file changed on disk shows its diff and the cards to recheck', sourcesScene],
  ['a catalog of 150 files is drawn by window and moved through with the keys', catalogScene],
  ['a body change of 300 rows is paged in the history', historyScene],
  ['the Mermaid preview and the PDF of the selected cards', documentScene],
  ['the drafts reopen the document dialog and take it back', draftsScene],
  ['the changes of one assistant message', changesScene],
];
// PB_ONLY keeps only the scenes whose description contains it.
const only = process.env.PB_ONLY;
const checksOf = (language) =>
  scenes.filter(([scene]) => !only || scene.includes(only)).flatMap(([scene, fn]) =>
    ['light', 'dark'].map((theme, i) => [`${theme}: ${scene}`, (app) => fn(app, language, theme, i === 0)]),
  );

const portal = await startPortal();
let status = 1;
try {
  status = await runLaunches(
    [
      { name: 'English', env: { LANG: 'C.UTF-8', LANGUAGE: '' }, language: 'en' },
      { name: 'Russian', env: { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, language: 'ru' },
    ].map(({ name, env, language }) => ({
      name,
      env: { ...env, GTK_USE_PORTAL: '1' },
      checks: checksOf(language),
      setup: async (app) => {
        app.portal = portal;
        await watchPolicy(app.driver);
      },
      onFailure: (app, check) => shot(app.driver, `sources-failed-${language}-${check.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}`),
    })),
  );
} finally {
  portal.child.stdin.end();
  portal.child.kill('SIGTERM');
}
process.exit(status);
