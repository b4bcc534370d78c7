// The map canvas in the real window against the real back end: the stored project view after
// switching to Diagram, dragging cards (threshold, one card changed, clamping), selecting cards
// and branches, connecting cards through the link form, the card menu, the first card
// of a new-project draft creating the project (no folder, in the page's language, English and
// Russian), panning frame times of a 1,000-card map against an
// empty canvas, axe-core, the keyboard, and pictures in three presets, light and dark.
// Usage: node canvas.test.mjs <program>. Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program] = await checkStart(import.meta.url, ['<program>']);

const { startApp, waitFor, invoke } = await import('./app.mjs');
const statusText = "return document.querySelector('#map-status')?.textContent ?? null;";
const { Key } = (await import('selenium-webdriver')).default;
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const artifacts = join(dirname(program), 'artifacts');
mkdirSync(artifacts, { recursive: true });

async function expectPage(driver, script, expected, what, tries = 100) {
  const value = await waitFor(driver, `return (() => { ${script} })() === ${JSON.stringify(expected)} ? true : null;`, { tries });
  if (value !== true) {
    const actual = await driver.executeScript(`return (() => { ${script} })();`);
    assert.fail(`waited for ${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

async function click(driver, selector) {
  const found = await waitFor(driver, `return document.querySelector(${JSON.stringify(selector)}) ? true : null;`, { tries: 100 });
  assert.equal(found, true, `waited for ${selector} to click it`);
  await driver.executeScript(`document.querySelector(${JSON.stringify(selector)}).click();`);
}

async function reload(driver) {
  await driver.navigate().refresh();
  await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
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

// Pictures are artefacts, not checks: one the driver fails to take is reported and skipped.
async function shot(driver, name) {
  await settle(driver);
  await new Promise((r) => setTimeout(r, 400));
  try {
    writeFileSync(join(artifacts, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
    return true;
  } catch (e) {
    console.log(`# picture ${name} not taken: ${e.message}`);
    return false;
  }
}

// A study map of `count` cards: a tree, deeper near the top, with a few sequences; fixed seed.
function generatedDocument(id, title, count) {
  let state = 7;
  const random = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const words = ['Orders', 'Storage', 'Routing', 'Payments', 'Users', 'Search', 'Reports', 'Queues', 'Cache', 'Parser'];
  const cards = [{ id: 'root', title, body: 'The whole map.' }];
  for (let i = 1; i < count; i++) {
    const parent = cards[Math.floor(random() ** 2 * cards.length)];
    const card = { id: `c${i}`, title: `${words[i % words.length]} ${i}`, body: `${words[(i * 7) % words.length]} step ${i}.` };
    cards.push(card);
    (parent.children ??= []).push(card.id);
    if (random() < 0.3) (parent.sequence ??= []).push(card.id);
  }
  return { schemaVersion: 1, projectId: id, title, rootCardId: 'root', cards };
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
  await expectPage(app.driver, "return document.querySelector('.library-entry-open')?.dataset.project;", doc.projectId, `${doc.projectId} opened`, 300);
}

const toDiagram = async (driver) => {
  await click(driver, '.segmented button:nth-child(2)');
  await expectPage(driver, "return !!document.querySelector('.map-canvas');", true, 'the map canvas');
  await settle(driver);
};

const positionsOf = async (driver, id) => {
  const got = await invoke(driver, 'get_project', { id });
  assert.ok(got.ok, JSON.stringify(got));
  return Object.fromEntries(got.ok.project.cards.map((c) => [c.id, c.position ?? null]));
};

async function axeViolations(driver) {
  await driver.executeScript(axeSource + '; return null;');
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     axe.run(document, { resultTypes: ['violations'] }).then(
       r => done(r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
                  .map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).slice(0, 3).join(', '))),
       e => done(['axe failed: ' + e]));`,
  );
}

// Mean frame interval while the canvas pans by 7 px every frame, over `frames` frames. Started
// in the page and polled: the driver may refuse to wait on a frame callback itself.
async function panFrames(driver, frames) {
  await driver.executeScript(`
    const canvas = document.querySelector('.map-canvas');
    const times = [];
    let last = 0;
    window.__pan = null;
    const frame = (now) => {
      if (last) times.push(now - last);
      last = now;
      if (times.length >= ${frames}) {
        times.sort((a, b) => a - b);
        window.__pan = { mean: times.reduce((a, b) => a + b, 0) / times.length, p95: times[Math.floor(times.length * 0.95)] };
        return;
      }
      canvas.dispatchEvent(new WheelEvent('wheel', { deltaX: 7, deltaY: 3, bubbles: true, cancelable: true }));
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`);
  const result = await waitFor(driver, 'return window.__pan;', { tries: 600 });
  assert.ok(result, `waited for ${frames} panning frames`);
  return result;
}

// Waits until the camera is still: not moving, and at the same scale and offset over three
// reads in a row. A key's move may start a frame after the key is sent, so "not moving" alone
// can be read before it begins.
async function settled(driver, what) {
  const read = "const c = document.querySelector('.map-canvas'); return c.dataset.moving ? null : c.dataset.scale + ' ' + document.querySelector('.map-canvas-world')?.style.transform;";
  let last = null;
  let same = 0;
  for (let i = 0; i < 200 && same < 3; i++) {
    const now = await driver.executeScript(read);
    same = now !== null && now === last ? same + 1 : 0;
    last = now;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(same >= 3, `waited for ${what}: the camera did not come to rest`);
}

// Zooms the canvas about its centre to `scale` with Ctrl+wheel steps, as a touchpad pinch
// arrives, and waits for the camera to come to rest there.
async function zoomTo(driver, scale) {
  await driver.executeScript(`
    const canvas = document.querySelector('.map-canvas');
    const r = canvas.getBoundingClientRect();
    let at = Number(canvas.dataset.scale);
    for (let i = 0; i < 40 && Math.abs(Math.log(arguments[0] / at)) > 1e-9; i++) {
      const step = Math.max(-0.25, Math.min(0.25, Math.log(arguments[0] / at)));
      canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 * step, ctrlKey: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }));
      at *= Math.exp(step);
    }`, scale);
  await expectPage(driver, "return document.querySelector('.map-canvas').dataset.moving ?? null;", null, `the zoom to ${scale} to come to rest`, 200);
  const now = Number(await driver.executeScript("return document.querySelector('.map-canvas').dataset.scale;"));
  assert.ok(Math.abs(now - scale) < 0.001, `zoomed to ${now}, wanted ${scale}`);
}

// The card elements whose heading lies wholly inside the canvas, nearest the centre first.
const cardsInView = `const c = document.querySelector('.map-canvas').getBoundingClientRect();
  const mid = { x: c.left + c.width / 2, y: c.top + c.height / 2 };
  return [...document.querySelectorAll('.canvas-card')].map((el) => [el.dataset.cardId, el.querySelector('.map-card-focus').getBoundingClientRect()])
    .filter(([, r]) => r.left > c.left + 8 && r.right < c.right - 8 && r.top > c.top + 8 && r.bottom < c.bottom - 8)
    .sort((p, q) => Math.hypot(p[1].x - mid.x, p[1].y - mid.y) - Math.hypot(q[1].x - mid.x, q[1].y - mid.y)).map(([id]) => id);`;

// The first card drawn on a new-project draft creates the project: no folder (`path` null), the
// page's language (the default title in it), and the one card under the draft root's id.
async function draftCreates(app, defaultTitle) {
  const { driver } = app;
  const before = new Set(((await invoke(driver, 'list_projects')).ok ?? []).map((p) => p.id));
  await click(driver, '.new-project');
  await expectPage(driver, "return document.querySelector('.library-entry-open') ? 'open' : 'draft';", 'draft', 'the draft');
  await toDiagram(driver);
  await click(driver, '.canvas-create-blank');
  await waitFor(driver, "return document.querySelector('.canvas-panel input') ? true : null;");
  await driver.findElement({ css: '.canvas-panel input' }).sendKeys('First idea');
  await driver.findElement({ css: '.canvas-panel button[type="submit"]' }).click();
  let created;
  for (let i = 0; i < 100 && !created; i++) {
    await new Promise((r) => setTimeout(r, 100));
    created = ((await invoke(driver, 'list_projects')).ok ?? []).find((p) => !before.has(p.id));
  }
  assert.ok(created, 'a new project is listed');
  const stored = (await invoke(driver, 'get_project', { id: created.id })).ok;
  const { project } = stored;
  assert.equal(project.title, defaultTitle, 'the project is titled in the language of the page');
  assert.deepEqual(stored.folders ?? [], [], 'the draft had no folder, so none is bound');
  assert.equal(stored.repository ?? null, null);
  assert.equal(project.rootCardId, 'overview');
  assert.equal(project.cards.length, 1);
  assert.equal(project.cards[0].id, 'overview');
  assert.equal(project.cards[0].title, 'First idea');
  assert.ok(project.cards[0].position, 'the card keeps the place it was drawn at');
  await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project ?? null;", created.id, 'the new project opened');
  await expectPage(driver, "return document.querySelector('.segmented button:nth-child(2)')?.getAttribute('aria-pressed');", 'true', 'the new project in Diagram');
}

const launches = [];
const launch = (name, env, checks) => launches.push({ name, env, checks });
const shots = [];

launch('English, canvas', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['after switching to Diagram the project view holds exactly the scheme record, also after a reload', async (app) => {
    const { driver } = app;
    await importDocument(app, generatedDocument('thousand', 'Thousand cards', 1000));
    await toDiagram(driver);
    const expected = '{"mode":"scheme","preset":4,"selectedIds":[],"branchRoots":[],"version":2}';
    await expectPage(driver, "return localStorage.getItem('zembrook.project-view.thousand');", expected, 'the project view record');
    await reload(driver);
    await expectPage(driver, "return !!document.querySelector('.map-canvas');", true, 'the canvas after the reload');
    await expectPage(driver, "return localStorage.getItem('zembrook.project-view.thousand');", expected, 'the record after the reload');
    // Culling: far fewer card elements than cards once zoomed in.
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    for (let i = 0; i < 24; i++) await driver.actions().sendKeys('+').perform();
    await expectPage(driver, "return document.querySelector('.map-canvas').dataset.moving ?? null;", null, 'the zoom to come to rest');
    await settle(driver);
    const drawn = await driver.executeScript("return document.querySelectorAll('.canvas-card').length;");
    assert.ok(drawn < 200, `only cards near the view are drawn: ${drawn}`);
  }],
  ['the view is stored when a project opens; a stored Diagram of version 1 opens in Chat and is stored afresh', async (app) => {
    const { driver } = app;
    const doc = { schemaVersion: 1, projectId: 'older', title: 'Older view', rootCardId: 'root', cards: [
      { id: 'root', title: 'Root', body: 'Root.', children: ['a'] },
      { id: 'a', title: 'Alpha', body: 'Alpha.' },
    ] };
    await driver.executeScript("localStorage.setItem('zembrook.project-view.older', JSON.stringify({ mode: 'scheme', preset: 9, selectedIds: ['a', 'gone'], branchRoots: [], version: 1 }));");
    await importDocument(app, doc);
    await expectPage(driver, "return document.querySelector('.segmented button:nth-child(1)').getAttribute('aria-pressed');", 'true', 'Chat pressed');
    await expectPage(driver, "return localStorage.getItem('zembrook.project-view.older');", '{"mode":"reading","preset":9,"selectedIds":["a"],"branchRoots":[],"version":2}', 'the view stored on opening');
    assert.equal(await driver.executeScript("return !!document.querySelector('.map-canvas');"), false, 'no canvas in Chat');
  }],
  ['a drag under 4 px sends nothing, 300 px moves only that card, a huge one is clamped', async (app) => {
    const { driver } = app;
    const doc = { schemaVersion: 1, projectId: 'drag', title: 'Drag', rootCardId: 'root', cards: [
      { id: 'root', title: 'Root', body: 'Root.', children: ['a', 'b'] },
      { id: 'a', title: 'Alpha', body: 'Alpha.' },
      { id: 'b', title: 'Beta', body: 'Beta.' },
    ] };
    await importDocument(app, doc);
    await toDiagram(driver);
    const grip = async () => {
      const found = await waitFor(driver, "return document.querySelector('[data-card-id=\"a\"] .canvas-card-grip') ? true : null;");
      assert.equal(found, true, 'waited for the grip of card a');
      return driver.findElement({ css: '[data-card-id="a"] .canvas-card-grip' });
    };
    const before = await positionsOf(driver, 'drag');
    assert.deepEqual(before, { root: null, a: null, b: null });
    // Pointer events on the grip, as the window delivers them: press, one move, release.
    const dragBy = async (dx, dy) => {
      await grip();
      await driver.executeScript(`
        const grip = document.querySelector('[data-card-id="a"] .canvas-card-grip');
        const r = grip.getBoundingClientRect();
        const x = r.x + r.width / 2, y = r.y + r.height / 2;
        const at = (type, px, py) => grip.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 7, button: 0, buttons: type === 'pointerup' ? 0 : 1, clientX: px, clientY: py, isPrimary: true }));
        at('pointerdown', x, y);
        at('pointermove', x + arguments[0] / 2, y + arguments[1] / 2);
        at('pointermove', x + arguments[0], y + arguments[1]);
        at('pointerup', x + arguments[0], y + arguments[1]);`, dx, dy);
      await new Promise((r) => setTimeout(r, 200));
    };
    await dragBy(2, 1);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await positionsOf(driver, 'drag'), before, 'a 2 px drag changes nothing');
    const scale = Number(await driver.executeScript("return document.querySelector('.map-canvas').dataset.scale;"));
    const laid = await driver.executeScript("return document.querySelector('[data-card-id=\"a\"]').style.transform;");
    await dragBy(300, 0);
    let after;
    for (let i = 0; i < 100 && !after?.a; i++) {
      await new Promise((r) => setTimeout(r, 100));
      after = await positionsOf(driver, 'drag');
    }
    assert.equal(after.root, null, 'the root keeps no position');
    assert.equal(after.b, null, 'the other card keeps no position');
    assert.ok(after.a && !after.a.suggested, JSON.stringify(after.a));
    console.log(`# a 300 px drag at scale ${scale} placed the card at ${JSON.stringify(after.a)} (it stood at ${laid})`);
    // A huge drag, far beyond what the window can hold.
    await dragBy(1e8, -1e8);
    let huge;
    for (let i = 0; i < 100 && huge?.a?.x !== 200000; i++) {
      await new Promise((r) => setTimeout(r, 100));
      huge = await positionsOf(driver, 'drag');
    }
    assert.deepEqual({ x: huge.a.x, y: huge.a.y }, { x: 200000, y: -200000 });
    assert.equal(huge.b, null);
  }],
  ['the first card drawn on a new-project draft creates the project with the card "overview"', (app) => draftCreates(app, 'New project')],
  ['Diagram on a placeholder map stores its blank canvas and offers the first card', async (app) => {
    const { driver } = app;
    // An empty map is listed once it has a conversation.
    await driver.executeScript(
      'localStorage.setItem(arguments[0], arguments[1]);',
      `pellumbrax.project-chats.${JSON.stringify(['desktop', null, 'placeholder'])}.initial`,
      JSON.stringify([{ role: 'user', text: 'What is here?' }, { role: 'assistant', text: 'Nothing yet.' }]),
    );
    await importDocument(app, { schemaVersion: 1, projectId: 'placeholder', title: 'Placeholder', rootCardId: 'overview', cards: [
      { id: 'overview', title: 'Placeholder', body: 'Start research to build the project map.' },
    ] });
    await click(driver, '.segmented button:nth-child(2)');
    await expectPage(driver, "return document.querySelector('.canvas-create-blank')?.textContent ?? null;", 'Create card', 'the blank canvas offers its first card');
    await expectPage(driver, "return document.querySelector('.segmented button:nth-child(2)').getAttribute('aria-pressed');", 'true', 'Diagram pressed');
    const root = (await invoke(driver, 'get_project', { id: 'placeholder' })).ok.project.cards[0];
    assert.equal(root.body, '', 'the placeholder text is gone');
    assert.deepEqual({ x: root.position?.x, y: root.position?.y }, { x: 0, y: 0 }, 'the root stands at the origin');
    await settle(driver);
    if (await shot(driver, 'canvas-placeholder-opened')) shots.push('canvas-placeholder-opened');
  }],
  ['axe-core finds no serious or critical violation on the canvas; the keyboard zooms and activates cards', async (app) => {
    const { driver } = app;
    assert.ok((await invoke(driver, 'open_demo', { language: 'en' })).ok);
    await driver.executeScript(`localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: 'orders-reference-en'}));`);
    await reload(driver);
    await toDiagram(driver);
    assert.deepEqual(await axeViolations(driver), []);
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    const scale = await driver.executeScript("return document.querySelector('.map-canvas').dataset.scale;");
    await driver.actions().sendKeys('+').perform();
    await expectPage(driver, `return document.querySelector('.map-canvas').dataset.scale !== ${JSON.stringify(scale)};`, true, 'the zoom key');
    await driver.actions().sendKeys(Key.TAB).perform();
    const heading = await driver.executeScript("return document.activeElement?.classList.contains('map-card-focus') ? document.activeElement.closest('[data-card-id]').dataset.cardId : null;");
    assert.ok(heading, 'Tab from the canvas reaches a card');
    await driver.actions().sendKeys(Key.ENTER).perform();
    await expectPage(driver, `return document.querySelector('.map-card[data-card-id="${heading}"]')?.getAttribute('aria-current');`, 'true', 'Enter activates the card');
  }],
  ['B selects the cards below a card, not those its body links to at its own depth', async (app) => {
    const { driver } = app;
    const view = "return JSON.stringify(JSON.parse(localStorage.getItem('zembrook.project-view.orders-reference-en')).selectedIds);";
    // "Order creation" links to "Publishing OrderCreated", which lies beside it under the events.
    await clickCard(driver, 'create');
    await expectPage(driver, `return document.querySelector('.map-card[data-card-id="create"]')?.getAttribute('aria-current');`, 'true', 'Order creation active');
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    await driver.actions().sendKeys('b').perform();
    await settle(driver);
    assert.equal(await driver.executeScript(view), '[]', 'a card with nothing below it is no branch');
    await clickCard(driver, 'events');
    await expectPage(driver, `return document.querySelector('.map-card[data-card-id="events"]')?.getAttribute('aria-current');`, 'true', 'Kafka events active');
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    await driver.actions().sendKeys('b').perform();
    await expectPage(driver, view, '["events","published","retry","idempotency"]', 'the branch of Kafka events');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, view, '[]', 'Escape clears it');
  }],
]);

