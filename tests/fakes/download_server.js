// Fault-injecting download stand-in: HTTPS plus a plain-HTTP listener on loopback, scripted per path.
//
// Start it
//   node tests/fakes/download_server.js --script FILE --cert CERT --key KEY
//        [--https-port 0] [--http-port 0] [--log FILE] [--ready FILE]
//   prints one line "listening https://127.0.0.1:HTTPS_PORT http://127.0.0.1:HTTP_PORT" when ready
//   (and writes the same line to the --ready file, renamed into place).
//   A throw-away CA and a certificate for 127.0.0.1, localhost and *.zuvo.test come from
//   `tests/fakes/make_test_certs.sh DIR` (DIR/ca.pem, DIR/server.pem, DIR/server.key).
//   `node tests/fakes/download_server.js digest SIZE SEED` prints the SHA-256 of generated content,
//   `... generate SIZE SEED FILE` writes it to FILE.
//   From C++: tests/fakes/download_server.h. From Python: tests/fakes/download_server.py.
//
// Request log (--log FILE): two JSON lines per request. On arrival, before anything is answered:
//   {"event": "request", "listener": "https"|"http", "method", "path" (with the query), "range" (the
//    Range header or null)}; when its answer ends, the same members with "event": "answer" and
//   "status", "sent" (body bytes written), "aborted" (the client went away first).
//
// Script (JSON object, re-read at each request; when its text changes, every path starts again
// at its first answer): {"PATH": {content, "answers": [answer, ...]}, ...}. PATH is matched
// without the query. Unscripted paths answer 404.
//   content: "file": path | "text": string | "generate": {"size": N, "seed": S}
//   answers: used one per request, in order; the last one repeats. Absent: [{}].
// An answer (every member optional):
//   "status": 404            answer this status with a short text body (no content)
//   "redirect": "URL"        302 to URL; "{https}" and "{http}" in it become the listeners' bases
//   "range": "ignore"        answer 200 with the whole content even to a Range request
//                            (default "honour": "bytes=N-" gets 206 "bytes N-(size-1)/size",
//                            N >= size gets 416 "bytes */size")
//   "contentRange": "text"   this Content-Range instead (with the status the range rule chose,
//                            or "status" 206/416 given with it); null: none
//   "contentLength": false   send no Content-Length (chunked)
//   "lengthOf": N            claim Content-Length N (a body longer or shorter than claimed)
//   "headers": {name: value} extra headers
//   "truncateAfter": N       end the connection cleanly after N body bytes of this answer (with 0 after
//                            the headers); the four cuts also apply to a "status" answer's text body
//   "resetAfter": N          reset the connection (TCP RST) after N body bytes
//   "stallAfter": N          after N body bytes send nothing more and keep the connection open
//   "killAfter": N           after N body bytes the stand-in kills itself with SIGKILL
//   "delayMs": N             wait before the status line
//   "chunkDelayMs": N        wait between 64 KiB pieces of the body (pacing)
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const PIECE = 65536;

// Generated content: 64 KiB blocks of a seeded pattern, each stamped with its block number.
function generator(size, seed) {
  const base = Buffer.alloc(PIECE);
  let h = crypto.createHash('sha256').update(`zuvo-${seed}`).digest();
  for (let i = 0; i < PIECE; i += 32) {
    h.copy(base, i);
    h = crypto.createHash('sha256').update(h).digest();
  }
  return {
    size,
    read(offset, length) {
      const out = Buffer.alloc(length);
      let done = 0;
      while (done < length) {
        const at = offset + done;
        const block = Math.floor(at / PIECE);
        const within = at % PIECE;
        const piece = Buffer.from(base);
        piece.writeUInt32LE(block >>> 0, 0);
        piece.writeUInt32LE(Math.floor(block / 2 ** 32), 4);
        const n = Math.min(PIECE - within, length - done);
        piece.copy(out, done, within, within + n);
        done += n;
      }
      return out;
    },
  };
}

