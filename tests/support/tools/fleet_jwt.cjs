// Makes the keys and signed JWTs of a hub run in operator mode, with the
// NATS project's own jwt and nkeys packages (NODE_PATH names their folder).
//
//   node fleet_jwt.cjs account <dir> <publish,...> <subscribe,...>
//     An operator and the fleet's account, whose scoped signing key gives
//     every user it signs the permissions its template lists ({{name()}}
//     stands for the user's name), on leaf connections only (where the
//     server holds scoped users to that). Writes <dir>/operator.jwt,
//     <dir>/account.jwt, <dir>/account.pub and the seeds of the account
//     (<dir>/account.seed) and of its signing key (<dir>/signer.seed).
//   node fleet_jwt.cjs user <dir> <name> <out.creds>
//     A user of that account, signed by its scoped key: a credentials file
//     (the user's JWT and seed) as a node's leaf reads it.
//   node fleet_jwt.cjs plain-user <dir> <name> <out.creds>
//     A user signed by the account's own key, without limits (the cloud's).
"use strict";
const fs = require("fs");
const path = require("path");
const jwt = require("nats-jwt");
const nkeys = require("nkeys.js");

const text = (bytes) => new TextDecoder().decode(bytes);
const write = (file, content, mode) => fs.writeFileSync(file, content, { mode: mode ?? 0o600 });
const list = (arg) => (arg ? arg.split(",").filter((s) => s.length > 0) : []);

async function account(dir, publish, subscribe) {
  const operator = nkeys.createOperator();
  const acct = nkeys.createAccount();
  const signer = nkeys.createAccount();
  const scoped = jwt.newScopedSigner(signer, "fleet-node", {
    pub: { allow: publish },
    sub: { allow: subscribe },
    allowed_connection_types: ["LEAFNODE"],
  });
  const operatorJwt = await jwt.encodeOperator("fleet-operator", operator);
  // No limits on the account: an account JWT without them would admit no
  // connection at all.
  const limits = { subs: -1, data: -1, payload: -1, imports: -1, exports: -1, wildcards: true, conn: -1, leaf: -1 };
  const accountJwt = await jwt.encodeAccount("FLEET", acct, { limits, signing_keys: [scoped] }, { signer: operator });
  write(path.join(dir, "operator.jwt"), operatorJwt);
  write(path.join(dir, "account.jwt"), accountJwt);
  write(path.join(dir, "account.pub"), acct.getPublicKey());
  write(path.join(dir, "account.seed"), text(acct.getSeed()));
  write(path.join(dir, "signer.seed"), text(signer.getSeed()));
}

async function user(dir, name, out, scoped) {
  const read = (file) => fs.readFileSync(path.join(dir, file), "utf8").trim();
  const seed = (file) => nkeys.fromSeed(new TextEncoder().encode(read(file)));
  const ukp = nkeys.createUser();
  // A user signed by the scoped key carries no permissions of its own: the
  // key's template gives them, with the user's name put in.
  const token = scoped
    ? await jwt.encodeUser(name, ukp, read("account.pub"), {}, { signer: seed("signer.seed"), scopedUser: true })
    : await jwt.encodeUser(name, ukp, seed("account.seed"), {});
  write(out, text(jwt.fmtCreds(token, ukp)));
}

async function main() {
  const [what, dir, ...rest] = process.argv.slice(2);
  if (what === "account") return account(dir, list(rest[0]), list(rest[1]));
  if (what === "user") return user(dir, rest[0], rest[1], true);
  if (what === "plain-user") return user(dir, rest[0], rest[1], false);
  throw new Error("usage: fleet_jwt.cjs account|user|plain-user <dir> ...");
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
