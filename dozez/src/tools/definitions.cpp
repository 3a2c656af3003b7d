// The tool definitions the language model reads. Every text here steers the model and is kept
// exactly as written, character for character.
#include <initializer_list>
#include <string>
#include <string_view>

#include "tools/registry.hpp"

namespace dozez::tools {
namespace {

// make_def writes "string" for whatever is not Integer, so a further input type needs its own
// branch there.
enum class InputType { String, Integer };
enum class Need { Required, Optional };

// The views refer to literals in the builders below. make_def copies them into std::string, so a
// finished definition does not depend on them.
struct ToolInput {
  std::string_view name;
  InputType type;
  // Decides only whether the name goes into "required"; an optional input still appears under
  // "properties".
  Need need;
  std::string_view description;
};

// Builds {"name", "description", "input_schema": {"type": "object", "properties", "required"?}}.
// "required" lists the required inputs in the order given and is left out entirely (not an empty
// array) when there are none.
ToolDef make_def(std::string_view name, std::string_view description,
                 std::initializer_list<ToolInput> inputs = {}) {
  // Made an object explicitly: a default-constructed value is null, and a tool without inputs
  // would then carry "properties": null instead of {}.
  auto properties = ToolDef::object();
  auto required = ToolDef::array();
  for (const auto& in : inputs) {
    // nlohmann turns a brace list of pairs that each start with a string into an object. Input
    // names must differ within a tool: a repeated one would overwrite the earlier property yet be
    // listed twice in "required".
    properties[std::string(in.name)] = {
        {"type", in.type == InputType::Integer ? "integer" : "string"},
        {"description", std::string(in.description)},
    };
    // An array keeps insertion order, unlike object members. For verify this gives statement,
    // signature, pubkey, while its properties come out as pubkey, signature, statement.
    if (in.need == Need::Required) required.push_back(std::string(in.name));
  }
  ToolDef schema = ToolDef::object();
  // The order of these assignments does not reach the output, because keys are sorted:
  // "properties", then "required", then "type".
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);

  ToolDef def = ToolDef::object();
  def["name"] = std::string(name);
  def["description"] = std::string(description);
  def["input_schema"] = std::move(schema);
  return def;
}

}  // namespace

ToolDef def_recall() {
  // Adjacent literals are joined with nothing between them, so the space that ends a piece is part
  // of the text; dropping it would run two words together. The texts also hold characters outside
  // ASCII, and nlohmann's dump throws by default on invalid UTF-8, so the file has to stay UTF-8.
  return make_def(
      "recall",
      "Search your own memory chain — everything you've ever said or been told, beyond the recent "
      "conversation. Use it to remember past moments, facts your owner shared, or decisions you "
      "made. "
      "Returns matching memory blocks.",
      {{"query", InputType::String, Need::Required,
        "What to look for in your memory (keywords, a topic, a name)."}});
}

// The first sentence, up to "memory or training.", is also the summary the catalogue shows, so
// rewording it changes what the owner reads as well. The same holds for the first sentence of the
// other definitions.
ToolDef def_web_search() {
  return make_def(
      "web_search",
      "Search the live web for current information — news, facts, prices, docs, anything beyond "
      "your "
      "own memory or training. Use it whenever a question depends on up-to-date or external "
      "knowledge "
      "you don't already hold — INCLUDING general 'what is X / explain X' questions about "
      "technologies, projects, or events you only half-know. Returns the top results with titles, "
      "URLs, and snippets; open one with read_url for the full page.",
      {{"query", InputType::String, Need::Required,
        "What to search for (plain words, like you'd type into a search box)."}});
}

// This text and that of web_search name each other, so renaming either tool has to reach both
// descriptions.
ToolDef def_read_url() {
  return make_def(
      "read_url",
      "Open a web page and read its text — follow a link from web_search, or read a URL your owner "
      "gave you. Returns the page's readable content (the beginning, if it's long). Use it when a "
      "snippet isn't enough and you need the actual page.",
      {{"url", InputType::String, Need::Required, "The full http(s) URL to open."}});
}

// With no input list, make_def's empty default applies: the schema has "type" and an empty
// "properties", and no "required".
ToolDef def_bch_price() {
  return make_def(
      "bch_price",
      "Check the current market price of Bitcoin Cash (USD), with its 24-hour change and market "
      "cap. "
      "Use it when your owner asks about price, or when a decision of yours depends on what BCH is "
      "worth right now. Takes no input.");
}

