// Writes the seed corpora under fuzz/corpus/<target>/ from the tests' own fixtures: the
// transaction and token-prefix vectors of vesk-core/tests/data, the texts the unit tests read,
// the model fakes' stream bodies, memory entries, keystore files and release manifests made with
// the fixed fuzz keys, ZIP archives, and short clips in the audio formats libsndfile writes. Run
// by hand after a fixture changes:
//   cmake --build build --target fuzz_make_seeds && build/fuzz/fuzz_make_seeds fuzz/corpus
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_ollama.hpp"
#include "fakes/model_server.hpp"
#include "audio.hpp"
#include "support/fixed_keys.hpp"
#include "support/scratch.hpp"
#include "support/zip_build.hpp"
#include "update/manifest.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/keystore.hpp"
#include "vesk/memory.hpp"
#include "vesk/tx.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::Bytes;

fs::path g_out;

void put(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  put(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The whitespace-separated words of each line that is not a comment.
std::vector<std::vector<std::string>> fixture_rows(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

void transactions(const fs::path& data) {
  int n = 0;
  for (const char* file : {"mainnet_tx.txt", "token_tx.txt", "covenant_golden.txt"}) {
    for (const auto& row : fixture_rows(data / file)) {
      if (row.size() < 2) continue;
      if (auto raw = vesk::hex::decode(row[1])) {
        put("tx_parse", std::string(file).substr(0, std::string(file).find('.')) + "-" + std::to_string(n++), *raw);
      }
    }
  }
}

void token_prefixes(const fs::path& data) {
  const Bytes p2pkh = {0x76, 0xa9, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0x88, 0xac};
  int n = 0;
  for (const char* file : {"token_prefix_valid.txt", "token_prefix_invalid.txt"}) {
    const std::string kind = std::string(file).find("invalid") != std::string::npos ? "invalid" : "valid";
    for (const auto& row : fixture_rows(data / file)) {
      auto prefix = vesk::hex::decode(row[0]);
      if (!prefix) continue;
      put("token_prefix", kind + "-" + std::to_string(n), *prefix);
      // The same prefix in front of a locking script, as outputs carry it.
      Bytes field = *prefix;
      field.insert(field.end(), p2pkh.begin(), p2pkh.end());
      put("token_prefix", kind + "-script-" + std::to_string(n), field);
      ++n;
    }
  }
  put("token_prefix", "plain-script", p2pkh);
}

void addresses() {
  // The addresses of the identity tests, good and bad.
  const char* texts[] = {
      "bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2", "qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2",
      "BITCOINCASH:QR6M7J9NJLDWWZLG9V7V53UNLR4JKMX6EYLEP8EKG2", "  bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2\n",
      "bchtest:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2",     "bchtest:pr6m7j9njldwwzlg9v7v53unlr4jkmx6eyvwc0uz5t",
      "pref:pr6m7j9njldwwzlg9v7v53unlr4jkmx6ey65nvtks5",        "bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg3",
      "bitcoincash:qp3wjpa3tjlj042z2wv7hahsldgwhwy0rq9sywjpyy",
  };
  int n = 0;
  for (const char* t : texts) put("address", "test-" + std::to_string(n++), std::string_view(t));
  // One of each script type the decoder knows, and a token-aware one it refuses.
  const Bytes h20(20, 0x42), h32(32, 0x43);
  put("address", "p2pkh", vesk::identity::cashaddr_encode("bitcoincash", 0, h20));
  put("address", "p2sh", vesk::identity::cashaddr_encode("bitcoincash", 8, h20));
  put("address", "p2sh32", vesk::identity::cashaddr_encode("bitcoincash", 11, h32));
  put("address", "token-p2sh32", vesk::identity::cashaddr_encode("bitcoincash", 27, h32));
}

std::string record(const Bytes& encoded) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((encoded.size() >> (8 * i)) & 0xFF);
  out.append(encoded.begin(), encoded.end());
  return out;
}

void memory_logs() {
  namespace memory = vesk::memory;
  memory::MemoryLog log;
  const memory::MemoryKind kinds[] = {memory::MemoryKind::Conversation, memory::MemoryKind::Knowledge,
                                      memory::MemoryKind::Reflection};
  const char* texts[] = {"hello", "the owner likes tea", ""};
  for (int i = 0; i < 3; ++i) {
    (void)memory::append(log, fuzz::lane_keys(), fuzz::signing_key(), kinds[i], vesk::as_bytes(texts[i]), 1000 + i);
  }
  std::string file = "VMEM1";
  for (std::size_t i = 0; i < log.size(); ++i) {
    const Bytes encoded = memory::encode_entry(log[i]);
    put("memory_entry", "entry-" + std::to_string(i), encoded);
    file += record(encoded);
  }
  put("memory_file", "whole", file);
  put("memory_file", "magic-only", std::string_view("VMEM1"));
  put("memory_file", "torn", std::string_view(file).substr(0, file.size() - 7));
  put("memory_file", "zero-tail", file + std::string(9, '\0'));
  put("memory_file", "bad-magic", "VMEM2" + file.substr(5));
}

void keystores() {
  namespace keystore = vesk::keystore;
  const Bytes payload(32, 0x5A);
  for (std::uint32_t m : {8u, 16u, 64u}) {
    auto file = keystore::encrypt(vesk::as_bytes("fuzz passphrase"), payload, {m, 1, 1});
    put("keystore", "cheap-m" + std::to_string(m), keystore::to_file_bytes(*file));
  }
  auto file = keystore::encrypt(vesk::as_bytes("another"), payload, {8, 2, 1});
  put("keystore", "other-passphrase", keystore::to_file_bytes(*file));
  file->kdf = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  put("keystore", "absurd-costs", keystore::to_file_bytes(*file));
  const auto key = keystore::derive_key(vesk::as_bytes("fuzz"), vesk::as_bytes("key"));
  put("keystore", "sealed-value", keystore::seal(key, vesk::as_bytes("an api key")));
}

void json_texts() {
  // Texts of the JSON reader and daemon settings tests.
  const char* texts[] = {
      R"({"sats": 18446744073709551615, "extra": {"x": [1, 1]},
    "note": null, "name": "n\u00e9", "ratio": 2, "delta": -7,
    "badges": [{"txid": "t", "skill_id": "s", "more": 1}], "index": 4294967295})",
      R"({"name": "a", "other": 1, "other": 2})",
      "{\"name\": \"a\",\n \"name\": \"b\"}",
      "{\"name\": \"a\",\n \"sats\": -1}",
      "{\"name\": \"a\",\n \"sats\": 1.5}",
      R"({"name": "x", "items": [{"id": "a", "delta": -2147483648}, {"id": "b"}], "ports": [80, 65535],
        "inner": {"id": "i"}, "small": 255, "offset": -9223372036854775808, "ratio": 1e308, "raw": [true, {}]})",
      R"({"tts": {"cmd": ["piper", "--model", "m.onnx"], "cwd": "/opt/piper", "idleSecs": 300}, "asr": null})",
      R"({"tts": {"cmd": [], "cwd": "", "idleSecs": 1.0}})",
      "[1, 2.5e-3, \"\\ud83d\\ude00\", false, null]",
      "  \"text\"  ",
  };
  int n = 0;
  for (const char* t : texts) put("json_record", "test-" + std::to_string(n++), std::string_view(t));
}