// A 200-card map far out, in the compact overview: the cards near the view are elements and a
// click on one focuses it, as everywhere else.
launch('English, compact overview', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['at scale 0.22 and 0.33 a click on a card focuses it', async (app) => {
    const { driver } = app;
    await importDocument(app, generatedDocument('twohundred', 'Two hundred cards', 200));
    await toDiagram(driver);
    for (const scale of [0.22, 0.33]) {
      await driver.executeScript("document.querySelector('.map-canvas').focus();");
      await driver.actions().sendKeys('0').perform();
      await settled(driver, 'the whole map at rest');
      await zoomTo(driver, scale);
      await expectPage(driver, "return document.querySelector('.map-canvas').dataset.overview ?? null;", 'compact', `the compact overview at ${scale}`);
      const ids = await driver.executeScript(cardsInView);
      assert.ok(ids.length > 8, `card elements in the overview at ${scale}: ${ids.length}`);
      const id = ids[Math.min(3, ids.length - 1)];
      if (await shot(driver, `canvas-compact-${Math.round(scale * 100)}`)) shots.push(`canvas-compact-${Math.round(scale * 100)}`);
      const head = await driver.findElement({ css: `.canvas-card[data-card-id="${id}"] .map-card-focus` });
      await driver.actions().move({ origin: head }).click().perform();
      await expectPage(driver, "return document.querySelector('.map-canvas').dataset.focused ?? null;", id, `the card clicked at ${scale} focused`);
    }
  }],
]);

