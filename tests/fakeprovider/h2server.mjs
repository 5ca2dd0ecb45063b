// An HTTPS server speaking HTTP/2 only (Node's built-in http2), for the test that
// streams one Anthropic answer over HTTP/2.
//
//   node h2server.mjs CERT KEY BODYFILE
//
// Answers a request for /status/NNN with that status and no body, every other
// POST with BODYFILE's bytes as text/event-stream; prints its port
// on the first line of standard output and, for each request, a line
// "request <httpVersion> <method> <path>". Exits when standard input ends.
import http2 from 'node:http2';
import fs from 'node:fs';

const [cert, key, bodyFile] = process.argv.slice(2);
const body = fs.readFileSync(bodyFile);
const server = http2.createSecureServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key), allowHTTP1: false});
server.on('request', (req, res) => {
  process.stdout.write(`request ${req.httpVersion} ${req.method} ${req.url} key=${req.headers['x-api-key'] ?? ''}\n`);
  req.resume();
  req.on('end', () => {
    const status = /^\/status\/(\d{3})$/.exec(req.url);
    if (status) {
      res.writeHead(Number(status[1]));
      res.end();
      return;
    }
    res.writeHead(200, {'content-type': 'text/event-stream'});
    res.end(body);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
