// The program's URL parser against the URL parser of node (the WHATWG URL
// Standard), on the forms a firmware catalog URL may come in. Where the
// program is stricter on purpose (non-ASCII and punycode hosts, IPv6 literals,
// other schemes) it must refuse what node accepts; everywhere else both agree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.VK_BUILD_DIR ?? path.join(root, 'build/ci');

const probe = path.join(buildDir, 'src/base/url/url_probe');

const AGREE = [
  'https://firmware.example.com/firmware/a/b.json',
  '  https://firmware.example.com/a\u0001',
  'ht\ttps://firm\nware.example.com/a\r/b',
  'HTTPS://FIRMWARE.Example.COM:443/x',
  'https://firmware.example.com:0443/x',
  'https://firmware.example.com:8443/x',
  'https://firmware.example.com:/x',
  'https:\\\\firmware.example.com\\a\\b',
  'https:firmware.example.com/a',
  'https:////firmware.example.com/a',
  'https://firm%77are.example.com/',
  'https://a/b/./c/../d',
  'https://a/b/%2e/c/%2E%2e/d',
  'https://a/b/.%2E/c',
  'https://a/b/c/..',
  'https://a/b/c/.',
  'https://a/../../x',
  'https://a/b//c',
  'https://a/\u00e4 b"<>`{}',
  'https://a/%zz%2F',
  "https://a/p?q=1 '\"#f r`",
  'https://a/p?',
  'https://a/p#',
  'https://user:pa:ss@a/',
  'https://u@v@a/',
  'https://:pw@a/',
  'https://@a/',
  'https://0x7f.1/',
  'https://2130706433/',
  'https://0177.0.0.1./',
  'https://firmware.example.com./x',
  'http://a:80/',
  'wss://a:443/',
  'https://',
  'https:///',
  'https://user@/',
  'https://:443/',
  'https://a:65536/',
  'https://a:12x/',
  'https://a b/',
  'https://a%20b/',
  'https://a%2Fb/',
  'https://a<b/',
  'https://a^b/',
  'https://a%/',
  'https://1.2.3.4.5/',
  'https://256.0.0.1/',
  'https://1.2.3.08/',
  'example.com/a',
];

const STRICTER = [
  'https://ex\u00e4mple.com/',
  'https://ex%C3%A4mple.com/',
  'https://[::1]/',
  'https://xn--mnchen-3ya.de/',
  'mailto:someone@example.com',
];

function nodeHref(input) {
  try {
    return new URL(input).href;
  } catch {
    return '!failure';
  }
}

function escape(input) {
  return input.replace(/\\/g, '\\\\').replace(/\t/g, '\\t').replace(/\n/g, '\\n').replace(/\r/g, '\\r')
    .replace(/[\u0000-\u001f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

function probeHrefs(inputs) {
  const out = execFileSync(probe, { input: inputs.map(escape).join('\n') + '\n', encoding: 'utf8' });
  return out.split('\n').slice(0, inputs.length);
}

test('the URL parser agrees with the WHATWG parser of node', () => {
  const ours = probeHrefs(AGREE);
  AGREE.forEach((input, i) => assert.equal(ours[i], nodeHref(input), JSON.stringify(input)));
});

test('the URL parser refuses the hosts and schemes it leaves out on purpose', () => {
  const ours = probeHrefs(STRICTER);
  STRICTER.forEach((input, i) => {
    assert.notEqual(nodeHref(input), '!failure', JSON.stringify(input));
    assert.equal(ours[i], '!failure', JSON.stringify(input));
  });
});
