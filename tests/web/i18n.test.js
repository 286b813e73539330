// The English page translates the router's own fixed Chinese reply lines.
// Every such line the console can send ("<text>\nERROR" in its sources) must
// have a translation, or an English reader gets a line they cannot read.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function loadI18n() {
  const store = new Map();
  const window = {};
  const sandbox = {
    window,
    navigator: { languages: ['en-US'], language: 'en-US' },
    localStorage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)) },
    document: {
      readyState: 'complete',
      documentElement: {},
      querySelectorAll: () => [],
      addEventListener: () => {},
      dispatchEvent: () => {},
    },
    CustomEvent: class {},
  };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(__dirname, '../../web/i18n.js'), 'utf8'), sandbox);
  return window.TarvexI18n;
}

function consoleReplyLines() {
  const dir = path.join(__dirname, '../../console');
  const lines = new Set();
  const literal = /"(?:\\n)?([^"\\]*[\u4e00-\u9fff][^"\\]*)\\nERROR"/g;
  for (const name of fs.readdirSync(dir).filter((n) => /\.(cpp|h)$/.test(n))) {
    for (const m of fs.readFileSync(path.join(dir, name), 'utf8').matchAll(literal)) lines.add(m[1]);
  }
  return [...lines];
}

test('every fixed Chinese reply line of the console has an English text', () => {
  const i18n = loadI18n();
  const lines = consoleReplyLines();
  assert.ok(lines.length >= 5, `found only ${lines.length} reply lines in the console's sources`);
  for (const line of lines) {
    const shown = i18n.translateAnswer(`${line}\nERROR`);
    assert.notStrictEqual(shown.split('\n')[0], line, `no English text for "${line}"`);
    assert.ok(!/[\u4e00-\u9fff]/.test(shown), `"${shown}" still holds Chinese`);
  }
});

test('part lines are translated around the line they carry', () => {
  const i18n = loadI18n();
  assert.strictEqual(i18n.translateAnswer('分段 1/2: OK\n分段 2/2: 未发送\r\nERROR'),
    'Part 1/2: OK\nPart 2/2: not sent\r\nERROR');
});
