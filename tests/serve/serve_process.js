// Starts `kavio serve` as a child process for the npm client tests and waits
// for its "listening on URL" line (60 s at most); its log goes to stderr.
// stop() ends it with SIGTERM and checks that it exits with 0; run() runs a
// test's main and exits with 1 when it fails.
'use strict';
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');

function startServer(kavio, args, env) {
  const child = spawn(kavio, ['serve', ...args], { env: { ...process.env, ...env },
    stdio: ['ignore', 'inherit', 'pipe'] });
  return new Promise((resolve, reject) => {
    let log = '';
    const timer = setTimeout(() => reject(new Error('no listening line:\n' + log)), 60000);
    child.stderr.on('data', (data) => {
      process.stderr.write(data);
      log += data;
      const match = /listening on (http:\/\/[^\s]+)/.exec(log);
      if (match && timer) {
        clearTimeout(timer);
        const exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
        const stop = async () => {
          child.kill('SIGTERM');
          const { code, signal } = await exited;
          assert.equal(signal, null);
          assert.equal(code, 0);
        };
        resolve({ child, url: match[1], stop });
      }
    });
    child.on('exit', (code) => reject(new Error('kavio serve exited with ' + code + ':\n' + log)));
  });
}

function run(main) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

module.exports = { startServer, run };
