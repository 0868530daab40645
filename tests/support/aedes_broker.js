// A broker that speaks MQTT 3.1.1 only, for the tests: aedes with its
// persistence in memory, on 127.0.0.1 at the port given, saying "ready" on
// stdout once it listens. It ends on SIGTERM.
//
// usage: node aedes_broker.js PORT
'use strict';
const net = require('net');
const aedes = require('aedes')();

const port = Number(process.argv[2]);
const server = net.createServer(aedes.handle);
server.listen(port, '127.0.0.1', () => console.log('ready'));
process.on('SIGTERM', () => aedes.close(() => server.close(() => process.exit(0))));
