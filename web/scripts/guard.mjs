// Runs before every build and fails it when a source could put server text into the page as
// HTML ({@html}) or carries an inline event handler attribute (onclick="..."): the console
// shows only text, and its content-security policy would block inline handlers anyway.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = new URL('..', import.meta.url).pathname;

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else if (/\.(svelte|html)$/.test(name)) yield path;
  }
}

// Markup only: scripts and styles may mention these words.
function markup(text) {
  return text.replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1>/g, '');
}

const problems = [];
for (const path of files(join(root, 'src'))) {
  const text = readFileSync(path, 'utf8');
  const rel = relative(root, path);
  if (text.includes('{@html')) problems.push(`${rel}: {@html} is not allowed; render text instead`);
  for (const tag of markup(text).match(/<[a-zA-Z][^>]*>/g) ?? []) {
    const handler = /\son[a-z]+\s*=\s*["']/i.exec(tag);
    if (handler) problems.push(`${rel}: inline event handler ${handler[0].trim()} in ${tag.slice(0, 60)}`);
  }
}

if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
