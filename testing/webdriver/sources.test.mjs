// The sources workspace, the change history and documents from selected cards in the real
// window against the real back end: a cited file changed on disk shows its diff, a long body
// change is paged, a Mermaid preview renders under the content security policy, and a PDF of
// Russian cards is saved through the desktop portal's stand-in and turned into pictures.
// Usage: node sources.test.mjs <program> <portal program>. Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [program, portalProgram] = process.argv.slice(2);
const skip = (why) => {
  console.log(`skipped: ${why}`);
  process.exit(77);
};
if (!program || !portalProgram) {
  console.error('usage: node sources.test.mjs <program> <portal program>');
  process.exit(2);
}
for (const m of ['selenium-webdriver', 'axe-core'])
  if (!existsSync(join(here, 'node_modules', m))) skip(`${m} missing (npm ci in testing/webdriver)`);
if (!process.env.DISPLAY) skip('no display');
if (!process.env.DBUS_SESSION_BUS_ADDRESS) skip('no session bus');
if (!existsSync('/usr/bin/pdftoppm')) skip('pdftoppm missing (poppler-utils)');

const { startApp, waitFor, invoke, driverProgram } = await import('./app.mjs');
if (!existsSync(driverProgram)) skip(`${driverProgram} missing`);
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });

// ---- helpers ----

async function expectPage(driver, script, expected, what, tries = 150) {
  const value = await waitFor(driver, `return (() => { ${script} })() === ${JSON.stringify(expected)} ? true : null;`, { tries });
  if (value !== true) {
    const actual = await driver.executeScript(`return (() => { ${script} })();`);
    assert.fail(`waited for ${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

async function click(driver, selector) {
  const found = await waitFor(driver, `return document.querySelector(${JSON.stringify(selector)}) ? true : null;`, { tries: 150 });
  assert.equal(found, true, `waited for ${selector} to click it`);
  await driver.executeScript(`document.querySelector(${JSON.stringify(selector)}).click();`);
}

async function settle(driver) {
  try {
    await driver.executeAsyncScript(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
    );
  } catch {
    await new Promise((r) => setTimeout(r, 300));
  }
}

async function shot(driver, name) {
  await settle(driver);
  await new Promise((r) => setTimeout(r, 300));
  writeFileSync(join(artifacts, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

async function reload(driver) {
  await driver.navigate().refresh();
  await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
  await watchPolicy(driver);
}

// Records every content-policy violation of the page from now on.
async function watchPolicy(driver) {
  await driver.executeScript(
    "window.__policy = []; document.addEventListener('securitypolicyviolation', (e) => window.__policy.push(e.violatedDirective + ' ' + e.blockedURI));",
  );
}

async function axeViolations(driver, context) {
  await driver.executeScript(axeSource + '; return null;');
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     axe.run(document.querySelector(arguments[0]) ?? document, { resultTypes: ['violations'] }).then(
       r => done(r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
                  .map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).slice(0, 3).join(', '))),
       e => done(['axe failed: ' + e]));`,
    context,
  );
}

function secondLaunch(app, file) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['import', file], { env: app.env, stdio: 'ignore' });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('the second launch did not end within 30 s'));
    }, 30000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

