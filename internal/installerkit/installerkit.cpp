/*
 * Turns an installer section into a recipe, the recipe into JSON, and that JSON with the program,
 * licence and icon into the payload zip, which can then be joined to a Windows installer program.
 * A caller starts with FromSpec, fills a Payload and calls Zip, which runs RecipeJSON and through
 * it ToJSON; Appended takes the finished zip bytes. FromSpec leaves PublicKey empty, so the key
 * reaches the JSON only when the caller sets it afterwards.
 */
#include "internal/installerkit/installerkit.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/quote.hpp"
#include "core/installerrecipe/rules.hpp"
#include "internal/installerkit/zip_writer.hpp"

namespace qob::installerkit {

Recipe FromSpec(const recipe::InstallerSpec& installer) {
  Recipe r;
  r.Product = installer.Product;
  r.ID = installer.ID;
  r.Package = installer.Package;
  r.Channel = installer.ChannelOrDefault();
  r.Key = installer.Key;
  r.Capabilities = installer.Capabilities;
  r.Start = installer.Start;
  r.Publisher = installer.Publisher;
  r.Accent = installer.Accent;
  r.Options = installer.Options;
  return r;
}

base::json::Value ToJSON(const Recipe& recipe) {
  // Keys are written in the order they are assigned here, so moving a line changes the bytes of
  // recipe.json.
  base::json::Value v = base::json::Value::object();
  v["product"] = recipe.Product;
  v["id"] = recipe.ID;
  v["package"] = recipe.Package;
  v["channel"] = recipe.Channel;
  v["key"] = recipe.Key;
  base::json::PutIfNotEmpty(v, "capabilities", recipe.Capabilities);
  v["start"] = recipe.Start;
  base::json::PutIfNotEmpty(v, "publisher", recipe.Publisher);
  base::json::PutIfNotEmpty(v, "accent", recipe.Accent);
  if (!recipe.Options.empty()) {
    base::json::Value options = base::json::Value::array();
    for (const recipe::InstallerOption& o : recipe.Options) options.push_back(recipe::ToJSON(o));
    v["options"] = std::move(options);
  }
  base::json::PutIfNotEmpty(v, "public_key", recipe.PublicKey);
  return v;
}

base::Result<std::string> RecipeJSON(const Recipe& recipe) {
  return base::json::Encode(ToJSON(recipe), {.escape_html = true, .indent = true});
}

std::string FileName(std::string_view product) {
  std::string out(product);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

base::Result<std::string> Payload::Zip() const {
  // Inside Payload the name Recipe means the member, not the type.
  base::Result<std::string> recipe_json = RecipeJSON(Recipe);
  if (!recipe_json) return std::unexpected(recipe_json.error());
  // The name matters only when there are program bytes: without them add skips the entry, so
  // QobName may stay empty.
  if (!Qob.empty() && QobName != kQobEntry && QobName != kQobWindowsEntry) {
    return std::unexpected(
        base::Errorf("installerkit: program entry name {} must be \"qob\" or \"qob.exe\"",
                     base::Quote(QobName)));
  }

  std::string out;
  StringZipSink sink(&out);
  ZipWriter zw(sink);
  // Deflate, DOS time and date zero, no extra field, no mode.
  auto add = [&](std::string_view name, std::string_view data) -> base::Error {
    if (data.empty()) return {};
    // The installer refuses, unread, an entry over its cap.
    if (base::Error err = core::installerrecipe::CheckEntrySize(name, data.size())) {
      return base::Errorf("installer: {}", err);
    }
    return zw.Add({.name = std::string(name)}, data);
  };
  if (base::Error err = add(kRecipeEntry, *recipe_json)) return std::unexpected(err);
  if (base::Error err = add(QobName, Qob)) return std::unexpected(err);
  if (base::Error err = add(kLicenseEntry, License)) return std::unexpected(err);
  if (base::Error err = add(kIconEntry, Icon)) return std::unexpected(err);
  // A zip's directory of entries follows their data, so out is complete only once Finish has
  // succeeded.
  if (base::Error err = zw.Finish()) return std::unexpected(err);
  return out;
}

std::string Appended(std::string_view program, std::string_view zip) {
  std::string out;
  out.reserve(program.size() + zip.size() + kTrailerSize);
  out.append(program);
  out.append(zip);
  uint64_t n = zip.size();
  // Shifting gives the same bytes on hosts of either byte order: a length of 0x10203 becomes 03 02
  // 01 followed by five zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(kTrailerMagic);
  return out;
}

}  // namespace qob::installerkit
