// The program under WebKitWebDriver through the npm client: the page, the product name, a refused
// command, and a screenshot kept as an artefact beside the program.
// Usage: node smoke.test.mjs <program>. Exit status 0 passed, 1 failed, 77 skipped.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { checkStart } from './start.mjs';

const [program] = await checkStart(import.meta.url, ['<program>'], { modules: ['selenium-webdriver'] });

const { startApp, waitFor, invoke } = await import('./app.mjs');

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check('the page renders the product name', async ({ driver }) => {
  assert.equal(await waitFor(driver, "return document.readyState === 'complete' ? document.title : '';"), 'Pellumbrax');
  assert.equal(await driver.getTitle(), 'Pellumbrax');
  assert.equal(await waitFor(driver, "return document.getElementById('product-name')?.textContent;"), 'Pellumbrax');
});

check('an unknown command is refused by name', async ({ driver }) => {
  assert.deepEqual(await invoke(driver, 'nope'), { err: 'Command nope not found' });
});

check('a screenshot of the window is a PNG', async ({ driver }) => {
  // Let the page paint its first frames before the picture is taken.
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
  const png = Buffer.from(await driver.takeScreenshot(), 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
  assert.equal(png.toString('latin1', 12, 16), 'IHDR');
  const size = await driver.executeScript('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], size);
  const artifacts = join(dirname(program), 'artifacts');
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'webdriver-smoke.png'), png);
});

let failed = 0;
const app = await startApp(program);
try {
  for (const { name, fn } of checks) {
    try {
      await fn(app);
      console.log(`ok - ${name}`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${name}\n${e.stack ?? e}`);
    }
  }
} finally {
  await app.close();
}
console.log(`${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
