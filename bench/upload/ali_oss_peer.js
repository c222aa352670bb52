// The peer of bench/upload: the ali-oss Node client's multipartUpload of the same file to the
// same endpoint. Prints "seconds=<wall time>".
//   node ali_oss_peer.js grant.json file [partSize]
'use strict';
const fs = require('fs');
const http = require('http');
const OSS = require('ali-oss');

const grant = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const file = process.argv[3];
const partSize = process.argv[4] ? Number(process.argv[4]) : undefined;

// Node's resolver does not treat <bucket>.localhost as loopback.
const lookup = (host, options, cb) => {
  if (typeof options === 'function') { cb = options; options = {}; }
  if (options && options.all) cb(null, [{ address: '127.0.0.1', family: 4 }]);
  else cb(null, '127.0.0.1', 4);
};
const agent = new http.Agent({ keepAlive: true, lookup });

const client = new OSS({
  endpoint: grant.endpoint,
  accessKeyId: grant.access_key_id,
  accessKeySecret: grant.access_key_secret,
  stsToken: grant.security_token,
  bucket: grant.bucket,
  secure: false,
  agent,
  timeout: 600000,
});

(async () => {
  const start = process.hrtime.bigint();
  const options = partSize ? { partSize, parallel: 1 } : {};
  await client.multipartUpload(grant.key, file, options);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`seconds=${seconds.toFixed(3)}`);
})().catch((e) => {
  console.error('ali-oss peer:', e && (e.code || e.name), e && e.message);
  process.exit(1);
});