// A small map with two branches of three and two cards, for selecting and connecting.
const editingDocument = { schemaVersion: 1, projectId: 'edit', title: 'Editing', rootCardId: 'root', cards: [
  { id: 'root', title: 'Root', body: 'Root.', children: ['a', 'b'] },
  { id: 'a', title: 'Alpha', body: 'Alpha.', children: ['a1', 'a2'] },
  { id: 'a1', title: 'Alpha one', body: 'Alpha one.' },
  { id: 'a2', title: 'Alpha two', body: 'Alpha two.' },
  { id: 'b', title: 'Beta', body: 'Beta.', children: ['b1'] },
  { id: 'b1', title: 'Beta one', body: 'Beta one.' },
] };

// Events as the window delivers them, dispatched where a person would point.
const clickCard = (driver, id, modifiers = {}) =>
  driver.executeScript(
    `document.querySelector('[data-card-id="${id}"] .map-card-focus').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...arguments[0] }));`,
    modifiers,
  );
const pressButton = async (driver, label) => {
  const found = await waitFor(driver, `return [...document.querySelectorAll('button')].some((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === ${JSON.stringify(label)} && !b.disabled) ? true : null;`);
  assert.equal(found, true, `waited for the button ${label}`);
  await driver.executeScript(`[...document.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent.trim()) === ${JSON.stringify(label)} && !b.disabled).click();`);
};
const storedView = async (driver) => JSON.parse(await driver.executeScript("return localStorage.getItem('zembrook.project-view.edit');"));
const selectionSummary = "return document.querySelector('.map-selection-summary')?.textContent ?? null;";
const relationsOf = async (driver) => {
  const got = await invoke(driver, 'get_project', { id: 'edit' });
  assert.ok(got.ok, JSON.stringify(got));
  return got.ok.project.cards.flatMap((c) => (c.relations ?? []).map((r) => ({ from: c.id, ...r })));
};
async function until(what, fn, done) {
  let value;
  for (let i = 0; i < 100; i++) {
    value = await fn();
    if (done(value)) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`waited for ${what}: last ${JSON.stringify(value)}`);
}