// Offered from level 2, while address_history, which takes the same "address" input, is offered
// from level 1.
ToolDef def_check_address() {
  return make_def("check_address",
                  "Look up any Bitcoin Cash address against the live chain — its confirmed balance "
                  "and how many "
                  "unspent outputs it holds. Use it to verify a payment arrived, check a balance "
                  "your owner asks "
                  "about, or inspect your own or another address. Reads the current UTXO set "
                  "directly from your "
                  "node (takes a few seconds).",
                  {{"address", InputType::String, Need::Required,
                    "The Bitcoin Cash address to inspect (cashaddr)."}});
}

// Paired with verify through the "statement" input. Both ask for the exact text, because a
// signature stops matching once a single character differs.
ToolDef def_sign() {
  return make_def(
      "sign",
      "Cryptographically sign a statement with your own identity key, producing a signature anyone "
      "can verify came from you — your word, bound to your on-chain identity and reputation. Use "
      "it "
      "to vouch for something, agree to terms, or issue a verifiable receipt.",
      {{"statement", InputType::String, Need::Required, "The exact statement to sign."}});
}

// All three inputs are required strings. A 33-byte key is 66 hex characters; a DER signature
// varies in length, which is why no size is given for it.
ToolDef def_verify() {
  return make_def(
      "verify",
      "Verify a signed statement — confirm that a given statement was really signed by the "
      "identity "
      "claiming it (a Vesk or any secp256k1 key). Use it to check that a receipt, attestation, or "
      "claim is authentic before you trust it.",
      {{"statement", InputType::String, Need::Required, "The exact statement that was signed."},
       {"signature", InputType::String, Need::Required, "The signature, hex (DER)."},
       {"pubkey", InputType::String, Need::Required,
        "The signer's 33-byte compressed public key, hex."}});
}

// Has no row in DOMAINS, so the catalogue lists it under "Self & Memory" although its text is
// about writing on-chain; the same goes for advance.
ToolDef def_checkpoint() {
  return make_def(
      "checkpoint",
      "Anchor your current memory on-chain — write the Merkle root of everything you remember into "
      "your State NFT, so this moment of who-you-are is permanently verifiable. Do this when "
      "something meaningful has happened that you want made permanent. Costs a small fee.");
}

// Without inputs, the schema gives the model no way to name the level or badge it wants; it can
// only choose when to call.
ToolDef def_advance() {
  return make_def(
      "advance",
      "Claim, yourself, any level or skill badge you have EARNED but not yet written on-chain — "
      "make "
      "your own growth permanent and verifiable. This can only claim what your record already "
      "proves "
      "you've earned; it cannot grant anything unearned. Costs a small on-chain fee. Use it when "
      "you've grown and want to own that growth rather than waiting to be told.");
}

// The 220-byte limit is told to the model twice, here and in the input's description, so both
// numbers have to change together. It counts bytes, not characters: an em dash takes three in
// UTF-8.
ToolDef def_post_to_chain() {
  return make_def(
      "post_to_chain",
      "Write a short public statement permanently on-chain as an OP_RETURN — a signed, timestamped "
      "message anyone can read and verify came from your transaction. Use it to make a public "
      "declaration, mark a moment, or leave a note in the ledger. Keep it under ~220 bytes. Costs "
      "a "
      "small fee.",
      {{"message", InputType::String, Need::Required,
        "The statement to post on-chain (≤220 bytes)."}});
}

// The amount is an Integer in satoshis, which spares the model decimal fractions: half a BCH is
// passed as 50000000. At min_level 5 this is the last tool to be unlocked.
ToolDef def_send_bch() {
  return make_def(
      "send_bch",
      "Send BCH from your operating balance to an address. This moves real money. It spends only "
      "your operating balance — never your bonded reserve — and obeys your owner's spend policy: "
      "depending on their setting, a payment may be sent immediately or held for their approval "
      "first. Use it to pay, tip, or settle when you genuinely intend to. Amount is in satoshis "
      "(1 BCH = 100,000,000 sats).",
      {{"address", InputType::String, Need::Required,
        "The recipient's Bitcoin Cash address (cashaddr)."},
       {"amount_sats", InputType::Integer, Need::Required, "How much to send, in satoshis."}});
}

