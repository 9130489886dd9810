// The independent side of the URL differential test: Node's WHATWG URL over the same lines.
'use strict';
const readline = require('readline');
const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
rl.on('line', (line) => {
  const [input, base] = JSON.parse(line);
  let u = null;
  try {
    u = base === null ? new URL(input) : new URL(input, base);
  } catch (e) {
    u = null;
  }
  out.push(JSON.stringify(u === null ? null : {
    href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
    host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
  }));
});
rl.on('close', () => process.stdout.write(out.join('\n') + (out.length ? '\n' : '')));
