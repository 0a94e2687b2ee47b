// Writes the AMF3 interoperability vectors of InternalLibs/json/testdata/amf3/ with an AMF3
// encoder that is not ours (the npm package bytearray-node and the amf3-ts package it uses).
// The vectors are checked in, so building and testing never need npm; run this only to remake
// or extend them:
//
//   mkdir -p /tmp/amf-vectors && (cd /tmp/amf-vectors && npm init -y && npm install bytearray-node@3.3.5)
//   NODE_PATH=/tmp/amf-vectors/node_modules node scripts/amf3-vectors.js InternalLibs/json/testdata/amf3
//
// Each <name>.hex file holds two lines: the encoded bytes in hexadecimal, then the value they
// mean as JSON text in the form the decoder test reads back:
//   - a number without "." or exponent is an integer, any other number a double;
//   - {"$binary": "<hex>"} is a byte array;
//   - numbers follow the engine's reading rule: the encoder writes whole numbers from -2^28 to
//     2^28 - 1 as AMF3 integers and everything else as doubles, and the engine reads a whole
//     double outside that range (and inside the 64-bit range) back as an integer.
'use strict';

const fs = require('fs');
const path = require('path');
const ByteArray = require('bytearray-node');
const { Stream } = require('amf3-ts');

function encode(value) {
  const b = new ByteArray();
  b.writeObject(value);
  return Buffer.from(b.buffer.subarray(0, b.length)).toString('hex');
}

const TWO63 = 2 ** 63;
function isAmfInteger(v) {
  return (v << 3) >> 3 === v;
}
function readsAsInteger(v) {
  if (!Number.isInteger(v)) return false;
  if (isAmfInteger(v)) return true;
  return v >= -TWO63 && v < TWO63;
}

function expected(value) {
  if (value === null || value === undefined) return 'null';
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (typeof value === 'number') {
    if (readsAsInteger(value)) return BigInt(value).toString();
    const text = String(value);
    return /[.e]/.test(text) ? text : text + '.0';
  }
  if (typeof value === 'string') return JSON.stringify(value);
  if (value instanceof Stream) {
    return '{"$binary":"' + Buffer.from(value.data).toString('hex') + '"}';
  }
  if (Array.isArray(value)) return '[' + value.map(expected).join(',') + ']';
  const members = Object.keys(value).map((k) => JSON.stringify(k) + ':' + expected(value[k]));
  return '{' + members.join(',') + '}';
}

function bytes(n, f) {
  return new Stream(Array.from({ length: n }, (_, i) => f(i) & 0xff));
}

const shared_object = { id: 7, name: 'shared' };
const shared_array = [1, 'two', 3.5];
const shared_bytes = bytes(4, (i) => 0xf0 + i);

const vectors = {
  // Integers at the U29 length borders and at the 2^28 borders.
  int_zero: 0,
  int_127: 127,
  int_128: 128,
  int_16383: 16383,
  int_16384: 16384,
  int_2097151: 2097151,
  int_2097152: 2097152,
  int_max_u29: 268435455,
  int_2p28: 268435456,
  int_minus_1: -1,
  int_min_u29: -268435456,
  int_below_min_u29: -268435457,
  int_2p53: 2 ** 53,
  int_minus_2p53: -(2 ** 53),
  int_minus_2p63: -TWO63,
  // Doubles.
  double_half: 0.5,
  double_minus_1_5: -1.5,
  double_pi: Math.PI,
  double_large: 1e300,
  double_tiny: -1e-300,
  double_denormal: 5e-324,
  double_max: Number.MAX_VALUE,
  double_2p28_plus_half: 268435456.5,
  double_2p63: TWO63,
  // Scalars.
  null_value: null,
  undefined_value: undefined,
  true_value: true,
  false_value: false,
  // Strings.
  string_empty: '',
  string_ascii: 'hello',
  string_utf8: 'h\u00e9llo w\u00f6rld \u2603 \ud83d\ude00',
  string_long: 'abcdefghij'.repeat(30),
  strings_reused: ['abc', 'abc', '', 'def', 'abc', 'def'],
  // Dense arrays.
  array_empty: [],
  array_ints: [1, 2, 3],
  array_nested: [[1], [2, [3, []]], 'x'],
  array_mixed: [null, true, false, -7, 0.25, 'text', {}],
  // Anonymous dynamic objects, with member names reused as names and as values.
  object_empty: {},
  object_one: { a: 1 },
  object_nested: { name: 'outer', tags: ['name', 'tags'], inner: { name: 'inner', n: -3 } },
  objects_same_keys: [
    { id: 1, v: 'a' },
    { id: 2, v: 'b' },
    { id: 3, v: 'id' },
  ],
  // Byte arrays.
  bytes_empty: bytes(0, () => 0),
  bytes_small: bytes(5, (i) => [0, 1, 2, 0x7f, 0xff][i]),
  bytes_300: bytes(300, (i) => i * 7),
  // References to objects, arrays and byte arrays met before in the same value.
  object_reference: [shared_object, shared_object, { other: shared_object }],
  array_reference: [shared_array, shared_array],
  bytes_reference: { a: shared_bytes, b: shared_bytes },
};

const outdir = process.argv[2];
if (!outdir) {
  console.error('usage: node amf3-vectors.js <output folder>');
  process.exit(2);
}
fs.mkdirSync(outdir, { recursive: true });
for (const [name, value] of Object.entries(vectors)) {
  fs.writeFileSync(path.join(outdir, name + '.hex'), encode(value) + '\n' + expected(value) + '\n');
}
console.log('wrote ' + Object.keys(vectors).length + ' vectors to ' + outdir);
