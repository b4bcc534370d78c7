// The settings dialog and the model picker in the real window against the real back end: a key
// connected through the dialog reaches the fake provider trimmed, the picker lists the fake's
// models and shows the effort the active model allows, axe-core and the keyboard; screenshots go
// to <build>/artifacts.
// The project dialogs too: rename refuses a blank title and stores the trimmed one; export writes
// exactly what the back end answers to the file picked through the portal stand-in.
// Usage: node settings.test.mjs <program> <fake-provider> <portal>. Exit status 0 passed, 1 failed,
// 77 skipped.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program, fakeProgram, portalProgram] = await checkStart(import.meta.url, ['<program>', '<fake-provider>', '<portal>']);

const { startApp, waitFor, invoke, providerControls } = await import('./app.mjs');
const { By, Key } = (await import('selenium-webdriver')).default;
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const artifacts = join(dirname(program), 'artifacts');
const { chooseOption } = (await import('./page.mjs')).pageHelpers(program, artifacts);
mkdirSync(artifacts, { recursive: true });

// ---- the fake provider: two OpenAI models, one allowing "ultra", one low/medium/high ----

const work = mkdtempSync(join(tmpdir(), 'pb-settings-'));
const endpointsFile = join(work, 'endpoints.json');
const scriptFile = join(work, 'script.json');
writeFileSync(
  scriptFile,
  JSON.stringify({
    turns: [],
    listings: {
      '/v1/models': {
        status: 200,
        body: {
          data: [
            { id: 'gpt-5.5', supported_reasoning_levels: ['low', 'medium', 'high', 'ultra'], default_reasoning_level: 'medium' },
            { id: 'gpt-5.4', supported_reasoning_levels: ['low', 'medium', 'high'], default_reasoning_level: 'high' },
          ],
        },
      },
    },
  }),
);
const fake = spawn(fakeProgram, ['--endpoints', endpointsFile, scriptFile], { stdio: ['pipe', 'pipe', 'inherit'] });
// The stand-ins end with this process, however the test ends.
const standIns = [fake];
process.once('exit', () => {
  for (const child of standIns) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});
const fakeUrl = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('waited 10 s for the fake provider to listen')), 10000);
  let buffered = '';
  fake.stdout.on('data', (chunk) => {
    buffered += chunk;
    const line = buffered.split('\n')[0];
    if (buffered.includes('\n')) {
      clearTimeout(timer);
      resolve(JSON.parse(line).url);
    }
  });
  fake.once('exit', (code) => reject(new Error(`the fake provider ended with ${code}`)));
});
// The file chooser's stand-in on this session bus, so that the window's GTK dialogs ask it;
// started again while another test's portal holds the bus name.
function startPortal() {
  const child = spawn(portalProgram, ['--scheme', '1'], { stdio: ['pipe', 'pipe', 'inherit'] });
  standIns.push(child);
  const lines = [];
  const owned = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('waited 10 s for the portal stand-in to answer')), 10000);
    let buffered = '';
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let at;
      while ((at = buffered.indexOf('\n')) >= 0) {
        const line = JSON.parse(buffered.slice(0, at));
        buffered = buffered.slice(at + 1);
        lines.push(line);
        if ('owned' in line) {
          clearTimeout(timer);
          resolve(line.owned);
        }
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(false);
    });
  });
  return { child, lines, owned };
}
let portal;
let portalLines;
for (let attempt = 0; attempt < 60 && !portal; attempt++) {
  const started = startPortal();
  if (await started.owned) {
    portal = started.child;
    portalLines = started.lines;
  } else {
    started.child.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
  }
}
if (!portal) throw new Error('the portal stand-in never owned org.freedesktop.portal.Desktop (waited 30 s)');

const { requests: seenRequests } = providerControls(fakeUrl);

// ---- helpers ----