launch('English, canvas editing', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['Ctrl-click and a Shift-drag select cards, the selection panel lists them, the view keeps them, Escape clears', async (app) => {
    const { driver } = app;
    await importDocument(app, editingDocument);
    await toDiagram(driver);
    await expectPage(driver, "return document.querySelectorAll('.map-canvas .canvas-card').length;", 6, 'the six cards');
    await clickCard(driver, 'a1', { ctrlKey: true });
    await clickCard(driver, 'b1', { ctrlKey: true });
    await expectPage(driver, selectionSummary, 'Selected — 2 cards', 'the selection panel after two Ctrl-clicks');
    assert.deepEqual((await storedView(driver)).selectedIds, ['a1', 'b1']);
    await expectPage(driver, "return [...document.querySelectorAll('.canvas-card-selected')].map((c) => c.dataset.cardId).sort().join();", 'a1,b1', 'both cards outlined');
    // Ctrl-click again removes; a plain click on a card clears.
    await clickCard(driver, 'a1', { ctrlKey: true });
    await expectPage(driver, selectionSummary, 'Selected — 1 card', 'one card left');
    await clickCard(driver, 'a2');
    await expectPage(driver, selectionSummary, null, 'the selection cleared by a plain click');
    // A Shift-drag round Alpha's two children adds them; one catching nothing changes nothing.
    const area = async (ids, margin) =>
      driver.executeScript(`
        const rects = arguments[0].map((id) => document.querySelector('[data-card-id="' + id + '"]').getBoundingClientRect());
        const x0 = Math.min(...rects.map((r) => r.left)) - arguments[1], y0 = Math.min(...rects.map((r) => r.top)) - arguments[1];
        const x1 = Math.max(...rects.map((r) => r.right)) + arguments[1], y1 = Math.max(...rects.map((r) => r.bottom)) + arguments[1];
        const surface = document.querySelector('.map-canvas-surface');
        const at = (type, x, y) => surface.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 9, button: 0, buttons: type === 'pointerup' ? 0 : 1, shiftKey: true, clientX: x, clientY: y, isPrimary: true }));
        at('pointerdown', x0, y0);
        at('pointermove', (x0 + x1) / 2, (y0 + y1) / 2);
        at('pointermove', x1, y1);
        at('pointerup', x1, y1);`, ids, margin);
    await clickCard(driver, 'b', { ctrlKey: true });
    await area(['a1', 'a2'], 4);
    await expectPage(driver, selectionSummary, 'Selected — 3 cards', 'the area selection added to the Ctrl-clicked card');
    assert.deepEqual((await storedView(driver)).selectedIds, ['b', 'a1', 'a2'], 'the area adds after the base, by row');
    await area(['a1'], 2);
    assert.deepEqual((await storedView(driver)).selectedIds, ['b', 'a1', 'a2'], 'a rectangle with no new card changes nothing');
    // The disclosure lists the cards; locating one makes it the active card.
    await click(driver, '.map-selection-summary');
    await expectPage(driver, "return [...document.querySelectorAll('.map-selection-list li')].map((l) => l.dataset.cardId).join();", 'b,a1,a2', 'the listed selection');
    if (await shot(driver, 'canvas-selection-panel')) shots.push('canvas-selection-panel');
    await pressButton(driver, 'Show on canvas: Alpha two');
    await expectPage(driver, `return document.querySelector('.map-card[data-card-id="a2"]')?.getAttribute('aria-current') ?? null;`, 'true', 'the located card active');
    // Unfocused, the active card is focused again by its locate button.
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    await driver.actions().sendKeys('0').perform();
    await expectPage(driver, "return document.querySelector('.map-canvas').dataset.focused ?? null;", null, 'the canvas unfocused');
    if (!(await driver.executeScript("return !!document.querySelector('.map-selection-list');"))) await click(driver, '.map-selection-summary');
    await pressButton(driver, 'Show on canvas: Alpha two');
    await expectPage(driver, "return document.querySelector('.map-canvas').dataset.focused ?? null;", 'a2', 'the active card focused by Locate');
    await pressButton(driver, 'Deselect “Beta”');
    await expectPage(driver, selectionSummary, 'Selected — 2 cards', 'one deselected from the list');
    // The selection survives a reload; Escape on the canvas clears it.
    await reload(driver);
    await expectPage(driver, selectionSummary, 'Selected — 2 cards', 'the selection after a reload');
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, selectionSummary, null, 'Escape clears the selection');
    assert.deepEqual((await storedView(driver)).selectedIds, []);
  }],
  ['connecting two cards sends one relation, the link form edits and removes it', async (app) => {
    const { driver } = app;
    await pressButton(driver, 'Alpha · Connect to a card');
    await expectPage(driver, "return document.querySelector('.canvas-pick-banner span')?.textContent ?? null;", 'Select a card on the canvas to connect to “Alpha”', 'the pick banner');
    await clickCard(driver, 'b1');
    await expectPage(driver, "return document.querySelector('form.canvas-link-form h2')?.textContent ?? null;", 'Edit connection', 'the link form');
    assert.equal(await driver.executeScript("return document.querySelector('.canvas-link-form .button-danger');"), null, 'no remove button before a relation exists');
    await pressButton(driver, 'Dependency');
    await pressButton(driver, 'Both directions');
    await driver.findElement({ css: '.canvas-link-form input' }).sendKeys('reads');
    if (await shot(driver, 'canvas-link-form')) shots.push('canvas-link-form');
    await pressButton(driver, 'Save connection');
    const saved = await until('the stored relation', () => relationsOf(driver), (r) => r.length === 1);
    assert.deepEqual(saved, [{ from: 'a', target: 'b1', kind: 'dependency', direction: 'both', label: 'reads' }]);
    await expectPage(driver, "return document.querySelector('form.canvas-link-form') ? 'open' : 'closed';", 'closed', 'the form closed after saving');
    // The relation's line opens the form for its pair; seen from the stored side the values are kept.
    await expectPage(driver, "return document.querySelector('[data-relation=\"a>b1\"] .relation-hit')?.getAttribute('aria-label') ?? null;", 'Alpha · Beta one · Dependency · Both directions · reads', 'the relation named');
    if (await shot(driver, 'canvas-relation')) shots.push('canvas-relation');
    await driver.executeScript("document.querySelector('[data-relation=\"a>b1\"] .relation-hit').dispatchEvent(new MouseEvent('click', { bubbles: true }));");
    await expectPage(driver, "return document.querySelector('.canvas-link-form input')?.value ?? null;", 'reads', 'the existing label in the form');
    await expectPage(driver, "return document.querySelector('.canvas-link-form .canvas-link-kind-dependency')?.getAttribute('aria-pressed');", 'true', 'the existing kind pressed');
    await pressButton(driver, 'Remove connection');
    await until('the relation removed', () => relationsOf(driver), (r) => r.length === 0);
    // Save and link another starts choosing again from the same card with the kind kept.
    await pressButton(driver, 'Beta · Connect to a card');
    // The preview follows the pointer towards the card it is over.
    await driver.executeScript(`
      const card = document.querySelector('[data-card-id="a2"] .map-card-focus');
      const r = card.getBoundingClientRect();
      card.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerId: 3, clientX: r.left + 30, clientY: r.top + 10, isPrimary: true }));`);
    await expectPage(driver, "return document.querySelector('.canvas-card-pick-target')?.dataset.cardId ?? null;", 'a2', 'the target under the pointer');
    await expectPage(driver, "return !!document.querySelector('.relation-preview');", true, 'the connection preview');
    if (await shot(driver, 'canvas-pick')) shots.push('canvas-pick');
    await clickCard(driver, 'a2');
    await pressButton(driver, 'Association');
    await driver.findElement({ css: '.canvas-link-form input' }).sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
    await until('the relation from Beta', () => relationsOf(driver), (r) => r.length === 1 && r[0].kind === 'association');
    await expectPage(driver, "return document.querySelector('.canvas-pick-banner span')?.textContent ?? null;", 'Select a card on the canvas to connect to “Beta”', 'picking again from Beta');
    await clickCard(driver, 'a1');
    await expectPage(driver, "return document.querySelector('.canvas-link-form .canvas-link-kind-association')?.getAttribute('aria-pressed');", 'true', 'the kind preselected');
    await expectPage(driver, "return document.querySelector('.canvas-link-form input')?.value;", '', 'the label not carried over');
    await driver.findElement({ css: '.canvas-link-form input' }).sendKeys(Key.ESCAPE);
    await expectPage(driver, "return document.querySelector('form.canvas-link-form') ? 'open' : 'closed';", 'closed', 'Escape closes the form');
  }],
  ['the card menu selects branches, the selection panel lays one out and connects two', async (app) => {
    const { driver } = app;
    await pressButton(driver, 'Alpha · Actions');
    await expectPage(driver, "return [...document.querySelectorAll('.canvas-menu .canvas-menu-item')].map((b) => b.textContent).join('|');", 'Connect to a card|Select entire branchB|Add branch to selection⇧B|Edit card|Delete card', 'the card menu');
    assert.equal(await driver.executeScript("return document.activeElement?.textContent;"), 'Connect to a card', 'the first item focused');
    if (await shot(driver, 'canvas-card-menu')) shots.push('canvas-card-menu');
    await pressButton(driver, 'Select entire branchB');
    await expectPage(driver, selectionSummary, 'Selected — 3 cards', 'the branch selected');
    assert.deepEqual(await storedView(driver), { mode: 'scheme', preset: 4, selectedIds: ['a', 'a1', 'a2'], branchRoots: ['a'], version: 2 });
    // One branch: the layout list; a preset sends the branch's places and nothing else.
    await pressButton(driver, 'Branch layout');
    await click(driver, '.map-layout-list [data-preset="3"]');
    const placed = await until('the laid-out branch', () => positionsOf(driver, 'edit'), (p) => !!p.a && !!p.a1 && !!p.a2);
    assert.equal(placed.root, null, 'the root keeps no position');
    assert.equal(placed.b, null, 'the other branch keeps no position');
    await expectPage(driver, "return document.querySelector('.notice')?.textContent?.includes('Branch layout updated') ?? null;", true, 'the layout notice');
    // Shift+B on Beta adds its branch; two branches offer connecting them.
    await driver.executeScript("document.querySelector('[data-card-id=\"b\"] .map-card-focus').focus();");
    await driver.actions().keyDown(Key.SHIFT).sendKeys('B').keyUp(Key.SHIFT).perform();
    await expectPage(driver, selectionSummary, 'Selected — 5 cards', 'the second branch added');
    assert.deepEqual((await storedView(driver)).branchRoots, ['a', 'b']);
    assert.equal(await driver.executeScript("return [...document.querySelectorAll('.map-selection-panel button')].some((b) => b.textContent === 'Branch layout');"), false, 'no layout list for two branches');
    await pressButton(driver, 'Connect branches with AI');
    await expectPage(driver, "return document.querySelector('dialog.modal[open] .modal-title')?.textContent ?? null;", 'Connect branches with AI', 'the folders dialog for the two branches');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, "return document.querySelector('dialog.modal[open]') ? 'open' : 'closed';", 'closed', 'the folders dialog closed');
    // A right-click on empty canvas opens the canvas menu, whose one item places a new card.
    await driver.executeScript(`
      const r = document.querySelector('.map-canvas').getBoundingClientRect();
      document.querySelector('.map-canvas-surface').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: r.right - 40, clientY: r.top + 40 }));`);
    await expectPage(driver, "return document.querySelector('.canvas-menu')?.getAttribute('aria-label') ?? null;", 'Map canvas', 'the canvas menu');
    await click(driver, '.canvas-menu .canvas-menu-item');
    await expectPage(driver, "return document.querySelector('form.canvas-panel h2')?.textContent ?? null;", 'Create card', 'the new-card form from the canvas menu');
    await driver.findElement({ css: 'form.canvas-panel input' }).sendKeys(Key.ESCAPE);
    await expectPage(driver, "return document.querySelector('form.canvas-panel') ? 'open' : 'closed';", 'closed', 'Escape closes the new-card form');
    // The map footer's tool bar places a new card too.
    await pressButton(driver, 'Create card');
    await expectPage(driver, "return document.querySelector('form.canvas-panel h2')?.textContent ?? null;", 'Create card', 'the new-card form from the map footer');
    await driver.findElement({ css: 'form.canvas-panel input' }).sendKeys(Key.ESCAPE);
    assert.deepEqual(await axeViolations(driver), []);
  }],
  ['two touch points pinch: the scale follows their distance about the first centre', async (app) => {
    const { driver } = app;
    await expectPage(driver, "return document.querySelector('.map-canvas').dataset.moving ?? null;", null, 'the camera at rest');
    const before = Number(await driver.executeScript("return document.querySelector('.map-canvas').dataset.scale;"));
    const root = await driver.executeScript("const r = document.querySelector('[data-card-id=\"root\"]').getBoundingClientRect(); return [r.left, r.top];");
    // Fingers 200 px apart, the second moves out to 300 px; the centre stays put.
    await driver.executeScript(`
      const surface = document.querySelector('.map-canvas-surface');
      const r = document.querySelector('.map-canvas').getBoundingClientRect();
      const cy = r.top + r.height / 2, cx = r.left + r.width / 2;
      const at = (type, id, x) => surface.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: id, pointerType: 'touch', button: type === 'pointermove' ? -1 : 0, buttons: type === 'pointerup' ? 0 : 1, clientX: x, clientY: cy, isPrimary: id === 21 }));
      at('pointerdown', 21, cx - 100);
      at('pointerdown', 22, cx + 100);
      at('pointermove', 21, cx - 150);
      at('pointermove', 22, cx + 150);
      at('pointerup', 22, cx + 150);
      at('pointerup', 21, cx - 150);`);
    await settle(driver);
    const after = Number(await driver.executeScript("return document.querySelector('.map-canvas').dataset.scale;"));
    assert.ok(Math.abs(after / before - 1.5) < 0.01, `the scale grew by the distance ratio: ${before} → ${after}`);
    const moved = await driver.executeScript("const r = document.querySelector('[data-card-id=\"root\"]').getBoundingClientRect(); return [r.left, r.top];");
    assert.notDeepEqual(moved, root, 'the map zoomed about the centre, so the root card moved');
  }],
  ['Shift+F10 opens the focused card\'s menu, Enter on a relation its form; far out a click beside a card activates it', async (app) => {
    const { driver } = app;
    await driver.executeScript("document.querySelector('[data-card-id=\"b1\"] .map-card-focus').focus();");
    await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
    await expectPage(driver, "return document.querySelector('.canvas-menu')?.getAttribute('aria-label') ?? null;", 'Beta one', 'the menu of the focused card');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, "return document.querySelector('.canvas-menu') ? 'open' : 'closed';", 'closed', 'Escape closes the menu');
    await driver.executeScript("document.querySelector('[data-relation=\"a2>b\"] .relation-hit').focus();");
    await driver.actions().sendKeys(Key.ENTER).perform();
    await expectPage(driver, "return document.querySelector('.canvas-link-form .canvas-link-kind-association')?.getAttribute('aria-pressed') ?? null;", 'true', 'the form of the focused relation');
    await driver.findElement({ css: '.canvas-link-form input' }).sendKeys(Key.ESCAPE);
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    for (let i = 0; i < 14; i++) await driver.actions().sendKeys('-').perform();
    await expectPage(driver, "return document.querySelector('.map-canvas').dataset.moving ?? null;", null, 'the zoom to come to rest');
    const scale = Number(await driver.executeScript("return document.querySelector('.map-canvas').dataset.scale;"));
    assert.ok(scale < 0.13, `zoomed far out: ${scale}`);
    const clickBeside = (dx) => driver.executeScript(`
      const r = document.querySelector('[data-card-id="root"]').getBoundingClientRect();
      const surface = document.querySelector('.map-canvas-surface');
      const at = (type) => surface.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 31, button: 0, buttons: type === 'pointerup' ? 0 : 1, clientX: r.left - arguments[0], clientY: r.top + r.height / 2, isPrimary: true }));
      at('pointerdown');
      at('pointerup');`, dx);
    const rootActive = "return document.querySelector('.map-card[data-card-id=\"root\"]')?.getAttribute('aria-current') ?? 'no';";
    await clickBeside(30);
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(await driver.executeScript(rootActive), 'no', 'a click 30 px away activates nothing');
    await clickBeside(5);
    await expectPage(driver, rootActive, 'true', 'a click 5 px beside the root activates it');
  }],
  ['activating a card frames it at the focus width or between the focus edges; its text selects without panning, its heading pans', async (app) => {
    const { driver } = app;
    const rest = () => expectPage(driver, "return document.querySelector('.map-canvas').dataset.moving ?? null;", null, 'the camera at rest', 200);
    const world = "return document.querySelector('.map-canvas-world').style.transform;";
    await driver.executeScript("document.querySelector('.map-canvas').focus();");
    await driver.actions().sendKeys('0').perform();
    await rest();
    assert.equal(await driver.executeScript("return document.querySelector('.map-canvas').dataset.focused ?? null;"), null, '"0" unfocuses');
    await clickCard(driver, 'b1');
    await expectPage(driver, "return document.querySelector('.map-canvas').dataset.focused ?? null;", 'b1', 'the activated card focused');
    // The glide starts once the card's size is in hand: wait for the framing scale, then for rest.
    await expectPage(driver, `
      const canvas = document.querySelector('.map-canvas');
      const card = document.querySelector('.canvas-card[data-card-id="b1"]');
      const h = 2 + card.querySelector('.map-card-heading').offsetHeight + card.querySelector('.map-card-body').offsetHeight;
      const expected = Math.min(Math.min(550, 0.9 * canvas.clientWidth) / 480, (canvas.clientHeight - 24) / (h + 47));
      return !canvas.dataset.moving && Math.abs(Number(canvas.dataset.scale) - expected) < 0.002 * expected;`, true, 'the card framed at its scale', 200);
    const framed = await driver.executeScript(`
      const canvas = document.querySelector('.map-canvas').getBoundingClientRect();
      const card = document.querySelector('.canvas-card[data-card-id="b1"]');
      const heading = 2 + card.querySelector('.map-card-heading').offsetHeight;
      const h = heading + card.querySelector('.map-card-body').offsetHeight;
      const r = card.getBoundingClientRect();
      return { width: canvas.width, height: canvas.height, h, scale: Number(document.querySelector('.map-canvas').dataset.scale),
               centre: r.left + r.width / 2 - canvas.left - canvas.width / 2, top: r.top - canvas.top };`);
    const expected = Math.min(Math.min(550, 0.9 * framed.width) / 480, (framed.height - 24) / (framed.h + 47));
    assert.ok(Math.abs(framed.scale - expected) < 0.002 * expected, `framed at ${framed.scale}, expected ${expected} (${JSON.stringify(framed)})`);
    assert.ok(Math.abs(framed.centre) < 2, `centred horizontally: ${framed.centre}`);
    assert.ok(framed.top >= 11, `below the focus top: ${framed.top}`);
    if (await shot(driver, 'canvas-framed-card')) shots.push('canvas-framed-card');
    // Dragging across the unfolded card's text selects it and leaves the camera where it is.
    const before = await driver.executeScript(world);
    // From the start to the end of the body's first line of text, as a person drags.
    const line = await driver.executeScript(`
      const text = document.querySelector('.canvas-card[data-card-id="b1"] .map-card-body p');
      const range = document.createRange();
      range.selectNodeContents(text);
      const r = range.getClientRects()[0];
      return { x0: Math.round(r.left + 1), x1: Math.round(r.right - 1), y: Math.round(r.top + r.height / 2) };`);
    await driver.actions().move({ origin: 'viewport', x: line.x0, y: line.y }).press().move({ origin: 'viewport', x: line.x1, y: line.y, duration: 200 }).release().perform();
    await settle(driver);
    assert.equal(await driver.executeScript(world), before, 'a drag over the text does not pan');
    assert.equal(await driver.executeScript("return document.querySelector('.map-canvas').dataset.focused ?? null;"), 'b1', 'the card stays focused');
    assert.notEqual(await driver.executeScript('return window.getSelection().toString();'), '', 'the text is selected');
    // A press on the heading (the collapsed part) pans and unfocuses.
    const head = await driver.findElement({ css: '.canvas-card[data-card-id="b1"] .map-card-focus' });
    await driver.actions().move({ origin: head }).press().move({ origin: head, x: 80, y: 40, duration: 200 }).release().perform();
    await expectPage(driver, `return document.querySelector('.map-canvas-world').style.transform !== ${JSON.stringify(before)};`, true, 'the heading drag to pan');
    await expectPage(driver, "return document.querySelector('.map-canvas').dataset.focused ?? null;", null, 'panning unfocuses');
  }],
]);

