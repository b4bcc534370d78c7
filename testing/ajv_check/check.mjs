// Usage: node check.mjs SCHEMA.json DOCUMENTS.json
// Validates each element of the DOCUMENTS array against the schema with Ajv in its draft 2020-12
// mode and prints one JSON array of verdicts: {"valid": true} or {"valid": false, "pointer": ...}.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

const [schemaPath, documentsPath] = process.argv.slice(2);
if (!schemaPath || !documentsPath) {
  process.stderr.write("usage: node check.mjs SCHEMA.json DOCUMENTS.json\n");
  process.exit(2);
}
const schema = JSON.parse(readFileSync(schemaPath, "utf8"));
const documents = JSON.parse(readFileSync(documentsPath, "utf8"));
const validate = new Ajv2020({ strict: true, allErrors: false }).compile(schema);
const verdicts = documents.map((document) =>
  validate(document) ? { valid: true } : { valid: false, pointer: validate.errors[0].instancePath },
);
process.stdout.write(JSON.stringify(verdicts) + "\n");
