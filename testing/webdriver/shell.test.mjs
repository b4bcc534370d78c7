// The interface shell in the real window against the real back end: the language from the
// system's locales, forwarded imports from a second launch, card counts with Russian plurals,
// the sidebar width and the drawer, themes, translated failures, the Markdown view's safety and
// card links, accessibility (axe-core) and keyboard use. Screenshots go to <build>/artifacts.
// Usage: node shell.test.mjs <program>. Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program] = await checkStart(import.meta.url, ['<program>']);

const { invoke } = await import('./app.mjs');
const { Key } = (await import('selenium-webdriver')).default;
const { pageHelpers } = await import('./page.mjs');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });
const { expectPage, textOf, statusCount, click, reload, shot, documentOf, importDocument, axeViolations, tabThrough, runLaunches } =
  pageHelpers(program, artifacts);

// ---- checks, grouped by launch ----

const launches = [];
const launch = (name, env, checks) => launches.push({ name, env, checks });

launch('Russian', { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, [
  ['the interface is Russian', async ({ driver }) => {
    await expectPage(driver, 'return document.documentElement.lang;', 'ru', '<html lang>');
    await expectPage(driver, textOf('#projects-heading'), 'Проекты0', 'the projects heading');
  }],
  ['a second launch imports a map that is listed and opened; cards are counted with Russian plurals', async (app) => {
    const { driver } = app;
    const expected = [
      [1, '1 карточка'],
      [2, '2 карточки'],
      [5, '5 карточек'],
      [11, '11 карточек'],
      [21, '21 карточка'],
      [22, '22 карточки'],
    ];
    for (const [count, text] of expected) {
      const id = `count-${count}`;
      await importDocument(app, documentOf(id, `Карта ${count}`, count));
      await expectPage(driver, `return document.querySelector('[data-project="${id}"] .library-meta')?.textContent;`, text, `the library entry of ${id}`);
      await expectPage(driver, `return document.querySelector('.library-entry-open')?.dataset.project;`, id, `${id} opened`);
      await expectPage(driver, statusCount, text, `the status line of ${id}`);
    }
  }],
]);

launch('Russian, screenshots', { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, [
  ['screenshots of the library and the demo map in Russian, dark and light', async ({ driver }) => {
    const demo = await invoke(driver, 'open_demo', { language: 'ru' });
    assert.ok(demo.ok, JSON.stringify(demo));
    for (const theme of ['dark', 'light']) {
      await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}'); localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: 'orders-reference'}));`);
      await reload(driver);
      await expectPage(driver, statusCount, '8 карточек', 'the demo map opened');
      await shot(driver, `ru-${theme}-reading`);
      await click(driver, '.segmented button:nth-child(2)');
      await expectPage(driver, "return document.querySelectorAll('.map-card').length;", 8, 'the map board');
      await shot(driver, `ru-${theme}-map`);
      await click(driver, '.segmented button:nth-child(1)');
    }
  }],
]);

launch('English', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['the interface is English', async ({ driver }) => {
    await expectPage(driver, 'return document.documentElement.lang;', 'en', '<html lang>');
  }],
  ['a failed import shows the back end message in English, as an alert with its close button', async (app) => {
    const broken = documentOf('broken', 'Broken', 1, { id: 'root', body: 'See [b](card:b).' });
    broken.cards[0].id = 'a';
    broken.rootCardId = 'a';
    await importDocument(app, broken);
    await expectPage(
      app.driver,
      "const t = document.querySelector('.notice-error .notice-text')?.textContent ?? ''; return t.includes('Card a links to missing card b') && !/[а-я]/i.test(t);",
      true,
      'the translated notice',
    );
    const notice = "document.querySelector('.notice-error')";
    assert.equal(await app.driver.executeScript(`return ${notice}.getAttribute('role');`), 'alert');
    await shot(app.driver, 'en-import-failed');
    await click(app.driver, '.notice-error button[aria-label="Dismiss notification"]');
    await expectPage(app.driver, `return !!${notice};`, false, 'the notice closed by its button');
  }],
  ['a card body with a script, a fenced block and a card link: no script runs, the block is highlighted, the link focuses the card', async (app) => {
    const { driver } = app;
    const body = [
      'Intro <script>window.__ran = true</script>',
      '',
      '<script>window.__ran2 = true</script>',
      '',
      '```ts',
      'const total: number = 42;',
      '```',
      '',
      'Next: [the second step](card:c2).',
    ].join('\n');
    const scriptsBefore = await driver.executeScript('return document.scripts.length;');
    await importDocument(app, documentOf('markdown', 'Markdown', 3, { body }));
    await expectPage(driver, textOf('.reading-title'), 'Markdown', 'the imported root card in reading mode');
    await expectPage(driver, "return !!document.querySelector('.reading-card pre code.hljs .hljs-keyword');", true, 'the highlighted block');
    assert.equal(await driver.executeScript('return document.scripts.length;'), scriptsBefore);
    assert.equal(await driver.executeScript("return document.querySelectorAll('.workspace script').length;"), 0);
    assert.equal(await driver.executeScript('return window.__ran === undefined && window.__ran2 === undefined;'), true);
    await shot(driver, 'en-markdown');
    await driver.findElement({ css: '.reading-card a.inline-link[data-card="c2"]' }).click();
    await expectPage(driver, textOf('.reading-pane-answer .reading-title'), 'Step 2', 'the linked card in the answer pane');
    let route;
    for (let i = 0; i < 100; i++) {
      route = (await invoke(driver, 'get_project', { id: 'markdown' })).ok?.route;
      if (route?.at(-1) === 'c2') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(route, ['root', 'c2']);
  }],
  ['opening a project removed meanwhile shows "Project not found"', async (app) => {
    const { driver } = app;
    await importDocument(app, documentOf('doomed', 'Doomed', 2));
    await expectPage(driver, "return !!document.querySelector('[data-project=\"doomed\"]');", true, 'the doomed project listed');
    await click(driver, '[data-project="markdown"] .library-open');
    await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project;", 'markdown', 'another project open');
    assert.deepEqual(await invoke(driver, 'remove_project', { id: 'doomed' }), { ok: null });
    await click(driver, '[data-project="doomed"] .library-open');
    await expectPage(driver, textOf('.notice-error .notice-text'), 'Project not found', 'the notice');
  }],
]);

launch('English, layout', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['the sidebar width is kept within 200…420 px and an 800 px window gives the drawer', async ({ driver }) => {
    const width = "return Math.round(document.querySelector('.sidebar').getBoundingClientRect().width);";
    for (const [stored, px] of [['1000', 420], ['0', 237], ['nonsense', 237], ['300', 300]]) {
      await driver.executeScript(`localStorage.setItem('pellumbrax.sidebar-width', '${stored}');`);
      await reload(driver);
      await expectPage(driver, width, px, `the sidebar for a stored ${stored}`);
    }
    // The handle moves by 12 px per arrow key and stores the width.
    await driver.executeScript("document.querySelector('.resize-handle').focus();");
    await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
    await expectPage(driver, width, 312, 'the sidebar after ArrowRight');
    assert.equal(await driver.executeScript("return localStorage.getItem('pellumbrax.sidebar-width');"), '312');
    const rect = await driver.manage().window().getRect();
    await driver.manage().window().setRect({ width: 800, height: rect.height });
    try {
      await expectPage(driver, 'return window.innerWidth <= 850;', true, 'the window at 800 px');
      await expectPage(driver, "return document.querySelector('.sidebar') === null;", true, 'the sidebar hidden');
      await click(driver, '.title-bar .icon-button');
      await expectPage(driver, "return Math.round(document.querySelector('.sidebar-drawer')?.getBoundingClientRect().width ?? 0);", 278, 'the drawer');
      assert.equal(await driver.executeScript("return !!document.querySelector('.resize-handle');"), false);
      await shot(driver, 'en-drawer');
      await click(driver, '.drawer-backdrop');
      await expectPage(driver, "return document.querySelector('.sidebar-drawer') === null;", true, 'the drawer closed');
    } finally {
      await driver.manage().window().setRect({ width: rect.width, height: rect.height });
    }
  }],
  ['a library longer than the window scrolls inside the sidebar, whose footer stays in the window', async ({ driver }) => {
    await driver.executeScript("localStorage.removeItem('pellumbrax.sidebar-width');");
    for (let i = 1; i <= 30; i++) {
      const made = await invoke(driver, 'create_project', { path: null, title: `Long library ${i}`, edit: null, language: 'en' });
      assert.ok(made.ok, JSON.stringify(made));
      // A map whose only card is untouched is not listed.
      const { projectId, rootCardId } = made.ok.project;
      const edited = await invoke(driver, 'edit_card', { id: projectId, cardId: rootCardId, title: `Long library ${i}`, body: 'Notes.' });
      assert.ok(edited.ok, JSON.stringify(edited));
    }
    await reload(driver);
    await expectPage(driver, "return document.querySelectorAll('.library-entry').length >= 30;", true, 'the long library listed');
    const layout = await driver.executeScript(`
      const footer = document.querySelector('.sidebar-footer').getBoundingClientRect();
      const list = document.querySelector('.library');
      return { top: footer.top, bottom: footer.bottom, height: innerHeight, scrolls: list.scrollHeight > list.clientHeight };`);
    assert.ok(layout.top >= 0 && layout.bottom <= layout.height, `the footer within the window: ${JSON.stringify(layout)}`);
    assert.ok(layout.scrolls, `the library list scrolls: ${JSON.stringify(layout)}`);
    await shot(driver, 'en-long-library');
  }],
  ['a stored theme is applied; an unknown one follows the system', async ({ driver }) => {
    await driver.executeScript("localStorage.setItem('zembrook.theme', 'ocean');");
    await reload(driver);
    await expectPage(driver, 'return document.documentElement.dataset.theme;', 'ocean', 'data-theme');
    await expectPage(driver, "return document.querySelector('meta[name=theme-color]').content;", '#101923', 'the theme colour');
    await driver.executeScript("localStorage.setItem('zembrook.theme', 'sepia');");
    await reload(driver);
    const system = await driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';");
    await expectPage(driver, 'return document.documentElement.dataset.theme;', system, 'data-theme of the system');
  }],
]);

