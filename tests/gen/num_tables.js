#!/usr/bin/env node
// Generates runtime/core/tvr_num_cases.inc: expected values of String(x),
// x >>> 0, parseInt, parseFloat and Number(text) as node computes them, so the
// unit tests can compare against an ECMAScript engine without needing one.
//
//   node tests/gen/num_tables.js > runtime/core/tvr_num_cases.inc
//
// The pseudo-random generator is seeded, so the output is reproducible.
'use strict';

let state = 0x9E3779B97F4A7C15n;
const M64 = (1n << 64n) - 1n;
function next64() {  // xorshift64*
  state ^= state >> 12n;
  state ^= (state << 25n) & M64;
  state ^= state >> 27n;
  return (state * 0x2545F4914F6CDD1Dn) & M64;
}
function randInt(n) { return Number(next64() % BigInt(n)); }
function pick(a) { return a[randInt(a.length)]; }

const f64 = new Float64Array(1);
const u64 = new BigUint64Array(f64.buffer);
function fromBits(b) { u64[0] = b; return f64[0]; }
function toBits(x) { f64[0] = x; return u64[0]; }
function nextUp(x) { return x === 0 ? fromBits(1n) : fromBits(toBits(x) + (x > 0 ? 1n : -1n)); }
function nextDown(x) { return x > 0 ? fromBits(toBits(x) - 1n) : -nextUp(-x); }

