// Recorders shared between accounts: node recording-share.mjs VELMO_EXE
// The server may run 3 recorders; each owner's share is 2 while another owner records. Alice
// records a room where she publishes sound and picture (2), and alone on the server her second
// room takes the last recorder (its other stream waits, and she is told). Bob's room then
// records: Alice's recorder above her share goes to him, his other stream waits and he is told
// which. Carol's room is refused with the reason: nobody runs more than a share. A start never
// answers success for a recording that records nothing.
// Meant to run inside a loopback-only network namespace (run.sh).
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { LOOPBACK_RTC, Velmo, sleep } from './lib/velmo.mjs';
import { check, exeArg, finish, log, publishingMember, recordedPieces, until } from './lib/script.mjs';

const exe = exeArg('recording-share.mjs');

const server = new Velmo(exe, `${LOOPBACK_RTC}[recording]\nmax_processes = 3\n`);
const closers = [];
const pieces = (cid) => recordedPieces(server.recordingDir(cid));
const grown = (cid) => pieces(cid).filter((n) => statSync(join(server.recordingDir(cid), n)).size > 4000).length;

async function run() {
  await server.start();
  const admin = await server.signIn('admin', server.adminPassword);
  const user = (name) => server.userCreate(admin, name, `pw-${name}-${Date.now()}`);
  const [alice, bob, carol] = [await user('alice'), await user('bob'), await user('carol')];
  const room = async (cookie, name) => publishingMember(server, closers, cookie, { name, type: 'meeting' }, name);

  // [who, room, the start's answer, streams recorded]
  const rows = [];
  const start = async (who, m, expected) => {
    const r = await m.ch.request('recording');
    rows.push({ who, room: m.r.room.slice(0, 8), answer: r.error ?? 'success' });
    log(`${who}: ${JSON.stringify(r)}`);
    check((r.error ?? 'success') === expected, `${who}'s start answers ${expected}, got ${JSON.stringify(r)}`);
    return r;
  };
  const a1 = await room(alice, 'Alice one');
  await start('alice, first room', a1, 'success');
  await until("alice's two streams recorded", 30000, () => grown(a1.r.cid) === 2);
  const a2 = await room(alice, 'Alice two');
  await start('alice, second room', a2, 'success');
  await until("one of alice's second room's streams recorded", 30000, () => grown(a2.r.cid) === 1);
  const waits = await a2.ch.event((e) => e.cmd === 'broadcast_message', 15000, 'the notice of the stream that waits');
  check(/^Recording failed: the server records as many streams as it may/.test(waits.message), `alice is told, got ${JSON.stringify(waits)}`);
  const b = await room(bob, 'Bob');
  await start('bob', b, 'success');
  await until("one of bob's streams recorded", 30000, () => grown(b.r.cid) === 1);
  const notice = await b.ch.event((e) => e.cmd === 'broadcast_message', 15000, 'the notice of the stream not recorded');
  check(/^Recording failed: the server records as many streams as it may/.test(notice.message), `bob is told, got ${JSON.stringify(notice)}`);
  check(notice.member_name === 'Bob', `the notice names the member, got ${JSON.stringify(notice)}`);
  const c = await room(carol, 'Carol');
  await start('carol', c, 'error.recording_limit');
  check(pieces(c.r.cid).length === 0, 'the refused room has no pieces');
  check(!c.ch.events.some((e) => e.event === 'ROOM_RECORDING_ON'), 'the refused room is not told that it records');
  await sleep(3000);  // a piece still growing in Alice's second room would show by now
  const a2sizes = pieces(a2.r.cid).map((n) => statSync(join(server.recordingDir(a2.r.cid), n)).size);
  await sleep(2000);
  check(JSON.stringify(a2sizes) === JSON.stringify(pieces(a2.r.cid).map((n) => statSync(join(server.recordingDir(a2.r.cid), n)).size)),
    "alice's second room's recorder went to bob");
  check(grown(a1.r.cid) === 2, "alice's first room still records both streams");
  for (const [row, cid] of [[rows[0], a1.r.cid], [rows[1], a2.r.cid], [rows[2], b.r.cid], [rows[3], c.r.cid]]) row.recorded = grown(cid);
  console.table(rows);
}

await finish(server, closers, run, { ok: 'recorders are shared between owners and a start that cannot record is refused' });
