// The C and C++ files below a folder, for the source checks in tools/ (past
// build trees, vendored code and node_modules).
"use strict";

const fs = require("fs");
const path = require("path");

const sourceEnding = /\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp|inc)$/;
const skipped = new Set(["node_modules", "vendor", "build", ".git"]);

function sourceFiles(dir, out = []) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    if (skipped.has(e.name)) continue;
    const full = path.join(dir, e.name);
    if (e.isDirectory()) sourceFiles(full, out);
    else if (e.isFile() && sourceEnding.test(e.name)) out.push(full);
  }
  return out;
}

module.exports = { sourceFiles };