async function importDocument(app, doc) {
  const file = join(app.home, `${doc.projectId}.json`);
  writeFileSync(file, JSON.stringify(doc));
  assert.equal(await secondLaunch(app, file), 0, 'the second launch ends with status 0');
  await expectPage(app.driver, "return document.querySelector('.library-entry-open')?.dataset.project;", doc.projectId, `${doc.projectId} opened`);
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
        children: ['c1'],
        sources: [{ path: 'src/app.ts', folderId, startLine: 5, endLine: 12, excerpt }],
      },
      {
        id: 'c1',
        title: ru ? 'Проверка суммы' : 'Total check',
        body: ru ? 'Сумма проверяется до записи.' : 'The total is checked before saving.',
        sources: [{ path: 'src/app.ts', folderId, startLine: 5, endLine: 12, excerpt }],
        dependsOn: ['root'],
      },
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
  en: { sources: 'Sources', history: 'Project change history', page: 'Page 1 of 3', saved: 'File saved', changes: 'Changes' },
  ru: { sources: 'Источники', history: 'История изменений проекта', page: 'Страница 1 из 3', saved: 'Файл сохранён', changes: 'Изменения' },
};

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
  }
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}'); sessionStorage.removeItem('zembrook.sources.${id}');`);
  await reload(driver);
  await click(driver, `[data-project="${id}"] .library-open`);
  await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project;", id, `${id} opened`);
  await click(driver, '.segmented button:nth-child(2)');
  await driver.executeScript(
    `[...document.querySelectorAll('.top-bar button')].find(b => b.textContent.trim() === ${JSON.stringify(texts[language].sources)})?.click();`,
  );
  await click(driver, '.sources-entry[data-entry^="file:folder-"]');
  await click(driver, '.sources-tabs [data-tab="changes"]');
  await expectPage(driver, "return document.querySelectorAll('.sources-panel .diff-line.diff-added').length;", 2, 'the two added lines of the diff');
  const shown = await driver.executeScript(
    "return [...document.querySelectorAll('.sources-panel .diff-line:not(.diff-equal) .diff-text')].map(e => e.textContent);",
  );
  assert.deepEqual(shown, ['const line 8;', 'const line 9;', 'const line 8 = total * 2;', 'const line 9 = checked(total);']);
  if (first) {
    const violations = await axeViolations(driver, '.sources-panel');
    assert.deepEqual(violations, [], 'axe: serious or critical violations in the sources panel');
  }
  await shot(driver, `sources-${language}-${theme}-diff`);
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
  await click(driver, `[data-project="${id}"] .library-open`);
  await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project;", id, `${id} opened`);
  // The button is disabled while the project is being opened; click once it is enabled.
  const button = `.top-bar button[aria-label="${texts[language].history}"]`;
  await expectPage(driver, `return document.querySelector('${button}')?.disabled;`, false, 'the history button enabled');
  await click(driver, button);
  await expectPage(driver, "return document.querySelector('.history-dialog .diff-page')?.textContent ?? null;", texts[language].page, 'the first of three comparison pages');
  assert.equal(await driver.executeScript("return document.querySelectorAll('.history-row').length;"), 2, 'the manual edit and the import');
  if (first) {
    const violations = await axeViolations(driver, '.overlay-history');
    assert.deepEqual(violations, [], 'axe: serious or critical violations in the history dialog');
  }
  await shot(driver, `sources-${language}-${theme}-history`);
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
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}'); localStorage.removeItem('zembrook.selection-documents');`);
  await reload(driver);
  await click(driver, `[data-project="${id}"] .library-open`);
  await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project;", id, `${id} opened`);
  await driver.executeScript("window.__pellumbraxOpenOverlay({ kind: 'selection-document', payload: { projectId: arguments[0], cardIds: ['a-order', 'b-pay', 'c-ship'] } });", id);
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

// ---- launches ----

const launches = [
  { name: 'English', env: { LANG: 'C.UTF-8', LANGUAGE: '' }, language: 'en' },
  { name: 'Russian', env: { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, language: 'ru' },
];

let failed = 0;
let total = 0;
const portal = await startPortal();
try {
  for (const { name, env, language } of launches) {
    const app = await startApp(program, { env: { ...env, GTK_USE_PORTAL: '1' } });
    app.portal = portal;
    try {
      await waitFor(app.driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
      await watchPolicy(app.driver);
      for (const [scene, fn] of [
        ['a cited file changed on disk shows its diff', sourcesScene],
        ['a body change of 300 rows is paged in the history', historyScene],
        ['the Mermaid preview and the PDF of the selected cards', documentScene],
      ]) {
        for (const [i, theme] of ['light', 'dark'].entries()) {
          total++;
          try {
            await fn(app, language, theme, i === 0);
            console.log(`ok - ${name}, ${theme}: ${scene}`);
          } catch (e) {
            failed++;
            console.log(`not ok - ${name}, ${theme}: ${scene}\n${e.stack ?? e}`);
            await shot(app.driver, `sources-failed-${language}-${theme}-${fn.name}`).catch(() => {});
          }
        }
      }
    } finally {
      await app.close();
    }
  }
} finally {
  portal.child.stdin.end();
  portal.child.kill('SIGTERM');
}
console.log(`${total - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
