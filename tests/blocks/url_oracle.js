#!/usr/bin/env node
// Fills in what Node's WHATWG URL makes of each case of url_cases.json.
//   node url_oracle.js url_cases.json          prints the table with Node's answers
//   node url_oracle.js url_cases.json --write  rewrites the file with them
// The URL test runs the first form and compares it with the committed file.
'use strict';
const fs = require('fs');
const file = process.argv[2];
const cases = JSON.parse(fs.readFileSync(file, 'utf8'));
const out = cases.map((c) => {
  const row = { input: c.input };
  if (c.base !== undefined) row.base = c.base;
  if (c.idn) row.idn = true;
  try {
    const u = c.base !== undefined ? new URL(c.input, c.base) : new URL(c.input);
    row.href = u.href;
    row.protocol = u.protocol;
    row.username = u.username;
    row.password = u.password;
    row.hostname = u.hostname;
    row.port = u.port;
    row.pathname = u.pathname;
    row.search = u.search;
    row.hash = u.hash;
    row.origin = u.origin;
  } catch (e) {
    row.failure = true;
  }
  return row;
});
const text = JSON.stringify(out, null, 1) + '\n';
if (process.argv.includes('--write')) fs.writeFileSync(file, text);
else process.stdout.write(text);
