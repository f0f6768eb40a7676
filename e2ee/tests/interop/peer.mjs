// An independent MLS implementation (ts-mls) as a peer for the interop tests. It reads one
// command a line on stdin and answers one line on stdout: "ok" and values, or "err" and a text.
// Byte strings travel as lower-case hex ("-" for none). Every member it plays has a name.
//
//   kp NAME IDENTITY_HEX             -> ok KEY_PACKAGE        (bare KeyPackage; the member waits for a Welcome)
//   create NAME IDENTITY_HEX GROUP   -> ok                    (a new group with NAME alone in it)
//   join NAME WELCOME                -> ok EPOCH              (WELCOME: an MLSMessage)
//   add NAME KEY_PACKAGE             -> ok COMMIT WELCOME     (both MLSMessages)
//   remove NAME LEAF                 -> ok COMMIT
//   update NAME                      -> ok COMMIT             (an empty commit; it carries a path)
//   process NAME MESSAGE             -> ok commit EPOCH | ok removed | ok app PLAINTEXT
//   send NAME PLAINTEXT              -> ok MESSAGE
//   export NAME LABEL_HEX LENGTH     -> ok SECRET             (MLS-Exporter with an empty context)
//   epoch NAME                       -> ok EPOCH
import * as mls from "ts-mls";
import { createInterface } from "node:readline";

const impl = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"));
const members = new Map(); // name -> { publicPackage, privatePackage, state }

const hex = (bytes) => (bytes === undefined ? "-" : Buffer.from(bytes).toString("hex"));
const unhex = (text) => new Uint8Array(Buffer.from(text === "-" ? "" : text, "hex"));
const message = (m) => hex(mls.encodeMlsMessage({ version: "mls10", ...m }));

function decodeMessage(bytes) {
  const decoded = mls.decodeMlsMessage(bytes, 0);
  if (decoded === undefined || decoded[1] !== bytes.length) throw new Error("undecodable MLSMessage");
  return decoded[0];
}

// A bare KeyPackage is an MLSMessage without its version and wire format.
function decodeKeyPackage(bytes) {
  const m = decodeMessage(new Uint8Array([0, 1, 0, 5, ...bytes]));
  return m.keyPackage;
}

function member(name) {
  const m = members.get(name);
  if (m === undefined) throw new Error(`unknown member ${name}`);
  return m;
}

async function newMember(name, identity) {
  const credential = { credentialType: "basic", identity: unhex(identity) };
  const kp = await mls.generateKeyPackage(credential, mls.defaultCapabilities(), mls.defaultLifetime, [], impl);
  const m = { publicPackage: kp.publicPackage, privatePackage: kp.privatePackage, state: undefined };
  members.set(name, m);
  return m;
}

async function commit(m, extraProposals) {
  const out = await mls.createCommit({ state: m.state, cipherSuite: impl }, { extraProposals, ratchetTreeExtension: true });
  m.state = out.newState;
  return out;
}

const commands = {
  async kp(name, identity) {
    const m = await newMember(name, identity);
    return [message({ wireformat: "mls_key_package", keyPackage: m.publicPackage }).slice(8)];
  },
  async create(name, identity, group) {
    const m = await newMember(name, identity);
    m.state = await mls.createGroup(unhex(group), m.publicPackage, m.privatePackage, [], impl);
    return [];
  },
  async join(name, welcome) {
    const m = member(name);
    const w = decodeMessage(unhex(welcome));
    if (w.wireformat !== "mls_welcome") throw new Error("not a Welcome");
    m.state = await mls.joinGroup(w.welcome, m.publicPackage, m.privatePackage, mls.emptyPskIndex, impl);
    return [m.state.groupContext.epoch.toString()];
  },
  async add(name, keyPackage) {
    const out = await commit(member(name), [{ proposalType: "add", add: { keyPackage: decodeKeyPackage(unhex(keyPackage)) } }]);
    return [hex(mls.encodeMlsMessage(out.commit)), message({ wireformat: "mls_welcome", welcome: out.welcome })];
  },
  async remove(name, leaf) {
    const out = await commit(member(name), [{ proposalType: "remove", remove: { removed: Number(leaf) } }]);
    return [hex(mls.encodeMlsMessage(out.commit))];
  },
  async update(name) {
    const out = await commit(member(name), []);
    return [hex(mls.encodeMlsMessage(out.commit))];
  },
  async process(name, bytes) {
    const m = member(name);
    const msg = decodeMessage(unhex(bytes));
    const out = await mls.processMessage(msg, m.state, mls.emptyPskIndex, mls.acceptAll, impl);
    m.state = out.newState;
    if (out.kind === "applicationMessage") return ["app", hex(out.message)];
    if (m.state.groupActiveState.kind === "removedFromGroup") return ["removed"];
    return ["commit", m.state.groupContext.epoch.toString()];
  },
  async send(name, plaintext) {
    const m = member(name);
    const out = await mls.createApplicationMessage(m.state, unhex(plaintext), impl);
    m.state = out.newState;
    return [message({ wireformat: "mls_private_message", privateMessage: out.privateMessage })];
  },
  async export(name, label, length) {
    const secret = await mls.mlsExporter(member(name).state.keySchedule.exporterSecret,
      Buffer.from(unhex(label)).toString("latin1"), new Uint8Array(), Number(length), impl);
    return [hex(secret)];
  },
  async epoch(name) {
    return [member(name).state.groupContext.epoch.toString()];
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [op, ...args] = line.trim().split(/\s+/);
  try {
    const run = commands[op];
    if (run === undefined) throw new Error(`unknown command ${op}`);
    const values = await run(...args);
    process.stdout.write(["ok", ...values].join(" ") + "\n");
  } catch (e) {
    process.stdout.write(`err ${String(e?.message ?? e).replace(/\s+/g, " ")}\n`);
  }
}
