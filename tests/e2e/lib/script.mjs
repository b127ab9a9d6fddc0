// What the end-to-end scripts share: their one argument, the harness's log and checks, a wait
// for a condition, a member who joins and publishes, a recording's pieces, a server on a small
// disk of its own and that disk filled to its last block, and the ending that closes what is
// still open, stops the server and exits with the status.
import { spawnSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { memberCapabilities, SendPeer } from './rtc.mjs';
import { Velmo, check, log, sleep } from './velmo.mjs';

export { check, log };

// The executable named on the command line; usage and exit 2 without it.
export function exeArg(script) {
  const [exe] = process.argv.slice(2);
  if (!exe) {
    console.error(`usage: ${script} VELMO_EXE`);
    process.exit(2);
  }
  return exe;
}

// Polls pred until it gives a true value, which it returns; throws after ms.
export async function until(what, ms, pred, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    check(Date.now() < end, `${what} within ${ms} ms`);
    await sleep(every);
  }
}

// A member on its own channel who creates the room (room: the room_create room record) or
// joins it (room: its uuid), then publishes source over a send transport. What it opens is
// pushed on closers.
export async function publishingMember(server, closers, cookie, room, name, source) {
  const ch = await server.channel(cookie);
  closers.push(() => ch.close());
  const r = await ch.request('room_create', { room: typeof room === 'string' ? { uuid: room } : room, member: { name } });
  check(!r.error && r.member, `room_create answers, got ${JSON.stringify(r).slice(0, 200)}`);
  const t = await ch.request('transports_init', { direction: 1, rtpCapabilities: memberCapabilities(r.rtpCapabilities) });
  check(!t.error && t.sendTransport, `a send transport, got ${t.error}`);
  const peer = new SendPeer(ch, r.rtpCapabilities, t.sendTransport, source);
  closers.push(() => peer.close());
  await peer.publish();
  return { ch, r, peer };
}

export async function closeAll(closers) {
  while (closers.length) {
    try {
      await closers.pop()();
    } catch {}
  }
}

// Runs run(), then closes and stops everything and exits: 0 when it passed and the server
// stopped cleanly. On failure the server log's last tailLines lines are printed and keep(),
// when given, saves what is worth looking at; a passed run's directory is removed.
export async function finish(server, closers, run, { ok, tailLines = 120, keep, after } = {}) {
  let failed = false;
  try {
    await run();
    log(`ok   ${ok}`);
  } catch (e) {
    failed = true;
    log(`FAIL ${e.stack ?? e}`);
  }
  await closeAll(closers);
  const status = await server.stop();
  if (failed) {
    console.log(server.log().split('\n').slice(-tailLines).join('\n'));
    if (keep) keep();
  }
  if (after) after();
  if (!failed) server.cleanup();
  process.exit(failed || status !== 0 ? 1 : 0);
}

// The recorders' pieces (audio and video, not repaired copies) in a session's folder.
export function recordedPieces(dir) {
  return existsSync(dir) ? readdirSync(dir).filter((n) => /^[0-9]+-[0-9]+-[av]\.webm$/.test(n)) : [];
}

// A server whose data directory is a tmpfs of size (as mount takes it, e.g. '96m') in the
// script's mount namespace; where none can be mounted the script is skipped (exit 0). The
// returned dataDir is unmounted by the caller once the server stopped.
export function serverOnTmpfs(exe, config, size) {
  const server = new Velmo(exe, config);
  const dataDir = join(server.dir, 'data');
  mkdirSync(dataDir);
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0700`, 'tmpfs', dataDir], { encoding: 'utf8' });
  if (mounted.status !== 0) {
    console.log(`SKIP a tmpfs cannot be mounted here (${mounted.stderr.trim() || mounted.error}): the disk cannot be filled`);
    server.cleanup();
    process.exit(0);
  }
  return { server, dataDir };
}

// Appends to path until its file system is full: big blocks, then small ones until the kernel
// refuses.
export function fillDisk(path) {
  const fd = openSync(path, 'a');
  try {
    for (const size of [1 << 20, 4096, 512]) {
      const buf = Buffer.alloc(size, 0x5a);
      for (;;) {
        try {
          writeSync(fd, buf);
        } catch (e) {
          if (e.code === 'ENOSPC') break;
          throw e;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
}
