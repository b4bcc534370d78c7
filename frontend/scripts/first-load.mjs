// The interface's first load after Brotli: the start page, its style sheet and the scripts the
// entry imports statically must stay within 300 KB, and the views of later use (reading mode,
// the sources panel, the chat, the Markdown view, code highlighting, dialogs) must stay files of
// their own.
// Usage: node first-load.mjs <dist folder>. Exit status 0 passed, 1 failed.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = process.argv[2];
if (!dist) {
  console.error('usage: node first-load.mjs <dist folder>');
  process.exit(2);
}
const LIMIT = 300_000;
const LAZY = ['ReadingWorkspace', 'SourceWorkspace', 'mapParts', 'ChatPanel', 'MarkdownView', 'languages', 'PendingDialog'];

const brotli = (bytes) => brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const referenced = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);

// Scripts reached by static imports from the entry (dynamic imports are later loads).
const loaded = new Set();
const visit = (file) => {
  if (loaded.has(file)) return;
  loaded.add(file);
  if (!file.endsWith('.js')) return;
  const code = readFileSync(join(dist, file), 'utf8');
  for (const m of code.matchAll(/(?:^|[;\s}])import\s*(?:[\w*{}\s,$]+from\s*)?["']\.\/([^"']+\.js)["']/g)) visit(`assets/${m[1]}`);
};
referenced.forEach(visit);

let total = brotli(Buffer.from(html));
for (const file of loaded) total += brotli(readFileSync(join(dist, file)));
const files = readdirSync(join(dist, 'assets'));
const failures = [];
if (total > LIMIT) failures.push(`the first load is ${total} bytes after Brotli, above ${LIMIT}`);
for (const view of LAZY) {
  const file = files.find((f) => f.startsWith(`${view}-`) && f.endsWith('.js'));
  if (!file) failures.push(`no separate file for ${view}`);
  else if (loaded.has(`assets/${file}`)) failures.push(`${view} is part of the first load`);
}
console.log(`first load: ${[...loaded].join(', ')}; ${total} bytes after Brotli (limit ${LIMIT})`);
for (const f of failures) console.log(`not ok - ${f}`);
process.exit(failures.length ? 1 : 0);
