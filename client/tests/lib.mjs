// What the browser tests and the join bench share: velmo on 127.0.0.1 with a fresh data
// directory, sign-in and user creation over HTTP, Chromium's flags, and the checks.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createWriteStream, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Chromium through a wrapper that lowers its priority below the server's.
export const CHROMIUM = process.env.VELMO_CHROMIUM ?? fileURLToPath(new URL('./chromium-nice.sh', import.meta.url));
export const BROWSER_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// Calls: a synthetic camera and microphone, no permission prompts, media over loopback.
export const MEDIA_FLAGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];

const started = Date.now();

export function log(...a) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s]`, ...a);
}

export function check(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`);
}

// For pages that collect their script errors in page.errors.
export function noScriptErrors(page) {
  check(page.errors.length === 0, `no script errors, got ${page.errors.join('; ')}`);
}

// velmo behind-proxy on 127.0.0.1:port with a fresh directory (data, log, settings) and a
// random administrator password.
export class Velmo {
  // config: more of velmo.ini after the loopback media address.
  constructor(exe, port, prefix, config = '') {
    this.exe = exe;
    this.config = config;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.adminPassword = randomBytes(15).toString('base64url');
    this.dir = mkdtempSync(join(tmpdir(), prefix));
    this.proc = null;
  }

  // Resolves once it listens; the process is kept for stop() also when it does not.
  async start() {
    const ini = join(this.dir, 'velmo.ini');
    writeFileSync(ini, `[rtc]\nlisten_announced_ips = 127.0.0.1\n${this.config}`, { mode: 0o600 });
    const out = createWriteStream(join(this.dir, 'velmo.log'));
    this.proc = spawn(this.exe, ['-s', '-l', '127.0.0.1', '-p', String(this.port), '-d', join(this.dir, 'data'), '-c', ini], {
      cwd: this.dir,
      env: { ...process.env, VELMO_ADMIN_PASSWORD: this.adminPassword },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc.stdout.pipe(out);
    this.proc.stderr.pipe(out);
    await this.#waitPort(30000);
  }

  #waitPort(ms) {
    const end = Date.now() + ms;
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const s = connect(this.port, '127.0.0.1');
        s.once('connect', () => {
          s.destroy();
          resolve();
        });
        s.once('error', () => {
          s.destroy();
          if (this.proc.exitCode !== null) return reject(new Error(`velmo exited with ${this.proc.exitCode}`));
          if (Date.now() > end) return reject(new Error('velmo did not start listening'));
          setTimeout(attempt, 50);
        });
      };
      attempt();
    });
  }

  // SIGTERM, and SIGKILL when it has not exited 15 s later.
  async stop() {
    const p = this.proc;
    if (!p || p.exitCode !== null) return;
    const done = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    const t = setTimeout(() => p.kill('SIGKILL'), 15000);
    await done;
    clearTimeout(t);
  }

  // Removes the directory, data and log with it.
  cleanup() {
    rmSync(this.dir, { recursive: true, force: true });
  }

  // The last `max` characters of the server's log; '' when there is none.
  logTail(max) {
    try {
      return readFileSync(join(this.dir, 'velmo.log'), 'utf8').slice(-max);
    } catch {
      return '';
    }
  }

  // Signs in over the form; returns the session id.
  async signIn(name, password) {
    const res = await fetch(`${this.base}/login.html`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ __username__: name, __password__: password }).toString(),
    });
    const cookie = res.headers.getSetCookie().find((c) => c.startsWith('sessionid='));
    if (res.status !== 302 || !cookie) throw new Error(`sign-in of ${name}: ${res.status}`);
    return cookie.split(';')[0].slice('sessionid='.length);
  }

  // A new account with the "user" permission, made by the administrator's session.
  async userCreate(adminSid, name, password) {
    const res = await fetch(`${this.base}/admin/user/update`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: `sessionid=${adminSid}` },
      body: new URLSearchParams({ name, password, perms: 'user' }).toString(),
    });
    if (res.status !== 200) throw new Error(`creating ${name}: ${res.status}`);
  }
}
