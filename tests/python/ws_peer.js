// A WebSocket server on node's ws package, an independent peer for the transport tests.
// Prints one JSON line per event; each JSON line read from stdin is sent to every client.
const { WebSocketServer } = require('ws');
const readline = require('readline');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

wss.on('listening', () => say({ port: wss.address().port }));
wss.on('connection', (ws) => {
  say({ open: true });
  ws.on('message', (data, isBinary) => {
    say({ binary: isBinary, hex: Buffer.from(data).toString('hex') });
  });
  ws.on('close', (code) => say({ close: code }));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  const payload = Buffer.from(command.hex, 'hex');
  for (const ws of wss.clients) {
    ws.send(command.binary ? payload : payload.toString('utf8'), { binary: command.binary });
  }
});
process.stdin.on('end', () => process.exit(0));
