// node's ws server for the WebSocket benchmark: answers a message over 4 KiB
// with its size and echoes smaller ones, like ws_driver --ack-large. Prints
// "port N" once it listens.
'use strict';
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  maxPayload: 0, // no limit of its own: the 16 MiB message must pass
  perMessageDeflate: false,
});
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (data.length > 4096) {
      ws.send(String(data.length));
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
});
server.on('listening', () => {
  console.log(`port ${server.address().port}`);
});
