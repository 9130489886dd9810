// The reference side of the URL benchmark: Node's WHATWG URL over the same corpus, same rounds.
// Usage: node node_url_bench.js CORPUS ROUNDS HREFS
// Writes every address's href (or "!" where parsing fails), one a line, to HREFS for the caller to
// compare with its own, then prints "<urls parsed> <nanoseconds> <checksum>" for the timed rounds.
'use strict';
const fs = require('fs');
const rows = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length).map((l) => JSON.parse(l));
const rounds = Number(process.argv[3]);
function parse(input, base) {
  return base === null ? new URL(input) : new URL(input, base);
}
function pass() {
  let sum = 0;
  for (const [input, base] of rows) {
    try {
      sum += parse(input, base).href.length;
    } catch (e) {
      sum += 1;
    }
  }
  return sum;
}
const hrefs = rows.map(([input, base]) => {
  try {
    return parse(input, base).href;
  } catch (e) {
    return '!';
  }
});
fs.writeFileSync(process.argv[4], hrefs.join('\n') + '\n');
pass();  // warm-up: the JIT settles before the clock starts
pass();
const t0 = process.hrtime.bigint();
let check = 0;
for (let i = 0; i < rounds; ++i) check += pass();
const ns = process.hrtime.bigint() - t0;
process.stdout.write(`${rows.length * rounds} ${ns} ${check}\n`);
