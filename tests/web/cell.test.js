// The serving cell as the makers' own commands and the standard ones tell
// it, without a browser: each maker's layout on LTE, NR beside LTE and NR
// alone, as tarvex passes the answers on (with or without the echo), fields
// a modem leaves out or gets wrong, the maker told from AT+CGMI and
// AT+CGMM, and the operator named from its network code.
const test = require('node:test');
const assert = require('node:assert');
const C = require('../../web/cell.js');

const tool = (...lines) => `${lines.join('\n')}\nOK`;
const direct = (cmd, ...lines) => `${cmd}\r\r\n${lines.map((l) => `${l}\r\n`).join('')}\r\nOK`;

const lte = (o) => ({ rsrp: null, rsrq: null, sinr: null, rssi: null, band: null, pci: null, earfcn: null, cell: null, tac: null, ...o });
const nr = (o) => ({ rsrp: null, rsrq: null, sinr: null, band: null, pci: null, arfcn: null, cell: null, tac: null, ...o });

test('Quectel AT+QENG="servingcell" on LTE, NSA and SA', () => {
  const lteLine = '"LTE","FDD",460,00,B3C2D1,123,1300,3,5,5,5A1F,-88,-9,-61,15,12,-32768,-';
  const lteFigures = lte({ rsrp: -88, rsrq: -9, sinr: 15, rssi: -61, band: 'B3', pci: 123, earfcn: 1300, cell: 'B3C2D1', tac: '5A1F' });
  const cases = [
    [tool(`+QENG: "servingcell","NOCONN",${lteLine}`), { tech: 'LTE', lte: lteFigures, nr: null, plmn: '46000' }],
    [direct('AT+QENG="servingcell"', `+QENG: "servingcell","CONNECT",${lteLine}`),
      { tech: 'LTE', lte: lteFigures, nr: null, plmn: '46000' }],
    [tool('+QENG: "servingcell","NOCONN"', `+QENG: ${lteLine}`, '+QENG: "NR5G-NSA",460,00,321,-79,22,-9,627264,78,12,1'),
      { tech: 'NSA', lte: lteFigures, nr: nr({ rsrp: -79, sinr: 22, rsrq: -9, pci: 321, arfcn: 627264, band: 'n78' }), plmn: '46000' }],
    [tool('+QENG: "servingcell","NOCONN","NR5G-SA","TDD",460,01,1A2B3C4D,321,00A1B2,627264,78,12,-84,-11,14,1,-'),
      { tech: 'SA', lte: null, nr: nr({ rsrp: -84, rsrq: -11, sinr: 14, pci: 321, arfcn: 627264, band: 'n78', cell: '1A2B3C4D', tac: 'A1B2' }), plmn: '46001' }],
    // Searching: no cell, nothing to show from it.
    [tool('+QENG: "servingcell","SEARCH"'), { tech: null, lte: null, nr: null, plmn: null }],
    [tool('+QENG: "servingcell","LIMSRV","WCDMA",460,01,A1B2,C3D4,10713,281,1,-95,-10,-,-,-,-,-'),
      { tech: 'UMTS', lte: null, nr: null, plmn: null }],
    // Fields left out or out of range are unknown, not zero or garbage.
    [tool('+QENG: "servingcell","NOCONN","LTE","FDD",460,00,-,-,-,-,5,5,-,-140,-,-,99,-,-,-'),
      { tech: 'LTE', lte: lte({ rsrp: -140 }), nr: null, plmn: '46000' }],
  ];
  for (const [answer, want] of cases) assert.deepStrictEqual(C.parseQeng(answer), want, answer);
  for (const answer of ['\nERROR', '+CME ERROR: 58\nERROR', '无返回', tool('+CSQ: 20,99')]) {
    assert.strictEqual(C.parseQeng(answer), null, answer);
  }
});