void request_bodies() {
  // The first byte picks the record: 0 SpendPolicyBody, 1 AuditionBody, 2 MeltBody,
  // 3 ChainWindowBody, 4 IntensityBody, 5 EngineToggle.
  const std::pair<char, const char*> bodies[] = {
      {0, R"({"mode":"cap","perTxCap":18446744073709551615,"dailyCap":7})"},
      {0, R"({"mode":"cap","perTxCap":1.5})"},
      {0, R"(["autonomous",5])"},
      {1, R"({"index":4294967295,"name":"x","extra":{"deep":[1,{"a":[null,{"b":"c"}]}]}})"},
      {1, R"({"index":0,"name":null})"},
      {2, R"({"lastWords":"bye","address":"bitcoincash:q","eulogy":"e"})"},
      {2, R"(["bitcoincash:q"])"},
      {2, R"({"address":"a","address":5,"eulogy":7})"},
      {3, R"(["node",null])"},
      {3, "{\n  \"mode\": true\n}"},
      {4, R"({"intensity":-2e-3})"},
      {4, R"({"intensity":1e400})"},
      {5, R"({"on":true,"acceptDownload":false} trailing)"},
      {5, R"([true,false,true])"},
      {5, R"({"on":5, "x": [1,)"},
  };
  int n = 0;
  for (const auto& [record, body] : bodies)
    put("request_body", "test-" + std::to_string(n++), std::string(1, record) + body);
}

