// node:http2 servers with default options, answering every request with
// "ok". Ports and credentials come from the environment (see scripts/interop).
'use strict';
const fs = require('node:fs');
const http2 = require('node:http2');

function answer(req, res) {
  res.writeHead(200, { 'content-type': 'text/plain' });
  res.end('ok\n');
}

const secure = http2.createSecureServer({
  key: fs.readFileSync(process.env.KEY),
  cert: fs.readFileSync(process.env.CERT),
}, answer);
secure.listen(Number(process.env.TLS_PORT), '127.0.0.1');

const clear = http2.createServer(answer);
clear.listen(Number(process.env.CLEAR_PORT), '127.0.0.1');

for (const server of [secure, clear]) {
  server.on('error', (err) => { console.error(err); process.exit(1); });
}
process.on('SIGTERM', () => process.exit(0));
