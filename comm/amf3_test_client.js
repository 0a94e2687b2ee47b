// A UI client speaking AMF3 for tests, sharing no code with the engine.
// Usage: node amf3_test_client.js <port> '<[[method, args], ...]>'; prints the replies as one
// JSON array.
//
// Its own AMF3 writer and reader, sharing nothing with the engine: enough for these calls and
// replies (undefined, null, booleans, U29 integers, doubles, strings and their reference table,
// dense and associative arrays, objects with inline, referenced and sealed traits, object
// references).  It checks its reader on hand-made bytes of what the engine never sends before it
// connects.  Each message is one top-level value with fresh reference tables.
'use strict';
const net = require('net');

class Truncated extends Error {}

function encode(value) {
  const out = [];
  const strings = new Map();
  let traitsSent = false;
  const u29 = (n) => {
    if (n < 0x80) out.push(n);
    else if (n < 0x4000) out.push((n >> 7) | 0x80, n & 0x7f);
    else if (n < 0x200000) out.push((n >> 14) | 0x80, ((n >> 7) & 0x7f) | 0x80, n & 0x7f);
    else out.push((n >> 22) | 0x80, ((n >> 15) & 0x7f) | 0x80, ((n >> 8) & 0x7f) | 0x80, n & 0xff);
  };
  const str = (s) => {
    if (s === '') return u29(1);
    const ref = strings.get(s);
    if (ref !== undefined) return u29(ref << 1);
    strings.set(s, strings.size);
    const bytes = Buffer.from(s, 'utf8');
    u29((bytes.length << 1) | 1);
    out.push(...bytes);
  };
  const val = (v) => {
    if (v === undefined) out.push(0x00);
    else if (v === null) out.push(0x01);
    else if (v === false) out.push(0x02);
    else if (v === true) out.push(0x03);
    else if (typeof v === 'number') {
      if (Number.isInteger(v) && v >= -0x10000000 && v < 0x10000000) {
        out.push(0x04);
        u29(v & 0x1fffffff);
      } else {
        const b = Buffer.alloc(8);
        b.writeDoubleBE(v);
        out.push(0x05, ...b);
      }
    } else if (typeof v === 'string') {
      out.push(0x06);
      str(v);
    } else if (Array.isArray(v)) {
      out.push(0x09);
      u29((v.length << 1) | 1);
      str('');
      v.forEach(val);
    } else {
      out.push(0x0a);
      if (traitsSent) {
        u29(0x01);  // the first traits of the value: anonymous and dynamic
      } else {
        u29(0x0b);
        str('');
        traitsSent = true;
      }
      for (const [k, x] of Object.entries(v)) {
        str(k);
        val(x);
      }
      str('');
    }
  };
  val(value);
  return Buffer.from(out);
}

// The first value in `buf` and the bytes it took; throws Truncated when it is not all there.
function decode(buf) {
  let pos = 0;
  const strings = [], objects = [], traits = [];
  const byte = () => {
    if (pos >= buf.length) throw new Truncated();
    return buf[pos++];
  };
  const bytes = (n) => {
    if (pos + n > buf.length) throw new Truncated();
    pos += n;
    return buf.subarray(pos - n, pos);
  };
  const u29 = () => {
    let n = 0;
    for (let i = 0; i < 3; ++i) {
      const b = byte();
      if (!(b & 0x80)) return (n << 7) | b;
      n = (n << 7) | (b & 0x7f);
    }
    return (n << 8) | byte();
  };
  const at = (table, i, what) => {
    if (i >= table.length) throw new Error('bad ' + what + ' reference ' + i);
    return table[i];
  };
  const str = () => {
    const h = u29();
    if (!(h & 1)) return at(strings, h >> 1, 'string');
    const s = bytes(h >> 1).toString('utf8');
    if (s !== '') strings.push(s);
    return s;
  };
  const val = () => {
    const marker = byte();
    switch (marker) {
      case 0x00: return undefined;
      case 0x01: return null;
      case 0x02: return false;
      case 0x03: return true;
      case 0x04: {
        const u = u29();
        return u & 0x10000000 ? u - 0x20000000 : u;
      }
      case 0x05: return bytes(8).readDoubleBE(0);
      case 0x06: return str();
      case 0x09: {
        const h = u29();
        if (!(h & 1)) return at(objects, h >> 1, 'object');
        let key = str();
        const result = key === '' ? [] : {};
        objects.push(result);
        for (; key !== ''; key = str()) result[key] = val();
        for (let i = 0; i < h >> 1; ++i) result[i] = val();
        return result;
      }
      case 0x0a: {
        const h = u29();
        if (!(h & 1)) return at(objects, h >> 1, 'object');
        let t;
        if (!(h & 2)) {
          t = at(traits, h >> 2, 'traits');
        } else {
          if (h & 4) throw new Error('externalizable object');
          t = { dynamic: (h & 8) !== 0, className: str(), sealed: [] };
          for (let i = 0; i < h >> 4; ++i) t.sealed.push(str());
          traits.push(t);
        }
        const result = {};
        objects.push(result);
        for (const name of t.sealed) result[name] = val();
        if (t.dynamic) for (let key = str(); key !== ''; key = str()) result[key] = val();
        return result;
      }
      default: throw new Error('unexpected marker ' + marker);
    }
  };
  return { value: val(), used: pos };
}

const selfCheck = [
  ['09 03 03 61 04 01 01 04 02', '{"0":2,"a":1}'],
  ['09 09 01 0a 13 03 70 03 78 04 05 0a 02 0a 01 04 06 06 02', '[{"x":5},{"x":5},{"x":6},"x"]'],
  ['09 09 01 00 04 ff ff ff ff 05 3f f8 00 00 00 00 00 00 04 80 c0 80 00', '[null,-1,1.5,2097152]'],
];
for (const [hex, expected] of selfCheck) {
  const bytes = Buffer.from(hex.replace(/ /g, ''), 'hex');
  const got = JSON.stringify(decode(bytes).value);
  if (got !== expected) throw new Error(hex + ' read as ' + got);
  for (let n = 0; n < bytes.length; ++n) {
    try {
      decode(bytes.subarray(0, n));
      throw new Error(hex + ' read from ' + n + ' bytes');
    } catch (e) {
      if (!(e instanceof Truncated)) throw e;
    }
  }
}

const calls = JSON.parse(process.argv[3]);
const replies = [];
let pending = Buffer.alloc(0);
const socket = net.connect(Number(process.argv[2]), '127.0.0.1');
socket.setTimeout(20000, () => { console.error('timeout'); process.exit(2); });
function send() {
  const [method, args] = calls[replies.length];
  socket.write(encode({ type: 1, id: replies.length + 1, method, args }));
}
socket.on('connect', send);
socket.on('data', (data) => {
  pending = Buffer.concat([pending, data]);
  while (pending.length) {
    let read;
    try {
      read = decode(pending);
    } catch (e) {
      if (e instanceof Truncated) return;  // the rest is still on its way
      throw e;
    }
    pending = pending.subarray(read.used);
    if (read.value === null) continue;  // a ping reply
    replies.push(read.value);
    if (replies.length === calls.length) {
      console.log(JSON.stringify(replies));
      socket.end();
      return;
    }
    send();
  }
});