launch('English, accessibility', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['axe finds no serious or critical violation on the library and a map', async ({ driver }) => {
    const demo = await invoke(driver, 'open_demo', { language: 'en' });
    assert.ok(demo.ok, JSON.stringify(demo));
    await driver.executeScript(`localStorage.removeItem('zembrook.theme'); localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: 'orders-reference-en'}));`);
    await reload(driver);
    await expectPage(driver, statusCount, '8 cards', 'the demo map opened');
    assert.deepEqual(await axeViolations(driver), [], 'the library with the map in reading mode');
    await click(driver, '.segmented button:nth-child(2)');
    await expectPage(driver, "return document.querySelectorAll('.map-card').length;", 8, 'the map board');
    assert.deepEqual(await axeViolations(driver), [], 'the map board');
  }],
]);

// Launches stay short: the sanitizer build of the window may abort after some seconds.
launch('English, dialog', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['axe finds no serious or critical violation on an open dialog, which Escape closes', async ({ driver }) => {
    assert.ok((await invoke(driver, 'open_demo', { language: 'en' })).ok);
    await reload(driver);
    await expectPage(driver, statusCount, '8 cards', 'the demo map opened');
    await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai)');
    await expectPage(driver, "return !!document.querySelector('dialog[open]');", true, 'the settings dialog');
    // Checked once it has loaded: a row still loading is swapped for its buttons while axe runs,
    // and axe then judges the row it took away.
    await expectPage(driver, "return !!document.querySelector('dialog[open] .provider-placeholder');", false, 'the AI connections loaded');
    assert.deepEqual(await axeViolations(driver), [], 'the open dialog');
    await shot(driver, 'en-dialog');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, "return !!document.querySelector('dialog[open]');", false, 'the dialog closed by Escape');
  }],
]);

