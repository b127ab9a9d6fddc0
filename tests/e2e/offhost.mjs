// Tries to leave the machine once each way (a datagram, a connection, a name lookup), so the
// test beside it sees run.sh fail the run and name every destination.
import { createSocket } from 'node:dgram';
import { lookup } from 'node:dns/promises';
import { connect } from 'node:net';

const udp = createSocket('udp4');
await new Promise((done) => udp.send('x', 9, '192.0.2.1', () => done()));
udp.close();
await new Promise((done) => connect(443, '2001:db8::1').on('error', done).on('connect', done));
await lookup('offhost.example').catch(() => {});
console.log('tried');
