// What the end-to-end scripts share: their one argument, the harness's log and checks, a wait
// for a condition, a member who joins and publishes, a disk filled to its last block, and the
// ending that closes what is still open, stops the server and
// exits with the status.
import { closeSync, openSync, writeSync } from 'node:fs';
import { memberCapabilities, SendPeer } from './rtc.mjs';
import { check, log, sleep } from './velmo.mjs';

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