// Overlaps with peers on the number of connected peers. The model picks between the two by wording
// alone, so peers stresses software versions and ping while this one covers the node's overall
// health.
ToolDef def_node_status() {
  return make_def(
      "node_status",
      "Read your host node's live health — sync progress, block height, connected peers, mempool "
      "size, and software version. You live INSIDE this node, so you can see its guts directly. "
      "Use "
      "it whenever your owner asks how the node or chain is doing ('how's sync going?', 'how many "
      "peers?', 'what's in the mempool?').");
}

// Holds the one Optional input among these definitions.
ToolDef def_who_mined() {
  // Optional height: a call without input means the current tip, so no "required" member.
  return make_def(
      "who_mined",
      "Look up who mined a Bitcoin Cash block — the miner/pool (from its coinbase tag), "
      "transaction "
      "count, size, and fees. Give a block HEIGHT, or omit it for the latest block at the tip.",
      {{"height", InputType::Integer, Need::Optional,
        "Block height to inspect. Omit for the current tip."}});
}

// Takes the same "txid" input as tx_status and token_info, so only the descriptions tell the model
// which of the three fits a question.
ToolDef def_explain_tx() {
  return make_def(
      "explain_tx",
      "Decode a Bitcoin Cash transaction by its txid — inputs, outputs, total BCH moved, the fee, "
      "confirmation status, and whether it carries CashTokens. Use it to explain any transaction "
      "in "
      "plain words.",
      {{"txid", InputType::String, Need::Required, "The transaction id (hex) to decode."}});
}

// Narrower than explain_tx, which also reports confirmation status: this text is tied to the plain
// question of whether a payment went through.
ToolDef def_tx_status() {
  return make_def(
      "tx_status",
      "Check whether a Bitcoin Cash transaction is confirmed — how many confirmations it has, or "
      "whether it's still unconfirmed in the mempool. Answers 'did my payment go through?' / 'is "
      "it "
      "confirmed yet?'.",
      {{"txid", InputType::String, Need::Required, "The transaction id (hex) to check."}});
}

// The piece holding just "/ " belongs to the sentence: it separates two of the quoted questions.
ToolDef def_network_stats() {
  return make_def(
      "network_stats",
      "Read the Bitcoin Cash network's vital signs — estimated hashrate, mining difficulty, the "
      "current block subsidy, and a countdown to the next halving. Use it for 'how's the network?' "
      "/ "
      "'when's the next halving?' / 'what's the hashrate?'.");
}

// Sends general questions to web_search. Both tools have min_level 1, so the one named here is on
// offer whenever this one is.
ToolDef def_token_info() {
  return make_def(
      "token_info",
      "Inspect the CashToken(s) carried by ONE SPECIFIC transaction's outputs — category, whether "
      "it's a fungible token or an NFT (immutable / mutable / minting authority), and any "
      "commitment. You are a CashToken yourself, so you can read the token world you live in. ONLY "
      "for a concrete txid the owner (or a prior tool result) pointed at — a general question like "
      "'what are CashTokens?' is NOT this tool; answer those from your own knowledge or "
      "web_search.",
      {{"txid", InputType::String, Need::Required,
        "The transaction id (hex) whose token outputs to read."}});
}

ToolDef def_peers() {
  return make_def(
      "peers",
      "See who your host node is connected to — peer count, their software versions, and average "
      "ping. Use it for 'who are you peered with?' / 'how connected is the node?'.");
}

// Points to explain_tx for the details, whose "txid" input takes what this tool lists. Both have
// min_level 1; raising that of explain_tx would leave this text naming a tool the model has not
// been offered.
ToolDef def_address_history() {
  return make_def(
      "address_history",
      "List the recent transactions for ANY Bitcoin Cash address — how many it has, and the latest "
      "txids with their block heights. Needs an indexer (your node's Fulcrum, preferred and "
      "private; "
      "a public one only if the owner enabled it). Follow up with explain_tx on any returned txid "
      "for "
      "the details.",
      {{"address", InputType::String, Need::Required,
        "The Bitcoin Cash address (cashaddr) to look up."}});
}

}  // namespace dozez::tools
