// A TSL UMD 3.1 receiver for the tests: prints every message it decodes as one JSON line.
const TslUmd = require('tsl-umd');

const receiver = new TslUmd(Number(process.argv[2]));
receiver.on('message', (m) => {
  console.log(JSON.stringify({
    address: m.address, brightness: m.brightness, tally1: m.tally1, tally2: m.tally2, label: m.label,
  }));
});
