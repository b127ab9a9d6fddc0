// The README's nginx set-up, as an operator would copy it: node nginx.mjs VELMO_EXE
// Takes the block under "For nginx:" out of the README, points it at a self-signed certificate
// made here, a loopback port that is not 443 and the server (-s, no [main] domain), checks it
// with `nginx -t`, runs it, and goes through it as a browser would: a sign-in, the signalling
// WebSocket, a 3 MB upload and its download; posts and an upgrade from another site are refused.
// Meant to run inside a loopback-only network namespace (run.sh).
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { Velmo, freePort } from './lib/velmo.mjs';
import { check, exeArg, finish, log, until } from './lib/script.mjs';

const exe = exeArg('nginx.mjs');
const NGINX = process.env.VELMO_NGINX ?? '/usr/sbin/nginx';
const README = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'README.md');

// The indented lines after "For nginx", without their indent.
function readmeBlock() {
  const lines = readFileSync(README, 'utf8').split('\n');
  let i = lines.findIndex((l) => l.startsWith('For nginx'));
  check(i >= 0, 'a "For nginx" paragraph in the README');
  const block = [];
  for (i++; i < lines.length; i++) {
    const l = lines[i];
    if (l.trim() === '') {
      if (block.length) block.push('');
      continue;
    }
    if (!l.startsWith('    ')) break;
    block.push(l.slice(4));
  }
  check(block.length, 'an indented block under "For nginx"');
  return block.join('\n');
}

// text with each pattern replaced once; a pattern that is gone fails the test.
function replaced(text, pairs) {
  for (const [from, to] of pairs) {
    check(from.test(text), `the README's nginx block to match ${from}`);
    text = text.replace(from, to);
  }
  return text;
}

const server = new Velmo(exe, '');
const closers = [];
let nginx = null;
closers.push(async () => {
  if (!nginx || nginx.exitCode !== null) return;
  const done = new Promise((r) => nginx.once('exit', r));
  nginx.kill('SIGTERM');
  await done;
});

let cert = '';
let port = 0;
let origin = '';

// One request through nginx: { status, headers, body (Buffer) }.
function send(method, path, { headers = {}, body = null } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port, method, path, ca: cert, headers: { ...headers, 'content-length': body ? body.length : 0 } },
      (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
        res.on('error', reject);
      },
    );
    req.setTimeout(60000, () => req.destroy(new Error(`${method} ${path}: no answer`)));
    req.on('error', reject);
    req.end(body ?? undefined);
  });
}

const form = (fields) => Buffer.from(new URLSearchParams(fields).toString());
const signIn = (from) =>
  send('POST', '/login.html', {
    headers: { origin: from, 'content-type': 'application/x-www-form-urlencoded' },
    body: form({ __username__: 'admin', __password__: server.adminPassword }),
  });

const BOUNDARY = 'nginx-test-boundary';
function multipart(name, data) {
  return Buffer.concat([
    Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
      'Content-Type: application/octet-stream\r\n\r\n'),
    data,
    Buffer.from(`\r\n--${BOUNDARY}--\r\n`),
  ]);
}
const upload = (cookie, from, data) =>
  send('POST', '/files/upload', {
    headers: { cookie, origin: from, 'content-type': `multipart/form-data; boundary=${BOUNDARY}` },
    body: multipart('room-file.bin', data),
  });

// Opens the signalling WebSocket with a fresh ticket: the upgrade's status, and whether the
// ticket was taken ("{}").
async function channel(cookie, from) {
  const t = await send('GET', '/ws/ticket', { headers: { cookie } });
  check(t.status === 200, `a ticket through nginx, got ${t.status}`);
  const ticket = t.body.toString().trim();
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://127.0.0.1:${port}/ws/channel`, { ca: cert, origin: from, handshakeTimeout: 60000 });
    let status = 0;
    ws.on('upgrade', (res) => (status = res.statusCode));
    ws.on('open', () => ws.send(ticket));
    ws.on('unexpected-response', (_req, res) => {
      resolve({ status: res.statusCode, taken: false });
      res.resume();
      ws.terminate();
    });
    ws.once('message', (d) => {
      resolve({ status, taken: String(d) === '{}' });
      ws.close();
    });
    ws.on('error', (e) => (status ? resolve({ status, taken: false }) : reject(e)));
  });
}

