// What the window tests share: waiting for the page, clicking, pictures, project documents
// imported by a second launch, axe-core, tabbing, and the runner of launches and their checks.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, join } from 'node:path';

import webdriver from 'selenium-webdriver';
import { startApp, waitFor } from './app.mjs';

const { Key } = webdriver;
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// `program` is the program under test, `artifacts` the folder for screenshots.
export function pageHelpers(program, artifacts) {

  async function expectPage(driver, script, expected, what, tries = 100) {
    const value = await waitFor(driver, `return (() => { ${script} })() === ${JSON.stringify(expected)} ? true : null;`, {
      tries,
    });
    if (value !== true) {
      const actual = await driver.executeScript(`return (() => { ${script} })();`);
      assert.fail(`waited for ${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
    }
  }

  const textOf = (selector) => `return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null;`;
  // The card count of the map's status line, without the active card's layer after it.
  const statusCount = "return document.querySelector('#map-status')?.textContent.split(' · ')[0] ?? null;";

  // Clicks once the element is there and enabled: a click on a button still disabled by the
  // operation before it (opening a project, say) would do nothing.
  async function click(driver, selector, tries = 100) {
    const found = await waitFor(
      driver,
      `const el = document.querySelector(${JSON.stringify(selector)}); return el && !el.disabled && !el.closest('fieldset:disabled') ? true : null;`,
      { tries },
    );
    assert.equal(found, true, `waited for ${selector} to be there and enabled to click it`);
    await driver.executeScript(`document.querySelector(${JSON.stringify(selector)}).click();`);
  }

  // Chooses `label` in a select control as a person does: a click on its trigger, then on the option.
  async function chooseOption(driver, selector, label) {
    const found = await waitFor(driver, `return document.querySelector(${JSON.stringify(selector)}) ? true : null;`);
    assert.equal(found, true, `waited for ${selector} to open it`);
    const trigger = await driver.executeScript(`return document.querySelector(${JSON.stringify(selector)});`);
    await trigger.click();
    const findOption = `const list = document.getElementById(document.querySelector(${JSON.stringify(selector)}).getAttribute('aria-controls') ?? '');
      return [...(list?.querySelectorAll('[role="option"]') ?? [])].find((o) => o.querySelector('.dropdown-option-label')?.textContent === ${JSON.stringify(label)}) ?? null;`;
    const listed = await waitFor(driver, `return (() => { ${findOption} })() ? true : null;`);
    assert.equal(listed, true, `waited for the option ${label} of ${selector}`);
    await (await driver.executeScript(findOption)).click();
    await expectPage(driver, `return document.querySelector(${JSON.stringify(selector)}).getAttribute('aria-expanded');`, 'false', `${selector} closed after choosing ${label}`);
  }

  // Opens the settings as a person does: any open dialog closed, then the sidebar's settings
  // button (found by its pictogram, in either language; enabled once the settings are read).
  async function openSettings(driver) {
    await driver.executeScript("document.querySelector('dialog[open] .modal-header .icon-button')?.click();");
    await expectPage(driver, "return !!document.querySelector('dialog[open]');", false, 'every dialog closed');
    await click(driver, '.sidebar-footer .sidebar-button:has(> .lucide-settings):not(:disabled)');
    await expectPage(driver, "return !!document.querySelector('dialog[open].settings-dialog');", true, 'the settings dialog');
  }

  // Lets the page paint its next frames; on a loaded machine the frame callback may be refused by
  // the driver, and a short pause serves as well for a picture.
  async function settle(driver) {
    try {
      await driver.executeAsyncScript(
        'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
      );
    } catch {
      await new Promise((r) => setTimeout(r, 300));
    }
  }

  async function reload(driver) {
    await driver.navigate().refresh();
    await waitFor(driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
  }

  async function shot(driver, name) {
    await settle(driver);
    await new Promise((r) => setTimeout(r, 250));
    writeFileSync(join(artifacts, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  }

  // A project document with `count` cards; `root` overrides the root card.
  function documentOf(id, title, count, root = {}) {
    const children = Array.from({ length: count - 1 }, (_, i) => `c${i + 1}`);
    const cards = [
      { id: 'root', title, body: 'Overview.', ...(children.length ? { children } : {}), ...root },
      ...children.map((c, i) => ({ id: c, title: `Step ${i + 1}`, body: `Step ${i + 1}.` })),
    ];
    return { schemaVersion: 1, projectId: id, title, rootCardId: 'root', cards };
  }

  // A second launch `pellumbrax import <file>` beside the running window.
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

  async function importDocument(app, doc, name = `${doc.projectId}.json`) {
    const file = join(app.home, name);
    writeFileSync(file, JSON.stringify(doc));
    assert.equal(await secondLaunch(app, file), 0, 'the second launch ends with status 0');
  }

  // `context` narrows the check to the element it selects.
  async function axeViolations(driver, context = null) {
    await driver.executeScript(axeSource + '; return null;');
    const result = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       axe.run((arguments[0] && document.querySelector(arguments[0])) || document, { resultTypes: ['violations'] }).then(
         r => done(r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
                    .map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).slice(0, 3).join(', '))),
         e => done(['axe failed: ' + e]));`,
      context,
    );
    return result;
  }

  // Tabs through the page; returns what got the focus and whether each showed a focus ring.
  async function tabThrough(driver, steps) {
    const seen = [];
    for (let i = 0; i < steps; i++) {
      await driver.actions().sendKeys(Key.TAB).perform();
      seen.push(
        await driver.executeScript(`
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          const style = getComputedStyle(el);
          const ring = el.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
          return { label: el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40), cls: el.className, ring };`),
      );
    }
    return seen.filter(Boolean);
  }

  // Runs each launch in a window of its own; resolves to the exit status. A launch may bring
  // `setup(app)`, run once its page is ready, and `onFailure(app, check)` after a failed check.
  // A launch with `envs` (a list) in place of `env` starts one program for each, side by side,
  // and hands its setup and checks the list of them.
  // A launch that fails before its checks (the window not starting, its setup failing) counts
  // as one failed check, and the other launches still run.
  async function runLaunches(launches) {
    let failed = 0;
    let total = 0;
    for (const { name, env, envs, checks, setup, onFailure } of launches) {
      const started = [];
      try {
        for (const one of envs ?? [env]) {
          const each = await startApp(program, { env: one });
          started.push(each);
          await waitFor(each.driver, "return document.querySelector('.app') && !document.querySelector('.workspace-loading') ? true : null;");
        }
        await runChecks(envs ? started : started[0], { name, checks, setup, onFailure });
      } catch (e) {
        total++;
        failed++;
        console.log(`not ok - ${name}: the launch\n${e.stack ?? e}`);
        await keepFailure(started, `${name}: the launch`, e);
      } finally {
        for (const each of started) await each.close();
      }
    }
    console.log(`${total - failed} passed, ${failed} failed`);
    return failed ? 1 : 0;

    async function runChecks(app, { name, checks, setup, onFailure }) {
      if (setup) await setup(app);
      for (const [check, fn] of checks) {
        total++;
        try {
          await fn(app);
          console.log(`ok - ${name}: ${check}`);
        } catch (e) {
          failed++;
          console.log(`not ok - ${name}: ${check}\n${e.stack ?? e}`);
          await keepFailure([app].flat(), `${name}: ${check}`, e);
          if (onFailure) await onFailure(app, check).catch(() => {});
        }
      }
    }
  }

  // What a failed check leaves in <artifacts>/failures, named after the test, the launch and the
  // check: the failure, each window's picture and page, and what the driver and the program said
  // (their output goes with the launch's folder when it closes).
  async function keepFailure(apps, what, error) {
    const folder = join(artifacts, 'failures');
    mkdirSync(folder, { recursive: true });
    const test = basename(process.argv[1] ?? 'window', '.test.mjs');
    const stem = `${test}-${what}`.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 120);
    const parts = [`${what}\n${error?.stack ?? error}\n`];
    for (const [i, app] of apps.entries()) {
      const suffix = apps.length > 1 ? `-${i + 1}` : '';
      // A window that stopped answering gives no picture: the wait for it is bounded.
      const bounded = (promise) =>
        Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error('no answer within 20 s')), 20000).unref())]);
      if (app.driver) {
        await bounded(app.driver.takeScreenshot())
          .then((png) => writeFileSync(join(folder, `${stem}${suffix}.png`), Buffer.from(png, 'base64')))
          .catch((e) => parts.push(`no picture: ${e.message}`));
        await bounded(app.driver.executeScript('return document.documentElement.outerHTML;'))
          .then((html) => writeFileSync(join(folder, `${stem}${suffix}.html`), html))
          .catch((e) => parts.push(`no page: ${e.message}`));
      }
      if (app.log && existsSync(app.log)) parts.push(`--- the window's output${suffix} ---\n${readFileSync(app.log, 'utf8')}`);
    }
    writeFileSync(join(folder, `${stem}.log`), parts.join('\n'));
    console.log(`kept in ${join(folder, stem)}.*`);
  }

  return { expectPage, textOf, statusCount, click, chooseOption, openSettings, settle, reload, shot, documentOf, secondLaunch, importDocument, axeViolations, tabThrough, runLaunches };
}