launch('English, keyboard', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['the library and the map work with the keyboard alone, with a visible focus', async (app) => {
    const { driver } = app;
    await importDocument(app, documentOf('markdown', 'Markdown', 3, { body: 'Go to [step 2](card:c2).' }));
    await expectPage(driver, statusCount, '3 cards', 'the imported map opened');
    assert.ok((await invoke(driver, 'open_demo', { language: 'en' })).ok);
    // From a fresh page the focus walks the sidebar, then the workspace.
    await reload(driver);
    const seen = await tabThrough(driver, 18);
    assert.ok(seen.length >= 10, JSON.stringify(seen));
    for (const s of seen) assert.ok(s.ring, `no visible focus on ${JSON.stringify(s)}`);
    assert.ok(seen.some((s) => String(s.cls).includes('library-open')), `a library entry is reached: ${JSON.stringify(seen)}`);
    assert.ok(seen.some((s) => s.label === 'Settings'), 'the settings button is reached');
    assert.ok(seen.some((s) => s.label === 'Diagram'), 'the study mode switch is reached');
    // Open the markdown project from the library with Enter, then follow a card link with Enter.
    await driver.executeScript("document.querySelector('[data-project=\"markdown\"] .library-open').focus();");
    await driver.actions().sendKeys(Key.ENTER).perform();
    await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project;", 'markdown', 'opened by Enter');
    await click(driver, '.segmented button:nth-child(1)');
    await driver.executeScript("document.querySelector('.reading-next .next-card')?.focus();");
    await driver.actions().sendKeys(Key.ENTER).perform();
    await expectPage(driver, "return document.activeElement?.closest('.reading-card') ? true : false;", true, 'the focus on the card reached');
  }],
]);

launch('English, screenshots', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['screenshots of the library and the demo map in English, dark and light', async ({ driver }) => {
    assert.ok((await invoke(driver, 'open_demo', { language: 'en' })).ok);
    await driver.executeScript(`localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: 'orders-reference-en'})); localStorage.removeItem('pellumbrax.sidebar-width');`);
    for (const theme of ['dark', 'light']) {
      await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}');`);
      await reload(driver);
      await expectPage(driver, statusCount, '8 cards', 'the demo map opened');
      await click(driver, '.segmented button:nth-child(1)');
      await shot(driver, `en-${theme}-reading`);
      await click(driver, '.segmented button:nth-child(2)');
      await shot(driver, `en-${theme}-map`);
    }
  }],
]);

process.exit(await runLaunches(launches));
