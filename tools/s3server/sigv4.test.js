'use strict';
// The signature check against the examples AWS publishes for S3 requests
// signed with Signature Version 4 (access key AKIAIOSFODNN7EXAMPLE, region
// us-east-1, 24 May 2013), and against requests that must be refused.

const test = require('node:test');
const assert = require('node:assert');
const { verify } = require('./sigv4');

const KEY = 'AKIAIOSFODNN7EXAMPLE';
const SECRET = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY';
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const options = { secretFor: id => (id === KEY ? SECRET : undefined), region: 'us-east-1', now: null };

function authorization(signedHeaders, signature) {
  return `AWS4-HMAC-SHA256 Credential=${KEY}/20130524/us-east-1/s3/aws4_request,SignedHeaders=${signedHeaders},Signature=${signature}`;
}

// Header values as the examples write them, trailing blanks included.
const examples = {
  getObject: {
    method: 'GET',
    url: '/test.txt',
    rawHeaders: [
      'Host', 'examplebucket.s3.amazonaws.com',
      'Authorization', authorization('host;range;x-amz-content-sha256;x-amz-date', 'f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41'),
      'Range', 'bytes=0-9 ',
      'x-amz-content-sha256', EMPTY_SHA256,
      'x-amz-date', '20130524T000000Z ',
    ],
  },
  putObject: {
    method: 'PUT',
    url: '/test$file.text',
    rawHeaders: [
      'Host', 'examplebucket.s3.amazonaws.com',
      'Date', 'Fri, 24 May 2013 00:00:00 GMT',
      'Authorization', authorization('date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class', '98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd'),
      'x-amz-date', '20130524T000000Z ',
      'x-amz-storage-class', 'REDUCED_REDUNDANCY',
      'x-amz-content-sha256', '44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072',
    ],
  },
  getLifecycle: {
    method: 'GET',
    url: '/?lifecycle',
    rawHeaders: [
      'Host', 'examplebucket.s3.amazonaws.com',
      'Authorization', authorization('host;x-amz-content-sha256;x-amz-date', 'fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543'),
      'x-amz-date', '20130524T000000Z ',
      'x-amz-content-sha256', EMPTY_SHA256,
    ],
  },
  listObjects: {
    method: 'GET',
    url: '/?max-keys=2&prefix=J',
    rawHeaders: [
      'Host', 'examplebucket.s3.amazonaws.com',
      'Authorization', authorization('host;x-amz-content-sha256;x-amz-date', '34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7'),
      'x-amz-date', '20130524T000000Z ',
      'x-amz-content-sha256', EMPTY_SHA256,
    ],
  },
};

function withHeader(request, name, value) {
  const rawHeaders = [...request.rawHeaders];
  const at = rawHeaders.findIndex((h, i) => i % 2 === 0 && h.toLowerCase() === name.toLowerCase());
  if (at >= 0) rawHeaders[at + 1] = value;
  else rawHeaders.push(name, value);
  return { ...request, rawHeaders };
}

test('every published example is accepted', () => {
  for (const [name, request] of Object.entries(examples)) {
    const result = verify(request, options);
    assert.strictEqual(result.ok, true, `${name}: ${result.code} ${JSON.stringify(result.detail)}`);
  }
});

test('the published canonical request is the one computed', () => {
  const wrong = verify(withHeader(examples.putObject, 'x-amz-storage-class', 'STANDARD'), options);
  assert.strictEqual(wrong.code, 'SignatureDoesNotMatch');
  assert.strictEqual(
    wrong.detail.CanonicalRequest,
    [
      'PUT',
      '/test%24file.text',
      '',
      'date:Fri, 24 May 2013 00:00:00 GMT',
      'host:examplebucket.s3.amazonaws.com',
      'x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072',
      'x-amz-date:20130524T000000Z',
      'x-amz-storage-class:STANDARD',
      '',
      'date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class',
      '44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072',
    ].join('\n'),
  );
});

test('a request that differs from what was signed is refused', () => {
  const cases = [
    ['another secret', examples.getObject, { ...options, secretFor: () => SECRET.replace('K7', 'K8') }, 'SignatureDoesNotMatch'],
    ['another path', { ...examples.getObject, url: '/test.txt2' }, options, 'SignatureDoesNotMatch'],
    ['a path written differently', { ...examples.putObject, url: '/test%24file%2Etext' }, options, 'ok'],
    ['another query value', { ...examples.listObjects, url: '/?max-keys=3&prefix=J' }, options, 'SignatureDoesNotMatch'],
    ['the query in another order', { ...examples.listObjects, url: '/?prefix=J&max-keys=2' }, options, 'ok'],
    ['another range', withHeader(examples.getObject, 'Range', 'bytes=0-10'), options, 'SignatureDoesNotMatch'],
    ['an unsigned x-amz header', withHeader(examples.getObject, 'x-amz-meta-note', 'x'), options, 'AccessDenied'],
    ['an unknown key', examples.getObject, { ...options, secretFor: () => undefined }, 'InvalidAccessKeyId'],
    ['another region', examples.getObject, { ...options, region: 'eu-west-1' }, 'AuthorizationHeaderMalformed'],
    ['a stale request', examples.getObject, { ...options, now: Date.UTC(2013, 4, 24, 0, 16) }, 'RequestTimeTooSkewed'],
    ['no authorization', withHeader(examples.getObject, 'Authorization', ''), options, 'AccessDenied'],
  ];
  for (const [name, request, opts, expected] of cases) {
    const result = verify(request, opts);
    assert.strictEqual(result.ok ? 'ok' : result.code, expected, name);
  }
});

test('a path or query written raw where the canonical form encodes is refused', () => {
  // Signed as if the raw text were canonical: "," in the path, "/" in a value.
  const crypto = require('crypto');
  const sign = (method, canonicalPath, canonicalQuery, url) => {
    const amzDate = '20130524T000000Z';
    const canonical = [method, canonicalPath, canonicalQuery, 'host:h\nx-amz-content-sha256:' + EMPTY_SHA256 + '\nx-amz-date:' + amzDate + '\n',
      'host;x-amz-content-sha256;x-amz-date', EMPTY_SHA256].join('\n');
    const hmac = (k, d) => crypto.createHmac('sha256', k).update(d).digest();
    const key = hmac(hmac(hmac(hmac('AWS4' + SECRET, '20130524'), 'us-east-1'), 's3'), 'aws4_request');
    const sts = ['AWS4-HMAC-SHA256', amzDate, '20130524/us-east-1/s3/aws4_request',
      crypto.createHash('sha256').update(canonical).digest('hex')].join('\n');
    return {
      method, url,
      rawHeaders: ['Host', 'h', 'x-amz-content-sha256', EMPTY_SHA256, 'x-amz-date', amzDate,
        'Authorization', authorization('host;x-amz-content-sha256;x-amz-date', hmac(key, sts).toString('hex'))],
    };
  };
  assert.strictEqual(verify(sign('GET', '/b/127.0.0.1,1433/x', '', '/b/127.0.0.1,1433/x'), options).code, 'SignatureDoesNotMatch');
  assert.strictEqual(verify(sign('GET', '/b/127.0.0.1%2C1433/x', '', '/b/127.0.0.1%2C1433/x'), options).ok, true);
  assert.strictEqual(verify(sign('GET', '/b', 'prefix=a/b/', '/b?prefix=a/b/'), options).code, 'SignatureDoesNotMatch');
  assert.strictEqual(verify(sign('GET', '/b', 'prefix=a%2Fb%2F', '/b?prefix=a%2Fb%2F'), options).ok, true);
});
