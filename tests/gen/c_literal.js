// Shared by the table generators: a C string literal of a JavaScript string
// (null and undefined give nullptr); bytes outside printable ASCII as
// three-digit octal so no following character can extend the escape.
'use strict';

function lit(s) {
  if (s === null || s === undefined) return 'nullptr';
  let out = '"';
  for (const b of Buffer.from(s, 'utf8')) {
    if (b === 0x22) out += '\\"';
    else if (b === 0x5c) out += '\\\\';
    else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b);
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

module.exports = { lit };
