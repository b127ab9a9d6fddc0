// Liveness under members acting at once: node burst.mjs VELMO_EXE
// The server runs on two of the processors this process may use; 8 members of one room send
// transports_init, then transport_connect, then transport_produce, each step at the same
// instant from their own channels, for a few rounds, while another client pings and fetches
// /robots.txt. Every reply comes within 1 s, every page within 200 ms, and nothing answers an
// error. Then 32 members do the same: their commands wait for the media worker longer, but
// none of that waiting holds a thread that serves pages, so a page still comes within 200 ms.
// Then the media worker is killed: the next round runs on a new one just as well.
import { existsSync } from 'node:fs';
import { Velmo, allowedCpus, sleep } from './lib/velmo.mjs';
import { burstRound, usersCreate } from './lib/burst.mjs';

const [exe] = process.argv.slice(2);
if (!exe) {
  console.error('usage: burst.mjs VELMO_EXE');
  process.exit(2);
}
const MEMBERS = 8;
const WIDE_MEMBERS = 32;
const ROUNDS = 3;
const REPLY_MS = 1000;
const PAGE_MS = 200;

const server = new Velmo(exe, '[rtc]\nlisten_announced_ips = 127.0.0.1\n', { cpus: allowedCpus(2) });
let code = 0;
try {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const cookies = await usersCreate(server, admin, MEMBERS, 'member');
  const [watcher] = await usersCreate(server, admin, 1, 'watcher');
  const faults = [];
  const check = (round, r, members = MEMBERS, replyMs = REPLY_MS) => {
    const worst = (a) => (a.length ? Math.max(...a) : 0);
    console.log(`round ${round}: replies ${r.replies.length}, slowest reply ${worst(r.replies)} ms, ` +
      `slowest ping ${worst(r.pings)} ms, slowest page ${worst(r.pages)} ms, ` +
      `steps ${r.steps.map((s) => `${s.name} ${s.ms} ms`).join(', ')}`);
    if (r.replies.length !== members * 5) faults.push(`round ${round}: ${r.replies.length} of ${members * 5} replies`);
    for (const e of r.errors) faults.push(`round ${round}: ${e}`);
    if (worst(r.replies) > replyMs) faults.push(`round ${round}: a reply took ${worst(r.replies)} ms`);
    if (worst(r.pings) > REPLY_MS) faults.push(`round ${round}: a ping took ${worst(r.pings)} ms`);
    if (worst(r.pages) > PAGE_MS) faults.push(`round ${round}: a page took ${worst(r.pages)} ms`);
    if (!r.pings.length || !r.pages.length) faults.push(`round ${round}: the onlooker got no answer`);
  };
  // A reply that does not come within 5 s counts as missing: the freeze lasted 30 s.
  for (let round = 0; round < ROUNDS; round++) check(round, await burstRound(server, cookies, watcher, 5000));
  // The wide round's replies may take their time (one worker makes every member's consumers).
  const wide = cookies.concat(await usersCreate(server, admin, WIDE_MEMBERS - MEMBERS, 'wide'));
  check(`of ${WIDE_MEMBERS}`, await burstRound(server, wide, watcher, 25000), WIDE_MEMBERS, 25000);
  const workers = server.workers();
  if (!workers.length) faults.push('no media worker found');
  for (const pid of workers) process.kill(pid, 'SIGKILL');
  for (const end = Date.now() + 10000; workers.some((p) => existsSync(`/proc/${p}`)) && Date.now() < end;) await sleep(20);
  check('after the worker was killed', await burstRound(server, cookies, watcher, 5000));
  if (faults.length) throw new Error(`members acting at once:\n  ${[...new Set(faults)].join('\n  ')}`);
  console.log('ok');
} catch (e) {
  console.error(`FAILED: ${e.stack ?? e}\n--- server log (tail)\n${server.log().slice(-4000)}`);
  code = 1;
}
// The shutdown too: the worker channels' poller stops after the workers, with status 0.
const status = await server.stop();
if (!code && status !== 0) {
  console.error(`FAILED: the server exited with ${status}\n${server.log().slice(-4000)}`);
  code = 1;
}
if (!code && server.log().includes('170009')) {
  console.error(`FAILED: a worker command timed out\n${server.log().slice(-4000)}`);
  code = 1;
}
server.cleanup();
process.exit(code);