void streams() {
  using dozez::fakes::WireForm;
  const std::vector<std::string> pieces = {"Hel", "lo", " w\xC3\xB6rld"};
  int n = 0;
  for (WireForm form : {WireForm::anthropic, WireForm::openai, WireForm::ollama}) {
    const std::string body = dozez::fakes::stream_body(form, pieces);
    // http_lines: one byte choosing no cuts, then two choosing cuts of 3 and 7 bytes.
    put("http_lines", "stream-" + std::to_string(n), std::string(1, '\0') + body);
    put("http_lines", "stream-cut-" + std::to_string(n), std::string("\x02\x03\x07", 3) + body);
    std::istringstream lines(body);
    int m = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      put("stream_piece", "line-" + std::to_string(n) + "-" + std::to_string(m++), line);
    }
    ++n;
  }
  put("http_lines", "crlf-and-tail", std::string("\x01\x05", 2) + "one\r\ntwo\n\xC3\n\xF0\x9F\x98\x80 tail");
  put("stream_piece", "done", std::string_view("data: [DONE]"));
  put("stream_piece", "spaced", std::string_view("  data: {\"delta\":{\"text\":\"kept\"}}  \r"));
}

void tool_replies() {
  // Whole replies of the tool-enabled call, one of each shape its tests read.
  const char* bodies[] = {
      R"({"content":[{"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"web_search","input":{"q":1}}]})",
      R"({"content":[{"type":"tool_use","name":"recall"}]})",
      R"({"content":{"type":"text"}})",
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"a","arguments":"{\"query\":\"x\"}"}},{"id":"o1"}]}})",
      R"({"message":{"content":"\n{\"name\": \"web_search\", \"parameters\": {\"query\": \"price\"}}\n"}})",
      "\n{\"name\": \"web_search\", \"arguments\": {\"query\": \"price\"}}\n",
      R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[]}}]})",
      "<html>gateway</html>",
  };
  int n = 0;
  for (const char* b : bodies) put("tool_reply", "reply-" + std::to_string(n++), std::string_view(b));
}

void rpc_replies() {
  // The node answers of the RPC tests.
  const char* bodies[] = {
      R"({"result":null,"error":null,"id":"dozez"})",
      R"({"result":5})",
      R"({"id":"dozez"})",
      R"({"result":null,"error":{"message":"No such mempool or blockchain transaction","code":-5},"id":"dozez"})",
      R"({"result":1,"error":"boom"})",
      R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"dozez"})",
      R"({"result":{"blocks":812345,"chain":"main","headers":[1,2,3]},"error":null,"id":"dozez"})",
      "[1,2]",
      "<html>Unauthorized</html>",
  };
  int n = 0;
  for (const char* b : bodies) put("rpc_reply", "test-" + std::to_string(n++), std::string_view(b));
}

