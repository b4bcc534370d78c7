// Starts the program in its real window under WebKitWebDriver and hands back a selenium-webdriver
// driver for it. Each start gets its own runtime, data, cache and config folders, so launches of
// parallel tests never meet through the single-instance socket or share a data directory.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import webdriver from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

export const driverProgram = '/usr/bin/WebKitWebDriver';

// A port nobody listens on now, for a peer the test starts.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForStatus(url, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with status ${child.exitCode}`);
    try {
      const r = await fetch(`${url}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not answer on its port');
}

// Starts `program` with `--automation` (plus `args`) and returns
// { driver, home, env, log, close }. `env` is added to the program's environment;
// `home` is the temporary folder holding run/, data/, cache/ and config/; `log` the file of the
// driver's and the program's output.
export async function startApp(program, { args = [], env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'pb-webdriver-'));
  for (const sub of ['run', 'data', 'cache', 'config']) mkdirSync(join(home, sub), { mode: 0o700 });
  const childEnv = {
    ...process.env,
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    MESA_SHADER_CACHE_DISABLE: 'true',
    ...env,
  };
  // A data-directory override from the caller's own environment would change the profile.
  for (const name of ['PELLUMBRAX_DATA_DIR', 'VOSTREL_DATA_DIR', 'QUORVANE_DATA_DIR'])
    if (!(name in env)) delete childEnv[name];

  const port = await freePort();
  // The driver's and the program's output go to `log`: a file of the folder, kept with a failed
  // check's pictures (page.mjs), or the file PB_WINDOW_LOG names.
  const log = process.env.PB_WINDOW_LOG ?? join(home, 'window.log');
  const logFile = openSync(log, 'a');
  // The driver leads a process group of its own, the program it starts included: closing ends
  // the whole group, and so does this process's exit, however the test ends.
  const child = spawn(driverProgram, [`--port=${port}`], { env: childEnv, stdio: ['ignore', logFile, logFile], detached: true });
  closeSync(logFile);
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const endGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // the group is gone already
    }
  };
  const onExit = () => endGroup('SIGKILL');
  process.once('exit', onExit);
  const url = `http://127.0.0.1:${port}`;
  let driver;
  const close = async () => {
    if (driver) await driver.quit().catch(() => {});
    driver = undefined;
    if (child.exitCode === null && child.signalCode === null) {
      endGroup('SIGTERM');
      const grace = new Promise((resolve) => setTimeout(resolve, 5000).unref());
      await Promise.race([ended, grace]);
    }
    endGroup('SIGKILL');
    process.removeListener('exit', onExit);
    rmSync(home, { recursive: true, force: true });
  };
  try {
    await waitForStatus(url, child);
    const capabilities = new webdriver.Capabilities({
      'webkitgtk:browserOptions': { binary: program, args: ['--automation', ...args] },
    });
    driver = await webdriver.WebDriver.createSession(new http.Executor(new http.HttpClient(url)), capabilities);
    await driver.manage().setTimeouts({ script: 60000 });
  } catch (e) {
    // What the driver and the program said goes with the failure: the folder goes with close.
    const said = existsSync(log) ? readFileSync(log, 'utf8').slice(-4000) : '';
    await close();
    if (said && e instanceof Error) e.message += `\n--- the window's output ---\n${said}`;
    throw e;
  }
  return { driver, home, env: childEnv, log, close };
}

// Polls `script` (a function body run in the page) until it returns something other than
// null, undefined or "".
export async function waitFor(driver, script, { tries = 300, every = 100 } = {}) {
  let value;
  for (let i = 0; i < tries; i++) {
    value = await driver.executeScript(script);
    if (value !== null && value !== undefined && value !== '') return value;
    await new Promise((r) => setTimeout(r, every));
  }
  return value;
}

// Calls the program's command table from the page: resolves to {ok: value} or {err: rejection}.
export function invoke(driver, command, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__PELLUMBRAX__.invoke(arguments[0], arguments[1] ?? undefined).then(
       v => done({ok: v === undefined ? null : v}), e => done({err: e}));`,
    command,
    args ?? null,
  );
}

// Starts a stand-in program of testing/programs (`args` after it) and resolves to
// { ready, child } once it printed its first line, the JSON telling where it listens. It ends
// with this process, or when its standard input is closed (`child.stdin.end()`).
export function startStandIn(program, args = []) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  process.once('exit', () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`waited 10 s for ${program} to listen`)), 10000);
    let buffered = '';
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      if (!buffered.includes('\n')) return;
      clearTimeout(timer);
      child.stdout.removeAllListeners('data');
      child.stdout.resume();
      resolve({ ready: JSON.parse(buffered.split('\n')[0]), child });
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${program} ended with ${code}`));
    });
  });
}

// The fake provider at `url`: `queueTurns` scripts its next answers, `requests` lists what it
// was asked so far.
export function providerControls(url) {
  return {
    async queueTurns(turns) {
      const r = await fetch(`${url}/__fake/turns`, { method: 'POST', body: JSON.stringify(turns) });
      if (r.status !== 200) throw new Error(`the fake provider refused the turns: ${r.status}`);
    },
    requests: async () => (await fetch(`${url}/__fake/requests`)).json(),
  };
}

// A desktop in `folder` whose web browser is the stand-in browser (testing/browser), which
// follows the sign-in page's redirect back into `program`; answers the environment that points a
// launch at it (its config and data folders: the launch keeps its own data there).
export function browserDesktop(folder, browserProgram, program, log = join(folder, 'browser.log')) {
  mkdirSync(join(folder, 'config'), { recursive: true });
  mkdirSync(join(folder, 'data', 'applications'), { recursive: true });
  const entry = 'pellumbrax-test-browser.desktop';
  writeFileSync(
    join(folder, 'data', 'applications', entry),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec="${browserProgram}" --log "${log}" --follow "${program}" %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n',
  );
  writeFileSync(
    join(folder, 'config', 'mimeapps.list'),
    `[Default Applications]\nx-scheme-handler/http=${entry}\nx-scheme-handler/https=${entry}\ntext/html=${entry}\n`,
  );
  return { XDG_CONFIG_HOME: join(folder, 'config'), XDG_DATA_HOME: join(folder, 'data') };
}
