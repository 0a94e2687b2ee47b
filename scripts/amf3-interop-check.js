// Checks that our AMF3 output (without the stream extension) reads correctly with an AMF3
// implementation that is not ours: the npm package bytearray-node (and the amf3-ts package it
// uses).  Not part of the build or of CI; run it by hand after changing the AMF3 encoders:
//
//   mkdir -p /tmp/amf3-node && (cd /tmp/amf3-node && npm init -y && npm install bytearray-node@3.3.5)
//   TD_AMF3_INTEROP_OUT=/tmp/amf3-interop ./build/InternalLibs/json/json_test --gtest_filter='Amf3Interop.*'
//   NODE_PATH=/tmp/amf3-node/node_modules node scripts/amf3-interop-check.js /tmp/amf3-interop
//
// The test writes, for every vector, <name>.amf3 (the bytes of json::encode_amf3, which the
// push encoder without streams matches) and <name>.json (the value as the engine reads those
// bytes back: doubles with 17 digits, byte arrays as {"$binary": "<hex>"}).  This script reads
// each .amf3 file with ByteArray.readObject, requires the whole buffer to be used, and compares
// the result with the .json value: numbers by value (JavaScript has doubles only, so the
// integer/double distinction is not checked here), strings and keys exactly, byte arrays by
// their bytes, objects by their member set.  Exit status 0 when every vector matches.
'use strict';

const fs = require('fs');
const path = require('path');
const ByteArray = require('bytearray-node');

function bytesOf(v) {
  if (v && Array.isArray(v.data)) return Buffer.from(v.data); // amf3-ts Stream
  if (v instanceof Uint8Array) return Buffer.from(v);
  if (v instanceof ByteArray) return Buffer.from(v.buffer.subarray(0, v.length));
  return null;
}

// Returns a description of the first difference, or null.
function compare(got, want, where) {
  if (want !== null && typeof want === 'object' && !Array.isArray(want) && '$binary' in want) {
    const b = bytesOf(got);
    if (!b) return `${where}: expected a byte array, got ${typeof got}`;
    const hex = b.toString('hex');
    return hex === want.$binary ? null : `${where}: bytes ${hex.slice(0, 40)}... differ`;
  }
  if (want === null) return got === null || got === undefined ? null : `${where}: expected null`;
  if (typeof want === 'number') {
    return typeof got === 'number' && Object.is(got, want) ? null : `${where}: ${got} != ${want}`;
  }
  if (typeof want === 'string' || typeof want === 'boolean') {
    return got === want ? null : `${where}: ${JSON.stringify(got)} != ${JSON.stringify(want)}`;
  }
  if (Array.isArray(want)) {
    if (!Array.isArray(got)) return `${where}: expected an array`;
    if (got.length !== want.length) return `${where}: ${got.length} elements, expected ${want.length}`;
    for (let i = 0; i < want.length; ++i) {
      const d = compare(got[i], want[i], `${where}[${i}]`);
      if (d) return d;
    }
    return null;
  }
  if (got === null || typeof got !== 'object' || Array.isArray(got)) return `${where}: expected an object`;
  const gk = Object.keys(got).sort();
  const wk = Object.keys(want).sort();
  if (JSON.stringify(gk) !== JSON.stringify(wk)) {
    return `${where}: keys ${JSON.stringify(gk)} != ${JSON.stringify(wk)}`;
  }
  for (const k of wk) {
    const d = compare(got[k], want[k], `${where}.${k}`);
    if (d) return d;
  }
  return null;
}

function main() {
  const dir = process.argv[2];
  if (!dir) {
    console.error('usage: node scripts/amf3-interop-check.js <folder written by the Amf3Interop test>');
    process.exit(2);
  }
  const names = fs.readdirSync(dir).filter((f) => f.endsWith('.amf3')).sort();
  if (names.length === 0) {
    console.error(`no .amf3 files in ${dir}`);
    process.exit(2);
  }
  let failed = 0;
  for (const file of names) {
    const name = file.slice(0, -'.amf3'.length);
    const bytes = fs.readFileSync(path.join(dir, file));
    const want = JSON.parse(fs.readFileSync(path.join(dir, name + '.json'), 'utf8'));
    let problem;
    try {
      const reader = new ByteArray(bytes);
      const got = reader.readObject();
      problem = reader.position !== bytes.length
        ? `read ${reader.position} of ${bytes.length} bytes`
        : compare(got, want, name);
    } catch (e) {
      problem = `reader failed: ${e.message}`;
    }
    if (problem) {
      ++failed;
      console.log(`FAIL ${name}: ${problem}`);
    }
  }
  console.log(`${names.length - failed} of ${names.length} vectors read back equal`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