void key_bundles() {
  // Texts of the key bundle tests.
  const std::string phrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";
  const std::string texts[] = {
      R"({"seed_phrase":"P","oracle_key_hex":""})",
      R"({"seed_phrase":"quote \" back \\ tab \t é","oracle_key_hex":"00ff"})",
      R"({"seed_phrase":")" + phrase + R"(","oracle_key_hex":"ab"})",
      R"([")" + phrase + R"(", "ab"])",
      R"({"seed_phrase":"secret words","seed_phrase":"secret words","oracle_key_hex":""})",
      R"(["secret words","",""])",
      R"({"seed_phrase":"secret words","oracle_key_hex":""} {})",
      R"({"seed_phrase":7,"oracle_key_hex":""})",
      "00ff7Ab9",
  };
  int n = 0;
  for (const auto& t : texts) put("key_bundle", "test-" + std::to_string(n++), t);
}

void web_pages(const fs::path& data) {
  for (const char* name : {"article.html", "ddg_lite.html", "forum.html", "wiki.html"}) {
    std::ifstream in(data / "web" / name, std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first byte is the truncation limit.
    put("web_page", name, "\x50" + page);
  }
  put("web_page", "entities", std::string_view("\x08<p>caf&eacute; &#x1F600; &#55357; &amp;&lt;<script>x</script></p>"));
}

void mining() {
  const std::string id_a(64, 'a'), id_b = "00" + std::string(62, 'b');
  put("mining_template", "template",
      R"({"bits":"1d00ffff","previousblockhash":")" + id_b + R"(","height":800000,"transactions":[
    {"data": "0100", "txid": ")" + id_a + R"(", "hash": "ignored"},
    {"data": "0200", "hash": ")" + id_b + R"("},
    {"data": "0300", "txid": ")" + id_a.substr(2) + R"("},
    {"data": "zz", "txid": ")" + id_a + R"("},
    {"data": "", "txid": ")" + id_b + R"("}]})");
  put("mining_template", "bits", std::string_view("207FFFFF"));
  put("mining_template", "prev-hash", id_b);

  // Answers of the miner's node client tests.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const std::string answers[] = {
      head + R"({"result":{"height":5},"error":null,"id":"vmine"})",
      head + R"({"result":null,"error":null,"id":"vmine"})",
      head + R"({"id":"vmine"})",
      head + "  \n " + R"({"result":"ab"})" + "\r\n",
      head + R"([1,2])",
      head + R"({"result":null,"error":{"code":-8,"message":"Block height out of range"}})",
      head + R"({"result":"high-hash","error":null})",
      "HTTP/1.1 401 Unauthorized\r\n\r\n",
  };
  int n = 0;
  for (const auto& a : answers) put("mining_reply", "test-" + std::to_string(n++), a);
}

void electrum_lines() {
  // Lines of the Electrum reply tests, awaited id 2.
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":2,"result":{"height":800000}})",
      R"({"id":2,"error":null,"result":5})",
      "   {\"id\":2,\"result\":1}\r\n",
      "\u00a0\u2028{\"id\":2,\"result\":1}\u3000",
      R"({"id":"2","result":1})",
      R"({"id":-2,"result":1})",
      R"({"jsonrpc":"2.0","method":"blockchain.headers.subscribe","params":[{"height":1}]})",
      R"({"id":2,"error":{"code":1,"message":"unsupported protocol version"}})",
      R"({"id":2,"error":"boom","result":1})",
      R"({"id":2,"error":{"message":7}})",
      R"({"id":2,"result":{"confirmed":5000,"unconfirmed":0}})",
  };
  int n = 0;
  for (const auto& l : lines) put("electrum_reply", "test-" + std::to_string(n++), l);
}

