// screenshot.js - CNCjs's page in headless Chromium, joined to the port a job runs on, saved as a
// PNG: Chromium is driven over its DevTools protocol (the `ws` package from CNCjs's own
// node_modules), the page told which port to open as an operator's earlier visit would have. It
// says "joined" once the page has opened the port, and takes the picture at the next line on its
// standard input.
//
//   node screenshot.js URL PORT OUT.png
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const WebSocket = require('ws');

const [url, port, out] = process.argv.slice(2);
const debugPort = 9300 + (process.pid % 500);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kdx620-chromium-'));

const chromium = spawn('chromium', [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--use-angle=swiftshader', '--enable-unsafe-swiftshader', `--user-data-dir=${profile}`,
  `--remote-debugging-port=${debugPort}`, '--window-size=1600,1000', 'about:blank',
], { stdio: 'ignore' });

function get(address) {
  return new Promise((resolve, reject) => {
    http.get(address, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

// The page's DevTools socket, once Chromium listens.
async function pageSocket() {
  for (let tries = 0; tries < 200; ++tries) {
    try {
      const targets = JSON.parse(await get(`http://127.0.0.1:${debugPort}/json`));
      const page = targets.find((target) => target.type === 'page');
      if (page) {
        return page.webSocketDebuggerUrl;
      }
    } catch (error) {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('Chromium did not start');
}

async function main() {
  const socket = new WebSocket(await pageSocket());
  await new Promise((resolve) => socket.on('open', resolve));
  let next = 0;
  const pending = new Map();
  socket.on('message', (data) => {
    const message = JSON.parse(data);
    if (pending.has(message.id)) {
      pending.get(message.id)(message.result);
      pending.delete(message.id);
    }
  });
  const send = (method, params = {}) => new Promise((resolve) => {
    pending.set(++next, resolve);
    socket.send(JSON.stringify({ id: next, method, params }));
  });
  const evaluate = async (expression) =>
    (await send('Runtime.evaluate', { expression, returnByValue: true })).result.value;
  const waitFor = async (expression, seconds) => {
    for (const deadline = Date.now() + seconds * 1000; Date.now() < deadline;) {
      if (await evaluate(expression)) {
        return true;
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    return false;
  };

  // The page's settings, written from a page of the same origin before the page runs (it writes
  // its own when it goes).
  await send('Page.navigate', { url: new URL('favicon.ico', url).href });
  await waitFor('document.readyState === "complete"', 60);
  const saved = { version: '1.11.5', state: { widgets: { connection: {
    controller: { type: 'Grbl' }, port, baudrate: 115200, autoReconnect: true } } } };
  await evaluate(`localStorage.setItem('cnc', ${JSON.stringify(JSON.stringify(saved))})`);
  await send('Page.navigate', { url });
  // The page has joined the port once its connection widget offers to close it.
  const joined = await waitFor('document.body && /\\bClose\\b/.test(document.body.innerText)', 180);
  console.log(joined ? 'joined' : `not joined: ${JSON.stringify(
    (await evaluate('document.body.innerText')).slice(0, 400))}`);
  // The picture when the one who runs the job says (a line on standard input).
  await new Promise((resolve) => process.stdin.once('data', resolve));
  process.stdin.destroy();
  const shot = await send('Page.captureScreenshot', { format: 'png' });
  fs.writeFileSync(out, Buffer.from(shot.data, 'base64'));
  console.log(`screenshot: ${out}`);
  socket.close();
}

main().catch((error) => {
  console.error(`screenshot: ${error.message}`);
  process.exitCode = 1;
}).finally(() => {
  chromium.on('exit', () => fs.rmSync(profile, { recursive: true, force: true }));
  chromium.kill();
});
