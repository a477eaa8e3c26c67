// Starts `kavio serve` as a child process for the npm client tests and waits
// for its "listening on URL" line (60 s at most); its log goes to stderr.
'use strict';
const { spawn } = require('node:child_process');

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
        resolve({ child, url: match[1] });
      }
    });
    child.on('exit', (code) => reject(new Error('kavio serve exited with ' + code + ':\n' + log)));
  });
}

module.exports = { startServer };