// The pairs of card elements on the canvas whose rectangles overlap (each as drawn: its
// measured height, the focused one with its actions row), as "a/b" joined by commas.
const overlapping = `const cards = [...document.querySelectorAll('.canvas-card')].map((c) => [c.dataset.cardId, c.getBoundingClientRect()]);
  const out = [];
  for (let i = 0; i < cards.length; i++)
    for (let j = i + 1; j < cards.length; j++) {
      const [a, ra] = cards[i];
      const [b, rb] = cards[j];
      if (ra.right > rb.left + 0.5 && rb.right > ra.left + 0.5 && ra.bottom > rb.top + 0.5 && rb.bottom > ra.top + 0.5) out.push(a + '/' + b);
    }
  return out.join();`;

// The map footer on the demo map, in a language and a theme: the expand toggle folds the cards
// to their headings (the focused one stays open) and unfolds them all again, the status line
// names the active card's layer, the map chat toggle opens the map chat and closes the details.
async function footerChecks(app, language, theme) {
  const { driver } = app;
  const ru = language === 'ru';
  const demo = ru ? 'orders-reference' : 'orders-reference-en';
  assert.ok((await invoke(driver, 'open_demo', { language })).ok);
  await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}');
    localStorage.setItem('zembrook.project-view.${demo}', JSON.stringify({mode: 'scheme', preset: 4, selectedIds: [], branchRoots: [], version: 2}));
    localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: '${demo}'}));`);
  await reload(driver);
  await expectPage(driver, "return document.querySelectorAll('.map-canvas .canvas-card').length;", 8, 'the demo map on the canvas');
  const stored = (await invoke(driver, 'get_project', { id: demo })).ok.project;
  const child = stored.cards.find((c) => c.id === stored.rootCardId).children[0];
  const toggle = ru ? 'Всегда раскрывать карточки' : 'Always expand cards';
  const toggleState = `const b = [...document.querySelectorAll('.status-actions button')].find((b) => b.getAttribute('aria-label') === ${JSON.stringify(toggle)}); return b ? b.getAttribute('aria-pressed') + ' ' + b.title : null;`;
  const shownIds = "return [...document.querySelectorAll('.canvas-card .map-card[data-shown]')].map((c) => c.dataset.cardId).sort().join();";
  const rest = () => expectPage(driver, "return document.querySelector('.map-canvas').dataset.moving ?? null;", null, 'the camera at rest', 200);
  await expectPage(driver, toggleState, ru ? 'true Вернуть сворачивание карточек' : 'true Restore card collapsing', 'the toggle on at start');
  await expectPage(driver, "return document.querySelectorAll('.canvas-card .map-card[data-shown]').length;", 8, 'every card unfolded');
  await clickCard(driver, stored.rootCardId);
  await expectPage(driver, statusText, ru ? '8 карточек · слой 1' : '8 cards · layer 1', 'the status line at the root');
  await clickCard(driver, child);
  await expectPage(driver, statusText, ru ? '8 карточек · слой 2' : '8 cards · layer 2', 'the status line after activating a card at depth 1');
  await rest();
  // The clicked card is focused and shows its actions row; with every card unfolded, each
  // stands clear of the others at its measured height, the focused one with its row too.
  await expectPage(driver, `return [...document.querySelectorAll('.map-card .map-card-actions')].map((r) => r.closest('.map-card').dataset.cardId).join();`, child, 'the actions row on the focused card only');
  await expectPage(driver, overlapping, '', 'the unfolded cards apart at their measured heights', 200);
  const row = await driver.executeScript(`const r = document.querySelector('.map-card-actions').getBoundingClientRect(); return r.height / Number(document.querySelector('.map-canvas').dataset.scale);`);
  // One line: the 47 units the framing leaves under the body.
  assert.ok(row > 20 && row < 48, `the actions row drawn under the body on one line: ${row}`);
  console.log(`# actions row: ${row.toFixed(1)} units high`);
  if (await shot(driver, `canvas-focused-${language}-${theme}`)) shots.push(`canvas-focused-${language}-${theme}`);
  await driver.executeScript("document.querySelector('.map-canvas').focus();");
  await driver.actions().sendKeys('0').perform();
  await rest();
  await expectPage(driver, overlapping, '', 'the whole unfolded map with no card over another', 200);
  if (await shot(driver, `canvas-expanded-${language}-${theme}`)) shots.push(`canvas-expanded-${language}-${theme}`);
  // Folded: each card its heading only, no body; the focused card opens alone.
  await pressButton(driver, toggle);
  await expectPage(driver, toggleState, ru ? 'false Раскрыть все карточки' : 'false Expand all cards', 'the toggle off');
  await expectPage(driver, shownIds, '', 'every card folded');
  const folded = await driver.executeScript(`const scale = Number(document.querySelector('.map-canvas').dataset.scale);
    return [...document.querySelectorAll('.canvas-card')].map((c) => ({ id: c.dataset.cardId, body: !!c.querySelector('.map-card-body'),
      h: c.getBoundingClientRect().height / scale, heading: c.querySelector('.map-card-heading').getBoundingClientRect().height / scale }));`);
  for (const card of folded) {
    assert.equal(card.body, false, `${card.id} shows no body when folded`);
    assert.ok(card.h < card.heading + 4, `${card.id} is as tall as its heading: ${JSON.stringify(card)}`);
  }
  await driver.executeScript("document.querySelector('.map-canvas').focus();");
  await driver.actions().sendKeys('0').perform();
  await rest();
  if (await shot(driver, `canvas-folded-${language}-${theme}`)) shots.push(`canvas-folded-${language}-${theme}`);
  await clickCard(driver, child);
  await expectPage(driver, shownIds, child, 'the focused card unfolds alone');
  await rest();
  await expectPage(driver, "return document.querySelector('.map-canvas').dataset.inFocus ?? null;", 'true', 'the shade over the other cards');
  if (await shot(driver, `canvas-folded-focused-${language}-${theme}`)) shots.push(`canvas-folded-focused-${language}-${theme}`);
  await pressButton(driver, toggle);
  await driver.executeScript("document.querySelector('.map-canvas').focus();");
  await driver.actions().sendKeys('0').perform();
  await rest();
  await expectPage(driver, "return document.querySelectorAll('.canvas-card .map-card[data-shown]').length;", 8, 'every card unfolded again');
  // The map chat toggle of the map footer opens the map chat and closes the card details; the
  // top bar holds none of its own.
  const details = ru ? 'Сведения о карточке' : 'Card details';
  const mapChat = ru ? 'Чат карты' : 'Map chat';
  await pressButton(driver, details);
  await expectPage(driver, "return !!document.querySelector('.card-details');", true, 'the card details');
  await pressButton(driver, mapChat);
  await expectPage(driver, "return !!document.querySelector('.chat-panel-scheme') && !document.querySelector('.card-details');", true, 'the map chat open and the details closed');
  assert.equal(await driver.executeScript(`return [...document.querySelectorAll('.top-bar button')].some((b) => b.textContent === ${JSON.stringify(mapChat)});`), false, 'no map chat button in the top bar');
  await pressButton(driver, mapChat);
  await expectPage(driver, "return !!document.querySelector('.chat-panel-scheme');", false, 'the map chat closed');
}

