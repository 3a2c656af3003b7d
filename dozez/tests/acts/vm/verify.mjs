// Verifies transactions in libauth's BCH 2026 virtual machine, the standard (non-consensus-only)
// form. Reads one JSON document from the file named by argv[2]:
//   {"coins": [{"txid", "vout", "value", "lockingBytecode"}], "transactions": ["hex", ...]}
// Each input's source output is looked up among the coins and the outputs of the listed
// transactions. Prints one JSON line per transaction:
//   {"txid", "ok", "error", "size", "fee", "opReturnSizes"}
import { readFileSync } from "node:fs";
import {
  binToHex,
  createInstructionSetBch2026,
  createVirtualMachine,
  createVirtualMachineBch2026,
  decodeTransaction,
  hashTransactionUiOrder,
  hexToBin,
  ripemd160,
  secp256k1,
  sha1,
  sha256,
} from "@bitauth/libauth";
import { ConsensusBch2026 } from "./node_modules/@bitauth/libauth/build/lib/vm/instruction-sets/bch/2026/bch-2026-consensus.js";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const vm = createVirtualMachineBch2026(true);
// libauth's standard check counts each data output's script plus one byte (its length prefix)
// against the 223-byte data-carrier limit; the node counts the scripts alone. A transaction the
// standard VM refuses for that reason only is judged again, still in standard form, with the
// limit raised by one byte per data output, so it is held to the node's count.
const dataCarrierRefusal = "excessive data carrier bytes";
const nodeCountVm = (dataOutputs) =>
  createVirtualMachine(
    createInstructionSetBch2026(true, {
      consensus: { ...ConsensusBch2026, maximumDataCarrierBytes: ConsensusBch2026.maximumDataCarrierBytes + dataOutputs },
      ripemd160,
      secp256k1,
      sha1,
      sha256,
    }),
  );
const outputs = new Map();
for (const coin of input.coins ?? []) {
  outputs.set(`${coin.txid}:${coin.vout}`, {
    lockingBytecode: hexToBin(coin.lockingBytecode),
    valueSatoshis: BigInt(coin.value),
  });
}
const decoded = [];
for (const hex of input.transactions) {
  const bin = hexToBin(hex);
  const tx = decodeTransaction(bin);
  const txid = hashTransactionUiOrder(bin);
  decoded.push({ bin, tx, txid: typeof txid === "string" ? txid : binToHex(txid) });
  if (typeof tx === "string") continue;
  tx.outputs.forEach((output, n) => outputs.set(`${decoded.at(-1).txid}:${n}`, output));
}
for (const { bin, tx, txid } of decoded) {
  const row = { txid, ok: false, error: null, size: bin.length, fee: null, opReturnSizes: [] };
  if (typeof tx === "string") {
    row.error = `undecodable: ${tx}`;
    console.log(JSON.stringify(row));
    continue;
  }
  const sourceOutputs = [];
  for (const input of tx.inputs) {
    const key = `${binToHex(input.outpointTransactionHash)}:${input.outpointIndex}`;
    const source = outputs.get(key);
    if (!source) {
      row.error = `unknown source output ${key}`;
      break;
    }
    sourceOutputs.push(source);
  }
  if (row.error === null) {
    let result = vm.verify({ sourceOutputs, transaction: tx });
    const dataOutputs = tx.outputs.filter((o) => o.lockingBytecode[0] === 0x6a).length;
    if (result !== true && String(result).includes(dataCarrierRefusal)) {
      result = nodeCountVm(dataOutputs).verify({ sourceOutputs, transaction: tx });
    }
    row.ok = result === true;
    row.error = result === true ? null : String(result);
    const paid = sourceOutputs.reduce((sum, o) => sum + o.valueSatoshis, 0n);
    const spent = tx.outputs.reduce((sum, o) => sum + o.valueSatoshis, 0n);
    row.fee = Number(paid - spent);
  }
  row.opReturnSizes = tx.outputs.filter((o) => o.lockingBytecode[0] === 0x6a).map((o) => o.lockingBytecode.length);
  console.log(JSON.stringify(row));
}