test('SIMCom AT+CPSI? on LTE, NSA and SA, figures in tenths', () => {
  const lteLine = '+CPSI: LTE,Online,460-11,0x5A1E,187214780,257,EUTRAN-BAND3,100,5,5,-94,-850,-545,15';
  const lteFigures = lte({ rsrq: -9.4, rsrp: -85, rssi: -54.5, sinr: 10, band: 'B3', pci: 257, earfcn: 100, cell: 'B28ABBC', tac: '5A1E' });
  const cases = [
    [tool(lteLine), { tech: 'LTE', lte: lteFigures, nr: null, plmn: '46011' }],
    [tool(lteLine, '+CPSI: NR5G_NSA,644,NR5G_BAND78,627264,-960,-120,95'),
      { tech: 'NSA', lte: lteFigures, nr: nr({ pci: 644, band: 'n78', arfcn: 627264, rsrp: -96, rsrq: -12, sinr: 9.5 }), plmn: '46011' }],
    [direct('AT+CPSI?', '+CPSI: NR5G_SA,Online,460-00,0x00A1B2,439041101,321,NR5G_BAND78,627264,-760,-110,230'),
      { tech: 'SA', lte: null, nr: nr({ tac: 'A1B2', cell: '1A2B3C4D', pci: 321, band: 'n78', arfcn: 627264, rsrp: -76, rsrq: -11, sinr: 23 }), plmn: '46000' }],
    [tool('+CPSI: NO SERVICE,Online'), { tech: null, lte: null, nr: null, plmn: null }],
    // RSRP in whole dBm where tenths are due is no RSRP at all.
    [tool('+CPSI: LTE,Online,460-00,0x5A1F,11780817,123,EUTRAN-BAND3,1300,5,5,-9,-85,-55,15'),
      { tech: 'LTE', lte: lte({ rsrq: -0.9, rsrp: null, rssi: null, sinr: 10, band: 'B3', pci: 123, earfcn: 1300, cell: 'B3C2D1', tac: '5A1F' }), nr: null, plmn: '46000' }],
  ];
  for (const [answer, want] of cases) assert.deepStrictEqual(C.parseCpsi(answer), want, answer);
  assert.strictEqual(C.parseCpsi('AT+CPSI?\r\r\nERROR'), null);
});

test('Fibocom AT+GTCCINFO?: the serving cells, neighbours passed over', () => {
  const head = '+GTCCINFO: ';
  const lteCell = ['LTE service cell:', '1,4,460,00,5A1F,B3C2D1,1300,123,3,5,77,53,56,28'];
  const lteFigures = lte({ tac: '5A1F', cell: 'B3C2D1', earfcn: 1300, pci: 123, band: 'B3', sinr: 15, rsrp: -85, rsrq: -6 });
  const nrCell = ['NR service cell:', '1,9,460,00,00A1B2,1A2B3C4D,627264,321,78,12,91,60,79,68'];
  const nrFigures = nr({ tac: 'A1B2', cell: '1A2B3C4D', arfcn: 627264, pci: 321, band: 'n78', sinr: 22, rsrp: -78, rsrq: -9.5 });
  const neighbours = ['LTE neighbor cell:', '0,4,460,00,5A1F,B3C2D2,1300,301,3,5,20,30,40,14',
    '1,4,460,00,5A1F,B3C2D3,1300,302,3,5,20,30,40,14'];
  const cases = [
    [tool(head, ...lteCell, ...neighbours), { tech: 'LTE', lte: lteFigures, nr: null, plmn: '46000' }],
    [tool(head, ...lteCell, ...nrCell, ...neighbours), { tech: 'NSA', lte: lteFigures, nr: nrFigures, plmn: '46000' }],
    [tool(head, ...nrCell), { tech: 'SA', lte: null, nr: nrFigures, plmn: '46000' }],
    // 255: unknown.
    [tool(head, 'LTE service cell:', '1,4,460,00,5A1F,B3C2D1,1300,123,3,5,255,53,255,255'),
      { tech: 'LTE', lte: lte({ tac: '5A1F', cell: 'B3C2D1', earfcn: 1300, pci: 123, band: 'B3' }), nr: null, plmn: '46000' }],
  ];
  for (const [answer, want] of cases) assert.deepStrictEqual(C.parseGtccinfo(answer), want, answer);
  for (const answer of [tool(head, ...neighbours), tool(head), '\nERROR']) assert.strictEqual(C.parseGtccinfo(answer), null, answer);
});

test('the maker from AT+CGMI, else from the model', () => {
  const cases = [
    ['Quectel', 'RM500Q-GL', 'quectel'],
    ['QUECTEL', null, 'quectel'],
    ['SIMCOM INCORPORATED', 'SIMCOM_SIM8200EA-M2', 'simcom'],
    ['Fibocom Wireless Inc.', 'FM150-AE', 'fibocom'],
    [null, 'EC25', 'quectel'],
    [null, 'SIM7600G-H', 'simcom'],
    [null, 'L860-GL', 'fibocom'],
    // A name that only looks alike, and a maker that says otherwise.
    [null, 'SIM-LTE Cat4', null],
    ['Simulated', 'RM500Q-GL', null],
    [null, null, null],
  ];
  for (const [cgmi, cgmm, want] of cases) assert.strictEqual(C.makerOf(cgmi, cgmm), want, `${cgmi} ${cgmm}`);
  assert.deepStrictEqual(Object.values(C.MAKERS).map((m) => m.command), ['AT+QENG="servingcell"', 'AT+CPSI?', 'AT+GTCCINFO?']);
});

