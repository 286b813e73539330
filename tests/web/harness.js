// What the browser tests share: the real tarvex serving ./web, driving the
// simulated modem, in a temporary working directory; headless Chromium; and
// polling with a deadline. Everything started is stopped by the test's
// cleanup, on every path.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { targetCommand } = require('../support/target.js');

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run this test through ctest)`);
  return v;
};
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const STEP_TIMEOUT_MS = 20000;
// Starting tarvex: generous, for a loaded machine or the emulator.
const START_TIMEOUT_MS = 60000;
// The lines that say a server listens, with the port it got: tarvex is asked
// for port 0 on both, so no port is probed and then handed over.
const HTTP_LISTENING = /^HTTP Server is running: http:\/\/[^ ]*:(\d+) /m;
const WS_LISTENING = /WebSocket服务器正在监听: [^\n]*:(\d+)$/m;

async function waitFor(pred, what, timeoutMs = STEP_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function httpUp(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.end();
      resolve(true);
    });
    sock.on('error', () => resolve(false));
  });
}

// Starts the simulated modem and tarvex -d with config.json made of the
// ports, the modem and `extra` members. Registers their stops with the
// test's cleanup (t.after) and returns where everything is.
async function startConsole(t, extra = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'console-e2e-'));
  const control = path.join(work, 'modem.sock');
  const record = path.join(work, 'submitted.txt');
  const logPath = path.join(work, 'tarvex.log');
  const cleanups = [];
  t.after(async () => {
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        // keep cleaning up
      }
    }
    fs.rmSync(work, { recursive: true, force: true });
  });

  const modemSim = env('MODEM_SIM');
  const modemPort = execFileSync(modemSim, ['--background', '--pid-file', path.join(work, 'modem.pid'),
    '--control', control, '--record', record], { encoding: 'utf8' }).trim();
  cleanups.push(() => execFileSync(modemSim, ['--send', control, 'quit']));

  fs.writeFileSync(path.join(work, 'config.json'), JSON.stringify({
    WEBSOCKET: { HOST: '127.0.0.1', PORT: 0 },
    HTTP: { PORT: 0 },
    SERIAL: { PORT: modemPort, MODE: 'tom_modem' },
    ...extra,
  }));
  fs.symlinkSync(env('WEB_DIR'), path.join(work, 'web'));
  const serverLog = fs.openSync(logPath, 'w');
  const [serverFile, ...serverArgs] = targetCommand([env('TARVEX'), '-d']);
  const server = spawn(serverFile, serverArgs, {
    cwd: work,
    env: { ...process.env, PATH: `${env('STANDINS_DIR')}:${process.env.PATH}` },
    stdio: ['ignore', serverLog, serverLog],
  });
  cleanups.push(() => new Promise((resolve) => {
    if (server.exitCode !== null) return resolve();
    server.once('exit', resolve);
    server.kill('SIGTERM');
  }));
  let httpPort = 0;
  let wsPort = 0;
  await waitFor(() => {
    if (server.exitCode !== null) throw new Error(`tarvex ended (${server.exitCode}):\n${fs.readFileSync(logPath, 'utf8')}`);
    const log = fs.readFileSync(logPath, 'utf8');
    const http = HTTP_LISTENING.exec(log);
    const ws = WS_LISTENING.exec(log);
    if (!http || !ws) return false;
    httpPort = Number(http[1]);
    wsPort = Number(ws[1]);
    return true;
  }, 'tarvex to serve HTTP and WebSocket', START_TIMEOUT_MS);
  await waitFor(() => httpUp(httpPort), 'tarvex to answer HTTP');
  return {
    work,
    modemPort, // the simulated modem's port, for another reader of it
    control, // the simulated modem's control socket (modem-sim --send)
    record,
    httpPort,
    wsPort,
    serverPid: server.pid, // to stop (SIGSTOP) and resume the server under the page
    log: () => fs.readFileSync(logPath, 'utf8'),
    // Later cleanups run first: a browser registered here closes before tarvex stops.
    onCleanup: (fn) => cleanups.push(fn),
  };
}

async function launchBrowser(consoleRun) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-quic', '--disable-sync'],
  });
  consoleRun.onCleanup(() => browser.close());
  return browser;
}

// Saves numbered screenshots of page into dir; the last one at cleanup.
function screenshots(page, dir, consoleRun) {
  let step = 0;
  const shot = (name) => page.screenshot({ path: path.join(dir, `${String(++step).padStart(2, '0')}-${name}.png`), fullPage: true });
  consoleRun.onCleanup(() => shot('last'));
  return shot;
}

module.exports = { STEP_TIMEOUT_MS, env, waitFor, startConsole, launchBrowser, screenshots };