async function run() {
  const dir = server.dir;
  const key = join(dir, 'proxy.key');
  const crt = join(dir, 'proxy.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', crt],
  { encoding: 'utf8' });
  check(made.status === 0, `a self-signed certificate, openssl said ${made.stderr}`);
  cert = readFileSync(crt);

  await server.start();
  port = await freePort();
  check(port !== 443, 'a port that is not 443');
  origin = `https://127.0.0.1:${port}`;
  const block = replaced(readmeBlock(), [
    [/listen\s+443\s+ssl;/, `listen 127.0.0.1:${port} ssl;`],
    [/ssl_certificate\s+\S+;/, `ssl_certificate ${crt};`],
    [/ssl_certificate_key\s+\S+;/, `ssl_certificate_key ${key};`],
    [/proxy_pass http:\/\/127\.0\.0\.1:8080;/, `proxy_pass http://127.0.0.1:${server.port};`],
  ]);
  // What the Debian package's nginx.conf gives the files in conf.d, in a prefix of our own.
  // One process that keeps its user: a user namespace (a developer's run, not root) maps no
  // "nobody" and lets no worker set its groups, and its temp paths are made for root.
  const conf = join(dir, 'nginx.conf');
  writeFileSync(conf, `${process.getuid() === 0 ? 'user root root;\n' : ''}daemon off; master_process off;
pid ${dir}/nginx.pid; error_log ${dir}/nginx-error.log info;
events { worker_connections 64; }
http {
access_log ${dir}/nginx-access.log;
client_body_temp_path ${dir}/nginx-body; proxy_temp_path ${dir}/nginx-proxy;
fastcgi_temp_path ${dir}/nginx-fcgi; uwsgi_temp_path ${dir}/nginx-uwsgi; scgi_temp_path ${dir}/nginx-scgi;
${block}
}
`);
  const tested = spawnSync(NGINX, ['-t', '-p', dir, '-c', conf], { encoding: 'utf8' });
  check(tested.status === 0, `nginx -t accepts the README's block:\n${tested.stderr}\n${block}`);
  nginx = spawn(NGINX, ['-p', dir, '-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
  let nginxErr = '';
  nginx.stderr.on('data', (d) => (nginxErr += d));
  await until('nginx listening', 30000, async () => {
    check(nginx.exitCode === null, `nginx running, it exited: ${nginxErr}`);
    return send('GET', '/login.html').then((r) => r.status === 200, () => false);
  });
  log(`nginx on ${origin} in front of velmo on ${server.port}`);

  const signed = await signIn(origin);
  check(signed.status === 302, `a sign-in through nginx on port ${port} is taken, got ${signed.status}`);
  const setCookie = (signed.headers['set-cookie'] ?? []).find((c) => c.startsWith('sessionid='));
  check(setCookie, 'a session cookie');
  check(/;\s*Secure/i.test(setCookie), `the session cookie is Secure behind HTTPS, got ${setCookie}`);
  const cookie = setCookie.split(';')[0];
  log('signed in');

  const ws = await channel(cookie, origin);
  check(ws.status === 101 && ws.taken, `the signalling channel upgrades (101) and takes its ticket, got ${JSON.stringify(ws)}`);
  log('signalling channel open');

  // Over nginx's own 1 MB default, well under the server's limit.
  const data = randomBytes(3 * 1024 * 1024);
  const up = await upload(cookie, origin, data);
  check(up.status === 200, `a 3 MB upload through nginx, got ${up.status} ${up.body.toString().slice(0, 200)}`);
  const link = up.body.toString().trim();
  const down = await send('GET', link, { headers: { cookie } });
  check(down.status === 200 && down.body.equals(data), `the file comes back whole, got ${down.status}, ${down.body.length} bytes`);
  log('3 MB uploaded and downloaded');

  const evil = 'https://evil.example';
  for (const [what, r] of [
    ['a sign-in', await signIn(evil)],
    ['an upload', await upload(cookie, evil, Buffer.from('x'))],
    ['a sign-in from the same host on another port', await signIn(`https://127.0.0.1:${port === 65535 ? port - 1 : port + 1}`)],
  ])
    check(r.status === 403, `${what} from another site is refused (403), got ${r.status}`);
  const foreign = await channel(cookie, evil);
  check(foreign.status === 403, `a WebSocket upgrade from another site is refused (403), got ${JSON.stringify(foreign)}`);
  log('other sites refused');
}

await finish(server, closers, run, {
  ok: "the README's nginx block serves sign-in, signalling and large uploads off port 443",
  keep: () => {
    for (const f of ['nginx-error.log', 'nginx-access.log']) {
      try {
        console.log(`--- ${f}\n${readFileSync(join(server.dir, f), 'utf8').split('\n').slice(-40).join('\n')}`);
      } catch {}
    }
  },
});
