// The prefix that runs a program built for the target:
//   const [file, ...args] = targetCommand([TARVEX, '-d']); spawn(file, args, ...)
// Nothing in a native build; the emulator with its arguments in a cross
// build, where ctest sets MT_TARGET_LAUNCHER for every test. Every driver that
// starts one of our programs by path goes through it; the simulated modem,
// the stand-ins and the drivers themselves stay native.
'use strict';

function targetCommand(argv) {
  const launcher = (process.env.MT_TARGET_LAUNCHER || '').split(' ').filter((w) => w !== '');
  return [...launcher, ...argv];
}

module.exports = { targetCommand };
