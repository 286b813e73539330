// The cell that serves the modem, in one shape whatever the modem: which
// technology it is on (LTE, NR beside an LTE anchor, NR alone) and, per
// radio, RSRP, RSRQ, SINR, band, PCI, channel number and cell identity. A
// Quectel, SIMCom or Fibocom module says all of it in its own command
// (AT+QENG="servingcell", AT+CPSI?, AT+GTCCINFO?), read field by field as
// their AT manuals lay the answers out; a field that is missing or out of
// range is null, never a guess. Any other modem gets the same shape from the
// standard answers, without band, PCI and channel. Also the operator names
// of the SIM's own networks. No page in sight: node's tests load it too.
const TarvexCell = (() => {
  'use strict';

  const S = typeof TarvexSignal !== 'undefined' ? TarvexSignal : require('./signal.js');

  // Plausible figures; a value outside is a field misread or "unknown".
  const RANGES = { rsrp: [-160, -30], rsrq: [-45, 20], sinr: [-30, 50], rssi: [-125, -10] };

  const inRange = (kind, v) => (v !== null && v >= RANGES[kind][0] && v <= RANGES[kind][1] ? v : null);

  // A decimal field ("-95", "12.5"); "-", "-32768", "" and the like are null.
  function num(s) {
    const t = String(s ?? '').trim();
    if (!/^-?\d+(\.\d+)?$/.test(t)) return null;
    return Number(t);
  }

  // A non-negative integer field.
  function int(s) {
    const t = String(s ?? '').trim();
    return /^\d{1,12}$/.test(t) ? Number(t) : null;
  }

  // A hexadecimal identity, as the makers print it ("B3C2D1", "0x5A1F").
  function hex(s) {
    const t = String(s ?? '').trim().replace(/^0x/i, '');
    return /^[0-9A-Fa-f]{1,10}$/.test(t) ? t.toUpperCase().replace(/^0+(?=.)/, '') : null;
  }

  // A decimal cell identity as hexadecimal, to match the registration answers.
  function hexOfDecimal(s) {
    const n = int(s);
    return n === null ? null : n.toString(16).toUpperCase();
  }

  function plmnOf(mcc, mnc) {
    const c = String(mcc ?? '').trim();
    const n = String(mnc ?? '').trim();
    if (!/^\d{3}$/.test(c) || !/^\d{1,3}$/.test(n)) return null;
    return c + n.padStart(2, '0');
  }

  const lteBand = (n) => (n === null ? null : `B${n}`);
  const nrBand = (n) => (n === null ? null : `n${n}`);

  function emptyLte() {
    return { rsrp: null, rsrq: null, sinr: null, rssi: null, band: null, pci: null, earfcn: null, cell: null, tac: null };
  }

  function emptyNr() {
    return { rsrp: null, rsrq: null, sinr: null, band: null, pci: null, arfcn: null, cell: null, tac: null };
  }

  // tech: 'LTE', 'NSA' (NR beside an LTE anchor), 'SA' (NR alone), 'UMTS',
  // 'GSM', or null; lte and nr: the figures of each radio, or null.
  function serving(tech, lte, nr, plmn) {
    return { tech, lte: lte || null, nr: nr || null, plmn: plmn || null };
  }

  // The fields after "+NAME:" on every line that carries them, quotes removed.
  function linesOf(text, name, command) {
    const { ok, lines } = S.answerLines(text, command);
    if (!ok) return null;
    const prefix = `${name.toUpperCase()}:`;
    return lines.filter((l) => l.toUpperCase().startsWith(prefix))
      .map((l) => S.splitFields(l.slice(prefix.length).trim()));
  }

  // ---- Quectel: AT+QENG="servingcell" ---------------------------------------
  // LTE or SA on one line after "servingcell",<state>; NSA as three lines:
  // the state, then "LTE",... and "NR5G-NSA",... each without the prefix.
  //   LTE: "LTE",<is_tdd>,<MCC>,<MNC>,<cellID>,<PCID>,<earfcn>,<band>,<UL_bw>,
  //        <DL_bw>,<TAC>,<RSRP>,<RSRQ>,<RSSI>,<SINR>,<CQI>,<tx_power>,<srxlev>
  //   NSA: "NR5G-NSA",<MCC>,<MNC>,<PCID>,<RSRP>,<SINR>,<RSRQ>,<ARFCN>,<band>,...
  //   SA:  "NR5G-SA",<duplex>,<MCC>,<MNC>,<cellID>,<PCID>,<TAC>,<ARFCN>,<band>,
  //        <NR_DL_bw>,<RSRP>,<RSRQ>,<SINR>,<scs>,<srxlev>
  // Figures in whole dBm and dB.
  const COMMAND_QUECTEL = 'AT+QENG="servingcell"';

  function parseQeng(text) {
    const rows = linesOf(text, '+QENG', COMMAND_QUECTEL);
    if (!rows || !rows.length) return null;
    let lte = null;
    let nr = null;
    let plmn = null;
    let tech = null;
    for (let f of rows) {
      if ((f[0] || '').toLowerCase() === 'servingcell') f = f.slice(2);
      const rat = (f[0] || '').toUpperCase();
      if (rat === 'LTE') {
        lte = emptyLte();
        plmn = plmn || plmnOf(f[2], f[3]);
        lte.cell = hex(f[4]);
        lte.pci = int(f[5]);
        lte.earfcn = int(f[6]);
        lte.band = lteBand(int(f[7]));
        lte.tac = hex(f[10]);
        lte.rsrp = inRange('rsrp', num(f[11]));
        lte.rsrq = inRange('rsrq', num(f[12]));
        lte.rssi = inRange('rssi', num(f[13]));
        lte.sinr = inRange('sinr', num(f[14]));
        tech = tech || 'LTE';
      } else if (rat === 'NR5G-NSA') {
        nr = emptyNr();
        plmn = plmn || plmnOf(f[1], f[2]);
        nr.pci = int(f[3]);
        nr.rsrp = inRange('rsrp', num(f[4]));
        nr.sinr = inRange('sinr', num(f[5]));
        nr.rsrq = inRange('rsrq', num(f[6]));
        nr.arfcn = int(f[7]);
        nr.band = nrBand(int(f[8]));
        tech = 'NSA';
      } else if (rat === 'NR5G-SA') {
        nr = emptyNr();
        plmn = plmnOf(f[2], f[3]);
        nr.cell = hex(f[4]);
        nr.pci = int(f[5]);
        nr.tac = hex(f[6]);
        nr.arfcn = int(f[7]);
        nr.band = nrBand(int(f[8]));
        nr.rsrp = inRange('rsrp', num(f[10]));
        nr.rsrq = inRange('rsrq', num(f[11]));
        nr.sinr = inRange('sinr', num(f[12]));
        tech = 'SA';
      } else if (rat === 'WCDMA') {
        tech = tech || 'UMTS';
      } else if (rat === 'GSM') {
        tech = tech || 'GSM';
      }
    }
    if (tech === 'NSA' && !lte) tech = 'SA'; // an NR leg without its anchor line
    return serving(tech, lte, nr, plmn);
  }

  // ---- SIMCom: AT+CPSI? -------------------------------------------------------
  //   LTE:      LTE,<op mode>,<MCC>-<MNC>,<TAC>,<SCellID>,<PCellID>,EUTRAN-BAND<n>,
  //             <earfcn>,<dlbw>,<ulbw>,<RSRQ>,<RSRP>,<RSSI>,<RSSNR>
  //   NR5G_NSA: NR5G_NSA,<PCellID>,NR5G_BAND<n>,<arfcn>,<RSRP>,<RSRQ>,<SNR>
  //   NR5G_SA:  NR5G_SA,<op mode>,<MCC>-<MNC>,<TAC>,<SCellID>,<PCellID>,
  //             NR5G_BAND<n>,<arfcn>,<RSRP>,<RSRQ>,<SNR>
  // Figures in tenths of a dB(m) (-850 is -85.0 dBm); the cell identity is
  // decimal; the LTE RSSNR gives SINR = 2 x RSSNR - 20 dB.
  const COMMAND_SIMCOM = 'AT+CPSI?';

  function tenths(s, kind) {
    const v = num(s);
    return v === null ? null : inRange(kind, v / 10);
  }

  function bandNumber(s, prefix) {
    const m = new RegExp(`^${prefix}(\\d{1,3})$`, 'i').exec(String(s ?? '').trim());
    return m ? Number(m[1]) : null;
  }

  // The LTE and NR SA lines share their head: mode, state, MCC-MNC, TAC,
  // cell, PCI, band. Fills the cell's part of it and returns the network.
  function cpsiCell(f, cell, band) {
    cell.tac = hex(f[3]);
    cell.cell = hexOfDecimal(f[4]);
    cell.pci = int(f[5]);
    cell.band = band;
    const [mcc, mnc] = String(f[2] || '').split('-');
    return plmnOf(mcc, mnc);
  }

  function parseCpsi(text) {
    const rows = linesOf(text, '+CPSI', COMMAND_SIMCOM);
    if (!rows || !rows.length) return null;
    let lte = null;
    let nr = null;
    let plmn = null;
    let tech = null;
    for (const f of rows) {
      const mode = (f[0] || '').toUpperCase();
      if (mode === 'LTE') {
        lte = emptyLte();
        plmn = cpsiCell(f, lte, lteBand(bandNumber(f[6], 'EUTRAN-BAND')));
        lte.earfcn = int(f[7]);
        lte.rsrq = tenths(f[10], 'rsrq');
        lte.rsrp = tenths(f[11], 'rsrp');
        lte.rssi = tenths(f[12], 'rssi');
        const rssnr = num(f[13]);
        lte.sinr = rssnr === null ? null : inRange('sinr', 2 * rssnr - 20);
        tech = tech || 'LTE';
      } else if (mode === 'NR5G_NSA') {
        nr = emptyNr();
        nr.pci = int(f[1]);
        nr.band = nrBand(bandNumber(f[2], 'NR5G_BAND'));
        nr.arfcn = int(f[3]);
        nr.rsrp = tenths(f[4], 'rsrp');
        nr.rsrq = tenths(f[5], 'rsrq');
        nr.sinr = tenths(f[6], 'sinr');
        tech = 'NSA';
      } else if (mode === 'NR5G_SA') {
        nr = emptyNr();
        plmn = cpsiCell(f, nr, nrBand(bandNumber(f[6], 'NR5G_BAND')));
        nr.arfcn = int(f[7]);
        nr.rsrp = tenths(f[8], 'rsrp');
        nr.rsrq = tenths(f[9], 'rsrq');
        nr.sinr = tenths(f[10], 'sinr');
        tech = 'SA';
      } else if (mode === 'WCDMA') {
        tech = tech || 'UMTS';
      } else if (mode === 'GSM') {
        tech = tech || 'GSM';
      }
    }
    if (tech === 'NSA' && !lte) tech = 'SA';
    return serving(tech, lte, nr, plmn);
  }

  // ---- Fibocom: AT+GTCCINFO? ------------------------------------------------
  // Sections headed "LTE service cell:", "NR service cell:", "... neighbor
  // cell:"; each cell <is service cell>,<rat>,<MCC>,<MNC>,<TAC>,<cell ID>,
  // <(N)ARFCN>,<PCI>,<band>,<bandwidth>,<SINR>,<rxlev>,<RSRP>,<RSRQ>, the
  // figures as 3GPP report indices: LTE RSRP index - 141 dBm, RSRQ index / 2
  // - 20 dB; NR SS-RSRP index - 157 dBm, SS-RSRQ index / 2 - 43.5 dB; SINR
  // index / 2 - 23.5 dB. Neighbours are passed over.
  const COMMAND_FIBOCOM = 'AT+GTCCINFO?';

  function indexed(s, max, value) {
    const n = int(s);
    return n === null || n > max ? null : value(n);
  }

  function parseGtccinfo(text) {
    const { ok, lines } = S.answerLines(text, COMMAND_FIBOCOM);
    if (!ok) return null;
    let section = null;
    let lte = null;
    let nr = null;
    let plmn = null;
    for (const line of lines) {
      const head = /^(LTE|NR|WCDMA|GSM)\s+(service|neighbor|neighbour)\s+cell:?$/i.exec(line);
      if (head) {
        section = head[2].toLowerCase() === 'service' ? head[1].toUpperCase() : null;
        continue;
      }
      if (/^\+GTCCINFO:/i.test(line) || !section) continue;
      const f = S.splitFields(line);
      if (f[0] !== '1') continue;
      if (section === 'LTE' && !lte) {
        lte = emptyLte();
        plmn = plmn || plmnOf(f[2], f[3]);
        lte.tac = hex(f[4]);
        lte.cell = hex(f[5]);
        lte.earfcn = int(f[6]);
        lte.pci = int(f[7]);
        lte.band = lteBand(int(f[8]));
        lte.sinr = indexed(f[10], 127, (n) => n / 2 - 23.5);
        lte.rsrp = indexed(f[12], 97, (n) => n - 141);
        lte.rsrq = indexed(f[13], 34, (n) => n / 2 - 20);
      } else if (section === 'NR' && !nr) {
        nr = emptyNr();
        plmn = plmn || plmnOf(f[2], f[3]);
        nr.tac = hex(f[4]);
        nr.cell = hex(f[5]);
        nr.arfcn = int(f[6]);
        nr.pci = int(f[7]);
        nr.band = nrBand(int(f[8]));
        nr.sinr = indexed(f[10], 127, (n) => n / 2 - 23.5);
        nr.rsrp = indexed(f[12], 126, (n) => n - 157);
        nr.rsrq = indexed(f[13], 127, (n) => n / 2 - 43.5);
      }
    }
    if (!lte && !nr) return null;
    return serving(lte && nr ? 'NSA' : nr ? 'SA' : 'LTE', lte, nr, plmn);
  }

  // ---- the makers -----------------------------------------------------------

  const MAKERS = {
    quectel: { name: 'Quectel', command: COMMAND_QUECTEL, parse: parseQeng },
    simcom: { name: 'SIMCom', command: COMMAND_SIMCOM, parse: parseCpsi },
    fibocom: { name: 'Fibocom', command: COMMAND_FIBOCOM, parse: parseGtccinfo },
  };

  // The maker from AT+CGMI, else from the model's name (AT+CGMM); null for
  // any other modem, which is read with the standard commands.
  function makerOf(manufacturer, model) {
    const m = String(manufacturer || '').toLowerCase();
    if (m.includes('quectel')) return 'quectel';
    if (m.includes('simcom')) return 'simcom';
    if (m.includes('fibocom')) return 'fibocom';
    if (manufacturer) return null;
    const d = String(model || '').trim();
    if (/^(RM|RG|EM|EC|EG|EP|BG|AG)\d{2,3}/i.test(d)) return 'quectel';
    if (/^(SIMCOM_)?SIM\d{4}/i.test(d)) return 'simcom';
    if (/^(FM|FG|FW|L8)\d{2,3}/i.test(d)) return 'fibocom';
    return null;
  }

  // The standard answers in the same shape: AT+CESQ's LTE and NR figures,
  // AT+CSQ's RSSI, the cells of AT+CEREG? and AT+C5GREG?, AT+COPS?'s
  // technology. Nothing of band, PCI or channel.
  function standardServing({ csq, cesq, cereg, c5greg, act }) {
    const registered = (r) => Boolean(r && (r.state === 'home' || r.state === 'roaming'));
    const hasLte = Boolean((cesq && cesq.rsrp !== null) || registered(cereg));
    const hasNr = Boolean((cesq && cesq.ssRsrp !== null) || registered(c5greg));
    let lte = null;
    let nr = null;
    if (hasLte) {
      lte = emptyLte();
      lte.rsrp = cesq ? cesq.rsrp : null;
      lte.rsrq = cesq ? cesq.rsrq : null;
      lte.rssi = csq ? csq.rssi : null;
      lte.cell = cereg ? cereg.cell : null;
      lte.tac = cereg ? cereg.area : null;
    }
    if (hasNr) {
      nr = emptyNr();
      nr.rsrp = cesq ? cesq.ssRsrp : null;
      nr.rsrq = cesq ? cesq.ssRsrq : null;
      nr.sinr = cesq ? cesq.ssSinr : null;
      nr.cell = c5greg ? c5greg.cell : null;
      nr.tac = c5greg ? c5greg.area : null;
    }
    let tech = null;
    if (lte && nr) tech = registered(c5greg) && !registered(cereg) ? 'SA' : 'NSA';
    else if (nr) tech = 'SA';
    else if (lte) tech = 'LTE';
    else {
      const t = S.technology(act ?? null);
      tech = t === 'GSM' || t === 'UMTS' ? t : null;
    }
    if (tech === 'SA') lte = null;
    return { ...serving(tech, lte, nr, null), rssi: csq ? csq.rssi : null };
  }

  // What identifies the serving cell: a change marks a handover on the chart.
  function cellKey(s) {
    if (!s || !s.tech) return null;
    const parts = [s.tech];
    if (s.lte) parts.push(s.lte.cell, s.lte.pci, s.lte.earfcn);
    if (s.nr) parts.push(s.nr.cell, s.nr.pci, s.nr.arfcn);
    if (parts.slice(1).every((p) => p === null || p === undefined)) return null;
    return parts.map((p) => p ?? '').join('/');
  }

  // ---- operators ------------------------------------------------------------

  // The networks of the mainland Chinese operators, named as their SIMs and
  // customers name them.
  const OPERATORS = {
    zh: { cmcc: '中国移动', unicom: '中国联通', telecom: '中国电信', broadnet: '中国广电' },
    en: { cmcc: 'China Mobile', unicom: 'China Unicom', telecom: 'China Telecom', broadnet: 'China Broadnet' },
  };
  const PLMNS = {
    46000: 'cmcc', 46002: 'cmcc', 46004: 'cmcc', 46007: 'cmcc', 46008: 'cmcc', 46013: 'cmcc',
    46001: 'unicom', 46006: 'unicom', 46009: 'unicom', 46010: 'unicom',
    46003: 'telecom', 46005: 'telecom', 46011: 'telecom', 46012: 'telecom',
    46015: 'broadnet',
  };

  function operatorName(plmn, lang) {
    const who = PLMNS[plmn];
    return who ? (OPERATORS[lang] || OPERATORS.en)[who] : null;
  }

  // The network code of the SIM's home network from its IMSI, where the
  // length of the network code is known (China: two digits).
  function homePlmn(imsi) {
    return /^460\d{12}$/.test(imsi || '') ? imsi.slice(0, 5) : null;
  }

  return {
    MAKERS,
    makerOf,
    parseQeng,
    parseCpsi,
    parseGtccinfo,
    standardServing,
    cellKey,
    operatorName,
    homePlmn,
  };
})();

if (typeof module !== 'undefined') module.exports = TarvexCell;