launch('English, map footer', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['dark: the expand toggle folds and unfolds the cards, the status line names the layer, the map chat closes the details', (app) => footerChecks(app, 'en', 'dark')],
  ['light: the same', (app) => footerChecks(app, 'en', 'light')],
]);

launch('Russian, map footer', { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, [
  ['light: the expand toggle, the status line in Russian, the map chat', (app) => footerChecks(app, 'ru', 'light')],
  ['dark: the same', (app) => footerChecks(app, 'ru', 'dark')],
]);

launch('Russian, canvas', { LANG: 'ru_RU.UTF-8', LANGUAGE: 'ru' }, [
  ['the first card drawn on a new-project draft creates the project in Russian', (app) => draftCreates(app, 'Новый проект')],
]);

launch('English, canvas panning', { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  ['frame times while panning a 1,000-card map, at the view it opens with and in the compact overview, and an empty canvas (reported)', async (app) => {
    const { driver } = app;
    const single = { schemaVersion: 1, projectId: 'single', title: 'Single', rootCardId: 'root', cards: [{ id: 'root', title: 'Single', body: '' }] };
    await importDocument(app, generatedDocument('thousand', 'Thousand cards', 1000));
    await importDocument(app, single);
    const open = async (id) => {
      await driver.executeScript(`localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: '${id}'}));
        localStorage.setItem('zembrook.project-view.${id}', JSON.stringify({mode: 'scheme', preset: 4, selectedIds: [], branchRoots: [], version: 2}));`);
      await reload(driver);
      await expectPage(driver, "return !!document.querySelector('.map-canvas');", true, `the canvas of ${id}`);
      await expectPage(driver, "return document.querySelector('.map-canvas').dataset.moving ?? null;", null, 'the camera at rest', 200);
      await settle(driver);
    };
    // Rounds in turn, so that the three see the same load of the machine.
    const rounds = { opened: [], overview: [], empty: [] };
    const cards = { opened: 0, overview: 0 };
    for (let round = 0; round < 3; round++) {
      await open('thousand');
      await panFrames(driver, 20);
      cards.opened = await driver.executeScript("return document.querySelectorAll('.canvas-card').length;");
      rounds.opened.push(await panFrames(driver, 120));
      await zoomTo(driver, 0.3);
      await expectPage(driver, "return document.querySelector('.map-canvas').dataset.overview ?? null;", 'compact', 'the compact overview');
      await panFrames(driver, 20);
      cards.overview = await driver.executeScript("return document.querySelectorAll('.canvas-card').length;");
      rounds.overview.push(await panFrames(driver, 120));
      await open('single');
      await panFrames(driver, 20);
      rounds.empty.push(await panFrames(driver, 120));
    }
    const mean = (list) => list.reduce((a, r) => a + r.mean, 0) / list.length;
    const p95 = (list) => Math.max(...list.map((r) => r.p95));
    const empty = mean(rounds.empty);
    for (const [name, list] of [['opened', rounds.opened], ['overview', rounds.overview]])
      console.log(`# panning frame time, 1,000 cards ${name === 'opened' ? 'at the view the map opens with' : 'in the compact overview (scale 0.3)'} (${cards[name]} card elements): ${mean(list).toFixed(2)} ms (p95 ${p95(list).toFixed(2)}), empty canvas ${empty.toFixed(2)} ms (p95 ${p95(rounds.empty).toFixed(2)}), ratio ${(mean(list) / empty).toFixed(2)} (at most 2)`);
    assert.ok(cards.opened > 0 && cards.overview > 0, 'card elements drawn while panning');
  }],
]);

// The pictures are taken on request (PB_CANVAS_PICTURES=1): they are no check, and two more
// launches with eight reloads of a 1,000-card map lengthen the run.
for (const theme of process.env.PB_CANVAS_PICTURES === '1' ? ['dark', 'light'] : [])
launch(`English, canvas pictures, ${theme}`, { LANG: 'C.UTF-8', LANGUAGE: '' }, [
  [`pictures of a 1,000-card map in three presets and of the demo map, ${theme}`, async (app) => {
    const { driver } = app;
    await importDocument(app, generatedDocument('thousand', 'Thousand cards', 1000));
    assert.ok((await invoke(driver, 'open_demo', { language: 'en' })).ok);
    {
      for (const preset of [4, 8, 10]) {
        await driver.executeScript(`localStorage.setItem('zembrook.theme', '${theme}');
          localStorage.setItem('zembrook.project-view.thousand', JSON.stringify({mode: 'scheme', preset: ${preset}, selectedIds: [], branchRoots: [], version: 2}));
          localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: 'thousand'}));`);
        await reload(driver);
        await expectPage(driver, "return document.querySelector('.map-canvas')?.dataset.overview ?? null;", 'compact', `the 1,000-card map in preset ${preset}`, 300);
        if (await shot(driver, `canvas-1000-preset${preset}-${theme}`)) shots.push(`canvas-1000-preset${preset}-${theme}`);
      }
      await driver.executeScript(`localStorage.setItem('zembrook.project-view.orders-reference-en', JSON.stringify({mode: 'scheme', preset: 4, selectedIds: [], branchRoots: [], version: 2}));
        localStorage.setItem('pellumbrax.project-chats.["desktop",null,null].workspace', JSON.stringify({projectId: 'orders-reference-en'}));`);
      await reload(driver);
      await expectPage(driver, "return document.querySelectorAll('.map-canvas .canvas-card').length;", 8, 'the demo map on the canvas');
      if (await shot(driver, `canvas-demo-${theme}`)) shots.push(`canvas-demo-${theme}`);
    }
  }],
]);

let failed = 0;
let total = 0;
// PB_ONLY=<text> runs only the launches whose name holds the text.
for (const { name, env, checks } of launches.filter((l) => !process.env.PB_ONLY || l.name.includes(process.env.PB_ONLY))) {
  const app = await startApp(program, { env });
  try {
    await waitFor(app.driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
    await app.driver.manage().window().setRect({ width: 1440, height: 900 }).catch(() => {});
    for (const [check, fn] of checks) {
      total++;
      try {
        await fn(app);
        console.log(`ok - ${name}: ${check}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${name}: ${check}\n${e.stack ?? e}`);
      }
    }
  } finally {
    await app.close();
  }
}
console.log(`${total - failed} passed, ${failed} failed; pictures: ${shots.join(', ')}`);
process.exit(failed ? 1 : 0);
