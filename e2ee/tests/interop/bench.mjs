// ts-mls doing what the C++ benchmark measures, for a figure beside ours from the same run: in a
// group of N members, decode and validate one new member's key package and make the commit that
// adds it with its Welcome (ratchet tree included), both encoded. One command a line on stdin:
//
//   add N ITERATIONS  -> ok MEDIAN_MS
//
// Times are CPU time of the whole process (user and system, Node's worker threads included, where
// WebCrypto does its work), so the load of a shared machine does not inflate them; the C++ side
// counts its thread's CPU time the same way.
import * as mls from "ts-mls";
import { createInterface } from "node:readline";

const cpuMs = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
};

const impl = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"));
const encoder = new TextEncoder();

async function keyPackage(user) {
  const credential = { credentialType: "basic", identity: encoder.encode(String(user)) };
  return mls.generateKeyPackage(credential, mls.defaultCapabilities(), mls.defaultLifetime, [], impl);
}

// A group of n members made the way the C++ side makes it: one commit adds everyone.
async function groupOf(n) {
  const creator = await keyPackage(1);
  let state = await mls.createGroup(encoder.encode("bench"), creator.publicPackage, creator.privatePackage, [], impl);
  const adds = [];
  for (let i = 2; i <= n; ++i) adds.push({ proposalType: "add", add: { keyPackage: (await keyPackage(i)).publicPackage } });
  if (adds.length > 0) state = (await mls.createCommit({ state, cipherSuite: impl }, { extraProposals: adds, ratchetTreeExtension: true })).newState;
  return state;
}

async function addOne(n, iterations) {
  const state = await groupOf(n);
  const joiner = await keyPackage(n + 1);
  const bytes = mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_key_package", keyPackage: joiner.publicPackage });
  const times = [];
  for (let i = 0; i < iterations; ++i) {
    const start = cpuMs();
    const kp = mls.decodeMlsMessage(bytes, 0)[0].keyPackage;
    const out = await mls.createCommit({ state, cipherSuite: impl },
      { extraProposals: [{ proposalType: "add", add: { keyPackage: kp } }], ratchetTreeExtension: true });
    mls.encodeMlsMessage(out.commit);
    mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_welcome", welcome: out.welcome });
    times.push(cpuMs() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

for await (const line of createInterface({ input: process.stdin })) {
  const [op, n, iterations] = line.trim().split(/\s+/);
  try {
    if (op !== "add") throw new Error(`unknown command ${op}`);
    process.stdout.write(`ok ${(await addOne(Number(n), Number(iterations))).toFixed(3)}\n`);
  } catch (e) {
    process.stdout.write(`err ${String(e?.message ?? e).replace(/\s+/g, " ")}\n`);
  }
}
