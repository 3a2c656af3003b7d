// A UI folder for the static-file tests, with a secret beside it that no request may reach and
// symbolic links that lead inside and outside it.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace dozez::startup::test {

namespace fs = std::filesystem;

// Each file outside root() holds this same text, so one search of an answer shows whether any of
// them leaked.
inline constexpr std::string_view kSecret = "TOP SECRET, never served";

class UiFolder {
 public:
  UiFolder() {
    fs::create_directories(root() / "assets");
    fs::create_directories(root() / "docs");
    // Has no index.html, unlike docs.
    fs::create_directories(root() / "empty");
    testing::write_text(root() / "index.html", "<html>home</html>");
    testing::write_text(root() / "assets" / "x.js", "console.log(1)");
    testing::write_text(root() / "assets" / "style.CSS", "body{}");
    testing::write_text(root() / "assets" / "blob", "raw");
    testing::write_text(root() / "docs" / "index.html", "<html>docs</html>");
    testing::write_text(root() / "a b.txt", "spaced");
    testing::write_text(dir_ / "secret.txt", kSecret);
    fs::create_directories(dir_ / "outside");
    testing::write_text(dir_ / "outside" / "index.html", kSecret);
    testing::write_text(dir_ / "outside" / "page.html", kSecret);
    // A link keeps its target as given, and a relative one would resolve from the link's own
    // folder, so dir_ must be absolute.
    fs::create_symlink(dir_ / "secret.txt", root() / "leak.txt");
    // out/page.html leaves root() without any "..", which shows only once the links are resolved.
    fs::create_directory_symlink(dir_ / "outside", root() / "out");
    fs::create_symlink(root() / "assets" / "x.js", root() / "alias.js");
    fs::create_directories(root() / "trap");
    // The folder itself is real and inside root(); only its index file leads out.
    fs::create_symlink(dir_ / "outside" / "index.html", root() / "trap" / "index.html");
  }

  // One level below base(), so "../secret.txt" from here names the secret.
  fs::path root() const { return dir_ / "ui"; }
  fs::path base() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

}  // namespace dozez::startup::test
