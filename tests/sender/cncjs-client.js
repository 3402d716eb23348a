// cncjs-client.js - drives CNCjs as its web page would, through its socket.io interface. Opens the
// grbl link as a Grbl port and zeroes the work coordinates; then, in the phase `run`, homes first
// and runs a program of arcs with a feed hold and a resume to its end; in the phase `stop`, on a
// machine whose position was kept, runs it again and stops it midway with Ctrl-X. Prints what
// CNCjs's own state said as one JSON object on the last line. With a screenshot command
// (screenshot.js), CNCjs's page is pictured while the program cuts.
//
//   node cncjs-client.js URL SECRET PORT run|stop [SCREENSHOT_COMMAND]
//
// socket.io-client and jsonwebtoken come from CNCjs's own node_modules (NODE_PATH).
'use strict';

const { spawn } = require('child_process');
const io = require('socket.io-client');
const jwt = require('jsonwebtoken');

const [url, secret, port, phase, screenshot] = process.argv.slice(2);
const zero = { x: 20, y: 20, z: 5 }; // the work zero, machine mm

// 60 rings of four quarter arcs around (15, 15), radius 0.25 to 15 mm, cut at Z -1.
function program() {
  const lines = ['G21 G90 G17', 'G0 Z5', 'G0 X15.25 Y15', 'G1 Z-1 F600', 'F3000'];
  for (let ring = 1; ring <= 60; ++ring) {
    const r = ring * 0.25;
    lines.push(`G1 X${15 + r} Y15`);
    lines.push(`G3 X15 Y${15 + r} I${-r} J0`);
    lines.push(`G3 X${15 - r} Y15 I0 J${-r}`);
    lines.push(`G3 X15 Y${15 - r} I${r} J0`);
    lines.push(`G3 X${15 + r} Y15 I0 J${r}`);
  }
  lines.push('G0 Z5', 'G0 X0 Y0', 'M2');
  return lines.join('\n');
}

const token = jwt.sign({ id: '', name: 'kdx620' }, secret, { expiresIn: '1h' });
const socket = io.connect(url, { query: 'token=' + token });
const state = { status: {}, sender: {}, read: [] };

socket.on('controller:state', (type, controllerState) => {
  state.status = controllerState.status || state.status;
});
socket.on('sender:status', (status) => {
  state.sender = status;
});
socket.on('serialport:read', (line) => {
  state.read.push(line);
});

function log(text) {
  console.log(`cncjs-client: ${text}`);
}

// Resolves once `done()` holds, looking every 50 ms; fails after `seconds`.
function until(what, done, seconds = 300) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + seconds * 1000;
    const look = () => {
      if (done()) {
        resolve();
      } else if (Date.now() > deadline) {
        reject(new Error(`timed out waiting for ${what}; state ${JSON.stringify(state.status)}`));
      } else {
        setTimeout(look, 50);
      }
    };
    look();
  });
}

const active = () => state.status.activeState;
const position = (kind) => {
  const at = state.status[kind] || {};
  return [Number(at.x), Number(at.y), Number(at.z)];
};
const command = (...args) => socket.emit('command', port, ...args);

// The page's picture: `command` (screenshot.js) started, its page joined to the port; shoot()
// takes the picture and waits for it. Without a command, shoot() does nothing.
async function openCamera(commandLine) {
  if (!commandLine) {
    return { shoot: async () => {} };
  }
  const camera = spawn('/bin/sh', ['-c', commandLine], { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  camera.stdout.on('data', (data) => { said += data; });
  await until('the page to join the port', () => /joined/.test(said), 300);
  log(`page: ${said.trim()}`);
  return {
    shoot: async () => {
      camera.stdin.write('shoot\n');
      await until('the screenshot', () => /screenshot:/.test(said), 120);
      log(said.trim().split('\n').pop());
    },
  };
}

// Sends one line as CNCjs's console does, and waits for its answer.
async function line(text) {
  const before = state.read.length;
  command('gcode', text);
  await until(`the answer to ${text}`, () =>
    state.read.slice(before).some((read) => read === 'ok' || read.startsWith('error')));
  return state.read.slice(before).find((read) => read === 'ok' || read.startsWith('error'));
}

async function load(name) {
  await new Promise((resolve, reject) =>
    command('gcode:load', name, program(), {}, (error) => (error ? reject(error) : resolve())));
}

// Opens the port; homes when the position is not known.
async function open() {
  await new Promise((resolve) => socket.on('startup', resolve));
  await new Promise((resolve, reject) =>
    socket.emit('open', port, { controllerType: 'Grbl', baudrate: 115200 }, (error) =>
      error ? reject(error) : resolve()));
  await until('the first status report', () => !!active());
  log(`opened ${port}: ${active()} at machine ${position('mpos')}`);
  if (active() === 'Alarm') {
    command('homing');
    await until('the end of homing', () => active() === 'Idle');
    log(`homed: machine ${position('mpos')}`);
  }
}

// Moves to `at` in machine coordinates (whatever work zero the board kept) and zeroes there.
async function zeroAt(at) {
  await line(`G53 G0 X${at.x} Y${at.y} Z${at.z}`);
  await until('the move to the work zero', () => active() === 'Idle' &&
    position('mpos').join() === [at.x, at.y, at.z].join());
  const zeroed = await line('G10 L20 P1 X0 Y0 Z0');
  if (zeroed !== 'ok') {
    throw new Error(`G10 L20 answered ${zeroed}`);
  }
  await until('the work zero', () => position('wpos').join() === '0,0,0');
  log(`zeroed: work ${position('wpos')}, machine ${position('mpos')}`);
}

// Cutting the rings, `ringsDone` or so of 60 done (the work x of their left side).
const cutting = (ringsDone) => () => active() === 'Run' && position('wpos')[2] === -1 &&
  position('wpos')[0] < 15 - ringsDone * 0.25;

async function runWithHold() {
  const camera = await openCamera(screenshot);
  await load('rings.nc');
  command('gcode:start');
  await until('the rings', cutting(4));
  await camera.shoot();
  command('gcode:pause');
  await until('the hold', () => active() === 'Hold');
  const held = position('mpos');
  log(`held at machine ${held} after ${state.sender.received} lines`);
  command('gcode:resume');
  await until('the end of the program', () =>
    state.sender.received === state.sender.total && active() === 'Idle');
  const ended = { machine: position('mpos'), work: position('wpos'), lines: state.sender.total };
  log(`done: work ${ended.work}, machine ${ended.machine}`);
  return ended;
}

async function runAndReset() {
  await load('rings.nc');
  command('gcode:start');
  await until('the rings, midway', cutting(12));
  const answered = state.sender.received;
  command('reset');
  await until('the stop', () => active() === 'Idle');
  const stopped = { machine: position('mpos'), work: position('wpos') };
  log(`stopped by Ctrl-X at machine ${stopped.machine}, ${answered} lines answered before it`);
  return stopped;
}

async function main() {
  await open();
  await zeroAt(zero);
  console.log(JSON.stringify(phase === 'run' ? await runWithHold() : await runAndReset()));
  socket.emit('close', port);
  socket.close();
}

main().catch((error) => {
  console.error(`cncjs-client: ${error.message}`);
  process.exit(1);
});
