// The rule the mirror and the backup archive share for the plaintext key files and their copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/plaintext_keys.hpp"
#include "support/temp_dir.hpp"

namespace dozez::store {
namespace {

using dozez::testing::TempDir;
using dozez::testing::write_text;

// A name counts as soon as it holds either key file's whole name, so editor swap, lock and undo
// files are caught with the rest.
TEST(PlaintextKeyName, HoldsEitherKeyFileNameInAnyCase) {
  for (const char* name : {"seed.phrase", "oracle.devkey", "seed.phrase~", ".seed.phrase.swp", "#seed.phrase#",
                           ".#seed.phrase", "seed.phrase.bak", ".seed.phrase.un~", ".oracle.devkey.swp",
                           "SEED.PHRASE", "Copy of seed.phrase", "seed.phrase.damaged.1"}) {
    EXPECT_TRUE(plaintext_key_name(name)) << name;
  }
  // Near misses stay out: a part of the name, or another mark in place of the dot, is not enough,
  // so "seed_phrase" and "oracle.dev" are no keys.
  for (const char* name : {"keystore.vk", "keystore.vk.unshown", "seed", "phrase", "seedphrase", "seed_phrase",
                           "oracle.dev", "devkey", "state.json", "memory.vmem", ""}) {
    EXPECT_FALSE(plaintext_key_name(name)) << name;
  }
}

// A key file is known under another name, found among the folders only when asked.
TEST(PlaintextKeyFiles, KnowsAKeyFileByItsOtherNames) {
  TempDir root;
  fs::create_directories(root / "data/vesks/x");
  write_text(root / "data/vesks/x/seed.phrase", "words");
  write_text(root / "data/other", "not a key");
  fs::create_directories(root / "outside");
  write_text(root / "outside/seed.phrase", "words");
  fs::create_hard_link(root / "data/vesks/x/seed.phrase", root / "data/notes");
  // A second name alone makes no key: this pair has two links as well, but neither name is a key
  // file's.
  fs::create_hard_link(root / "data/other", root / "data/other-name");
  fs::create_symlink(root / "outside/seed.phrase", root / "data/link");
  fs::create_symlink(root / "data/notes", root / "data/link-to-a-hard-link");

  // Only data is given to search, so outside/seed.phrase can be known only through the link that
  // leads to it.
  PlaintextKeyFiles keys({root / "data"});
  struct Case {
    const char* name;
    bool link;
    bool key;
  };
  for (const Case c : {Case{"notes", false, true}, Case{"other", false, false}, Case{"other-name", false, false},
                       Case{"link", true, true}, Case{"link-to-a-hard-link", true, true}}) {
    struct stat st {};
    // stat follows links, so for link-to-a-hard-link it gives the identity of
    // data/vesks/x/seed.phrase, though neither the link nor its target "notes" is named like a
    // key.
    ASSERT_EQ(::stat((root / "data" / c.name).c_str(), &st), 0);
    EXPECT_EQ(keys.is_key(root / "data" / c.name, c.link, st), c.key) << c.name;
  }
}

}  // namespace
}  // namespace dozez::store
