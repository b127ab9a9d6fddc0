// Server memory under join/leave churn: tests/e2e/run.sh bench/rooms_churn_bench.mjs VELMO_EXE [CYCLES]
// One member stays in a meeting while another joins it, opens its transports and leaves,
// CYCLES (1000) times: each cycle adds its join and its departure to the room's event log,
// which is capped at 2000 entries. Prints the server's resident memory before and after, and
// its growth per cycle.
import { readFileSync } from 'node:fs';
import { Velmo } from '../tests/e2e/lib/velmo.mjs';
import { memberCapabilities } from '../tests/e2e/lib/rtc.mjs';

const [exe, cyclesArg] = process.argv.slice(2);
if (!exe) {
  console.error('usage: rooms_churn_bench.mjs VELMO_EXE [CYCLES]');
  process.exit(2);
}
const cycles = Number(cyclesArg ?? 1000);
const rssKb = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

const server = new Velmo(exe, '[rtc]\nlisten_announced_ips = 127.0.0.1\n');
let code = 0;
try {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const other = await server.userCreate(admin, 'churn', `pw-churn-${Date.now()}`);
  const stay = await server.channel(admin);
  const room = await stay.request('room_create', { room: { name: 'churn', type: 'meeting' }, member: { name: 'stays' } });
  if (room.error) throw new Error(`room_create: ${room.error}`);
  const ch = await server.channel(other);
  const rtpCapabilities = memberCapabilities(room.rtpCapabilities);
  const cycle = async () => {
    for (const [cmd, fields] of [['room_create', { room: { uuid: room.room }, member: { name: 'comes and goes' } }],
      ['transports_init', { direction: 0, rtpCapabilities }], ['room_leave', {}]]) {
      const r = await ch.request(cmd, fields, 30000);
      if (r.error) throw new Error(`${cmd}: ${r.error}`);
    }
  };
  for (let i = 0; i < 20; i++) await cycle();  // the first allocations of every path
  const before = rssKb(server.proc.pid);
  for (let i = 0; i < cycles; i++) await cycle();
  const after = rssKb(server.proc.pid);
  console.log(`${cycles} join/leave cycles: server ${(before / 1024).toFixed(1)} MB -> ${(after / 1024).toFixed(1)} MB, ` +
    `${((after - before) / cycles).toFixed(1)} KB per cycle`);
  ch.close();
  stay.close();
} catch (e) {
  console.error(`bench failed: ${e.stack ?? e}\n${server.log().slice(-3000)}`);
  code = 1;
}
await server.stop();
server.cleanup();
process.exit(code);