function hex64(b) { return '0x' + b.toString(16).toUpperCase().padStart(16, '0') + 'ULL'; }
function bitsOf(x) { return hex64(toBits(x)); }
// A C string literal of the UTF-8 bytes of s; every byte outside a safe set is
// an octal escape, which never runs into the next character.
function byteLen(s) { return Buffer.byteLength(s, 'utf8'); }
function cstr(s) {
  const bytes = Buffer.from(s, 'utf8');
  let out = '"';
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    if (b >= 0x20 && b < 0x7F && c !== '"' && c !== '\\' && c !== '?') out += c;
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

// ---------------------------------------------------------------------------
// Doubles for String(x) and ToUint32

const doubles = [];
function addD(x) { doubles.push(x); doubles.push(-x); }
for (let i = 0; i < 6000; i++) {
  const x = fromBits(next64());
  if (Number.isFinite(x)) doubles.push(x);
}
for (let e = -1074; e <= 1023; e++) doubles.push(2 ** e);
for (let i = 0; i < 400; i++) addD(fromBits(next64() & ((1n << 52n) - 1n)));  // subnormals
for (let i = 0; i < 400; i++) addD(Number(next64() >> BigInt(11 + randInt(53))));  // integers
for (let i = 0; i <= 200; i++) addD(i);
for (let k = -330; k <= 310; k++) {
  const x = Number('1e' + k);
  addD(x); addD(nextUp(x)); addD(nextDown(x));
}
for (const x of [2 ** 53, 2 ** 53 - 1, 2 ** 53 + 2, 2 ** 52, 2 ** 52 + 0.5, 2 ** 64, 2 ** 32, 2 ** 32 - 1,
                 2 ** 32 + 1, 2 ** 31, 4294967296.5, 4294967295.5, 1e21, 1e20, 123456789012345680000,
                 0.000001, 0.0000001, 1.5e-6, 0.1, 0.2, 0.3, 1 / 3, 2 / 3, 123.456, Number.MAX_VALUE,
                 Number.MIN_VALUE, 2.2250738585072014e-308, 2.225073858507201e-308, Math.PI, Math.E,
                 9007199254740993, 1.7976931348623157e308, 5e-324, 0.5, 1.5, 2.5, -0.5, 1e-6 * 9.99]) {
  addD(x); addD(nextUp(x)); addD(nextDown(x));
}
doubles.push(0, -0, Infinity, -Infinity, NaN);

// ---------------------------------------------------------------------------
// parseInt

const DIG = '0123456789abcdefghijklmnopqrstuvwxyz';
function digitString(radix, len, upper) {
  let s = '';
  for (let i = 0; i < len; i++) {
    let c = DIG[randInt(radix)];
    if (upper && randInt(2)) c = c.toUpperCase();
    s += c;
  }
  return s;
}
const WS = ['\t', '\n', '\v', '\f', '\r', ' ', '\u00A0', '\u1680', '\u2000', '\u2001', '\u2002', '\u2003',
            '\u2004', '\u2005', '\u2006', '\u2007', '\u2008', '\u2009', '\u200A', '\u2028', '\u2029',
            '\u202F', '\u205F', '\u3000', '\uFEFF'];
// Look like whitespace to some definitions, but are not in the set.
const NOT_WS = ['\u0085', '\u180E', '\u200B', '\u2060', '\uFFFE', '\u0000', '\u001F', '\u00AD'];

// For radixes other than 2, 4, 8, 10, 16 and 32 the language lets the result
// be an approximation. The run-time folds digit groups (multiplier at most
// 2^32 / 36) into the value with a fused multiply-add each; node does the same
// grouping with a separate multiply and add. The table holds the fused value,
// emulated exactly with BigInt, after checking it is close to node's.
const EXACT_RADIX = new Set([2, 4, 8, 10, 16, 32]);
function fusedGroups(digits, radix) {
  let x = 0;
  let i = 0;
  while (i < digits.length) {
    let y = 1, z = 0;
    while (i < digits.length && y * radix <= Math.floor(0xFFFFFFFF / 36)) {
      z = z * radix + parseInt(digits[i], 36);
      y *= radix;
      i++;
    }
    x = x === Infinity ? x : Number(BigInt(x) * BigInt(y) + BigInt(z));
  }
  return x;
}
function expectedParseInt(s, radix) {
  const v = parseInt(s, radix);
  let r = radix >> 0;  // ToInt32, as parseInt applies it
  let t = s.trimStart();
  const neg = t[0] === '-';
  if (t[0] === '-' || t[0] === '+') t = t.slice(1);
  if ((r === 0 || r === 16) && /^0[xX]/.test(t)) { r = 16; t = t.slice(2); }
  if (r === 0) r = 10;
  if (Number.isNaN(v) || EXACT_RADIX.has(r)) return v;
  let run = '';
  for (const c of t) {
    const d = parseInt(c, 36);
    if (!(d < r)) break;
    run += c;
  }
  run = run.replace(/^0+/, '');
  if (run === '') return v;
  const f = fusedGroups(run, r) * (neg ? -1 : 1);
  if (f !== v && !(Math.abs(f - v) <= Math.abs(v) * 1e-14)) {
    throw new Error(`fused value ${f} too far from node's ${v} for parseInt('${s}', ${radix})`);
  }
  return f;
}
const intCases = [];
function addInt(s, radix) { intCases.push([s, radix, expectedParseInt(s, radix)]); }
const radixes = [];
for (let r = 2; r <= 36; r++) radixes.push(r);
for (const r of radixes) {
  for (let i = 0; i < 40; i++) {
    const len = i < 30 ? 1 + randInt(i < 20 ? 12 : 40) : 60 + randInt(400);
    let s = digitString(r, len, true);
    if (randInt(4) === 0) s = '0'.repeat(1 + randInt(5)) + s;
    if (randInt(3) === 0) s = pick(['-', '+']) + s;
    if (randInt(3) === 0) s = pick(WS) + s;
    if (randInt(3) === 0) s += pick(['px', ' 1', '.5', '!', 'z', DIG[r] || '_']);
    addInt(s, r);
  }
  // Exact halfway points between doubles, and one above and below, where the
  // conversion must be exact to round right (radix 10 and powers of two).
  if (r === 10 || (r & (r - 1)) === 0) {
    for (let i = 0; i < 12; i++) {
      const d = Number(next64() >> BigInt(randInt(11))) * 2 ** randInt(200);
      const lo = BigInt(d);
      const hi = BigInt(nextUp(d));
      const mid = (lo + hi) / 2n;
      for (const v of [mid - 1n, mid, mid + 1n]) addInt(v.toString(r), r);
    }
  }
}
for (const [s, r] of [['  42px', 0], ['0x1F', 0], ['0x1F', 16], ['0x1F', 10], ['-0', 0], ['z', 36], ['12', 1],
                      ['', 0], ['9007199254740993', 10], ['0x', 0], ['0x', 16], ['-0x1f', 16], ['0X1f', 0],
                      ['0x1F', 37], ['10', -1], ['10', NaN], ['10', Infinity], ['10', 16.9], ['10', 4294967312],
                      ['10', -4294967290], ['10', 36.5], ['ff', 2 ** 32 + 16], ['-', 10], ['+', 0], ['+-1', 0],
                      [' \u3000 0', 0], ['00000', 8], ['-000', 2], ['1'.repeat(400), 10], ['f'.repeat(300), 16],
                      ['1'.repeat(1100), 2], ['Infinity', 0], ['Infinity', 36], ['1e3', 0], ['0b11', 0],
                      ['0o17', 0], ['\u00A0\uFEFF12', 0], ['12', 0x100000002], ['z'.repeat(40), 36]]) {
  addInt(s, r);
}
for (const w of WS.concat(NOT_WS)) { addInt(w + '17', 0); addInt(w + '-0x1a', 0); addInt(w + w + '+7', 8); }

// ---------------------------------------------------------------------------
// parseFloat and Number(text)

const textCases = [];
const bodies = ['0', '-0', '+0', '1', '12', '3.14abc', '.5', '5.', '1e', '1e+', '1e-', '1e5', '1E5', '1e+5',
                '1e-5', '-.5', '+.5', '.', '-.', '+', '-', '', 'e5', '.e5', '1.e5', '.5e-3', '00012',
                '0.0000001', '1e400', '-1e400', '1e-400', '2.4703282292062327e-324',
                '2.4703282292062328e-324', '4.9406564584124654e-324', '1.7976931348623157e308',
                '1.7976931348623158e308', '1.7976931348623159e308', 'Infinity', '-Infinity', '+Infinity',
                'Infinityx', '-Infinityx', 'infinity', 'INFINITY', 'Infinit', 'NaN', 'nan', 'inf',
                '0x10', '0X10', '-0x10', '+0x10', '0x', '0xg', '0x1g', '0o17', '0O17', '0o8', '0b101',
                '0B101', '0b2', '0b', '0x00000', '0b0000', '0x' + 'f'.repeat(300), '0b' + '1'.repeat(70),
                '0o' + '7'.repeat(30), '12px', '1_000', '1,5', '1.5.5', '--1', '+-1', '1e1e1', '0.1e-1x',
                '123456789012345678901234567890', '9007199254740993', '9007199254740993.0000000001',
                '0.' + '0'.repeat(80) + '1', '1' + '0'.repeat(80), '1'.repeat(500),
                '2.' + '5'.repeat(70), '.' + '9'.repeat(65) + 'e-2', '1e0000000000000000000001',
                '1e-99999999999', '1e99999999999', '0e99999', '5e-324', '1.5e-6',
                '\u0661', '\uFF11', '1\u00A0', '\u00A01', '１'];
for (let i = 0; i < 300; i++) {
  let s = digitString(10, randInt(25));
  if (randInt(2)) s += '.' + digitString(10, randInt(22));
  if (randInt(2)) s += pick(['e', 'E']) + pick(['', '+', '-']) + digitString(10, randInt(4));
  if (randInt(3) === 0) s = pick(['-', '+']) + s;
  bodies.push(s);
}
for (const b of bodies) {
  textCases.push(b);
  if (randInt(4) === 0) textCases.push(' ' + b + ' ');
}
for (const w of WS.concat(NOT_WS)) {
  for (const b of ['42', '-1.5', '', '0x1f', 'Infinity', '.5e1']) {
    textCases.push(w + b);
    textCases.push(b + w);
    textCases.push(w + w + b + w + w);
  }
}
textCases.push(WS.join(''), WS.join('') + '7' + WS.join(''), ' \t\n ', '   ');

// ---------------------------------------------------------------------------
// Output

const out = [];
out.push('// Generated by tests/gen/num_tables.js from node ' + process.version + '; do not edit.');
out.push('// clang-format off');
out.push('struct NumToStrCase { unsigned long long bits; const char* text; unsigned uint32; };');
out.push('static const NumToStrCase kNumToStr[] = {');
for (const x of doubles) out.push(`  {${bitsOf(x)}, ${cstr(String(x))}, ${x >>> 0}u},`);
out.push('};');
out.push('struct ParseIntCase { const char* text; unsigned len; unsigned long long radix_bits; unsigned long long bits; };');
out.push('static const ParseIntCase kParseInt[] = {');
for (const [s, r, v] of intCases) out.push(`  {${cstr(s)}, ${byteLen(s)}, ${bitsOf(r)}, ${bitsOf(v)}},`);
out.push('};');
out.push('// parseFloat(text) and Number(text)');
out.push('struct TextCase { const char* text; unsigned len; unsigned long long parse_float_bits; unsigned long long number_bits; };');
out.push('static const TextCase kTextToNumber[] = {');
for (const s of textCases) out.push(`  {${cstr(s)}, ${byteLen(s)}, ${bitsOf(parseFloat(s))}, ${bitsOf(Number(s))}},`);
out.push('};');
process.stdout.write(out.join('\n') + '\n');