test('the standard answers in the same shape', () => {
  const reg = (state, cell) => ({ state, area: 'A1', cell, act: null });
  const cesqLte = { rsrp: -90, rsrq: -10, ssRsrp: null, ssRsrq: null, ssSinr: null };
  const cases = [
    [{ csq: { rssi: -63 }, cesq: cesqLte, cereg: reg('home', 'B3C2D1'), c5greg: reg('notRegistered', null) },
      { tech: 'LTE', lte: lte({ rsrp: -90, rsrq: -10, rssi: -63, cell: 'B3C2D1', tac: 'A1' }), nr: null, plmn: null, rssi: -63 }],
    [{ csq: null, cesq: { ...cesqLte, ssRsrp: -80, ssRsrq: -9, ssSinr: 12 }, cereg: reg('home', 'B3C2D1'), c5greg: null },
      { tech: 'NSA', lte: lte({ rsrp: -90, rsrq: -10, cell: 'B3C2D1', tac: 'A1' }), nr: nr({ rsrp: -80, rsrq: -9, sinr: 12 }), plmn: null, rssi: null }],
    [{ csq: { rssi: null }, cesq: { rsrp: null, rsrq: null, ssRsrp: -84, ssRsrq: -11, ssSinr: 14 }, cereg: reg('notRegistered', null), c5greg: reg('home', '1A2B3C4D') },
      { tech: 'SA', lte: null, nr: nr({ rsrp: -84, rsrq: -11, sinr: 14, cell: '1A2B3C4D', tac: 'A1' }), plmn: null, rssi: null }],
    [{ csq: { rssi: -75 }, cesq: null, cereg: null, c5greg: null, act: 2 }, { tech: 'UMTS', lte: null, nr: null, plmn: null, rssi: -75 }],
    [{ csq: null, cesq: null, cereg: null, c5greg: null }, { tech: null, lte: null, nr: null, plmn: null, rssi: null }],
  ];
  for (const [answers, want] of cases) assert.deepStrictEqual(C.standardServing(answers), want, JSON.stringify(answers));
});

test('the cell key changes with the cell, not with the figures', () => {
  const a = C.parseQeng(tool('+QENG: "servingcell","NOCONN","LTE","FDD",460,00,B3C2D1,123,1300,3,5,5,5A1F,-88,-9,-61,15,12,-32768,-'));
  const b = C.parseQeng(tool('+QENG: "servingcell","NOCONN","LTE","FDD",460,00,B3C2D1,123,1300,3,5,5,5A1F,-95,-12,-70,3,12,-32768,-'));
  const c = C.parseQeng(tool('+QENG: "servingcell","NOCONN","LTE","FDD",460,00,B3C2D2,301,1300,3,5,5,5A1F,-95,-12,-70,3,12,-32768,-'));
  assert.strictEqual(C.cellKey(a), C.cellKey(b));
  assert.notStrictEqual(C.cellKey(a), C.cellKey(c));
  assert.strictEqual(C.cellKey({ tech: 'LTE', lte: lte({ rsrp: -90 }), nr: null }), null, 'nothing identifies the cell');
  assert.strictEqual(C.cellKey(null), null);
});

test('operators named from the network code, in the page\'s language', () => {
  for (const [plmn, zh, en] of [['46000', '中国移动', 'China Mobile'], ['46001', '中国联通', 'China Unicom'],
    ['46011', '中国电信', 'China Telecom'], ['46015', '中国广电', 'China Broadnet'], ['26202', null, null]]) {
    assert.strictEqual(C.operatorName(plmn, 'zh'), zh, plmn);
    assert.strictEqual(C.operatorName(plmn, 'en'), en, plmn);
  }
  assert.strictEqual(C.homePlmn('460001234567890'), '46000');
  assert.strictEqual(C.homePlmn('262021234567890'), null, 'a network code of unknown length');
  assert.strictEqual(C.homePlmn(null), null);
});
