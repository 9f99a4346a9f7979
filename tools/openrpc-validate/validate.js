// Checks OpenRPC documents against the OpenRPC meta-schema, and checks that every local "$ref"
// resolves and that method names are unique. Usage: node validate.js FILE...
// Prints one line per file; exits 1 when any file fails.
'use strict';

const fs = require('fs');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');
const { openrpcDocument } = require('@open-rpc/meta-schema');
const { jsonSchema } = require('@json-schema-tools/meta-schema');

// Both meta-schemas name their own dialect, which the validator does not know; their keywords are
// those of draft-07, which the validator checks by default. The OpenRPC one refers to the JSON
// Schema one for every "schema" member.
function withoutDialect(schema) {
  const copy = JSON.parse(JSON.stringify(schema));
  delete copy.$schema;
  return copy;
}
const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
// It is referred to both with and without the trailing slash.
for (const id of ['https://meta.json-schema.tools/', 'https://meta.json-schema.tools']) {
  const copy = withoutDialect(jsonSchema);
  delete copy.$id;
  ajv.addSchema(copy, id);
}
const validate = ajv.compile(withoutDialect(openrpcDocument));

function resolvePointer(doc, ref) {
  let node = doc;
  for (const raw of ref.slice(2).split('/')) {
    const key = raw.replace(/~1/g, '/').replace(/~0/g, '~');
    if (node === null || typeof node !== 'object' || !(key in node)) return undefined;
    node = node[key];
  }
  return node;
}

function unresolvedRefs(doc) {
  const missing = [];
  const walk = (node) => {
    if (Array.isArray(node)) return node.forEach(walk);
    if (node === null || typeof node !== 'object') return;
    for (const [key, value] of Object.entries(node)) {
      if (key === '$ref' && typeof value === 'string' && value.startsWith('#/')) {
        if (resolvePointer(doc, value) === undefined) missing.push(value);
      } else {
        walk(value);
      }
    }
  };
  walk(doc);
  return missing;
}

let failed = false;
for (const file of process.argv.slice(2)) {
  const problems = [];
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    problems.push('not JSON: ' + e.message);
  }
  if (doc !== undefined) {
    if (!validate(doc)) {
      for (const error of validate.errors) problems.push(`${error.instancePath || '/'} ${error.message}`);
    }
    for (const ref of unresolvedRefs(doc)) problems.push('unresolved $ref ' + ref);
    const names = (doc.methods || []).map((m) => m.name);
    const duplicates = names.filter((name, i) => names.indexOf(name) !== i);
    for (const name of duplicates) problems.push('duplicate method ' + name);
  }
  if (problems.length > 0) {
    failed = true;
    console.log(`${file}: INVALID`);
    for (const problem of problems) console.log('  ' + problem);
  } else {
    console.log(`${file}: valid OpenRPC ${doc.openrpc}, ${doc.methods.length} methods`);
  }
}
process.exit(failed ? 1 : 0);