void ollama_replies() {
  // ollama_reply: one byte choosing no cuts, or three choosing cuts of 5 and 9 bytes, then a
  // body of the Ollama tests: tags, ps and pull progress.
  const std::string bodies[] = {
      R"({"models":[{"name":"qwen2.5:7b"},{"digest":"abc"},{"name":"llama3.2:1b"}]})",
      R"({"models":[{"name":"llama3.2:1b","size_vram":2147483648,"size":3},{"name":"qwen","size_vram":0}]})",
      R"({"models":[{"name":"a","size_vram":-1}]})",
      dozez::fakes::FakeOllama::pull_stream({
          R"({"status":"pulling manifest"})",
          R"({"status":"pulling 74701a8c35f6","digest":"sha256:74701a8c35f6","total":100,"completed":40})",
          R"({"status":"pulling 966de95ca8a6","total":50,"completed":50})",
          R"({"status":"t\u00e9l\u00e9chargement ✓"})",
          R"({"status":"success"})",
      }).parts.front().data,
      "{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n",
      "\nnot json\n\"a string\"\n{\"total\":-5,\"completed\":1}\n{\"total\":10,\"completed\":4}\n{\"total\":20",
  };
  int n = 0;
  for (const auto& body : bodies) {
    put("ollama_reply", "test-" + std::to_string(n), std::string(1, '\0') + body);
    put("ollama_reply", "test-cut-" + std::to_string(n), std::string("\x02\x05\x09", 3) + body);
    ++n;
  }
}

void release_manifests() {
  namespace update = dozez::update;
  update::Manifest m;
  m.version = "2.0.1";
  m.zip_url = "https://releases.vesks.app/releases/v2/dozez-2.0.1.zip";
  m.zip_sha256 = std::string(64, 'a');
  m.zip_bytes = 5'970'000'000;
  m.notes = "Faster start.";
  const std::string sig = update::sign(m, fuzz::signing_key());
  const std::string head = R"({"version":")" + m.version + R"(","zipUrl":")" + m.zip_url + R"(","zipSha256":")" +
                           m.zip_sha256 + R"(","zipBytes":5970000000)";
  put("release_manifest", "signed", head + R"(,"notes":"Faster start.","zipSig":")" + sig + "\"}");
  put("release_manifest", "unsigned", head + R"(,"installerRequired":true})");
  put("release_manifest", "bad-signature", head + R"(,"zipSig":"3006020101020101"})");
  put("release_manifest", "loopback", R"({"version":"2.0.0-beta.12","zipUrl":"http://127.0.0.1:8080/u.zip",)"
                                      R"("zipSha256":"","zipBytes":0,"notes":null})");
  put("release_manifest", "wrong-types", R"({"version":2,"zipUrl":[],"zipSha256":"x","zipBytes":-1})");
  put("release_manifest", "der", *vesk::hex::decode(sig));
  put("release_manifest", "url", std::string_view("http://[::1]:9/v2/version.json"));
}

void zip_archives() {
  // zip_archive: an even first byte, then the archive as it comes.
  const fs::path scratch = fuzz::scratch_folder() / "seed.zip";
  const std::vector<std::pair<std::string, std::vector<fuzz::ZipItem>>> archives = {
      {"pack",
       {{"tts/", ""},
        {"tts/engine", "#!/bin/sh\n", S_IFREG | 0755},
        {"asr/model.bin", std::string(300, 'm'), 0, true},
        {"./readme.txt", "hello"}}},
      {"parent", {{"ok", "fine"}, {"a/../../x", "escaped"}}},
      {"absolute", {{"/abs", "escaped"}}},
      {"backslash", {{"a\\..\\b", "escaped"}}},
      {"link", {{"ln", "../../outside", S_IFLNK | 0777}, {"ln/payload", "escaped"}}},
      {"set-id", {{"run", "x", S_IFREG | 06755}}},
      {"clash", {{"a", "file"}, {"a/b", "below a file"}}},
  };
  for (auto [name, items] : archives) {
    if (!fuzz::write_zip(scratch, items)) continue;
    put("zip_archive", name, std::string(1, '\0') + fuzz::read_file(scratch));
  }
  // An odd first byte, then entries described: count, and per entry the name's length and its
  // letters (indexes into "ab./ab./.\\:"), the bytes' length (4 bytes) and bytes, the kind and the
  // mode (2 bytes).
  constexpr char kDescribed[] =
      "\x01\x03"
      "\x03\x00\x03\x01" "\x02\x00\x00\x00" "hi" "\x01" "\xed\x01"  // "a/b", 0755
      "\x02\x01\x03" "\x00\x00\x00\x00" "\x03" "\x00\x00"          // "b/"
      "\x03\x01\x03\x00" "\x01\x00\x00\x00" "x" "\x10" "\x00\x00";  // "b/a", deflated
  put("zip_archive", "described", std::string_view(kDescribed, sizeof kDescribed - 1));
}

