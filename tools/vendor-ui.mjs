#!/usr/bin/env node
// Fills ui/vendor/ from ui/node_modules/ (installed by `npm ci` in tools/setup):
// the Markdown renderer's ES modules, where the page's import map expects them,
// and the Latin WOFF2 faces of the three font families with their style sheet.
// The folder is rebuilt from scratch on every run; nothing in it is committed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'ui');
const modules = path.join(ui, 'node_modules');
const vendor = path.join(ui, 'vendor');

// Package -> the file the import map names under vendor/<package>/.
const renderer = [
  ['markdown-it', 'index.mjs'],
  ['entities', 'index.js'],
  ['linkify-it', 'index.mjs'],
  ['mdurl', 'index.mjs'],
  ['punycode.js', 'punycode.es6.js'],
  ['uc.micro', 'index.mjs'],
];

// [family, package, weight, style, file name]
const faces = [
  ['Public Sans', 'public-sans', 400, 'normal', 'PublicSans-400.woff2'],
  ['Public Sans', 'public-sans', 500, 'normal', 'PublicSans-500.woff2'],
  ['Public Sans', 'public-sans', 600, 'normal', 'PublicSans-600.woff2'],
  ['Public Sans', 'public-sans', 700, 'normal', 'PublicSans-700.woff2'],
  ['Newsreader', 'newsreader', 400, 'italic', 'Newsreader-400i.woff2'],
  ['Newsreader', 'newsreader', 400, 'normal', 'Newsreader-400.woff2'],
  ['Newsreader', 'newsreader', 600, 'normal', 'Newsreader-600.woff2'],
  ['Spline Sans Mono', 'spline-sans-mono', 400, 'normal', 'SplineSansMono-400.woff2'],
  ['Spline Sans Mono', 'spline-sans-mono', 500, 'normal', 'SplineSansMono-500.woff2'],
];

function fail(text) {
  console.error('vendor-ui: ' + text);
  process.exit(1);
}

// The ES-module entry a browser import resolves to.
function esm_entry(pkg_dir) {
  const meta = JSON.parse(fs.readFileSync(path.join(pkg_dir, 'package.json'), 'utf8'));
  let e = meta.exports && meta.exports['.'];
  if (e && typeof e === 'object') e = e.import;
  if (e && typeof e === 'object') e = e.default;
  if (typeof e !== 'string') e = meta.module;
  if (typeof e !== 'string' && meta.type === 'module') e = meta.main;
  if (typeof e !== 'string') fail(pkg_dir + ' names no ES-module entry');
  return path.join(pkg_dir, e);
}

// Relative specifiers of static and dynamic imports and re-exports.
function relative_imports(text) {
  const out = [];
  const re = /(?:\bfrom\s*|\bimport\s*\(?\s*)(["'])(\.{1,2}\/[^"']+)\1/g;
  for (let m; (m = re.exec(text));) out.push(m[2]);
  return out;
}

// Copies the entry and every module it reaches by relative imports, keeping
// their places relative to the entry's folder.
function copy_package(name, target) {
  const pkg_dir = path.join(modules, name);
  if (!fs.existsSync(pkg_dir)) fail(`${name} is not installed (run npm ci in ui/)`);
  const entry = esm_entry(pkg_dir);
  const root = path.dirname(entry);
  const out_dir = path.join(vendor, name);
  const seen = new Set();
  const queue = [entry];
  while (queue.length) {
    const file = queue.shift();
    if (seen.has(file)) continue;
    seen.add(file);
    const rel = path.relative(root, file);
    if (rel.startsWith('..')) fail(`${name}: ${file} lies outside ${root}`);
    const text = fs.readFileSync(file, 'utf8');
    const dest = path.join(out_dir, file === entry ? target : rel);
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    fs.writeFileSync(dest, text);
    for (const spec of relative_imports(text)) queue.push(path.resolve(path.dirname(file), spec));
  }
  return seen.size;
}

fs.rmSync(vendor, { recursive: true, force: true });
let count = 0;
for (const [name, target] of renderer) count += copy_package(name, target);

const fonts = path.join(vendor, 'fonts');
fs.mkdirSync(fonts, { recursive: true });
let css = '';
for (const [family, pkg, weight, style, file] of faces) {
  const from = path.join(modules, '@fontsource', pkg, 'files', `${pkg}-latin-${weight}-${style}.woff2`);
  if (!fs.existsSync(from)) fail(`missing font file ${from}`);
  fs.copyFileSync(from, path.join(fonts, file));
  css += `@font-face {\n  font-family: "${family}";\n  font-style: ${style};\n  font-weight: ${weight};\n` +
         `  font-display: swap;\n  src: url("./${file}") format("woff2");\n}\n`;
  ++count;
}
fs.writeFileSync(path.join(fonts, 'fonts.css'), css);
console.log(`vendor-ui: ${count + 1} files in ${vendor}`);
