// Members acting at once: tests/e2e/run.sh bench/rooms_burst_bench.mjs VELMO_EXE [SIZES]
// The server runs on two of the processors this process may use. For each room size (default
// 8,32,100) the members send transports_init, then transport_connect, then transport_produce,
// each step from every member's own channel in the same instant, while an onlooker pings and
// fetches /robots.txt. Prints the reply latency p50/p99 per size and the onlooker's p99.
import { Velmo, allowedCpus } from '../tests/e2e/lib/velmo.mjs';
import { burstRound, pct, usersCreate } from '../tests/e2e/lib/burst.mjs';

const [exe, sizesArg] = process.argv.slice(2);
if (!exe) {
  console.error('usage: rooms_burst_bench.mjs VELMO_EXE [SIZES]');
  process.exit(2);
}
const SIZES = (sizesArg ?? '8,32,100').split(',').map(Number);
// A round of 100 members makes some 20000 consumers: one round is enough there.
const roundsFor = (n) => (n >= 100 ? 1 : 3);

const cpus = allowedCpus(2);
const server = new Velmo(exe, '[rtc]\nlisten_announced_ips = 127.0.0.1\n', { cpus });
let code = 0;
try {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const cookies = await usersCreate(server, admin, Math.max(...SIZES), 'member');
  const [watcher] = await usersCreate(server, admin, 1, 'watcher');
  console.log(`server on processors ${cpus}; ${SIZES.map((n) => `${roundsFor(n)} round(s) of ${n}`).join(', ')}`);
  for (const n of SIZES) {
    const all = { replies: [], pings: [], pages: [], errors: [] };
    const t0 = Date.now();
    for (let round = 0; round < roundsFor(n); round++) {
      const r = await burstRound(server, cookies.slice(0, n), watcher);
      for (const k of Object.keys(all)) all[k].push(...r[k]);
    }
    for (const k of ['replies', 'pings', 'pages']) all[k].sort((x, y) => x - y);
    const f = (a, p) => (a.length ? `${pct(a, p).toFixed(0)}` : '-');
    const t = Date.now() - t0;
    console.log(`${String(n).padStart(3)} members: replies p50 ${f(all.replies, 50)} ms, p99 ${f(all.replies, 99)} ms ` +
      `(${all.replies.length}); onlooker ping p99 ${f(all.pings, 99)} ms, page p99 ${f(all.pages, 99)} ms; ` +
      `${(t / 1000).toFixed(1)} s; errors ${all.errors.length}${all.errors.length ? ` (${[...new Set(all.errors)].slice(0, 3).join('; ')})` : ''}`);
  }
} catch (e) {
  console.error(`bench failed: ${e.stack ?? e}\n${server.log().slice(-5000)}`);
  code = 1;
}
await server.stop();
server.cleanup();
process.exit(code);