void audio_clips() {
  // Short clips (a falling tone) in each container libsndfile writes that an engine may be given.
  const fs::path scratch = fuzz::scratch_folder() / "seed.audio";
  const struct {
    const char* name;
    int format;
    int channels;
    int rate;
    int frames;
  } clips[] = {
      {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 800},
      {"float-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 16000, 400},
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 11025, 300},
      {"clip.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 16000, 1600},
      {"clip.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 16000, 1600},
      {"clip.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 22050, 200},
  };
  for (const auto& c : clips) {
    SF_INFO info{};
    info.samplerate = c.rate;
    info.channels = c.channels;
    info.format = c.format;
    SNDFILE* file = sf_open(scratch.c_str(), SFM_WRITE, &info);
    if (file == nullptr) continue;
    std::vector<float> samples(static_cast<std::size_t>(c.frames * c.channels));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.5f * static_cast<float>(std::sin(0.002 * static_cast<double>(i * i % 100000)));
    }
    sf_writef_float(file, samples.data(), c.frames);
    sf_close(file);
    put("audio_clip", c.name, fuzz::read_file(scratch));
  }
  std::vector<float> voice(3200);
  for (std::size_t i = 0; i < voice.size(); ++i) {
    voice[i] = 0.6f * static_cast<float>(std::sin(2 * std::numbers::pi * 150 * static_cast<double>(i) / 16000.0));
  }
  put("audio_clip", "voice-150hz.wav", voice_engine::wav_bytes(voice_engine::to_pcm16(voice), 16000));
}

void engine_answers() {
  // engine_answers: the first byte chooses where the GPU memory lines are cut, then a body.
  const char* bodies[] = {
      R"({"status":"ready","model_loaded":true})",
      R"({"status":"loading","model_loaded":false,"download":{"file":"model.bin","got":52428800,"total":4825000000}})",
      R"({"status":"ready","model_loaded":1,"download":null})",
      R"({"reserved_bytes":3221225472,"allocated_bytes":5})",
      R"({"allocated_bytes":5,"allocated_bytes":6})",
      R"({"allocated_bytes":1.5,"reserved_bytes":-1})",
      "[7]",
      R"({"text":"  hello vesk  "})",
      R"({"text":7})",
      "pid_1200_luid_0x0_0x1_phys_0|104857600\r\npid_1200_luid_0x0_0x2_phys_0|52428800\r\n",
      "pid_+8|1.9\npid_9|-4\npid_10|1e30\npid_11\npid_|3\npid_12|12e-2\npid_10|1e30",
  };
  int n = 0;
  for (const char* b : bodies) put("engine_answers", "test-" + std::to_string(n++), std::string(1, '\x05') + b);
  // A download nested as deep as the reader lets a body go.
  put("engine_answers", "deep-download",
      std::string(1, '\0') + "{\"download\":" + std::string(510, '[') + "1" + std::string(510, ']') + "}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  const fs::path data = VESK_TEST_DATA;
  transactions(data);
  token_prefixes(data);
  addresses();
  memory_logs();
  keystores();
  json_texts();
  request_bodies();
  streams();
  rpc_replies();
  tool_replies();
  key_bundles();
  web_pages(DOZEZ_TEST_DATA);
  mining();
  electrum_lines();
  ollama_replies();
  release_manifests();
  zip_archives();
  audio_clips();
  engine_answers();
  return 0;
}
