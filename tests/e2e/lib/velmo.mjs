// The server side of every end-to-end test, the browser tests' included: velmo started on
// 127.0.0.1 with a fresh data directory, HTTP sign-in and user creation, the signalling channel
// (ticket, then JSON commands with hooks; events are the messages without one), and a log
// stamped with the seconds since the start and checks that throw.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createWriteStream, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

// What most tests put first in velmo.ini: media announced on loopback.
export const LOOPBACK_RTC = '[rtc]\nlisten_announced_ips = 127.0.0.1\n';
// And what many add: a room closes a second after its last member left (and a recorded one
// is composed then), not a minute later.
export const QUICK_CLOSE = '[room]\nidle_timeout_sec = 1\n';

const started = Date.now();
export const log = (...a) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s]`, ...a);

export function check(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The first n processors this process may use, as a taskset list ("0-3,6" -> "0,1"): a
// pinned server stays inside what the caller was given.
export function allowedCpus(n) {
  const line = readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith('Cpus_allowed_list:'));
  const cpus = [];
  for (const part of (line?.split(':')[1] ?? '0').trim().split(',')) {
    const [a, b = a] = part.split('-').map(Number);
    for (let c = a; c <= b; c++) cpus.push(c);
  }
  return cpus.slice(0, n).join(',');
}

// The session id in a cookie signIn() returned, as a browser context's cookie takes it.
export const sessionId = (cookie) => cookie.slice('sessionid='.length);

export class Velmo {
  // config: the whole velmo.ini; cpus: a processor list for taskset (e.g. '0,1'), or null to
  // run unpinned; env: variables added to the server's environment; port: a fixed port, known
  // before start (else a free one at each start); prefix: the name of its directory in /tmp.
  constructor(exe, config = '', { cpus = null, env = {}, port = null, prefix = 'velmo-rooms-' } = {}) {
    this.exe = resolve(exe);
    this.config = config;
    this.cpus = cpus;
    this.env = env;
    this.fixedPort = port;
    this.port = port;
    this.dir = mkdtempSync(join(tmpdir(), prefix));
    this.adminPassword = randomBytes(15).toString('base64url');
    this.proc = null;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The server's log; '' when there is none.
  log() {
    try {
      return readFileSync(join(this.dir, 'velmo.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // The last max characters of the log.
  logTail(max) {
    return this.log().slice(-max);
  }

  // Resolves once it listens; the process is kept for stop() also when it does not.
  async start() {
    this.port = this.fixedPort ?? (await freePort());
    const ini = join(this.dir, 'velmo.ini');
    writeFileSync(ini, this.config, { mode: 0o600 });
    // Appended: a test that restarts the server keeps the log of every run.
    const out = createWriteStream(join(this.dir, 'velmo.log'), { flags: 'a' });
    const args = ['-s', '-l', '127.0.0.1', '-p', String(this.port), '-d', join(this.dir, 'data'), '-c', ini];
    const [cmd, argv] = this.cpus ? ['taskset', ['-c', this.cpus, this.exe, ...args]] : [this.exe, args];
    this.proc = spawn(cmd, argv, {
      cwd: this.dir,
      env: { ...process.env, ...this.env, VELMO_ADMIN_PASSWORD: this.adminPassword },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc.stdout.pipe(out);
    this.proc.stderr.pipe(out);
    const end = Date.now() + 30000;
    for (;;) {
      if (this.proc.exitCode !== null) throw new Error(`velmo exited with ${this.proc.exitCode}:\n${this.log()}`);
      if (await canConnect(this.port)) return;
      if (Date.now() > end) throw new Error('velmo did not start listening');
      await sleep(50);
    }
  }

  // SIGTERM, and SIGKILL when it has not exited 15 s later; the exit code.
  async stop() {
    const p = this.proc;
    if (p && p.exitCode === null && p.signalCode === null) {
      const done = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      const t = setTimeout(() => p.kill('SIGKILL'), 15000);
      await done;
      clearTimeout(t);
    }
    return p ? p.exitCode : null;
  }

  // Removes the directory, data and log with it.
  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }

  // The server's media workers: its children started in mode "w".
  workers() {
    const out = [];
    for (const d of readdirSync('/proc')) {
      if (!/^[0-9]+$/.test(d)) continue;
      try {
        const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        const argv = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
        if (ppid === this.proc?.pid && argv[1] === 'w') out.push(Number(d));
      } catch {
        // gone meanwhile
      }
    }
    return out;
  }

  // Signs in over the form and returns the session cookie ("sessionid=...").
  async signIn(name, password) {
    const res = await fetch(`${this.base}/login.html`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ __username__: name, __password__: password }).toString(),
    });
    const cookie = setCookies(res.headers).find((c) => c.startsWith('sessionid='));
    if (res.status !== 302 || !cookie) throw new Error(`sign-in of ${name}: ${res.status}`);
    return cookie.split(';')[0];
  }

  // A new account with the "user" permission, signed in.
  async userCreate(adminCookie, name, password) {
    const res = await fetch(`${this.base}/admin/user/update`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: adminCookie },
      body: new URLSearchParams({ name, password, perms: 'user' }).toString(),
    });
    if (res.status !== 200) throw new Error(`creating ${name}: ${res.status}`);
    return this.signIn(name, password);
  }

  // /room/info of ref as the session in cookie sees it.
  async roomInfo(cookie, ref) {
    const res = await fetch(`${this.base}/room/info?ref=${ref}`, { headers: { cookie } });
    check(res.status === 200, `/room/info answers, got ${res.status}`);
    return res.json();
  }

  // The folder of a recorded session's pieces and composed file.
  recordingDir(cid) {
    return join(this.dir, 'data', 'recordings', cid.slice(0, 2), cid.slice(2, 4), cid);
  }

  // A signalling channel of the session in cookie, its ticket accepted.
  async channel(cookie) {
    const res = await fetch(`${this.base}/ws/ticket`, { headers: { cookie }, redirect: 'manual' });
    const ticket = (await res.text()).trim();
    if (res.status !== 200 || ticket.length !== 36) throw new Error(`ticket: ${res.status}`);
    return Channel.open(`ws://127.0.0.1:${this.port}/ws/channel`, ticket);
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => {
      s.destroy();
      resolve(false);
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The Set-Cookie lines of a fetch answer. Node 18 has no getSetCookie: its joined header is
// split at the commas that start a new cookie (not those of an Expires date).
export function setCookies(headers) {
  if (headers.getSetCookie) return headers.getSetCookie();
  const joined = headers.get('set-cookie');
  return joined ? joined.split(/,(?=\s*[^;,=\s]+=)/).map((c) => c.trim()) : [];
}

// One signalling channel. request() sends {"cmd", "hook", ...fields} and resolves with the
// reply of that hook; every message without a hook is an event, kept in order.
export class Channel {
  // ws is a package of tests/e2e: loaded here so that the browser tests, which never open a
  // channel, resolve nothing from there.
  static async open(url, ticket) {
    const { default: WebSocket } = await import('ws');
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      const ch = new Channel(ws);
      const fail = (e) => reject(new Error(`channel: ${e?.message ?? e}`));
      ws.once('error', fail);
      ws.once('open', () => ws.send(ticket));
      ws.once('message', (data) => {
        ws.off('error', fail);
        if (String(data) !== '{}') return reject(new Error(`ticket answer ${data}`));
        ws.on('message', (d) => ch.onMessage(String(d)));
        ws.on('close', () => {
          ch.closed = true;
          for (const w of ch.waiters) w.reject(new Error('channel closed'));
          ch.waiters = [];
        });
        resolve(ch);
      });
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.hook = 0;
    this.pending = new Map();
    this.events = [];
    this.waiters = [];
    this.closed = false;
  }

  onMessage(text) {
    const msg = JSON.parse(text);
    Object.defineProperty(msg, 'at', { value: Date.now() });  // arrival, for latencies
    if (msg.hook !== undefined && this.pending.has(msg.hook)) {
      const p = this.pending.get(msg.hook);
      this.pending.delete(msg.hook);
      p(msg);
      return;
    }
    this.events.push(msg);
    this.waiters = this.waiters.filter((w) => {
      if (!w.pred(msg)) return true;
      w.resolve(msg);
      return false;
    });
  }

  request(cmd, fields = {}, ms = 15000) {
    const hook = `h${++this.hook}`;
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        this.pending.delete(hook);
        reject(new Error(`no reply to ${cmd}`));
      }, ms);
      this.pending.set(hook, (m) => {
        clearTimeout(t);
        resolve(m);
      });
      this.ws.send(JSON.stringify({ cmd, hook, ...fields }));
    });
  }

  // The first event (already received or coming) that pred accepts.
  event(pred, ms = 15000, what = 'event') {
    const seen = this.events.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve, reject };
      const t = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no ${what} within ${ms} ms`));
      }, ms);
      w.resolve = (m) => {
        clearTimeout(t);
        resolve(m);
      };
      this.waiters.push(w);
    });
  }

  close() {
    this.ws.close();
  }
}
