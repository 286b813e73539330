// The page's own texts in Simplified Chinese and English. The language comes
// from the browser's preferences until the user picks one in Settings, which
// is remembered. What the modem answers is shown as it comes; the router's
// own fixed Chinese lines are translated on the English page (translateAnswer).
(() => {
  'use strict';

  const STORAGE_KEY = 'ui.lang';
  const LANGS = ['zh', 'en'];

  const TEXTS = {
    zh: {
      'title': '模块控制台',
      'settings': '设置',
      'settings.server': '服务器',
      'settings.seal': '加密命令和回复',
      'settings.key': '密钥',
      'settings.keyPlaceholder': '共享密钥文本',
      'settings.keyHint': '密钥随每条命令发送，只对本连接的回复生效，其他标签页和客户端不受影响。它只保存在当前浏览器标签页中。',
      'settings.lang': '语言',
      'settings.apply': '应用',
      'tab.at': 'AT',
      'tab.shell': '终端',
      'tab.sms': '发短信',
      'tab.inbox': '收件箱',
      'quick.signal': '信号',
      'quick.operator': '运营商',
      'quick.registration': '注册状态',
      'quick.storage': '短信存储',
      'at.placeholder': 'AT 命令，例如 AT+CSQ',
      'at.send': '发送',
      'shell.placeholder': 'shell 命令，以 root 身份在路由器上运行',
      'shell.run': '运行',
      'shell.hint': '通过路由器的 shell 运行，标准错误也会显示。运行期间其他命令需要等待。',
      'sms.smsc': '短信中心',
      'sms.to': '收件人',
      'sms.text': '内容',
      'sms.hint': '超过 70 个字符的内容会分成多条（每条最多 67 个字符，最多 10 条）发出，手机会把它们合并成一条长短信。一个表情符号占两个字符的位置。',
      'sms.send': '发送短信',
      'sms.count': '{chars} 个字符 · {parts} / {max} 条短信',
      'sms.cannot': '无法发送：{problem}',
      'sms.tooLong': '内容过长，超过 {max} 条短信，请缩短',
      'sms.numbers': '短信中心和收件人必须是号码：可以以 + 开头，其余只能是数字。',
      'sms.shown': '发往 {to}：{text}',
      'sms.shownTo': '发往 {to}',
      'log.title': '命令记录',
      'log.clear': '清空',
      'log.waiting': '等待中…',
      'conn.offline': '离线',
      'conn.connecting': '连接中…',
      'conn.open': '已连接',
      'conn.badAddress': '地址无效',
      'conn.retrying': '离线，{s} 秒后重试',
      'err.lost': '回复到达之前连接已断开：命令可能已在路由器上执行。',
      'err.notConnected': '未连接到路由器。',
      'err.sealedOther': '回复是用本标签页没有的密钥加密的（另一个客户端设置了它）。请在设置中填写该密钥，或在设置密钥的标签页中关闭加密后发送一条命令。',
      'err.sealedBroken': '回复已加密，但无法解密。',
      'err.check': 'msg_check 与标识不符：这条回复可能不属于这个请求。',
      'check.ok': 'msg_check 已验证',
      'inbox.refresh': '刷新',
      'inbox.selectAll': '全选',
      'inbox.deleteSelected': '删除所选',
      'inbox.empty': '存储中没有短信。',
      'inbox.notLoaded': '连接后会自动读取模块中的短信。',
      'inbox.loading': '正在读取…',
      'inbox.summary': '共 {n} 条，{unread} 条新短信',
      'inbox.parts': '{n}/{total} 段',
      'inbox.missing': '缺少第 {parts} 段',
      'inbox.unread': '新',
      'inbox.undecodable': '无法解码的记录',
      'inbox.delete': '删除',
      'inbox.reply': '回复',
      'inbox.confirmOne': '删除 {who} 于 {time} 发来的这条短信吗？',
      'inbox.confirmMany': '删除所选的 {n} 条短信吗？\n{list}',
      'inbox.deleteFailed': '部分删除失败：{failed}',
      'inbox.failed': '读取失败',
      'inbox.indices': '位置 {indices}',
      'inbox.from': '发件人',
      'auth.badgeRequired': '需要访问令牌',
      'auth.badgeWrong': '令牌错误',
      'auth.required': '路由器拒绝了连接：它要求访问令牌。请打开安装时打印的控制台地址（以 #token=… 结尾），或在设置中粘贴令牌。如果路由器没有设置令牌，请检查设置中的服务器地址。也可能是请求过长：浏览器为路由器地址保存了很多 Cookie 时，WebSocket 握手请求会超过 2047 字节，路由器不作回答直接断开；清除该地址的 Cookie 后重试。',
      'auth.wrong': '路由器拒绝了这个访问令牌。请在设置中粘贴正确的令牌，或将其清除。也可能是请求过长：浏览器为路由器地址保存了很多 Cookie 时，WebSocket 握手请求会超过 2047 字节，路由器不作回答直接断开；清除该地址的 Cookie 后重试。',
      'auth.retry': '重试',
      'auth.label': '访问令牌',
      'auth.placeholder': '粘贴路由器给出的令牌',
      'auth.clear': '清除令牌',
      'auth.hint': '保存在本浏览器中，每次连接时发送。令牌可防止网络中的其他设备使用控制台；但能看到未加密流量的人仍可读取它。',
      'auth.saved': '本浏览器中已保存令牌。',
      'auth.none': '本浏览器中没有保存令牌。',
      // The status view.
      'tab.status': '状态',
      'status.signal': '信号',
      'status.network': '网络注册',
      'status.simModem': 'SIM 卡和模块',
      'status.state': '状态',
      'status.area': '区域码',
      'status.cell': '小区 ID',
      'status.creg': '2G/3G',
      'status.cereg': 'LTE',
      'status.c5greg': '5G',
      'status.cpin': 'SIM 卡',
      'status.model': '型号',
      'status.revision': '固件版本',
      'status.reg.home': '已注册（本地网）',
      'status.reg.roaming': '已注册（漫游）',
      'status.reg.searching': '正在搜索',
      'status.reg.denied': '注册被拒绝',
      'status.reg.notRegistered': '未注册',
      'status.reg.unknown': '未知',
      'status.reg.emergency': '仅限紧急呼叫',
      'status.sim.ready': '就绪',
      'status.sim.pin': '需要 PIN 码',
      'status.sim.puk': '需要 PUK 码',
      'status.sim.locked': '已锁定',
      'status.sim.missing': '未插卡',
      'status.q.excellent': '极好',
      'status.q.good': '良好',
      'status.q.fair': '一般',
      'status.q.poor': '差',
      'status.m.rssi': 'RSSI',
      'status.m.rsrp': 'RSRP',
      'status.m.rsrq': 'RSRQ',
      'status.m.ssrsrp': 'SS-RSRP',
      'status.m.ssrsrq': 'SS-RSRQ',
      'status.m.sssinr': 'SS-SINR',
      'status.hold': '记下这一分钟',
      'status.release': '清除记录',
      'status.held': '{time} 前一分钟的 {metric}：最好 {best}，最差 {worst}，平均 {avg} {unit}',
      'status.heldSinr': '{metric}：最好 {best}，最差 {worst}，平均 {avg} dB',
      'status.chartLabel': '最近 15 分钟的信号曲线',
      'status.legendCell': '小区变更',
      'status.legendHeld': '记下的最好、最差（虚线）和平均（点线）',
      'status.minAgo': '{m} 分钟前',
      'status.noFigures': '还没有信号数据。',
      'status.now': '现在',
      'status.updated': '更新于 {time}',
      'status.paused': '已暂停',
      'status.offline': '未连接',
      'conn.busy': '路由器正忙',
      'conn.noAnswer': '无应答，{s} 秒后重连',
      'conn.noAnswerTrying': '无应答，正在重连（{s} 秒）',
      'conn.retryingNow': '离线，正在重试（{s} 秒）',
      'conn.unreachable': '地址无法连接，{s} 秒后重试',
      'conn.retryNow': '立即重试',
      'conn.addressNotice': '网页服务器在线，但控制台的 WebSocket 地址 {url} 无法连接。请在设置中检查服务器地址（例如 ws://192.168.1.1:8765）。这不是访问令牌的问题，请保留令牌。也可能是请求过长：浏览器为路由器地址保存了很多 Cookie 时，WebSocket 握手请求会超过 2047 字节，路由器不作回答直接断开；清除该地址的 Cookie 后重试。',
      'conn.useDefault': '使用默认地址',
      'settings.serverInvalid': '地址必须以 ws:// 或 wss:// 开头，例如 ws://192.168.1.1:8765。留空即使用默认地址。',
      'settings.serverReset': '恢复默认地址',
      'log.kind.at': 'AT',
      'log.kind.shell': '终端',
      'log.kind.sms': '短信',
      'log.state.lost': '结果未知',
      'log.state.noreply': '无回复',
      'log.raw': '原始回复',
      'log.cut': '输出超过 {kib} KiB，已被路由器截断：这里只有开头部分。',
      'log.copy': '复制',
      'log.copyLabel': '复制 {cmd} 的回复',
      'log.copied': '已复制',
      'log.copyFailed': '复制失败',
      'err.lostSms': '回复到达之前连接已断开：短信可能已经发出。重发之前请先向收件人确认。',
      'err.noReply': '{s} 秒内没有回复。路由器可能仍在处理（命令逐条执行），也可能没有收到；迟到的回复仍会显示在这里。',
      'sms.smscPlaceholder': '留空则从 SIM 卡读取（AT+CSCA?）',
      'sms.toPlaceholder': '号码，例如 +8613912345678',
      'inbox.select': '选择 {who} 的短信（{time}）',
      'inbox.replyTo': '回复 {who}',
      'inbox.deleteOne': '删除 {who} 的短信（{time}）',
      'inbox.unreadN': '{n} 条新短信',
      'status.m.sinr': 'SINR',
      'status.m.band': '频段',
      'status.m.pci': 'PCI',
      'status.m.earfcn': 'EARFCN',
      'status.m.arfcn': 'NR-ARFCN',
      'status.m.cell': '小区 ID',
      'status.group.lte': 'LTE',
      'status.group.anchor': 'LTE 锚点',
      'status.group.nsa': '5G NR（NSA）',
      'status.group.sa': '5G NR（SA）',
      'status.group.legacy': '{tech}',
      'status.maker': '厂商',
      'status.reader': '小区读取命令',
      'status.readerStandard': '标准命令',
      'status.silent': '模块 {s} 秒无应答',
      'status.busyOther': '路由器正忙：另一客户端的{kind}已运行 {s} 秒，本页的读数在其后',
      'status.busyOwn': '路由器正忙：本页的{kind}已运行 {s} 秒',
      'status.kind.modem': 'AT 命令',
      'status.kind.shell': '终端命令',
      'status.kind.sms': '短信发送',
      'nav.views': '视图',
      'time.today': '今天 {time}',
      'time.yesterday': '昨天 {time}',
    },
    en: {
      'title': 'Modem console',
      'settings': 'Settings',
      'settings.server': 'Server',
      'settings.seal': 'Seal commands and replies',
      'settings.key': 'Key',
      'settings.keyPlaceholder': 'shared key text',
      'settings.keyHint': 'The key is sent with each command and seals only this connection\'s replies; other tabs and clients are not affected. It is kept only for this browser tab.',
      'settings.lang': 'Language',
      'settings.apply': 'Apply',
      'tab.at': 'AT',
      'tab.shell': 'Shell',
      'tab.sms': 'SMS',
      'tab.inbox': 'Inbox',
      'quick.signal': 'Signal',
      'quick.operator': 'Operator',
      'quick.registration': 'Registration',
      'quick.storage': 'SMS storage',
      'at.placeholder': 'AT command, e.g. AT+CSQ',
      'at.send': 'Send',
      'shell.placeholder': 'shell command, runs on the router as root',
      'shell.run': 'Run',
      'shell.hint': "Runs through the router's shell; standard error is shown too. Other commands wait until it ends.",
      'sms.smsc': 'SMS centre',
      'sms.to': 'To',
      'sms.text': 'Text',
      'sms.hint': 'A text of more than 70 characters goes out as several linked messages (at most 67 characters each, 10 at most) that the phone shows as one. An emoji takes the room of two.',
      'sms.send': 'Send SMS',
      'sms.count': '{chars} characters · {parts} of {max} messages',
      'sms.cannot': 'cannot send: {problem}',
      'sms.tooLong': 'too long for {max} messages, shorten it',
      'sms.numbers': 'The SMS centre and the destination must be numbers: an optional leading + and digits only.',
      'sms.shown': 'to {to}: {text}',
      'sms.shownTo': 'to {to}',
      'log.title': 'Command log',
      'log.clear': 'Clear',
      'log.waiting': 'waiting…',
      'conn.offline': 'offline',
      'conn.connecting': 'connecting…',
      'conn.open': 'connected',
      'conn.badAddress': 'bad address',
      'conn.retrying': 'offline, retrying in {s} s',
      'err.lost': 'Connection lost before the reply arrived: the command may have run on the router.',
      'err.notConnected': 'Not connected to the router.',
      'err.sealedOther': 'Reply is sealed with a key this tab does not have (another client set it). Set the key in Settings, or send a command with sealing off from the tab that set it.',
      'err.sealedBroken': 'Reply is sealed but could not be opened.',
      'err.check': 'msg_check does not match the identifier: the reply may not be for this request.',
      'check.ok': 'msg_check verified',
      'inbox.refresh': 'Refresh',
      'inbox.selectAll': 'Select all',
      'inbox.deleteSelected': 'Delete selected',
      'inbox.empty': 'No messages in the storage.',
      'inbox.notLoaded': "Once connected, the modem's messages are read here.",
      'inbox.loading': 'Reading…',
      'inbox.summary': '{n} messages, {unread} new',
      'inbox.parts': '{n}/{total} parts',
      'inbox.missing': 'part {parts} missing',
      'inbox.unread': 'new',
      'inbox.undecodable': 'Entry that cannot be decoded',
      'inbox.delete': 'Delete',
      'inbox.reply': 'Reply',
      'inbox.confirmOne': 'Delete this message from {who}, sent {time}?',
      'inbox.confirmMany': 'Delete the {n} selected messages?\n{list}',
      'inbox.deleteFailed': 'Some deletions failed: {failed}',
      'inbox.failed': 'Reading failed',
      'inbox.indices': 'index {indices}',
      'inbox.from': 'From',
      'auth.badgeRequired': 'token required',
      'auth.badgeWrong': 'wrong token',
      'auth.required': 'The router refused the connection: it asks for an access token. Open the console address that was printed when it was installed (it ends in #token=…), or paste the token in Settings. If the router has no token, check the server address in Settings. Or the request was too long: with many cookies stored for the router\'s address, the WebSocket handshake exceeds 2047 bytes and the router drops it without an answer; clear that address\'s cookies and try again.',
      'auth.wrong': 'The router refused this access token. Paste the right one in Settings, or clear it. Or the request was too long: with many cookies stored for the router\'s address, the WebSocket handshake exceeds 2047 bytes and the router drops it without an answer; clear that address\'s cookies and try again.',
      'auth.retry': 'Try again',
      'auth.label': 'Access token',
      'auth.placeholder': 'paste the token from the router',
      'auth.clear': 'Clear token',
      'auth.hint': 'Kept in this browser and sent with every connection. The token protects the console from other devices on the network; anyone who can watch unencrypted traffic can still read it.',
      'auth.saved': 'A token is stored in this browser.',
      'auth.none': 'No token is stored in this browser.',
      // The status view.
      'tab.status': 'Status',
      'status.signal': 'Signal',
      'status.network': 'Registration',
      'status.simModem': 'SIM and modem',
      'status.state': 'State',
      'status.area': 'Area code',
      'status.cell': 'Cell ID',
      'status.creg': '2G/3G',
      'status.cereg': 'LTE',
      'status.c5greg': '5G',
      'status.cpin': 'SIM',
      'status.model': 'Model',
      'status.revision': 'Firmware',
      'status.reg.home': 'registered, home',
      'status.reg.roaming': 'registered, roaming',
      'status.reg.searching': 'searching',
      'status.reg.denied': 'denied',
      'status.reg.notRegistered': 'not registered',
      'status.reg.unknown': 'unknown',
      'status.reg.emergency': 'emergency only',
      'status.sim.ready': 'ready',
      'status.sim.pin': 'PIN needed',
      'status.sim.puk': 'PUK needed',
      'status.sim.locked': 'locked',
      'status.sim.missing': 'missing',
      'status.q.excellent': 'excellent',
      'status.q.good': 'good',
      'status.q.fair': 'fair',
      'status.q.poor': 'poor',
      'status.m.rssi': 'RSSI',
      'status.m.rsrp': 'RSRP',
      'status.m.rsrq': 'RSRQ',
      'status.m.ssrsrp': 'SS-RSRP',
      'status.m.ssrsrq': 'SS-RSRQ',
      'status.m.sssinr': 'SS-SINR',
      'status.hold': 'Keep this minute',
      'status.release': 'Clear the record',
      'status.held': 'Minute before {time}, {metric}: best {best}, worst {worst}, average {avg} {unit}',
      'status.heldSinr': '{metric}: best {best}, worst {worst}, average {avg} dB',
      'status.chartLabel': 'Signal over the last 15 minutes',
      'status.legendCell': 'cell change',
      'status.legendHeld': 'kept best, worst (dashed) and average (dotted)',
      'status.minAgo': '{m} min ago',
      'status.noFigures': 'No signal figures yet.',
      'status.now': 'now',
      'status.updated': 'updated {time}',
      'status.paused': 'paused',
      'status.offline': 'not connected',
      'conn.busy': 'router busy',
      'conn.noAnswer': 'no answer, reconnecting in {s} s',
      'conn.noAnswerTrying': 'no answer, reconnecting ({s} s)',
      'conn.retryingNow': 'offline, trying again ({s} s)',
      'conn.unreachable': 'address unreachable, retrying in {s} s',
      'conn.retryNow': 'Retry now',
      'conn.addressNotice': "The page's server answers, but the console's WebSocket address {url} does not. Check the server address in Settings (e.g. ws://192.168.1.1:8765). This is not about the access token: keep it. Or the request was too long: with many cookies stored for the router's address, the WebSocket handshake exceeds 2047 bytes and the router drops it without an answer; clear that address's cookies and try again.",
      'conn.useDefault': 'Use the default address',
      'settings.serverInvalid': 'The address must begin with ws:// or wss://, e.g. ws://192.168.1.1:8765. Leave it empty for the default.',
      'settings.serverReset': 'Restore the default',
      'log.kind.at': 'AT',
      'log.kind.shell': 'shell',
      'log.kind.sms': 'SMS',
      'log.state.lost': 'UNKNOWN',
      'log.state.noreply': 'NO REPLY',
      'log.raw': 'Raw reply',
      'log.cut': 'Output over {kib} KiB was cut by the router: only its beginning is here.',
      'log.copy': 'Copy',
      'log.copyLabel': 'Copy the reply to {cmd}',
      'log.copied': 'Copied',
      'log.copyFailed': 'Copy failed',
      'err.lostSms': 'Connection lost before the reply arrived: the SMS may have been sent. Check with the recipient before sending it again.',
      'err.noReply': 'No reply within {s} s. The router may still be working on it (commands run one at a time) or never got it; a late reply still shows here.',
      'sms.smscPlaceholder': 'empty: read from the SIM (AT+CSCA?)',
      'sms.toPlaceholder': 'number, e.g. +8613912345678',
      'inbox.select': 'Select the message from {who} ({time})',
      'inbox.replyTo': 'Reply to {who}',
      'inbox.deleteOne': 'Delete the message from {who} ({time})',
      'inbox.unreadN': '{n} new',
      'status.m.sinr': 'SINR',
      'status.m.band': 'Band',
      'status.m.pci': 'PCI',
      'status.m.earfcn': 'EARFCN',
      'status.m.arfcn': 'NR-ARFCN',
      'status.m.cell': 'Cell ID',
      'status.group.lte': 'LTE',
      'status.group.anchor': 'LTE anchor',
      'status.group.nsa': '5G NR (NSA)',
      'status.group.sa': '5G NR (SA)',
      'status.group.legacy': '{tech}',
      'status.maker': 'Maker',
      'status.reader': 'Cell read with',
      'status.readerStandard': 'standard commands',
      'status.silent': 'modem silent for {s} s',
      'status.busyOther': "router busy: another client's {kind} has run for {s} s; this page's readings wait behind it",
      'status.busyOwn': "router busy: this page's {kind} has run for {s} s",
      'status.kind.modem': 'AT command',
      'status.kind.shell': 'shell command',
      'status.kind.sms': 'SMS',
      'nav.views': 'Views',
      'time.today': 'today {time}',
      'time.yesterday': 'yesterday {time}',
    },
  };

  function browserLang() {
    const prefs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ''];
    for (const p of prefs) {
      const l = String(p).toLowerCase();
      if (l.startsWith('zh')) return 'zh';
      if (l.startsWith('en')) return 'en';
    }
    return 'en';
  }

  let lang = LANGS.includes(localStorage.getItem(STORAGE_KEY)) ? localStorage.getItem(STORAGE_KEY) : browserLang();

  // Times as the page's language writes them, always on the 24-hour clock:
  // a browser set to English must not put AM and PM on the Chinese page.
  const LOCALES = { zh: 'zh-CN', en: 'en-GB' };
  const locale = () => LOCALES[lang] || LOCALES.en;

  function time(date, seconds = true) {
    const opts = { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
    if (seconds) opts.second = '2-digit';
    return new Intl.DateTimeFormat(locale(), opts).format(date);
  }

  // A day and a time: "今天 21:20", "昨天 21:20", "5月13日 21:20", a year
  // only when it is not this one.
  function dayTime(date, now = new Date()) {
    const clock = time(date, false);
    const day = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    const days = Math.round((day(now) - day(date)) / 86400000);
    if (days === 0) return t('time.today', { time: clock });
    if (days === 1) return t('time.yesterday', { time: clock });
    const opts = { month: lang === 'zh' ? 'long' : 'short', day: 'numeric' };
    if (date.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
    return `${new Intl.DateTimeFormat(locale(), opts).format(date)} ${clock}`;
  }

  function t(key, params) {
    const table = TEXTS[lang] || TEXTS.en;
    let text = key in table ? table[key] : (TEXTS.en[key] ?? key);
    if (params) text = text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
    return text;
  }

  // The router's fixed Chinese lines in English, whole lines only: anything
  // else of an answer (the modem's own words) stays as it came.
  const ANSWER_LINES = {
    '命令超时': 'Command timed out',
    '输出过长，已截断': 'Output too long, cut',
    '参数错误': 'Invalid parameters',
    '参数不足': 'Missing parameters',
    'CMD语法错误': 'CMD syntax error: no closing parenthesis',
    '命令已禁用': 'Shell commands are disabled on this router',
    'ERROR: 无法解析命令': 'ERROR: the command could not be read',
    'ERROR: 超时': 'ERROR: timed out',
    '无返回': 'No answer',
    '执行命令失败': 'The command could not be started',
    '无法打开串口': 'Cannot open the serial port',
    '串口被占用': 'The modem port is busy',
    '尚未找到调制解调器串口': 'The modem port has not been found yet',
    'tom_modem命令执行失败': 'tom_modem failed',
    'AT+CMGF=0 未返回OK': 'AT+CMGF=0 did not answer OK',
    '未收到 > 提示符': 'No "> " prompt from the modem',
    '短信内容过长': 'SMS text too long',
    '读取短信列表失败': 'Reading the SMS list failed',
    '内存分配失败': 'Out of memory',
    '未发送': 'not sent',
  };
  const PART_LINE = /^分段 (\d+)\/(\d+): (.*)$/;

  function translateLine(line) {
    const part = PART_LINE.exec(line);
    if (part) return `Part ${part[1]}/${part[2]}: ${translateLine(part[3])}`;
    return ANSWER_LINES[line] ?? line;
  }

  function translateAnswer(text) {
    return String(text).split('\n').map((l) => {
      const cr = l.endsWith('\r') ? '\r' : '';
      return translateLine(cr ? l.slice(0, -1) : l) + cr;
    }).join('\n');
  }

  // Texts of the static page: data-i18n sets the text, data-i18n-placeholder
  // the placeholder, data-i18n-label the accessible name.
  function apply(root = document) {
    document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
    document.title = t('title');
    for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const el of root.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
    for (const el of root.querySelectorAll('[data-i18n-label]')) el.setAttribute('aria-label', t(el.dataset.i18nLabel));
  }

  function setLang(next) {
    if (!LANGS.includes(next) || next === lang) return;
    lang = next;
    localStorage.setItem(STORAGE_KEY, next);
    apply();
    document.dispatchEvent(new CustomEvent('langchange', { detail: { lang } }));
  }

  window.TarvexI18n = { t, time, dayTime, apply, setLang, translateAnswer, get lang() { return lang; }, TEXTS };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => apply());
  } else {
    apply();
  }
})();
