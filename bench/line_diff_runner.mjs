// Runs the interface's line diff (frontend/src/state/lineDiff.ts, transpiled on load) over two
// files for the line diff benchmark. Each input line "N" runs the diff N times and answers with
// the nanoseconds they took; the end of input ends the program.
// Usage: node line_diff_runner.mjs <frontend folder> <before file> <after file>
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const [frontend, beforeFile, afterFile] = process.argv.slice(2);
const ts = createRequire(join(frontend, 'package.json'))('typescript');
const source = readFileSync(join(frontend, 'src/state/lineDiff.ts'), 'utf8');
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
const folder = mkdtempSync(join(tmpdir(), 'pb-line-diff-'));
writeFileSync(join(folder, 'lineDiff.mjs'), js);
const { diffLines } = await import(pathToFileURL(join(folder, 'lineDiff.mjs')).href);
rmSync(folder, { recursive: true, force: true });

const before = readFileSync(beforeFile, 'utf8');
const after = readFileSync(afterFile, 'utf8');
let sink = 0;
console.log('ready');
for await (const line of createInterface({ input: process.stdin })) {
  const times = Number(line) || 1;
  const start = process.hrtime.bigint();
  for (let i = 0; i < times; i++) sink += diffLines(before, after).lines.length;
  console.log(String(process.hrtime.bigint() - start));
}
if (sink < 0) console.error(sink);
