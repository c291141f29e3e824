// Checks the answers that the integration tests recorded (one JSON line each: method, target,
// status, headers, body) against docs/openapi.yaml: the route and operation each request
// reaches, the status among the operation's answers, the required headers and their values,
// the media type and the body against its schema.
//
//   node openapi-answers.mjs ../../docs/openapi.yaml ANSWERS_DIR
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import YAML from 'yaml';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const [docPath, answersDir] = process.argv.slice(2);
if (!docPath || !answersDir) {
  console.error('usage: node openapi-answers.mjs OPENAPI_YAML ANSWERS_DIR');
  process.exit(2);
}
const doc = YAML.parse(readFileSync(docPath, 'utf8'), { merge: true });

// Component schemas become one schema document; their references point into it.
const DOC_ID = 'https://openapi.invalid/doc';
const rewrite = (v) => {
  if (Array.isArray(v)) return v.map(rewrite);
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) {
      out[k] = k === '$ref' && x.startsWith('#/components/schemas/')
        ? `${DOC_ID}#/$defs/${x.slice('#/components/schemas/'.length)}`
        : rewrite(x);
    }
    return out;
  }
  return v;
};
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ $id: DOC_ID, $defs: rewrite(doc.components.schemas) });
const compiled = new Map();
const validator = (schema) => {
  const key = JSON.stringify(schema);
  if (!compiled.has(key)) compiled.set(key, ajv.compile(rewrite(schema)));
  return compiled.get(key);
};

// Follows a local reference other than a schema's.
const deref = (v) => {
  while (v && v.$ref) v = v.$ref.slice(2).split('/').reduce((o, k) => o[k.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
  return v;
};

// The path as the router sees it: percent escapes resolved byte by byte.
const decodePath = (p) => p.replace(/%([0-9a-fA-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
const isClean = (p) => {
  if (!p.startsWith('/')) return false;
  const segs = p.slice(1).split('/');
  return segs.every((s, i) => s !== '.' && s !== '..' && (s !== '' || i === segs.length - 1));
};
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// The route template a path reaches: an exact path, the /v1/latest/ subtree, else "/".
const LATEST_PATH = Object.keys(doc.paths).find((p) => p.startsWith('/v1/latest/'));
const routeOf = (path) => {
  if (doc.paths[path] && !path.includes('{')) return path;
  if (path.startsWith('/v1/latest/')) return LATEST_PATH;
  return '/';
};

// The answer described for a request: [where, response object] or an error text.
function describedAnswer(rec) {
  const rawPath = rec.target.split('?')[0];
  const path = rawPath.includes('%') ? decodePath(rawPath) : rawPath;
  if (rec.method !== 'CONNECT' && !isClean(path)) {
    const getOrHead = rec.method === 'GET' || rec.method === 'HEAD';
    const r = doc.components.responses[getOrHead ? 'CleanPathRedirect' : 'CleanPathRedirectOther'];
    return ['(unclean-path)', deref(r), 301];
  }
  const route = routeOf(path);
  const item = doc.paths[route];
  const name = rec.method.toLowerCase();
  // Methods are exact: "get" is an unlisted method, not GET.
  let op = METHODS.includes(name) && rec.method === name.toUpperCase() ? item[name] : undefined;
  const where = `${rec.method} ${route}`;
  if (!op && item['x-any-method']) op = item[item['x-any-method']];
  if (!op) {
    if (!item['x-other-methods']) return `${where}: no operation and no x-other-methods`;
    return [`${where} (other method)`, deref(item['x-other-methods']), 405];
  }
  const resp = op.responses[String(rec.status)];
  if (!resp) return `${where}: status ${rec.status} is not described (${Object.keys(op.responses).join(', ')})`;
  return [where, deref(resp), rec.status];
}

function check(rec) {
  const found = describedAnswer(rec);
  if (typeof found === 'string') return [found];
  const [where, resp, status] = found;
  const faults = [];
  if (rec.status !== status) faults.push(`status ${rec.status}, described ${status}`);
  for (const [name, h0] of Object.entries(resp.headers ?? {})) {
    const h = deref(h0);
    const value = rec.headers[name.toLowerCase()];
    if (value === undefined) {
      if (h.required) faults.push(`header ${name} missing`);
      continue;
    }
    const v = validator(h.schema);
    if (!v(value)) faults.push(`header ${name}: ${JSON.stringify(value)} ${ajv.errorsText(v.errors)}`);
  }
  const type = rec.headers['content-type'];
  if (!resp.content) {
    if (rec.body !== '') faults.push('a body where none is described');
    if (type !== undefined) faults.push(`Content-Type ${type} where no content is described`);
  } else {
    const media = Object.keys(resp.content).find((m) => m.toLowerCase() === (type ?? '').toLowerCase());
    if (!media) {
      faults.push(`Content-Type ${type}, described ${Object.keys(resp.content).join(' or ')}`);
    } else if (rec.method !== 'HEAD') {
      let body = rec.body;
      if (media.startsWith('application/json')) {
        try {
          body = JSON.parse(body);
        } catch (e) {
          faults.push(`body is not JSON: ${e.message}`);
        }
      }
      const v = validator(resp.content[media].schema ?? {});
      if (!v(body)) faults.push(`body: ${ajv.errorsText(v.errors)}`);
    }
  }
  return faults.map((f) => `${where} -> ${rec.status}: ${f}`);
}

let files;
try {
  files = readdirSync(answersDir).filter((f) => f.endsWith('.jsonl'));
} catch {
  files = [];
}
const perRoute = new Map();
const failures = [];
let total = 0;
for (const f of files) {
  for (const line of readFileSync(join(answersDir, f), 'utf8').split('\n')) {
    if (!line) continue;
    const rec = JSON.parse(line);
    total++;
    const found = describedAnswer(rec);
    const key = typeof found === 'string' ? '(undescribed)' : found[0].replace(/ \(other method\)$/, '').split(' ').pop();
    perRoute.set(key, (perRoute.get(key) ?? 0) + 1);
    for (const fault of check(rec)) failures.push(`${fault}\n    ${rec.method} ${rec.target.slice(0, 200)}\n    ${rec.body.slice(0, 300)}`);
  }
}
for (const [route, n] of [...perRoute].sort()) console.log(`${String(n).padStart(6)}  ${route}`);
console.log(`${total} recorded answers checked against ${docPath}`);
const unseen = Object.keys(doc.paths).filter((p) => !perRoute.has(p));
if (unseen.length) console.log(`routes no test reached: ${unseen.join(', ')}`);
if (total === 0) {
  console.error(`no recorded answers in ${answersDir}: run the integration tests first`);
  process.exit(1);
}
if (failures.length) {
  console.error(`${failures.length} answers do not conform:`);
  for (const f of failures.slice(0, 40)) console.error(`  ${f}`);
  process.exit(1);
}
console.log('every recorded answer conforms');