function content(entry) {
  if (entry.generate) return generator(entry.generate.size, entry.generate.seed ?? 1);
  if (entry.file !== undefined) {
    const fd = fs.openSync(entry.file, 'r');
    const size = fs.fstatSync(fd).size;
    return {
      size,
      read(offset, length) {
        const out = Buffer.alloc(length);
        const n = fs.readSync(fd, out, 0, length, offset);
        return out.subarray(0, n);
      },
      close() { fs.closeSync(fd); },
    };
  }
  const text = Buffer.from(entry.text ?? '');
  return { size: text.length, read: (offset, length) => text.subarray(offset, offset + length) };
}

function digestOf(source) {
  const hash = crypto.createHash('sha256');
  for (let at = 0; at < source.size; at += 1 << 20) hash.update(source.read(at, Math.min(1 << 20, source.size - at)));
  return hash.digest('hex');
}

function main(argv) {
  if (argv[0] === 'digest') {
    process.stdout.write(digestOf(generator(Number(argv[1]), Number(argv[2]))) + '\n');
    return;
  }
  if (argv[0] === 'generate') {
    const source = generator(Number(argv[1]), Number(argv[2]));
    const fd = fs.openSync(argv[3], 'w');
    for (let at = 0; at < source.size; at += 1 << 20) fs.writeSync(fd, source.read(at, Math.min(1 << 20, source.size - at)));
    fs.closeSync(fd);
    return;
  }
  const opts = { 'https-port': '0', 'http-port': '0' };
  for (let i = 0; i < argv.length; i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
  serve(opts);
}

function serve(opts) {
  let scriptText = null;
  let script = {};
  const used = new Map();
  const bases = {};

  function loadScript() {
    let text = '{}';
    try { text = fs.readFileSync(opts.script, 'utf8'); } catch { /* no script yet: everything 404 */ }
    if (text !== scriptText) {
      scriptText = text;
      script = JSON.parse(text);
      used.clear();
    }
  }

  function log(line) {
    if (opts.log) fs.appendFileSync(opts.log, JSON.stringify(line) + '\n');
  }

  function nextAnswer(path, entry) {
    const answers = entry.answers && entry.answers.length ? entry.answers : [{}];
    const n = used.get(path) ?? 0;
    used.set(path, n + 1);
    return answers[Math.min(n, answers.length - 1)];
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function handle(listener, req, res) {
    const asked = { event: 'request', listener, method: req.method, path: req.url, range: req.headers.range ?? null, headers: req.headers };
    log(asked);
    const record = { ...asked, event: 'answer', status: 0, sent: 0, aborted: false };
    let logged = false;
    const note = (aborted) => {
      if (logged) return;
      logged = true;
      record.aborted = aborted;
      log(record);
    };
    res.on('finish', () => note(false));
    res.on('close', () => note(!res.writableFinished));
    try {
      loadScript();
    } catch (e) {
      res.writeHead(500);
      res.end(`bad script: ${e.message}`);
      record.status = 500;
      return;
    }
    const path = req.url.split('?')[0];
    const entry = script[path];
    if (!entry) {
      record.status = 404;
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not scripted');
      return;
    }
    const answer = nextAnswer(path, entry);
    if (answer.delayMs) await sleep(answer.delayMs);
    if (answer.redirect) {
      record.status = 302;
      res.writeHead(302, { Location: answer.redirect.replace('{https}', bases.https).replace('{http}', bases.http) });
      res.end();
      return;
    }
    if (answer.status && answer.status !== 200 && answer.status !== 206 && answer.status !== 416) {
      record.status = answer.status;
      const text = Buffer.from(`status ${answer.status}`);
      res.writeHead(answer.status, { 'Content-Type': 'text/plain', 'Content-Length': String(text.length), ...(answer.headers ?? {}) });
      await sendBody(answer, { read: (at, n) => text.subarray(at, at + n) }, 0, text.length, res, record);
      return;
    }
    const source = content(entry);
    try {
      await sendContent(answer, source, req, res, record);
    } finally {
      if (source.close) source.close();
    }
  }

  async function sendContent(answer, source, req, res, record) {
    const headers = { 'Content-Type': 'application/octet-stream', ...(answer.headers ?? {}) };
    let status = 200;
    let start = 0;
    const m = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    if (m && answer.range !== 'ignore') {
      start = Number(m[1]);
      if (start >= source.size) {
        status = 416;
        headers['Content-Range'] = `bytes */${source.size}`;
      } else {
        status = 206;
        headers['Content-Range'] = `bytes ${start}-${source.size - 1}/${source.size}`;
      }
    }
    if (answer.status) status = answer.status;
    if ('contentRange' in answer) {
      if (answer.contentRange === null) delete headers['Content-Range'];
      else headers['Content-Range'] = answer.contentRange;
    }
    if (status === 416) {
      record.status = 416;
      res.writeHead(416, headers);
      res.end();
      return;
    }
    if (status !== 206) start = 0;
    const length = source.size - start;
    if (answer.lengthOf !== undefined) headers['Content-Length'] = String(answer.lengthOf);
    else if (answer.contentLength !== false) headers['Content-Length'] = String(length);
    record.status = status;
    res.writeHead(status, headers);
    await sendBody(answer, source, start, length, res, record);
  }

  // The body from `start`, ended as the answer's cut member says (a cut at 0 still sends the headers).
  async function sendBody(answer, source, start, length, res, record) {
    const cut = ['truncateAfter', 'resetAfter', 'stallAfter', 'killAfter'].find((k) => answer[k] !== undefined);
    const limit = cut ? Math.min(answer[cut], length) : length;
    let sent = 0;
    while (sent < limit) {
      if (res.destroyed) return;
      const piece = source.read(start + sent, Math.min(PIECE, limit - sent));
      sent += piece.length;
      record.sent = sent;
      if (!res.write(piece)) {
        await new Promise((r) => {
          const done = () => { res.off('drain', done); res.off('close', done); r(); };
          res.on('drain', done);
          res.on('close', done);
        });
      }
      if (answer.chunkDelayMs) await sleep(answer.chunkDelayMs);
    }
    if (cut && sent === 0) res.flushHeaders();
    if (cut === 'truncateAfter') {
      await new Promise((r) => res.socket.write('', r));
      res.socket.end();
    } else if (cut === 'resetAfter') {
      await new Promise((r) => res.socket.write('', r));
      // A TLS socket resets through the TCP socket under it.
      (res.socket._parent ?? res.socket).resetAndDestroy();
    } else if (cut === 'stallAfter') {
      await new Promise((r) => res.once('close', r));
    } else if (cut === 'killAfter') {
      await new Promise((r) => res.socket.write('', r));
      log({ ...record, killed: true });
      process.kill(process.pid, 'SIGKILL');
    } else {
      res.end();
    }
  }

  const secure = https.createServer({ key: fs.readFileSync(opts.key), cert: fs.readFileSync(opts.cert) },
    (req, res) => handle('https', req, res));
  const plain = http.createServer((req, res) => handle('http', req, res));
  for (const server of [secure, plain]) {
    server.keepAliveTimeout = 1000;
    server.on('clientError', (err, socket) => socket.destroy());
  }
  secure.listen(Number(opts['https-port']), '127.0.0.1', () => {
    plain.listen(Number(opts['http-port']), '127.0.0.1', () => {
      bases.https = `https://127.0.0.1:${secure.address().port}`;
      bases.http = `http://127.0.0.1:${plain.address().port}`;
      const line = `listening ${bases.https} ${bases.http}\n`;
      if (opts.ready) {
        fs.writeFileSync(`${opts.ready}.tmp`, line);
        fs.renameSync(`${opts.ready}.tmp`, opts.ready);
      }
      process.stdout.write(line);
    });
  });
  process.on('SIGTERM', () => process.exit(0));
}

main(process.argv.slice(2));