async function expectPage(driver, script, expected, what) {
  const value = await waitFor(driver, `return (() => { ${script} })() === ${JSON.stringify(expected)} ? true : null;`, {
    tries: 100,
  });
  if (value !== true) {
    const actual = await driver.executeScript(`return (() => { ${script} })();`);
    assert.fail(`waited for ${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

async function click(driver, selector) {
  const found = await waitFor(
    driver,
    `const el = document.querySelector(${JSON.stringify(selector)}); return el && !el.disabled ? true : null;`,
    { tries: 100 },
  );
  assert.equal(found, true, `waited for ${selector} to be there and enabled to click it`);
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

const row = (provider) => `.settings-dialog [data-provider="${provider}"]`;

async function openSettings(driver) {
  await click(driver, '.sidebar-footer .sidebar-button:not(.connect-ai):not(.account-badge):not(.model-trigger)');
  await expectPage(driver, `return !!document.querySelector('${row('openai')}');`, true, 'the settings dialog with its connections');
}

async function chooseModel(driver, slug) {
  await click(driver, '.model-trigger');
  await click(driver, `.model-popup .model-option[title="${slug}"]`);
  await expectPage(driver, `return document.querySelector('.model-popup') ? 'open' : 'closed';`, 'closed', `the popup closed after choosing ${slug}`);
}

// ---- checks ----

const checks = [
  ['a key typed with spaces reaches the provider trimmed; the picker lists its models', async ({ driver }) => {
    await openSettings(driver);
    await click(driver, `${row('openai')} .provider-actions .button`);
    const input = await driver.findElement(By.css(`${row('openai')} input[type="password"]`));
    await input.sendKeys('   sk-window-1  ');
    await shot(driver, 'settings-key-en-dark');
    await click(driver, `${row('openai')} button[type="submit"]`);
    await expectPage(driver, `return document.querySelector('${row('openai')} .provider-connected')?.textContent.trim() ?? null;`, 'Connected', 'the OpenAI row connected');
    const listings = (await seenRequests()).filter((r) => r.path === '/v1/models');
    assert.ok(listings.length >= 1, 'the fake provider saw its models listing');
    const auth = Object.entries(listings[0].headers).find(([k]) => k.toLowerCase() === 'authorization')?.[1];
    assert.equal(auth, 'Bearer sk-window-1');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'Escape closing the dialog');
    await click(driver, '.model-trigger');
    await expectPage(
      driver,
      "return [...document.querySelectorAll('.model-popup .model-option')].map(b => b.title).sort().join(',');",
      'gpt-5.4,gpt-5.5',
      "the fake's models in the picker",
    );
    // The keyboard moves between the models and Escape returns to the trigger.
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    await expectPage(driver, "return document.activeElement?.classList.contains('model-option') ?? false;", true, 'ArrowDown focusing a model');
    await shot(driver, 'settings-models-en-dark');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, "return document.activeElement?.classList.contains('model-trigger') ?? false;", true, 'Escape returning to the trigger');
  }],
  ['a stored "ultra" on a low/medium/high model whose default is high shows High', async ({ driver }) => {
    await chooseModel(driver, 'gpt-5.5');
    const set = await invoke(driver, 'set_effort', { effort: 'ultra' });
    assert.equal(set.ok?.preferences?.effort, 'ultra', JSON.stringify(set));
    await chooseModel(driver, 'gpt-5.4');
    const stored = await invoke(driver, 'get_settings');
    console.log(`# stored effort after switching to gpt-5.4: ${stored.ok?.preferences?.effort}`);
    await expectPage(driver, "return document.querySelector('.effort-button')?.getAttribute('aria-label') ?? null;", 'Reasoning effort · High', 'the effort control');
    // The slider: a drag shows the nearest position and commits it on release; End commits at once.
    await click(driver, '.effort-button');
    const slider = '.effort-panel [role="slider"]';
    await expectPage(driver, `return document.querySelector('${slider}')?.getAttribute('aria-valuetext') ?? null;`, 'High', 'the slider on High');
    await expectPage(driver, `return document.activeElement === document.querySelector('${slider}');`, true, 'the focus on the slider');
    await expectPage(driver, `return document.querySelectorAll('${slider} .discrete-slider-mark').length;`, 1, 'a mark at the inner position');
    await shot(driver, 'settings-effort-slider');
    const [thumbX, thumbY, trackLeft] = await driver.executeScript(
      `const t = document.querySelector('${slider} .discrete-slider-thumb').getBoundingClientRect(); const k = document.querySelector('${slider} .discrete-slider-track').getBoundingClientRect(); return [Math.round(t.left + t.width / 2), Math.round(t.top + t.height / 2), Math.round(k.left)];`,
    );
    const page = { origin: 'viewport' };
    await driver.actions().move({ ...page, x: thumbX + 3, y: thumbY }).press().move({ ...page, x: trackLeft + 8, y: thumbY }).perform();
    await expectPage(driver, `return document.querySelector('${slider}')?.getAttribute('aria-valuetext') ?? null;`, 'Low', 'the nearest position shown while dragging');
    assert.equal((await invoke(driver, 'get_settings')).ok?.preferences?.effort, 'ultra', 'nothing committed while dragging');
    await driver.actions().release().perform();
    await expectPage(driver, "return document.querySelector('.effort-button')?.getAttribute('aria-label') ?? null;", 'Reasoning effort · Low', 'Low committed on release');
    // The label changes as the choice is made; the save it sends may answer a moment later.
    let effort;
    for (let i = 0; i < 50 && effort !== 'low'; i++) {
      if (i) await new Promise((r) => setTimeout(r, 100));
      effort = (await invoke(driver, 'get_settings')).ok?.preferences?.effort;
    }
    assert.equal(effort, 'low');
    await driver.executeScript(`document.querySelector('${slider}').focus();`);
    await driver.actions().sendKeys(Key.END).perform();
    await expectPage(driver, "return document.querySelector('.effort-button')?.getAttribute('aria-label') ?? null;", 'Reasoning effort · High', 'End committing High');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, "return document.activeElement?.classList.contains('effort-button') ?? false;", true, 'Escape returning to the effort button');
  }],
  ['axe-core finds no serious or critical violation in the settings dialog and the picker', async ({ driver }) => {
    await openSettings(driver);
    await click(driver, '.theme-choice input[value="dark"]');
    await expectPage(driver, 'return document.documentElement.dataset.theme;', 'dark', 'the dark theme applied');
    assert.deepEqual(await axeViolations(driver), [], 'the settings dialog');
    await shot(driver, 'settings-en-dark');
    await click(driver, '.theme-choice input[value="light"]');
    await expectPage(driver, 'return document.documentElement.dataset.theme;', 'light', 'the light theme applied');
    assert.deepEqual(await axeViolations(driver), [], 'the settings dialog in the light theme');
    await shot(driver, 'settings-en-light');
    // The tool access list from the keyboard: it opens on the chosen option, lies inside the
    // window beside the trigger's right edge, and Escape closes the list but not the dialog.
    const access = '.settings-dialog button[aria-label="Tool access"]';
    await driver.executeScript(`document.querySelector('${access}').focus();`);
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    await expectPage(driver, "return document.querySelector('.dropdown-popup .dropdown-option-active .dropdown-option-label')?.textContent ?? null;", 'Ask every time', 'the list open on the chosen option');
    assert.deepEqual(await axeViolations(driver), [], 'the settings dialog with the tool access list open');
    await shot(driver, 'settings-tool-access-open');
    const [popup, trigger, width] = await driver.executeScript(
      `const p = document.querySelector('.dropdown-popup').getBoundingClientRect(); const t = document.querySelector('${access}').getBoundingClientRect(); return [[p.left, p.right, p.top, p.bottom, p.width], [t.right, t.bottom], innerWidth];`,
    );
    assert.ok(popup[0] >= 8 && popup[1] <= width - 8, `the list inside the window: ${popup}`);
    assert.ok(Math.abs(popup[1] - trigger[0]) < 1 || popup[0] === 8, `the list aligned to the trigger's right edge: ${popup} ${trigger}`);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await expectPage(driver, "return !!document.querySelector('.dropdown-popup');", false, 'Escape closing the list');
    await expectPage(driver, "return document.activeElement?.getAttribute('aria-label') ?? null;", 'Tool access', 'the focus back on the trigger');
    await expectPage(driver, "return !!document.querySelector('dialog.settings-dialog[open]');", true, 'the dialog still open');
    await chooseOption(driver, '.settings-dialog .settings-dropdown', 'Русский');
    await expectPage(driver, "return document.querySelector('.settings-dialog .modal-title')?.textContent ?? null;", 'Настройки', 'the dialog in Russian');
    await shot(driver, 'settings-ru-light');
    await click(driver, '.theme-choice input[value="dark"]');
    await shot(driver, 'settings-ru-dark');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await click(driver, '.model-trigger');
    assert.deepEqual(await axeViolations(driver), [], 'the model picker');
  }],
  ['rename refuses a blank title and stores "  T  " as "T"', async ({ driver }) => {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    const demo = await driver.executeScript(
      "const b = [...document.querySelectorAll('.workspace button')].find(b => /Открыть пример|Open example/.test(b.textContent)); b?.click(); return !!b;",
    );
    assert.equal(demo, true, 'the empty library offers the example');
    await click(driver, '.library-entry .library-actions');
    await click(driver, '.project-menu [role="menuitem"]');
    await expectPage(driver, "return !!document.querySelector('.project-dialog input');", true, 'the rename dialog');
    const field = await driver.findElement(By.css('.project-dialog input'));
    await field.clear();
    await field.sendKeys('   ');
    await expectPage(driver, "return document.querySelector('.project-dialog button[type=submit]').disabled;", true, 'Save disabled on a blank title');
    await field.sendKeys(Key.ENTER);
    await field.sendKeys('  T');
    await expectPage(driver, "return document.querySelector('.project-dialog button[type=submit]').disabled;", false, 'Save enabled');
    await shot(driver, 'settings-rename-ru-dark');
    await click(driver, '.project-dialog button[type=submit]');
    await expectPage(driver, "return document.querySelector('.library-entry .library-title')?.textContent ?? null;", 'T', 'the library showing the new title');
    const list = await invoke(driver, 'list_projects');
    assert.deepEqual(list.ok.map((p) => p.title), ['T']);
  }],
  ['export writes exactly what export_project answers', async ({ driver }) => {
    const id = (await invoke(driver, 'list_projects')).ok[0].id;
    const expected = (await invoke(driver, 'export_project', { id, includedPaths: [] })).ok;
    assert.equal(typeof expected, 'string');
    const target = join(work, 'exported.json');
    portal.stdin.write(`pick ${target}\n`);
    await click(driver, '.library-entry .library-actions');
    await click(driver, '.project-menu [role="menuitem"]:nth-child(4)');
    await expectPage(driver, "return !!document.querySelector('.project-dialog button[type=submit]');", true, 'the export dialog');
    await click(driver, '.project-dialog button[type=submit]');
    for (let i = 0; i < 100 && !existsSync(target); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(existsSync(target), 'waited 10 s for the exported file');
    await expectPage(driver, "return document.querySelector('.project-dialog') ? 'open' : 'closed';", 'closed', 'the export dialog closed');
    assert.equal(readFileSync(target, 'utf8'), expected);
    assert.ok(portalLines.some((l) => l.dialog === 'SaveFile' && l.currentName === `${id}.json`), JSON.stringify(portalLines));
  }],
  ['the research dialog of a project with a folder, in both languages and themes', async ({ driver }) => {
    const id = (await invoke(driver, 'list_projects')).ok[0].id;
    const folder = join(work, 'engine');
    mkdirSync(join(folder, 'src'), { recursive: true });
    writeFileSync(join(folder, 'src', 'main.c'), 'int main(void) { return 0; }\n');
    const bound = await invoke(driver, 'bind_repositories', { id, paths: [folder] });
    assert.ok(bound.ok, JSON.stringify(bound));
    await driver.navigate().refresh();
    await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
    for (const [language, theme] of [['ru', 'dark'], ['en', 'light']]) {
      await driver.executeScript(`localStorage.setItem('quorvane.language', '${language}'); localStorage.setItem('zembrook.theme', '${theme}');`);
      await driver.navigate().refresh();
      await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
      await click(driver, '.research-button');
      await expectPage(driver, "return !!document.querySelector('.study-dialog textarea');", true, 'the research dialog');
      const field = await driver.findElement(By.css('.study-dialog textarea'));
      await field.sendKeys(language === 'ru' ? 'Как запускается движок?' : 'How does the engine start?');
      await driver.executeScript(
        "const r = document.querySelector('.study-dialog input[type=range]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(r, '3'); r.dispatchEvent(new Event('input', { bubbles: true }));",
      );
      await expectPage(driver, "return document.querySelector('.study-depth-value')?.textContent ?? null;", '3', 'depth 3 shown');
      assert.deepEqual(await axeViolations(driver), [], `the research dialog (${language}, ${theme})`);
      await shot(driver, `settings-research-${language}-${theme}`);
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'Escape closing the research dialog');
    }
  }],
  ['a project drawn on a draft with two folders gets both, the second bound after it; a failed binding leaves no project', async ({ driver }) => {
    // Two folders attached to the draft through the folder picker, then the first card drawn.
    const draftWithFolders = async (names) => {
      const paths = names.map((name) => {
        mkdirSync(join(work, name, 'src'), { recursive: true });
        return realpathSync(join(work, name));
      });
      portal.stdin.write(`pick ${paths.join('\t')}\n`);
      await click(driver, '.new-project');
      await expectPage(driver, "return document.querySelector('.library-entry-open') ? 'open' : 'draft';", 'draft', 'the draft');
      // On a draft without folders the button asks for them before the dialog opens.
      await click(driver, '.folders-button');
      // The file chooser hands over a multiple choice in an order of its own; the draft keeps it.
      await expectPage(driver, "return [...document.querySelectorAll('.folders-item')].map((e) => e.dataset.path).sort().join('|');", [...paths].sort().join('|'), 'both folders in the draft');
      return driver.executeScript("return [...document.querySelectorAll('.folders-item')].map((e) => e.dataset.path);");
    };
    const drawFirstCard = async () => {
      await click(driver, '.folders-dialog .folders-close');
      await expectPage(driver, "return document.querySelector('dialog[open]') ? 'open' : 'closed';", 'closed', 'the folders dialog closed');
      await click(driver, '.segmented button:nth-child(2)');
      await click(driver, '.canvas-create-blank');
      await waitFor(driver, "return document.querySelector('.canvas-panel input') ? true : null;");
      await driver.findElement(By.css('.canvas-panel input')).sendKeys('First idea');
      await driver.findElement(By.css('.canvas-panel button[type="submit"]')).click();
    };
    const before = new Set((await invoke(driver, 'list_projects')).ok.map((p) => p.id));
    const paths = await draftWithFolders(['alpha', 'beta']);
    await expectPage(driver, "return document.querySelector('.folders-button .count')?.textContent ?? null;", '2', 'the draft counting two folders');
    await shot(driver, 'settings-draft-folders-en-light');
    assert.deepEqual(await axeViolations(driver), [], 'the folders dialog');
    await drawFirstCard();
    let created;
    for (let i = 0; i < 100 && !created; i++) {
      await new Promise((r) => setTimeout(r, 100));
      created = (await invoke(driver, 'list_projects')).ok.find((p) => !before.has(p.id));
    }
    assert.ok(created, 'a new project is listed');
    // Listed once created; opened once its further folder is bound.
    await expectPage(driver, "return document.querySelector('.library-entry-open')?.dataset.project ?? null;", created.id, 'the new project opened');
    const stored = (await invoke(driver, 'get_project', { id: created.id })).ok;
    assert.deepEqual(stored.folders.map((f) => f.path), paths, "both folders, in the draft's order");
    assert.equal(stored.folders[0].id, 'primary', 'the first folder came with the creation');
    assert.equal(stored.project.title, basename(paths[0]), 'a project drawn on the canvas is named after its first folder');
    assert.deepEqual(stored.project.cards.map((c) => c.title), ['First idea']);

    // The second folder is gone by the time the project is created: it cannot be bound, and the
    // project created for it is removed again.
    const listed = new Set((await invoke(driver, 'list_projects')).ok.map((p) => p.id));
    const [, gone] = await draftWithFolders(['gamma', 'delta']); // the second in the draft's order
    rmSync(gone, { recursive: true, force: true });
    await drawFirstCard();
    await expectPage(driver, "return !!document.querySelector('.canvas-panel [role=alert]');", true, 'the binding failure in the card form');
    const after = (await invoke(driver, 'list_projects')).ok.map((p) => p.id);
    assert.deepEqual(new Set(after), listed, 'no project is left behind');
    await expectPage(driver, "return document.querySelector('.library-entry-open') ? 'open' : 'draft';", 'draft', 'still the draft');
  }],
];

let failed = 0;
const app = await startApp(program, {
  env: { LANG: 'C.UTF-8', LANGUAGE: '', PELLUMBRAX_ENDPOINTS: endpointsFile, GTK_USE_PORTAL: '1' },
});
try {
  await waitFor(app.driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
  for (const [check, fn] of checks) {
    try {
      await fn(app);
      console.log(`ok - ${check}`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${check}\n${e.stack ?? e}`);
    }
  }
} finally {
  await app.close();
  fake.stdin.end();
  portal.stdin.end();
  portal.kill('SIGTERM');
  fake.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
